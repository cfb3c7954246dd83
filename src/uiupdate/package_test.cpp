#include "uiupdate/package.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "sys/fs.h"
#include "uiupdate/testing/ui_package.h"

namespace vorby::uiupdate {
namespace {

namespace fs = std::filesystem;
using testing::sriOf;
using testing::TarEntry;
using testing::TempDir;
using testing::writeFile;

TEST(VerifyIntegrity, Cases) {
  const std::string data = "the tarball";
  const std::string good = sriOf(data);
  struct Case {
    std::string integrity;
    std::string want;  // "" for success
  } cases[] = {
      {good, ""},
      {"  " + good + "\n", ""},
      {"", "missing/unsupported integrity"},
      {"sha1-3q2+7w==", "missing/unsupported integrity"},
      {"sha512-not base64!", "bad integrity: not standard base64"},
      {good.substr(0, good.size() - 2), "bad integrity: not standard base64"},  // padding cut
      {good + " sha512-" + good.substr(7), "bad integrity: not standard base64"},
      {sriOf("other bytes"), "integrity mismatch"},
      {"sha512-AAAA", "integrity mismatch"},
  };
  for (const auto& c : cases) {
    auto r = verifyIntegrity(data, c.integrity);
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.integrity;
  }
}

TEST(ExtractDistTar, UnpacksTheDistTreeAndTheSignature) {
  TempDir tmp;
  auto tgz = testing::makeTarGz({
      {.name = "package/package.json", .data = "{}"},
      {.name = "package/README.md", .data = "readme"},
      {.name = "package/vorby-ui.sig", .data = "c2ln\n"},
      {.name = "package/dist/index.html", .data = "<!doctype html>"},
      {.name = "package/dist/assets/app.js", .data = "app()"},
      {.name = "package/dist/a..b.js", .data = "dots"},
      {.name = "package/dist/", .data = ""},
      {.name = "package/dist/same", .symlink = "index.html"},
  });
  auto r = extractDistTar(tgz, tmp / "out");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->signature, "c2ln\n");
  EXPECT_EQ(*sys::readRegularFile(tmp / "out/index.html"), "<!doctype html>");
  EXPECT_EQ(*sys::readRegularFile(tmp / "out/assets/app.js"), "app()");
  EXPECT_EQ(*sys::readRegularFile(tmp / "out/a..b.js"), "dots");
  EXPECT_FALSE(fs::exists(tmp / "out/README.md"));
  EXPECT_FALSE(fs::exists(tmp / "out/package.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "out/same")));  // links are not made
  EXPECT_EQ(fs::status(tmp / "out/index.html").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST(ExtractDistTar, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    const char* what;
    TarEntry hostile;
    std::string want;
  } cases[] = {
      {"dot-dot in dist", {.name = "package/dist/../../x", .data = "x"}, "unsafe entry name"},
      {"dot-dot outside dist", {.name = "../x", .data = "x"}, "unsafe entry name"},
      {"absolute", {.name = "/tmp/x", .data = "x"}, "unsafe entry name"},
      {"symlink up", {.name = "package/dist/l", .symlink = "../../../etc"}, "links outside"},
      {"symlink absolute", {.name = "package/dist/l", .symlink = "/etc/passwd"}, "links outside"},
      {"hard link out", {.name = "package/dist/h", .hardlink = "/etc/passwd"}, "links outside"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto tgz = testing::makeTarGz({{.name = "package/dist/index.html", .data = "<html>"},
                                   c.hostile,
                                   {.name = "package/dist/after.js", .data = "later"}});
    auto r = extractDistTar(tgz, tmp / "out");
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos)
        << c.what << ": " << r.error().message;
    EXPECT_FALSE(fs::exists(tmp / "out/after.js")) << c.what;
    EXPECT_FALSE(fs::exists(tmp.path() + "/x")) << c.what;
  }
}

TEST(ExtractDistTar, RefusesDamagedAndOversizeInput) {
  TempDir tmp;
  auto notGzip = extractDistTar("plain text, not a tarball", tmp / "a");
  ASSERT_FALSE(notGzip);
  EXPECT_EQ(notGzip.error().message, "gzip: invalid header");

  auto tgz = testing::makeTarGz({{.name = "package/dist/index.html", .data = "<html>"}});
  auto cut = extractDistTar(std::string_view(tgz).substr(0, 20), tmp / "b");
  EXPECT_FALSE(cut);

  auto big = testing::makeTarGz({{.name = "package/dist/big.js", .data = std::string(11, 'x')}});
  EXPECT_TRUE(extractDistTar(big, tmp / "c", 11));
  auto over = extractDistTar(big, tmp / "d", 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "package/dist/big.js is larger than 10 bytes");

  auto hugeSig =
      testing::makeTarGz({{.name = "package/vorby-ui.sig", .data = std::string(5000, 'A')}});
  EXPECT_FALSE(extractDistTar(hugeSig, tmp / "e"));
}

// The publishing script and the updater agree on the manifest and the
// signature: a tree signed by the script verifies, a changed, added or removed
// file or another key does not.
TEST(UISignature, ScriptSignedTreeVerifies) {
  TempDir tmp;
  const std::string dist = tmp / "pkg/dist";
  writeFile(dist + "/index.html", "<!doctype html>");
  writeFile(dist + "/assets/index-ab12.js", "app()");
  writeFile(dist + "/assets/Z.css", "b{}");
  writeFile(dist + "/VERSION", "0.3.0\n");
  writeFile(dist + "/-dash", "odd name");
  ASSERT_TRUE(testing::makeKey(tmp / "key.pem"));
  ASSERT_TRUE(testing::makeKey(tmp / "other.pem"));
  auto pub = testing::signTree(dist, tmp / "key.pem");
  ASSERT_TRUE(pub) << pub.error().message;
  EXPECT_EQ(pub->size(), 44u);
  auto sig = sys::readRegularFile(tmp / "pkg/vorby-ui.sig");
  ASSERT_TRUE(sig);

  auto manifest = uiManifest(dist);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Byte order of the paths; each line as sha256sum prints it.
  std::vector<std::string> paths;
  for (size_t at = 0; at < manifest->size();) {
    size_t nl = manifest->find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    paths.push_back(manifest->substr(at + 66, nl - at - 66));
    at = nl + 1;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"-dash", "VERSION", "assets/Z.css",
                                             "assets/index-ab12.js", "index.html"}));
  EXPECT_EQ(manifest->substr(0, 72),
            "ef5bac77998702c832b2a12d06ad22d44e058462853cf246eb65d436fc7f0009  -dash\n");
  EXPECT_TRUE(verifyUISignature(*manifest, *sig, *pub));

  auto other = testing::signTree(dist, tmp / "other.pem");
  ASSERT_TRUE(other);
  auto otherSig = sys::readRegularFile(tmp / "pkg/vorby-ui.sig");
  auto wrongKey = verifyUISignature(*manifest, *otherSig, *pub);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().message, "the signature does not match the tree");

  writeFile(dist + "/assets/index-ab12.js", "evil()");
  EXPECT_FALSE(verifyUISignature(*uiManifest(dist), *sig, *pub));
  writeFile(dist + "/assets/index-ab12.js", "app()");
  EXPECT_TRUE(verifyUISignature(*uiManifest(dist), *sig, *pub));
  writeFile(dist + "/extra.js", "more()");
  EXPECT_FALSE(verifyUISignature(*uiManifest(dist), *sig, *pub));
  fs::remove(dist + "/extra.js");
  fs::remove(dist + "/VERSION");
  EXPECT_FALSE(verifyUISignature(*uiManifest(dist), *sig, *pub));

  EXPECT_FALSE(verifyUISignature(*manifest, "not base64", *pub));
  EXPECT_FALSE(verifyUISignature(*manifest, *sig, "c2hvcnQ="));
}

TEST(UISignature, ManifestRefusesLinks) {
  TempDir tmp;
  writeFile(tmp / "t/index.html", "x");
  fs::create_symlink("/etc/passwd", tmp / "t/link");
  auto m = uiManifest(tmp / "t");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "link in the tree is not a regular file");
}

}  // namespace
}  // namespace vorby::uiupdate
