#include "uiupdate/package.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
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
  EXPECT_TRUE(extractDistTar(big, tmp / "c", {.fileMaxBytes = 11}));
  auto over = extractDistTar(big, tmp / "d", {.fileMaxBytes = 10});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "package/dist/big.js is larger than 10 bytes");

  // A tree of files that each fit but together do not.
  auto many = testing::makeTarGz({{.name = "package/dist/a.js", .data = std::string(6, 'a')},
                                  {.name = "package/dist/b.js", .data = std::string(6, 'b')},
                                  {.name = "package/dist/c.js", .data = "c"}});
  EXPECT_TRUE(extractDistTar(many, tmp / "f", {.fileMaxBytes = 6, .totalMaxBytes = 13}));
  auto tooMany = extractDistTar(many, tmp / "g", {.fileMaxBytes = 6, .totalMaxBytes = 12});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "the package unpacks to more than 12 bytes");
  EXPECT_EQ(tooMany.error().kind, ErrorKind::tooLarge);
  EXPECT_FALSE(fs::exists(tmp / "g/c.js"));  // stopped at the first excess

  auto hugeSig =
      testing::makeTarGz({{.name = "package/vorby-ui.sig", .data = std::string(5000, 'A')}});
  EXPECT_FALSE(extractDistTar(hugeSig, tmp / "e"));
}

// A few MiB of tarball that inflate to far more than a UI tree: unpacking
// stops at the limit, whether the data is under dist or skipped, and leaves
// no more than the limit on disk.
TEST(ExtractDistTar, AGzipBombStopsAtTheLimit) {
  const std::string zeros(size_t{20} << 20, '\0');
  for (const char* dir : {"package/dist/", "package/junk/"}) {
    std::vector<TarEntry> entries = {{.name = "package/dist/index.html", .data = "<html>"}};
    for (int i = 0; i < 8; ++i) {
      entries.push_back({.name = std::string(dir) + std::to_string(i) + ".bin", .data = zeros});
    }
    auto bomb = testing::makeTarGz(entries);
    EXPECT_LT(bomb.size(), size_t{1} << 20);
    TempDir tmp;
    auto r = extractDistTar(bomb, tmp / "out",
                            {.fileMaxBytes = size_t{32} << 20, .totalMaxBytes = size_t{64} << 20});
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().message, "the package unpacks to more than 67108864 bytes") << dir;
    uintmax_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "out")) {
      if (e.is_regular_file()) written += e.file_size();
    }
    EXPECT_LE(written, uintmax_t{64} << 20) << dir;
  }
  // The default limits: 16 MiB a file.
  TempDir tmp;
  auto one = testing::makeTarGz({{.name = "package/dist/big.bin", .data = zeros}});
  auto r = extractDistTar(one, tmp / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "package/dist/big.bin is larger than 16777216 bytes");
}

// A name with a line break could make two trees print the same manifest.
TEST(ExtractDistTar, RefusesNamesWithControlCharacters) {
  const std::string forged =
      "package/dist/assets/app.js\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  empty.txt";
  for (const std::string& name :
       {forged, std::string("package/dist/a\tb.js"), std::string("package/dist/\x1b[2J.js"),
        std::string("package/dist/a\\b.js")}) {
    TempDir tmp;
    auto tgz = testing::makeTarGz(
        {{.name = "package/dist/index.html", .data = "<html>"}, {.name = name, .data = "x"}});
    auto r = extractDistTar(tgz, tmp / "out");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "unsafe entry name " + goQuote(name) + " in tarball");
    EXPECT_EQ(r.error().kind, ErrorKind::invalid);
  }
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
  auto pub = testing::signTree(dist, tmp / "key.pem", "0.3.0");
  ASSERT_TRUE(pub) << pub.error().message;
  EXPECT_EQ(pub->size(), 44u);
  auto sig = sys::readRegularFile(tmp / "pkg/vorby-ui.sig");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->starts_with("vorby-ui-sig 2\npackage vorby-webdist\nversion 0.3.0\n")) << *sig;
  const UISignedFor want{.package = "vorby-webdist", .version = "0.3.0"};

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
  EXPECT_TRUE(verifyUISignature(*manifest, *sig, *pub, want));

  auto other = testing::signTree(dist, tmp / "other.pem", "0.3.0");
  ASSERT_TRUE(other);
  auto otherSig = sys::readRegularFile(tmp / "pkg/vorby-ui.sig");
  auto wrongKey = verifyUISignature(*manifest, *otherSig, *pub, want);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().message, "the signature does not match the tree");

  writeFile(dist + "/assets/index-ab12.js", "evil()");
  EXPECT_FALSE(verifyUISignature(*uiManifest(dist), *sig, *pub, want));
  writeFile(dist + "/assets/index-ab12.js", "app()");
  EXPECT_TRUE(verifyUISignature(*uiManifest(dist), *sig, *pub, want));
  writeFile(dist + "/extra.js", "more()");
  EXPECT_FALSE(verifyUISignature(*uiManifest(dist), *sig, *pub, want));
  fs::remove(dist + "/extra.js");
  fs::rename(dist + "/-dash", dist + "/-renamed");
  EXPECT_FALSE(verifyUISignature(*uiManifest(dist), *sig, *pub, want));
  fs::rename(dist + "/-renamed", dist + "/-dash");
  fs::remove(dist + "/VERSION");
  EXPECT_FALSE(verifyUISignature(*uiManifest(dist), *sig, *pub, want));

  EXPECT_FALSE(verifyUISignature(*manifest, "not base64", *pub, want));
  EXPECT_FALSE(verifyUISignature(*manifest, *sig, "c2hvcnQ=", want));
}

// The signature names the package and its version: an older signed build
// published again under a higher version is refused, and so is a signature of
// the first format, which signed the tree alone.
TEST(UISignature, CoversThePackageAndItsVersion) {
  TempDir tmp;
  const std::string dist = tmp / "pkg/dist";
  writeFile(dist + "/index.html", "<!doctype html>");
  ASSERT_TRUE(testing::makeKey(tmp / "key.pem"));
  auto pub = testing::signTree(dist, tmp / "key.pem", "1.2.0");
  ASSERT_TRUE(pub) << pub.error().message;
  auto sig = *sys::readRegularFile(tmp / "pkg/vorby-ui.sig");
  auto manifest = *uiManifest(dist);
  auto check = [&](std::string_view sigText, std::string package, std::string version) {
    auto r = verifyUISignature(manifest, sigText, *pub,
                               {.package = std::move(package), .version = std::move(version)});
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(check(sig, "vorby-webdist", "1.2.0"), "");
  EXPECT_EQ(check(sig, "vorby-webdist", "1.3.0"),
            "the package is signed as version \"1.2.0\", not \"1.3.0\"");
  EXPECT_EQ(check(sig, "other-ui", "1.2.0"),
            "the package is signed as \"vorby-webdist\", not other-ui");

  // Editing the version line does not make the signature fit another version.
  std::string edited = sig;
  edited.replace(edited.find("version 1.2.0"), 13, "version 1.3.0");
  EXPECT_EQ(check(edited, "vorby-webdist", "1.3.0"), "the signature does not match the tree");

  // The first format: the base64 of a signature over the manifest alone.
  const std::string oldFormat = sig.substr(sig.rfind('\n', sig.size() - 2) + 1);
  EXPECT_EQ(check(oldFormat, "vorby-webdist", "1.2.0"),
            "vorby-ui.sig is of an older format, which does not sign the version: the package "
            "must be signed again with scripts/sign-ui.sh");
  EXPECT_EQ(check("vorby-ui-sig 2\npackage vorby-webdist\n", "vorby-webdist", "1.2.0"),
            "vorby-ui.sig is damaged");

  // The script signs only a version it can write on one line.
  auto bad = testing::signTree(dist, tmp / "key.pem", "1.2.0\nversion 9.9.9");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("is not a version"), std::string::npos);
}

TEST(UISignature, ManifestRefusesLinks) {
  TempDir tmp;
  writeFile(tmp / "t/index.html", "x");
  fs::create_symlink("/etc/passwd", tmp / "t/link");
  auto m = uiManifest(tmp / "t");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "link in the tree is not a regular file");
}

TEST(UISignature, NamesWithControlCharactersAreNeitherSignedNorAccepted) {
  TempDir tmp;
  const std::string dist = tmp / "pkg/dist";
  writeFile(dist + "/index.html", "x");
  writeFile(dist + "/assets/app.js\nx  empty.txt", "");
  auto m = uiManifest(dist);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message,
            "the name \"assets/app.js\\nx  empty.txt\" in the tree holds a control character or a "
            "backslash");
  ASSERT_TRUE(testing::makeKey(tmp / "key.pem"));
  for (const char* name : {"assets/app.js\nx  empty.txt", "tab\there"}) {
    fs::remove_all(dist + "/assets");
    writeFile(dist + "/" + name, "");
    auto signedTree = testing::signTree(dist, tmp / "key.pem", "1.0.0");
    ASSERT_FALSE(signedTree) << name;
    EXPECT_NE(signedTree.error().message.find("names without control characters"),
              std::string::npos)
        << signedTree.error().message;
    fs::remove(dist + "/" + name);
  }
}

}  // namespace
}  // namespace vorby::uiupdate
