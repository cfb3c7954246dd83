/*
 * Drives the device API without HTTP, over a real SQLite store and blob folder in a temporary
 * directory, with a fake clock that the tests move by hand. The fixture starts each test with one
 * user and no devices, which is why the first device to join is expected at 100.64.0.2. Tests join
 * by code or by pairing, take the token from the answer and use it in further calls. Where an
 * answer hides a detail, they look into the store directly.
 */
#include "hub/device_api.h"

#include <gtest/gtest.h>

#include "hub/secret_token.h"
#include "hub/sqlite_store.h"
#include "sys/testing/fakes.h"
#include "sys/testing/temp_dir.h"

namespace vorby::hub {
namespace {

using nlohmann::json;
using sys::testing::TempDir;

constexpr const char* kKey = "mNNmE2l9ulGzL7lLbaCT7EVTjqV2SFBm1Tm9bdWb+kk=";
constexpr const char* kOtherKey = "pNNmE2l9ulGzL7lLbaCT7EVTjqV2SFBm1Tm9bdWb+kk=";

class DeviceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openSqliteStore(dir_ / "hub.db");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_ = std::move(*s);
    auto u = store_->addUser("ann", true, 0);
    ASSERT_TRUE(u.has_value());
    ann_ = *u;
    api_ = std::make_unique<DeviceApi>(*store_, blobs_, clock_,
                                       HubSettings{.publicUrl = "https://hub.test",
                                                   .meshUrl = "wss://hub.test/mesh",
                                                   .cloudPublicKey = "HUBKEY"});
  }

  // Stores a new code the way enrol looks it up, as the hash of its canonical form, and returns
  // the readable form. It expires ttl seconds after the fake clock's present time.
  std::string code(int64_t ttl = 3600) {
    std::string c = newConnectionCode();
    EXPECT_TRUE(
        store_
            ->addConnectionCode(ann_.id, hashSecret(canonicalConnectionCode(c)), now() + ttl, now())
            .has_value());
    return c;
  }

  // Cuts to whole seconds just as DeviceApi does, so both sides agree on expiry times.
  int64_t now() { return clock_.nowUnixNanos() / 1'000'000'000; }

  static std::string enrolBody(const std::string& code, const std::string& key = kKey) {
    return json{{"arch", "amd64"}, {"code", code},      {"hostname", "box"},
                {"os", "linux"},   {"public_key", key}, {"version", "0.5.9"}}
        .dump();
  }

  static std::string pairBody(const std::string& key = kKey) {
    return json{{"arch", "amd64"}, {"hostname", "box"}, {"machine_id", "hw:abc"},
                {"os", "linux"},   {"pubkey", key},     {"version", "0.5.9"}}
        .dump();
  }

  // Order matters: blobs_ is built from dir_, and api_ holds references to the members above it,
  // so it comes last and is destroyed first.
  TempDir dir_{"vorby-hubapi-"};
  // The int64_t makes the product 64 bits wide; 1.7e18 nanoseconds would overflow an int.
  sys::testing::FakeClock clock_{int64_t{1'700'000'000} * 1'000'000'000};
  std::unique_ptr<Store> store_;
  User ann_;
  BlobStore blobs_{dir_ / "transcripts", 1 << 30};
  std::unique_ptr<DeviceApi> api_;
};

TEST_F(DeviceApiTest, ACodeEnrolsOnceWithEverythingTheDeviceReads) {
  std::string c = code();
  auto a = api_->enrol(enrolBody(c), "192.0.2.1");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  std::string token = a.body["mesh_token"];
  EXPECT_TRUE(token.starts_with("vorby_mesh_"));
  // The token and the id are random. The token is taken out and the id copied into the expected
  // object, so the comparison still catches any field missing or added.
  a.body.erase("mesh_token");
  std::string id = a.body["device_id"];
  EXPECT_EQ(a.body, (json{{"device_id", id},
                          {"name", "box"},
                          {"owner", "ann"},
                          {"overlay_ip", "100.64.0.2"},
                          {"overlay_cidr", "100.64.0.0/16"},
                          {"cloud_public_key", "HUBKEY"},
                          {"cloud_overlay_ip", "100.64.0.1"},
                          {"mesh_url", "wss://hub.test/mesh"},
                          {"keepalive_sec", 25}}));
  EXPECT_EQ(api_->deviceConfig(token).status, 200);
  EXPECT_EQ(api_->deviceConfig("vorby_mesh_wrong").status, 401);

  // The same code again: it was used up by the first call, and the wording does not reveal that.
  auto again = api_->enrol(enrolBody(c), "192.0.2.1");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, (json{{"error", "invalid or expired code"}}));
}

TEST_F(DeviceApiTest, CodesAsPeopleTypeThemAndWhatIsRefused) {
  std::string c = code();
  // A malformed request does not use up the code.
  auto bad = api_->enrol(enrolBody(c, "not-a-key"), "192.0.2.1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "public_key: not a WireGuard public key");
  EXPECT_EQ(api_->enrol(R"({"code": 5})", "192.0.2.1").status, 400);
  EXPECT_EQ(api_->enrol("[", "192.0.2.1").status, 400);
  // Drops the character at index 5, the separator, and the loop lowers the rest: "ABCDE-FGHIJ"
  // would become "abcdefghij".
  std::string typed = c.substr(0, 5) + c.substr(6);
  for (char& ch : typed) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(api_->enrol(enrolBody(typed), "192.0.2.1").status, 200);

  // Valid for 60 seconds and tried after 61. The other key keeps this from being a clash with the
  // device enrolled above.
  std::string old = code(60);
  clock_.advanceMillis(61'000);
  EXPECT_EQ(api_->enrol(enrolBody(old, kOtherKey), "192.0.2.1").status, 403);
}

TEST_F(DeviceApiTest, GuessingCodesIsHeldToAFewTriesPerSource) {
  int refusedForRate = 0;
  for (int i = 0; i < 30; ++i) {
    auto a = api_->enrol(enrolBody("AAAAA-AAAAA"), "203.0.113.9");
    if (a.status == 429) ++refusedForRate;
  }
  // The clock stands still, so no tries are regained: the burst of 10 passes and the other 20 of
  // 30 are refused.
  EXPECT_EQ(refusedForRate, 20);
  // Even the right code waits its turn from that source; another source is served.
  std::string c = code();
  // The limit answers before the code is taken, so the same code still works from the other
  // address on the next line.
  EXPECT_EQ(api_->enrol(enrolBody(c), "203.0.113.9").status, 429);
  EXPECT_EQ(api_->enrol(enrolBody(c), "198.51.100.1").status, 200);
}

TEST_F(DeviceApiTest, PairingIsApprovedOnceAndDeliveredOnce) {
  auto start = api_->startPairing(pairBody(), "192.0.2.7");
  ASSERT_EQ(start.status, 200) << start.body.dump();
  std::string id = start.body["pairId"];
  std::string poll = start.body["pollToken"];
  EXPECT_EQ(start.body["linkUrl"], "https://hub.test/pair/" + id);
  EXPECT_EQ(start.body["expiresInSec"], 600);

  EXPECT_EQ(api_->pollPairing(id, "Bearer " + poll).body, (json{{"status", "pending"}}));
  EXPECT_EQ(api_->pollPairing(id, "Bearer wrong").status, 401);
  // The right token without its "Bearer " prefix is refused as well.
  EXPECT_EQ(api_->pollPairing(id, poll).status, 401);
  EXPECT_EQ(api_->pollPairing("nope", "Bearer " + poll).status, 404);

  auto p = store_->pairingById(id);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->address, "192.0.2.7");
  EXPECT_EQ((*p)->machineId, "hw:abc");

  ASSERT_EQ(api_->decidePairing(id, ann_.id, true), true);
  // The pairing is already decided, so a later denial returns false and, as the next poll shows,
  // does not undo the approval.
  EXPECT_EQ(api_->decidePairing(id, ann_.id, false), false);
  auto got = api_->pollPairing(id, "Bearer " + poll);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["status"], "approved");
  EXPECT_EQ(got.body["owner"], "ann");
  EXPECT_EQ(got.body["overlay_ip"], "100.64.0.2");
  EXPECT_EQ(api_->deviceConfig(got.body["mesh_token"].get<std::string>()).status, 200);
  // The token went out with the previous poll; asking again does not yield another.
  EXPECT_EQ(api_->pollPairing(id, "Bearer " + poll).body, (json{{"status", "expired"}}));
}

TEST_F(DeviceApiTest, PairingsThatAreDeniedOrExpire) {
  auto a = api_->startPairing(pairBody(), "192.0.2.7");
  auto b = api_->startPairing(pairBody(kOtherKey), "192.0.2.7");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  ASSERT_EQ(api_->decidePairing(a.body["pairId"], ann_.id, false), true);
  EXPECT_EQ(
      api_->pollPairing(a.body["pairId"], "Bearer " + a.body["pollToken"].get<std::string>()).body,
      (json{{"status", "denied"}}));
  // Exactly the default lifetime of 600 seconds, which checks that a pairing has expired at its
  // expiry time and not just after it.
  clock_.advanceMillis(600'000);
  EXPECT_EQ(
      api_->pollPairing(b.body["pairId"], "Bearer " + b.body["pollToken"].get<std::string>()).body,
      (json{{"status", "expired"}}));
  EXPECT_EQ(api_->decidePairing(b.body["pairId"], ann_.id, true), false);
  // Neither the denial nor the approval that came too late left a device behind.
  EXPECT_TRUE(store_->devices(0)->empty());
  EXPECT_EQ(api_->startPairing(pairBody("short"), "192.0.2.7").status, 400);
}

TEST_F(DeviceApiTest, SyncKeepsSummariesAndAppendsTailsAtTheLengthHeld) {
  auto e = api_->enrol(enrolBody(code()), "192.0.2.1");
  ASSERT_EQ(e.status, 200);
  std::string token = e.body["mesh_token"];
  std::string device = e.body["device_id"];

  // Of five entries only s1 and s2 are usable: the others have an id that is not a plain name, an
  // id that is a number, and no object at all. No transcript has been sent yet, so "have" is
  // empty.
  auto push = api_->putSummaries(
      token, R"({"sessions":[{"id":"s1","title":"one"},{"id":".."},{"id":7},"x",{"id":"s2"}]})");
  ASSERT_EQ(push.status, 200) << push.body.dump();
  EXPECT_EQ(push.body, (json{{"have", json::object()}}));
  auto kept = store_->sessionSummaries(device);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(json::parse((*kept)[0].summaryJson), (json{{"id", "s1"}, {"title", "one"}}));

  EXPECT_EQ(api_->putBlob(token, "s1", "0", "abc").body, (json{{"bytes", 3}}));
  auto behind = api_->putBlob(token, "s1", "1", "zz");
  EXPECT_EQ(behind.status, 409);
  EXPECT_EQ(behind.body, (json{{"bytes", 3}}));
  // Still 3 after the refused append, which shows that the "zz" sent at offset 1 was not written.
  EXPECT_EQ(api_->putSummaries(token, R"({"sessions":[{"id":"s1"}]})").body,
            (json{{"have", {{"s1", 3}}}}));

  // Each fails in its own way: "1e3" and "0x3" begin with a digit but leave text unread, and the
  // last has 19 digits, one more than readOffset accepts.
  for (const char* from : {"-1", "", " 1", "1e3", "+3", "0x3", "9999999999999999999"}) {
    EXPECT_EQ(api_->putBlob(token, "s1", from, "x").status, 400) << from;
  }
  for (const char* sid : {"..", "a/b", "", "a\nb"}) {
    EXPECT_EQ(api_->putBlob(token, sid, "3", "x").status, 400) << sid;
  }
  // One byte over the chunk limit, with the correct offset, so that only the size can be the
  // reason.
  EXPECT_EQ(api_->putBlob(token, "s1", "3", std::string(kMaxBlobBody + 1, 'x')).status, 413);
  EXPECT_EQ(api_->putSummaries(token, R"({"sessions":{}})").status, 400);
  EXPECT_EQ(api_->putBlob("vorby_mesh_wrong", "s1", "3", "x").status, 401);

  // A removed device's token opens nothing any more.
  ASSERT_TRUE(store_->removeDevice(device).has_value());
  // Even an empty list is refused, since the token is looked up before the body is parsed.
  EXPECT_EQ(api_->putSummaries(token, R"({"sessions":[]})").status, 401);
  EXPECT_EQ(api_->putBlob(token, "s1", "3", "x").status, 401);
}

}  // namespace
}  // namespace vorby::hub
