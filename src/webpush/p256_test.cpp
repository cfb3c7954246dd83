/*
 * Checks key files and signatures with freshly made keys and real files. TempDir gives each file
 * test its own empty folder and deletes it afterwards, so a test decides whether a key file exists
 * before loadOrCreateKey runs. The remaining tests need no disk: they feed fromPrivate bad scalars
 * and try one signature against changed data and a second key.
 */
#include "webpush/p256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "sys/fs.h"

namespace vorby::webpush {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal.
    std::string t = (std::filesystem::temp_directory_path() / "vorby-webpush-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(P256, KeyIsMadeOnceKept0600AndReadBack) {
  TempDir dir;
  // The hub folder does not exist yet, so loadOrCreateKey has to make it too; its mode is checked
  // below.
  std::string path = dir.path() + "/hub/vapid.pem";
  auto made = loadOrCreateKey(path);
  ASSERT_TRUE(made) << made.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/hub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file exists now, so this call takes the reading path; equal private bytes show that no
  // second key was made.
  auto again = loadOrCreateKey(path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->publicBytes(), made->publicBytes());
  EXPECT_EQ(again->privateBytes(), made->privateBytes());
  EXPECT_EQ(made->publicBytes().size(), kP256PublicBytes);
}

TEST(P256, DamagedKeyFileIsAnErrorNotReplaced) {
  TempDir dir;
  std::string path = dir.path() + "/vapid.pem";
  ASSERT_TRUE(sys::writeFileAtomic(path, "not a key\n", 0600));
  auto r = loadOrCreateKey(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "vapid key " + path + ": not a PEM private key");
  EXPECT_EQ(sys::readRegularFile(path).value(), "not a key\n");
}

TEST(P256, BadScalarsAreRefused) {
  struct Case {
    std::string scalar, error;
  } cases[] = {
      {std::string(31, '\x01'), "private key: want 32 bytes, got 31"},
      {std::string(32, '\0'), "private key: not a valid P-256 scalar"},
      {std::string(32, '\xff'), "private key: not a valid P-256 scalar"},  // above the order
  };
  for (const auto& c : cases) {
    auto r = P256Key::fromPrivate(c.scalar);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(P256, SignaturesVerifyOnlyForTheirDataAndKey) {
  auto a = P256Key::generate().value();
  auto b = P256Key::generate().value();
  auto sig = a.signJws("data").value();
  ASSERT_EQ(sig.size(), 64u);
  // Rebuilt from the public bytes alone, so it can verify, but signJws on it must fail.
  auto pub = P256Key::fromPublic(a.publicBytes()).value();
  EXPECT_TRUE(pub.verifyJws("data", sig));
  EXPECT_FALSE(pub.verifyJws("datA", sig));
  EXPECT_FALSE(b.verifyJws("data", sig));
  EXPECT_FALSE(pub.signJws("data"));
}

}  // namespace
}  // namespace vorby::webpush
