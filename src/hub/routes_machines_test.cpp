#include "hub/routes_machines.h"

#include "base/rfc3339.h"
#include "hub/people_fixture_test.h"

namespace vorby::hub {
namespace {

using testing::json;

class MachineRoutesTest : public testing::PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    ann_ = store_->addUser("ann", true, 1)->id;
    bob_ = store_->addUser("bob", false, 1)->id;
    Admin a = admin();
    annToken_ = *newAccessToken(a, "ann");
    bobToken_ = *newAccessToken(a, "bob");
  }

  Device addDevice(int64_t user, const std::string& id) {
    Device d{.id = id,
             .userId = user,
             .name = id + "-name",
             .hostname = id + ".lan",
             .os = "linux",
             .publicKey = id + "-key",
             .createdAt = 1000,
             .lastSeenAt = 1'700'000'000};
    auto added = store_->addDevice(d, hashSecret(id + "-mesh"));
    EXPECT_TRUE(added.has_value());
    return *added;
  }

  testing::RawResponse get(const std::string& target, const std::string& token,
                           std::map<std::string, std::string> headers = {}) {
    headers.emplace("Authorization", "Bearer " + token);
    return call("GET", target, std::move(headers));
  }

  int64_t ann_ = 0, bob_ = 0;
  std::string annToken_, bobToken_;
};

TEST_F(MachineRoutesTest, AUserSeesTheirOwnMachinesWithTheirSyncedSessions) {
  Device laptop = addDevice(ann_, "laptop1");
  addDevice(ann_, "server1");
  addDevice(bob_, "bobpc1");
  {
    std::lock_guard lock(onlineMu_);
    onlineDevice_ = "laptop1";
  }
  ASSERT_TRUE(store_
                  ->putSessionSummaries({{"laptop1", "s1", R"({"id":"s1","state":"waiting"})", 5},
                                         {"bobpc1", "s9", R"({"id":"s9"})", 5}})
                  .has_value());
  auto r = get("/api/machines", annToken_);
  ASSERT_EQ(r.status, 200) << r.body;
  json machines = testing::PeopleTest::body(r)["machines"];
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0], (json{{"id", "laptop1"},
                               {"name", "laptop1-name"},
                               {"hostname", "laptop1.lan"},
                               {"os", "linux"},
                               {"online", true},
                               {"last_seen", "2023-11-14T22:13:20.000Z"},
                               {"overlay_ip", overlayAddress(laptop.overlayHost)},
                               {"sessions", json::array({{{"id", "s1"}, {"state", "waiting"}}})}}));
  EXPECT_EQ(machines[1]["id"], "server1");
  EXPECT_EQ(machines[1]["online"], false);
  EXPECT_EQ(machines[1]["sessions"], json::array());

  auto anonymous = call("GET", "/api/machines");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(body(anonymous), (json{{"error", "not signed in"}}));
}

TEST_F(MachineRoutesTest, ATranscriptIsReadInRangesByItsOwnerOnly) {
  addDevice(ann_, "laptop1");
  addDevice(bob_, "bobpc1");
  ASSERT_TRUE(blobs_.append("laptop1", "s-1", 0, "0123456789").has_value());
  ASSERT_TRUE(blobs_.append("bobpc1", "s-1", 0, "secret").has_value());
  const std::string path = "/api/machines/laptop1/sessions/s-1/transcript";
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"", 200, "", "0123456789"},
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      // What HTTP lets a server ignore: the whole transcript.
      {"bytes=5-2", 200, "", "0123456789"},
      {"bytes=0-1,4-5", 200, "", "0123456789"},
      {"lines=1-2", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h;
    if (!c.range.empty()) h["Range"] = c.range;
    auto r = get(path, annToken_, h);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(body(r)["error"], "range not satisfiable: the transcript has 10 bytes");
    } else {
      EXPECT_EQ(r.body, c.body) << c.range;
      EXPECT_EQ(r.header("accept-ranges"), "bytes");
    }
  }

  // Another user's machine reads exactly like one that does not exist.
  for (const std::string& target : {std::string("/api/machines/bobpc1/sessions/s-1/transcript"),
                                    std::string("/api/machines/nosuch/sessions/s-1/transcript")}) {
    auto r = get(target, annToken_);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(body(r), (json{{"error", "no such machine"}})) << target;
  }
  EXPECT_EQ(get("/api/machines/bobpc1/sessions/s-1/transcript", bobToken_).body, "secret");
  auto unknown = get("/api/machines/laptop1/sessions/s-2/transcript", annToken_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body(unknown), (json{{"error", "no such session"}}));
}

TEST_F(MachineRoutesTest, ALongTranscriptComesWholeAcrossItsPieces) {
  addDevice(ann_, "laptop1");
  std::string text;
  for (int i = 0; text.size() < 2 * kTranscriptPiece + 1000; ++i) {
    text += "{\"line\":" + std::to_string(i) + "}\n";
  }
  ASSERT_TRUE(blobs_.append("laptop1", "s1", 0, text).has_value());
  const std::string path = "/api/machines/laptop1/sessions/s1/transcript";
  EXPECT_EQ(get(path, annToken_).body, text);
  const int64_t first = kTranscriptPiece - 5, last = 2 * kTranscriptPiece + 5;
  auto part = get(path, annToken_,
                  {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, text.substr(first, last - first + 1));
}

TEST_F(MachineRoutesTest, APairingIsShownThenDecidedOnce) {
  auto start = [&] {
    auto a = api_->startPairing(R"({"hostname":"box","machine_id":"m-42","os":"linux",)"
                                R"("arch":"amd64","version":"1.0",)"
                                R"("pubkey":"mNNmE2l9ulGzL7lLbaCT7EVTjqV2SFBm1Tm9bdWb+kk="})",
                                "192.0.2.7");
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["pairId"].get<std::string>();
  };
  auto decide = [&](const std::string& id, const std::string& what) {
    return call("POST", "/api/pairings/" + id + "/" + what,
                {{"Authorization", "Bearer " + annToken_}, {"Origin", ""}});
  };
  std::string id = start();
  auto shown = get("/api/pairings/" + id, annToken_);
  ASSERT_EQ(shown.status, 200) << shown.body;
  json p = body(shown);
  EXPECT_EQ(p["hostname"], "box");
  EXPECT_EQ(p["machine_id"], "m-42");
  EXPECT_EQ(p["address"], "192.0.2.7");
  EXPECT_EQ(p["created_at"], formatRFC3339Millis(clock_.nowUnixNanos() / 1'000'000));

  EXPECT_EQ(call("GET", "/api/pairings/" + id).status, 401);
  auto approved = decide(id, "approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  std::string deviceId = body(approved)["device_id"];
  auto device = store_->deviceById(deviceId);
  ASSERT_TRUE(device.has_value() && device->has_value());
  EXPECT_EQ((*device)->userId, ann_);
  EXPECT_EQ(get("/api/pairings/" + id, annToken_).status, 404);
  for (const char* what : {"approve", "deny"}) {
    auto twice = decide(id, what);
    EXPECT_EQ(twice.status, 409) << what;
    EXPECT_EQ(body(twice), (json{{"error", "this pairing was decided already or has expired"}}));
  }

  std::string late = start();
  clock_.advanceMillis(601 * 1000);
  EXPECT_EQ(get("/api/pairings/" + late, annToken_).status, 404);
  EXPECT_EQ(decide(late, "approve").status, 409);
  EXPECT_EQ(store_->devices(ann_)->size(), 1u);

  auto unknown = decide("0123456789abcdef", "approve");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body(unknown), (json{{"error", "no such pairing"}}));
  EXPECT_EQ(decide(late, "maybe").status, 404);
}

}  // namespace
}  // namespace vorby::hub
