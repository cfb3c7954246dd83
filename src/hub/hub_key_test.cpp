/*
 * Checks the key file against a real temporary folder: what a first call writes, that a second
 * call returns the same pair, and that a path holding something other than a key gives an error
 * and is left alone.
 */
#include "hub/hub_key.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include "sys/fs.h"
#include "sys/testing/temp_dir.h"

namespace vorby::hub {
namespace {

using sys::testing::TempDir;

TEST(HubKey, MadeOnceThenReadBack) {
  TempDir dir("vorby-hubkey-");
  std::string path = dir / kHubKeyFile;
  auto made = loadOrMakeHubKey(path);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is what `wg genkey` writes, and the public key is its X25519 base point product.
  auto text = sys::readRegularFile(path);
  ASSERT_TRUE(text.has_value());
  // 32 bytes make 44 base64 characters, and the newline is the 45th.
  EXPECT_EQ(text->size(), 45u);
  EXPECT_EQ(text->back(), '\n');
  std::array<uint8_t, 32> pk{};
  ASSERT_EQ(crypto_scalarmult_base(pk.data(), made->privateKey.data()), 0);
  EXPECT_EQ(pk, made->publicKey);
  EXPECT_EQ(made->publicBase64.size(), 44u);
  // Clamping clears the three lowest bits of the first byte.
  EXPECT_EQ(made->privateKey[0] & 7, 0);

  auto again = loadOrMakeHubKey(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->privateKey, made->privateKey);
  EXPECT_EQ(again->publicBase64, made->publicBase64);
  // Nothing but the key file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(HubKey, AKeyFileThatIsNoKeyIsKept) {
  TempDir dir("vorby-hubkey-");
  std::string path = dir / kHubKeyFile;
  // An empty file counts as a bad key, not as a missing one. The others are text with characters
  // outside base64, a key too short (3 bytes) and one too long (64 characters, 48 bytes).
  for (const std::string& bad :
       std::vector<std::string>{"", "not base64\n", "AAAA\n", std::string(64, 'A') + "\n"}) {
    ASSERT_TRUE(sys::writeFileAtomic(path, bad, 0600));
    auto k = loadOrMakeHubKey(path);
    ASSERT_FALSE(k.has_value()) << bad;
    EXPECT_EQ(k.error().message,
              "key file " + path +
                  " does not hold a WireGuard private key (base64 of 32 bytes); it is left as it "
                  "is: restore it from a backup, or remove it to make a new key (every device "
                  "must then enrol again)");
    // The error alone is not enough: the contents must be unchanged, so that a damaged key can
    // still be looked at or restored.
    EXPECT_EQ(sys::readRegularFile(path).value_or("?"), bad);
  }
  // A folder under the key's name must also be an error, not a reason to make a key.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(loadOrMakeHubKey(path).has_value());
}

}  // namespace
}  // namespace vorby::hub
