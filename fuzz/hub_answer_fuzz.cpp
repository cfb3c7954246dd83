// What the hub answers and the URLs it hands out: enrolment, pairing start and
// poll answers of any shape (the hub is a remote party, and a proxy or a
// captive portal may answer in its place), and a hub URL as a user or the hub
// writes it. The first byte picks the call and the answer's status.
#include <sstream>
#include <string>

#include "base/json_depth.h"
#include "fuzz/fuzz_check.h"
#include "https/beast_client.h"
#include "https/testing/fake_client.h"
#include "mesh/enroll.h"
#include "sys/testing/fakes.h"

namespace {

constexpr std::string_view kSecret = "s3cret-poll-token";

bool hasQuery(std::string_view s) { return s.find('?') != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorby;
  using namespace vorby::mesh;
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string body(vorby::fuzz::asText(data + 1, size - 1));

  if (auto u = https::parseHttpURL(body)) {
    FUZZ_CHECK(!u->host.empty(), "a parsed URL has a host");
    FUZZ_CHECK(u->port != 0, "a parsed URL has a port");
    FUZZ_CHECK(!u->target.empty() && u->target[0] == '/', "the target is a path");
  } else {
    FUZZ_CHECK(!hasQuery(u.error().message) || !hasQuery(body) ||
                   u.error().message.find(body.substr(body.find('?'))) == std::string::npos,
               "a URL error never quotes the query");
  }

  static const int kStatuses[] = {200, 200, 200, 403, 500, 201, 401, 409};
  vorby::https::testing::FakeHttpsClient hub;
  hub.reply(kStatuses[(pick >> 2) % 8], body);
  sys::testing::FakeClock clock;
  sys::testing::FakeProcessRunner runner;
  std::ostringstream out;
  EnrollEnv env{.hub = hub, .clock = clock, .runner = runner, .home = "/nonexistent", .out = out};
  // An answer nested past the depth limit is refused before it is parsed.
  const bool deep = vorby::jsonDepth(body) > vorby::kMaxJsonDepth;
  switch (pick % 3) {
    case 0:
      if (auto r = enroll(env, {}, "https", "hub.test", "code", "pk", "0.5.9")) {
        FUZZ_CHECK(!r->MeshURL.empty() && !r->MeshToken.empty(),
                   "an accepted enrolment has a mesh url and token");
        FUZZ_CHECK(!deep, "an answer nested too deep is never accepted");
      }
      break;
    case 1:
      if (auto r = pairStart(env, {}, "https", "hub.test", "pk", "0.5.9")) {
        FUZZ_CHECK(!r->PairID.empty() && !r->LinkURL.empty() && !r->PollToken.empty(),
                   "an accepted pairing start has its id, link and poll token");
        FUZZ_CHECK(!deep, "an answer nested too deep is never accepted");
      }
      break;
    default:
      if (auto r =
              pairPollOnce(env, {}, "https://hub.test/api/pair/poll?id=x", std::string(kSecret)))
        FUZZ_CHECK(!deep, "an answer nested too deep is never accepted");
      else
        // The hub's own error text is passed on as it wrote it; the token
        // must not come from anywhere else.
        FUZZ_CHECK(r.error().message.find(kSecret) == std::string::npos ||
                       body.find(kSecret) != std::string::npos,
                   "a poll error shows the poll token only where the hub's answer did");
      break;
  }
  return 0;
}
