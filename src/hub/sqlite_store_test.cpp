/*
 * Exercises the SQLite store through the Store interface, against a real database file in a
 * temporary directory that is new for each test. The fixture opens that file as often as a test
 * asks, so a second open acts as a restarted hub or as another process at work on the same
 * records. Times are small numbers passed in by hand, which lets a test sit exactly on an expiry
 * without waiting. Raw SQLite is used only to put a file into a state that the store would refuse.
 */
#include "hub/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sys/testing/temp_dir.h"

namespace vorby::hub {
namespace {

using sys::testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  // Each call makes a new connection to the same file, so two results held at once behave like two
  // processes. The streamed error is evaluated only when the expectation fails, so error() is not
  // touched on success.
  std::unique_ptr<Store> open() {
    auto s = openSqliteStore(dir_ / "hub.db");
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  User user(Store& s, const std::string& name) {
    auto u = s.addUser(name, false, 100);
    EXPECT_TRUE(u.has_value()) << u.error().message;
    return *u;
  }

  // overlayHost stays 0 because addDevice chooses it. The keys are short labels, since these tests
  // only need them to be equal or different.
  static Device device(int64_t userId, const std::string& id, const std::string& key) {
    return Device{.id = id,
                  .userId = userId,
                  .name = id,
                  .hostname = "h",
                  .publicKey = key,
                  .createdAt = 100,
                  .lastSeenAt = 100};
  }

  // A fixture member outlives the locals of a test body, so the stores opened there close before
  // the directory object is destroyed.
  TempDir dir_{"vorby-hubstore-"};
};

// The mask drops the file type but keeps setuid, setgid and sticky along with the permissions, so
// a stray special bit also fails the comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(StoreTest, KeepsRecordsAcrossOpensInPrivateFiles) {
  {
    // The inner scope closes this connection before the next open, so the record read below must
    // come from the file.
    auto s = open();
    user(*s, "ann");
  }
  auto s = open();
  auto u = s->userByName("ann");
  // Two layers are checked: the Result says whether the query worked, the optional inside it
  // whether a user was found.
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->name, "ann");
  EXPECT_EQ(modeOf(dir_ / "hub.db"), 0600u);
  // The -wal and -shm files normally go when the last connection closes, so they are checked while
  // s is still open.
  EXPECT_EQ(modeOf(dir_ / "hub.db-wal"), 0600u);
  EXPECT_EQ(modeOf(dir_ / "hub.db-shm"), 0600u);
}

TEST_F(StoreTest, SettingsAreReplaced) {
  auto s = open();
  EXPECT_EQ(*s->setting("url"), std::nullopt);
  ASSERT_TRUE(s->setSetting("url", "https://a.test").has_value());
  ASSERT_TRUE(s->setSetting("url", "https://b.test").has_value());
  // Read through a second connection while the first is still open, which shows that the
  // replacement was committed.
  EXPECT_EQ(*open()->setting("url"), "https://b.test");
}

TEST_F(StoreTest, TightensAnExistingDatabaseFile) {
  { open(); }
  ASSERT_EQ(::chmod((dir_ / "hub.db").c_str(), 0644), 0);
  open();
  EXPECT_EQ(modeOf(dir_ / "hub.db"), 0600u);
}

TEST_F(StoreTest, RefusesADatabaseOfANewerSchema) {
  { open(); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "hub.db").c_str(), &db), SQLITE_OK);
  // The version is written past the store, on its own connection, which is closed again before the
  // store opens the file. 7 is above kSchemaVersion, 1, so the open must fail.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto s = openSqliteStore(dir_ / "hub.db");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message,
            dir_ / "hub.db" +
                ": the database is of schema version 7, newer than this program's 1: run a newer "
                "vorby");
}

TEST_F(StoreTest, NamesAreDataNotSql) {
  auto s = open();
  // Pasted into an SQL string, the quote would end the literal and the rest would run as a
  // statement. The single row read back below shows that the table survived and the name is
  // unchanged.
  std::string name = "x'); DROP TABLE users; --";
  user(*s, name);
  auto dup = s->addUser(name, false, 1);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, ErrorKind::conflict);
  EXPECT_EQ(dup.error().message, "a user named " + name + " exists");
  auto all = s->users();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, name);
}

TEST_F(StoreTest, PasskeyCounterMovesOnceAndTheLastPasskeyStays) {
  auto s = open();
  User ann = user(*s, "ann");
  User bob = user(*s, "bob");
  // The explicit length keeps the leading NUL; a string made from the literal alone would stop
  // there and be empty.
  Passkey p{.userId = ann.id, .credentialId = std::string("\x00\x01cred", 6), .publicKey = "k"};
  auto first = s->addPasskey(p);
  ASSERT_TRUE(first.has_value());
  auto again = s->addPasskey(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::conflict);

  auto found = s->passkeyByCredentialId(p.credentialId);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->credentialId, p.credentialId);  // bytes with a NUL survive

  EXPECT_EQ(s->recordPasskeyUse(first->id, 0, 5, 200), true);
  // The caller still claims to have seen 0 while the record reads 5, so the use is refused
  // although 6 is higher than 5.
  EXPECT_EQ(s->recordPasskeyUse(first->id, 0, 6, 200), false);  // raced: counter moved

  auto last = s->removePasskey(ann.id, first->id);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message, "this is the last passkey: add another before removing it");
  Passkey second = p;
  second.credentialId = "other";
  ASSERT_TRUE(s->addPasskey(second).has_value());
  // Ann has two passkeys by now, so this refusal can only be about ownership, not about the last
  // passkey.
  auto foreign = s->removePasskey(bob.id, first->id);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind, ErrorKind::notFound);
  EXPECT_TRUE(s->removePasskey(ann.id, first->id).has_value());
}

TEST_F(StoreTest, CredentialsByHashExpireAndOneTimeOnesAreTakenOnce) {
  auto s = open();
  User ann = user(*s, "ann");
  User bob = user(*s, "bob");
  Credential web{
      .userId = ann.id, .kind = CredentialKind::webSession, .createdAt = 100, .expiresAt = 200};
  auto c = s->addCredential(web, hashSecret("cookie"));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(*s->credentialByHash(CredentialKind::webSession, hashSecret("cookie"), 199));
  // Expiry is exclusive: with expiresAt 200 the credential is good at 199 and gone at 200.
  EXPECT_FALSE(*s->credentialByHash(CredentialKind::webSession, hashSecret("cookie"), 200));
  // The same secret does not pass for another kind of credential.
  EXPECT_FALSE(*s->credentialByHash(CredentialKind::accessToken, hashSecret("cookie"), 150));
  EXPECT_EQ(s->revokeCredential(bob.id, c->id).error().kind, ErrorKind::notFound);
  ASSERT_TRUE(s->revokeCredential(ann.id, c->id).has_value());
  // 150 lies before the expiry, so the miss here comes from the revocation.
  EXPECT_FALSE(*s->credentialByHash(CredentialKind::webSession, hashSecret("cookie"), 150));

  Credential signup{.userId = ann.id, .kind = CredentialKind::signup, .expiresAt = 300};
  ASSERT_TRUE(s->addCredential(signup, hashSecret("link")).has_value());
  // An attempt after the expiry does not use the link up: the next call, with an earlier time,
  // still gets the user. Only that successful take consumes it.
  EXPECT_EQ(*s->takeCredential(CredentialKind::signup, hashSecret("link"), 400), std::nullopt);
  EXPECT_EQ(*s->takeCredential(CredentialKind::signup, hashSecret("link"), 250), ann.id);
  EXPECT_EQ(*s->takeCredential(CredentialKind::signup, hashSecret("link"), 250), std::nullopt);
}

TEST_F(StoreTest, ARenewedCredentialLastsToItsNewExpiry) {
  auto s = open();
  User ann = user(*s, "ann");
  auto c = s->addCredential(
      {.userId = ann.id, .kind = CredentialKind::webSession, .createdAt = 100, .expiresAt = 200},
      hashSecret("cookie"));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(s->renewCredential(c->id, 150, 400).has_value());
  // 300 is past the first expiry, 200, and before the renewed one, 400, so a hit proves that the
  // expiry moved.
  auto found = s->credentialByHash(CredentialKind::webSession, hashSecret("cookie"), 300);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->expiresAt, 400);
  EXPECT_EQ((*found)->lastUsedAt, 150);
  EXPECT_FALSE(*s->credentialByHash(CredentialKind::webSession, hashSecret("cookie"), 400));
}

TEST_F(StoreTest, AConnectionCodeServesOneOfManyRacingTakers) {
  auto s = open();
  User ann = user(*s, "ann");
  ASSERT_TRUE(s->addConnectionCode(ann.id, hashSecret("CODE"), 500, 100).has_value());
  ASSERT_TRUE(s->addConnectionCode(ann.id, hashSecret("OLD"), 150, 100).has_value());
  EXPECT_EQ(*s->takeConnectionCode(hashSecret("OLD"), 150), std::nullopt);  // expired

  // Takers in threads of this store and in another connection, as the hub
  // and an administration command would be.
  auto other = open();
  std::atomic<int> winners = 0;
  std::vector<std::thread> takers;
  for (int i = 0; i < 8; ++i) {
    Store& st = i % 2 == 0 ? *s : *other;
    takers.emplace_back([&st, &winners] {
      auto r = st.takeConnectionCode(hashSecret("CODE"), 200);
      // Losing the race is an empty optional, not an error, so a taker that failed on a busy
      // database would be caught here. In a thread the assertion only leaves the lambda.
      ASSERT_TRUE(r.has_value()) << r.error().message;
      if (r->has_value()) ++winners;
    });
  }
  // The threads hold references to both stores and to the counter, so they are joined before the
  // count is read and before those go out of scope.
  for (auto& t : takers) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(StoreTest, DevicesGetTheLowestFreeOverlayHostAndOneKeyNamesOnePeer) {
  auto s = open();
  User ann = user(*s, "ann");
  User bob = user(*s, "bob");
  auto rev0 = *s->devicesRevision();
  auto a = s->addDevice(device(ann.id, "a", "KA"), hashSecret("ta"));
  auto b = s->addDevice(device(ann.id, "b", "KB"), hashSecret("tb"));
  auto c = s->addDevice(device(bob.id, "c", "KC"), hashSecret("tc"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->overlayHost, 2u);
  EXPECT_EQ(b->overlayHost, 3u);
  EXPECT_EQ(c->overlayHost, 4u);
  ASSERT_TRUE(s->removeDevice("b").has_value());
  EXPECT_EQ(s->removeDevice("b").error().kind, ErrorKind::notFound);
  auto d = s->addDevice(device(bob.id, "d", "KD"), hashSecret("td"));
  ASSERT_TRUE(d.has_value());
  // Removing b freed 3, so d gets 3 rather than the next unused number, 5.
  EXPECT_EQ(d->overlayHost, 3u);

  // The same machine enrolled again by its owner takes the old one's place;
  // its key under another owner is refused.
  auto again = s->addDevice(device(ann.id, "a2", "KA"), hashSecret("ta2"));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*s->deviceById("a"));
  EXPECT_FALSE(*s->deviceByMeshToken(hashSecret("ta")));
  auto stolen = s->addDevice(device(bob.id, "x", "KA"), hashSecret("tx"));
  ASSERT_FALSE(stolen.has_value());
  EXPECT_EQ(stolen.error().message, "this device key belongs to another account");

  auto byToken = s->deviceByMeshToken(hashSecret("td"));
  ASSERT_TRUE(byToken && *byToken);
  EXPECT_EQ((*byToken)->id, "d");
  ASSERT_TRUE(s->setMeshToken("d", hashSecret("td2")).has_value());
  EXPECT_FALSE(*s->deviceByMeshToken(hashSecret("td")));
  EXPECT_TRUE(*s->deviceByMeshToken(hashSecret("td2")));

  EXPECT_EQ(s->devices(ann.id)->size(), 1u);
  // 0 asks for the devices of all users: a2, c and d are left, since b was removed and a was
  // replaced by a2.
  EXPECT_EQ(s->devices(0)->size(), 3u);
  // Another process sees each change of devices as a new revision.
  auto other = open();
  EXPECT_GT(*other->devicesRevision(), rev0);
  auto before = *other->devicesRevision();
  ASSERT_TRUE(s->removeDevice("d").has_value());
  EXPECT_GT(*other->devicesRevision(), before);
}

TEST_F(StoreTest, APairingIsDecidedOnceBeforeItExpires) {
  auto s = open();
  User ann = user(*s, "ann");
  Pairing p{.id = "p1",
            .hostname = "box",
            .publicKey = "KP",
            .address = "192.0.2.1",
            .createdAt = 100,
            .expiresAt = 700};
  ASSERT_TRUE(s->addPairing(p, hashSecret("poll")).has_value());
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_TRUE(sameHash(**s->pairingPollHash("p1"), hashSecret("poll")));
  Device dev = device(ann.id, "dp", "KP");
  EXPECT_EQ(s->decidePairing("p1", ann.id, true, 700, &dev, hashSecret("m")), false);  // expired
  // The same device and token hash are accepted now, so the expired attempt above left no device
  // behind.
  EXPECT_EQ(s->decidePairing("p1", ann.id, true, 200, &dev, hashSecret("m")), true);
  EXPECT_EQ(s->decidePairing("p1", ann.id, false, 201, nullptr, {}), false);  // decided
  auto got = s->pairingById("p1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, PairingStatus::approved);
  EXPECT_EQ((*got)->decidedBy, ann.id);
  EXPECT_EQ((*got)->deviceId, "dp");
  EXPECT_TRUE(*s->deviceByMeshToken(hashSecret("m")));
  // A pairing whose expiry equals the given time is dropped too, in line with the refusal to
  // decide it at 700. Its having been approved does not keep it.
  EXPECT_EQ(*s->dropExpiredPairings(700), 1);
  EXPECT_FALSE(*s->pairingById("p1"));
}

TEST_F(StoreTest, SessionSummariesAreReplacedAndGoWithTheirDevice) {
  auto s = open();
  User ann = user(*s, "ann");
  ASSERT_TRUE(s->addDevice(device(ann.id, "a", "KA"), hashSecret("t")).has_value());
  ASSERT_TRUE(
      s->putSessionSummaries({{"a", "s1", R"({"id":"s1"})", 1}, {"a", "s2", R"({"id":"s2"})", 1}})
          .has_value());
  // Only s1 is sent again; s2 must stay as it was, so a call replaces the sessions it names and
  // not the device's whole list.
  ASSERT_TRUE(s->putSessionSummaries({{"a", "s1", R"({"id":"s1","turns":2})", 2}}).has_value());
  auto got = s->sessionSummaries("a");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].summaryJson, R"({"id":"s1","turns":2})");
  EXPECT_EQ((*got)[0].updatedAt, 2);
  // A summary for a device that does not exist is refused, not kept.
  EXPECT_FALSE(s->putSessionSummaries({{"nope", "s", "{}", 1}}).has_value());
  ASSERT_TRUE(s->removeDevice("a").has_value());
  EXPECT_TRUE(s->sessionSummaries("a")->empty());
}

}  // namespace
}  // namespace vorby::hub
