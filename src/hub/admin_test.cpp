/*
 * Exercises the admin functions against a SQLite store and a blob folder in a temporary directory,
 * with a fake clock so expiry times can be compared exactly. The fixture's tests act through Admin
 * and then read the store or the disk to see what was kept. The duration parser is tested apart,
 * as tables of texts without the fixture.
 */
#include "hub/admin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hub/secret_token.h"
#include "hub/sqlite_store.h"
#include "sys/testing/fakes.h"
#include "sys/testing/temp_dir.h"

namespace vorby::hub {
namespace {

using sys::testing::TempDir;

// Members are destroyed in reverse order, so admin_, which holds references to the others, goes
// first and dir_, under which the database and blobs live, last.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openSqliteStore(dir_ / "hub.db");
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
    admin_ = std::make_unique<Admin>(Admin{*store_, blobs_, clock_, "https://hub.test"});
  }
  // Cut to whole seconds as admin.cpp does, so that expiry sums match.
  int64_t now() { return clock_.nowUnixNanos() / 1'000'000'000; }

  TempDir dir_{"vorby-hubadmin-"};
  sys::testing::FakeClock clock_{int64_t{1'700'000'000} * 1'000'000'000};
  BlobStore blobs_{dir_ / "transcripts", 1 << 20};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Admin> admin_;
};

TEST_F(AdminTest, TheFirstStartMakesTheOwnerWithASignupLinkOnce) {
  auto link = ensureOwner(*admin_);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(link->has_value());
  ASSERT_TRUE((*link)->starts_with("https://hub.test/setup/"));
  // The secret is what follows the fixed prefix; hashing it again finds the stored credential.
  std::string secret = (*link)->substr(std::string("https://hub.test/setup/").size());
  auto owner = store_->userByName("owner");
  ASSERT_TRUE(owner && *owner);
  EXPECT_TRUE((*owner)->owner);
  // The link is a one-time sign-up credential of the owner, kept as a hash.
  auto c = store_->credentialByHash(CredentialKind::signup, hashSecret(secret), now());
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->userId, (*owner)->id);
  EXPECT_EQ((*c)->expiresAt, now() + kSignupTtlSec);
  // A second start succeeds with an empty optional, so the outer and inner values are checked
  // apart.
  auto second = ensureOwner(*admin_);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
}

TEST_F(AdminTest, CodesAndTokensActAsTheirUser) {
  ASSERT_TRUE(addUser(*admin_, "ann").has_value());
  auto code = newCode(*admin_, "ann", 3600);
  ASSERT_TRUE(code.has_value());
  auto token = newAccessToken(*admin_, "ann");
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->starts_with("vorby_pat_"));
  auto ann = *store_->userByName("ann");
  // Canonicalised before hashing, as newCode did.
  EXPECT_EQ(*store_->takeConnectionCode(hashSecret(canonicalConnectionCode(*code)), now()),
            ann->id);
  auto c = store_->credentialByHash(CredentialKind::accessToken, hashSecret(*token), now());
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->userId, ann->id);
  EXPECT_EQ((*c)->expiresAt, 0);

  // "bob" fails on the name lookup, the second "ann" on the store's refusal of a duplicate, "a b"
  // on the name check.
  EXPECT_EQ(newCode(*admin_, "bob", 60).error().message, "no user named bob");
  EXPECT_EQ(addUser(*admin_, "ann").error().message, "a user named ann exists");
  EXPECT_EQ(addUser(*admin_, "a b").error().message,
            "invalid user name: use 1 to 64 letters, digits, '.', '_' or '-'");
}

TEST_F(AdminTest, RemovingADeviceTakesItsTranscriptsToo) {
  auto ann = store_->addUser("ann", false, 0);
  ASSERT_TRUE(ann.has_value());
  Device d{.id = "d1", .userId = ann->id, .publicKey = "K"};
  ASSERT_TRUE(store_->addDevice(d, hashSecret("t")).has_value());
  // The offset is 0 because no transcript is held yet; any other value would append nothing.
  ASSERT_TRUE(blobs_.append("d1", "s", 0, "line\n").has_value());
  auto rows = listDevices(*admin_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].owner, "ann");
  ASSERT_TRUE(removeDevice(*admin_, "d1").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "transcripts/d1"));
  // The record went with the first call, so the second one stops at the store's notFound.
  EXPECT_EQ(removeDevice(*admin_, "d1").error().message, "no device d1");
}

TEST(ParseTtl, GoDurationsWithinBounds) {
  const std::pair<const char*, int64_t> good[] = {
      {"1h", 3600}, {"90s", 90}, {"45m", 2700}, {"1h30m", 5400}, {"720h", 2592000}};
  for (const auto& [text, want] : good) {
    auto r = parseTtl(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, want) << text;
  }
  // "721h" passes the cap on a single number and fails on the total, 2595600 against 2592000;
  // "99999999999999h" fits int64_t but exceeds the cap on n, so it is reported as invalid, not as
  // too long.
  const std::pair<const char*, const char*> bad[] = {
      {"", "invalid duration \"\": write it as 90s, 45m or 1h30m"},
      {"1", "invalid duration \"1\": write it as 90s, 45m or 1h30m"},
      {"1d", "invalid duration \"1d\": write it as 90s, 45m or 1h30m"},
      {"-1h", "invalid duration \"-1h\": write it as 90s, 45m or 1h30m"},
      {"h", "invalid duration \"h\": write it as 90s, 45m or 1h30m"},
      {"30s", "duration 30s is shorter than 1m"},
      {"721h", "duration 721h is longer than 720h"},
      {"99999999999999h", "invalid duration \"99999999999999h\": write it as 90s, 45m or 1h30m"},
  };
  for (const auto& [text, want] : bad) {
    auto r = parseTtl(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, want) << text;
  }
}

}  // namespace
}  // namespace vorby::hub
