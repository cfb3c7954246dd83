#include "uiupdate/ui_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "http/static_ui.h"
#include "https/testing/fake_client.h"
#include "uiupdate/testing/ui_package.h"

namespace vorby::uiupdate {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// A tree the cache could hold: index.html, and VERSION unless version is "".
void makeTree(const std::string& dir, std::string_view version) {
  writeFile(dir + "/index.html", "<!doctype html>");
  if (!version.empty()) writeFile(dir + "/VERSION", std::string(version) + "\n");
}

TEST(UIRegistry, NpmrcRegistry) {
  struct Case {
    const char* npmrc;
    const char* want;
  } cases[] = {
      {"registry=https://npm.example.test/\n", "https://npm.example.test/"},
      {"  registry = https://a.test/api/npm/ \r\n", "https://a.test/api/npm/"},
      {"registry=\"https://q.test/\"\n", "https://q.test/"},
      {"registry=https://first.test/\nregistry=https://last.test/", "https://last.test/"},
      {"; registry=https://c.test/\n# registry=https://d.test/\n", ""},
      {"@corp:registry=https://corp.test/\n", ""},
      {"//npm.example.test/:_authToken=secret\nfund=false\n", ""},
      {"registryx=https://x.test/\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(npmrcRegistry(c.npmrc), c.want) << c.npmrc;
}

TEST(UIRegistry, SettingThenNpmrcThenNothing) {
  TempDir home;
  sys::Config config;
  config.home = home.path();
  EXPECT_EQ(uiRegistry(config), "");
  writeFile(home / ".npmrc", "fund=false\nregistry=https://npmrc.test/\n");
  EXPECT_EQ(uiRegistry(config), "https://npmrc.test/");
  config.npmRegistry = "http://127.0.0.1:4873";
  EXPECT_EQ(uiRegistry(config), "http://127.0.0.1:4873");

  EXPECT_EQ(uiCacheRoot(config), home.path() + "/.vorby/webcache");
  config.home = "";
  config.tmpDir = "/var/tmp";
  EXPECT_EQ(uiCacheRoot(config), "/var/tmp/vorby-webcache");
}

TEST(UIRegistry, CheckFetchURL) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://registry.example.test/", true},
      {"https://10.1.2.3:8443/npm/", true},
      {"http://127.0.0.1:4873/", true},
      {"http://127.3.4.5/", true},
      {"http://[::1]:4873/", true},
      {"http://localhost:4873/", true},
      {"http://registry.example.test/", false},
      {"http://10.1.2.3/", false},
      {"http://[::2]/", false},
      {"http://127.0.0.1.example.test/", false},
      {"ftp://127.0.0.1/", false},
      {"registry.example.test", false},
      {"https://user:pw@registry.example.test/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(checkFetchURL(c.url)), c.ok) << c.url;
  EXPECT_EQ(checkFetchURL("http://10.1.2.3:80/").error().message,
            "plain http is accepted only for a loopback address, not 10.1.2.3:80");
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(root().c_str(), 0700); }
  std::string root() { return tmp_.path(); }
  TempDir tmp_;
};

TEST_F(CacheTest, BestCachedUIPicksTheNewestUsableTree) {
  EXPECT_EQ(bestCachedUI(root() + "/missing"), std::nullopt);
  EXPECT_EQ(bestCachedUI(root()), std::nullopt);
  makeTree(tmp_ / "0.1.0", "0.1.0");
  makeTree(tmp_ / "0.2.0-beta", "0.2.0-beta");
  makeTree(tmp_ / "0.1.5", "");                       // no VERSION: named by its directory
  fs::create_directories(tmp_ / "9.0.0/index.html");  // index.html is not a file
  writeFile(tmp_ / "8.0.0/VERSION", "8.0.0\n");       // no index.html
  makeTree(tmp_ / "8.0.0.tmp", "garbage");            // a staging leftover, not a version
  writeFile(tmp_ / "7.0.0", "a file");
  auto best = bestCachedUI(root());
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, tmp_ / "0.2.0-beta");
  EXPECT_EQ(best->second, "0.2.0-beta");

  makeTree(tmp_ / "0.3.0", "");
  EXPECT_EQ(bestCachedUI(root())->second, "0.3.0");
  // Equal versions: the first in name order stays.
  makeTree(tmp_ / "a", "0.3.0");
  EXPECT_EQ(bestCachedUI(root())->first, tmp_ / "0.3.0");
}

TEST_F(CacheTest, CacheOthersCanWriteIsNotTrusted) {
  makeTree(tmp_ / "0.9.0", "0.9.0");
  ASSERT_TRUE(bestCachedUI(root()));
  ::chmod(root().c_str(), 0777);
  EXPECT_EQ(bestCachedUI(root()), std::nullopt);
  ::chmod(root().c_str(), 0720);
  EXPECT_EQ(bestCachedUI(root()), std::nullopt);
}

std::string metaJSON(const std::string& latest, const std::string& tarball) {
  return nlohmann::json{
      {"name", "vorby-webdist"},
      {"dist-tags", {{"latest", latest}}},
      {"versions", {{latest, {{"dist", {{"tarball", tarball}, {"integrity", "sha512-x"}}}}}}}}
      .dump();
}

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() : capture_([this](std::string_view l) { log_.append(l); }) {
    ::chmod(cache_.path().c_str(), 0700);
  }
  ~SyncTest() override { http::setServedUIDir(""); }
  UISync sync(std::string registry, std::string key = "a2V5") {
    return UISync(
        {.registry = std::move(registry), .publicKey = std::move(key), .cacheRoot = cache_.path()},
        client_, sys::systemClock());
  }
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& r : client_.requests()) out.push_back(r.url);
    return out;
  }
  TempDir cache_;
  https::testing::FakeHttpsClient client_;
  std::string log_;
  LogCapture capture_;
};

TEST_F(SyncTest, NothingFetchedWithoutARegistryOrOverPlainHttpToAnotherHost) {
  for (const char* registry : {"", "/", "http://registry.example.test", "http://10.0.0.1:4873/"}) {
    auto s = sync(registry);
    s.syncUIOnce({});
    EXPECT_EQ(s.fetchLatestUIMeta({}), std::nullopt);
  }
  EXPECT_TRUE(urls().empty());
  EXPECT_EQ(log_, "");
}

TEST_F(SyncTest, MetadataRequestAndAnswers) {
  auto s = sync("https://registry.example.test/npm/");
  client_.reply(200, metaJSON("0.9.0", "https://registry.example.test/t.tgz"));
  auto latest = s.fetchLatestUIMeta({});
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version, "0.9.0");
  EXPECT_EQ(latest->tarball, "https://registry.example.test/t.tgz");
  EXPECT_EQ(latest->integrity, "sha512-x");
  auto req = client_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "https://registry.example.test/npm/vorby-webdist");
  EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Accept", "application/vnd.npm.install-v1+json"}}));
  EXPECT_EQ(req.maxAnswer, size_t{16} << 20);
  EXPECT_EQ(req.deadline, std::chrono::seconds(20));

  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), std::string(R"({"dist-tags":{}})"),
        std::string(R"({"dist-tags":{"latest":"1.0.0"},"versions":{}})"),
        std::string(R"({"dist-tags":{"latest":1},"versions":{"1":{}}})"),
        std::string(R"({"dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"dist":{}}}})")}) {
    client_.reply(200, bad);
    EXPECT_EQ(s.fetchLatestUIMeta({}), std::nullopt) << bad;
  }
  client_.reply(404, metaJSON("0.9.0", "https://registry.example.test/t.tgz"));
  EXPECT_EQ(s.fetchLatestUIMeta({}), std::nullopt);
  client_.failWith("connect registry.example.test:443: connection refused");
  EXPECT_EQ(s.fetchLatestUIMeta({}), std::nullopt);
  EXPECT_EQ(log_, "");
}

TEST_F(SyncTest, OlderOrEqualVersionsAreNotDownloaded) {
  const std::string served = embeddedUIVersion();
  auto s = sync("https://registry.example.test");
  for (const std::string& v : {served, std::string("0.0.1"), "v" + served, served + "-rc.1"}) {
    client_.reply(200, metaJSON(v, "https://registry.example.test/t.tgz"));
    s.syncUIOnce({});
  }
  // A served tree on disk counts with its own version.
  makeTree(cache_ / "50.0.0", "50.0.0");
  http::setServedUIDir(cache_ / "50.0.0");
  client_.reply(200, metaJSON("49.0.0", "https://registry.example.test/t.tgz"));
  s.syncUIOnce({});
  EXPECT_EQ(http::servedUIDir(), cache_ / "50.0.0");
  for (const auto& url : urls()) EXPECT_EQ(url, "https://registry.example.test/vorby-webdist");
  EXPECT_EQ(urls().size(), 5u);
  EXPECT_EQ(log_, "");
}

TEST_F(SyncTest, ANewerVersionAlreadyInTheCacheIsServedWithoutADownload) {
  makeTree(cache_ / "60.0.0", "60.0.0");
  auto s = sync("https://registry.example.test");
  client_.reply(200, metaJSON("60.0.0", "https://registry.example.test/t.tgz"));
  s.syncUIOnce({});
  EXPECT_EQ(http::servedUIDir(), cache_ / "60.0.0");
  EXPECT_EQ(urls().size(), 1u);
  EXPECT_EQ(log_, "");
}

TEST_F(SyncTest, WithoutAPublicKeyNothingIsDownloadedAndThatIsLoggedOncePerVersion) {
  auto s = sync("https://registry.example.test", "");
  for (const char* v : {"70.0.0", "70.0.0", "71.0.0"}) {
    client_.reply(200, metaJSON(v, "https://registry.example.test/t.tgz"));
    s.syncUIOnce({});
  }
  EXPECT_EQ(urls().size(), 3u);
  EXPECT_EQ(http::servedUIDir(), "");
  const std::string reason =
      " failed: VORBY_UI_PUBKEY is not set, so the package's signature "
      "cannot be checked\n";
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 2) << log_;
  EXPECT_NE(log_.find("vorby: ui sync 70.0.0" + reason), std::string::npos) << log_;
  EXPECT_NE(log_.find("vorby: ui sync 71.0.0" + reason), std::string::npos) << log_;
}

TEST_F(SyncTest, VersionsThatCannotNameADirectoryAreIgnored) {
  auto s = sync("https://registry.example.test");
  for (const char* v : {"80.0.0-a/../../x", "80.0.0+a\\b"}) {
    client_.reply(200, metaJSON(v, "https://registry.example.test/t.tgz"));
    s.syncUIOnce({});
  }
  EXPECT_EQ(urls().size(), 2u);
  EXPECT_EQ(log_, "");
}

TEST_F(SyncTest, TarballOverPlainHttpToAnotherHostIsRefused) {
  auto s = sync("https://registry.example.test");
  client_.reply(200, metaJSON("90.0.0", "http://cdn.example.test/t.tgz"));
  s.syncUIOnce({});
  EXPECT_EQ(urls().size(), 1u);
  EXPECT_NE(log_.find("vorby: ui sync 90.0.0 failed: tarball: plain http is accepted only for a "
                      "loopback address, not cdn.example.test:80\n"),
            std::string::npos)
      << log_;
}

}  // namespace
}  // namespace vorby::uiupdate
