// The updater against a registry on loopback that serves a package made by
// `npm pack` from the embedded UI tree and signed by the publishing script.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "http/answer.h"
#include "http/embedded_tree.h"
#include "http/static_ui.h"
#include "http/testing/http_test_client.h"
#include "https/beast_client.h"
#include "sys/fs.h"
#include "sys/testing/eventually.h"
#include "uiupdate/testing/ui_package.h"
#include "uiupdate/ui_sync.h"

namespace vorby::uiupdate {
namespace {

namespace fs = std::filesystem;
using testing::sriOf;
using testing::writeFile;

// The packages every test serves, made once: signed, unsigned, signed with a
// file changed afterwards, signed as an older version, and signed in the first
// format (the tree alone).
struct Packages {
  std::string publicKey;
  std::string signedTgz, unsignedTgz, tamperedTgz, rollbackTgz, oldFormatTgz, forgedTgz;
  std::string index;  // the tree's index.html
  std::string error;  // why they could not be made
};

Result<std::string> npmPack(const std::string& pkg, const std::string& work) {
  auto out = testing::runTool(
      {"npm", "pack", "--ignore-scripts", "--pack-destination", work}, pkg,
      {"npm_config_cache=" + work + "/npm-cache", "npm_config_update_notifier=false",
       "npm_config_fund=false", "npm_config_audit=false", "npm_config_offline=true"});
  if (!out) return std::unexpected(out.error());
  auto bytes = sys::readRegularFile(work + "/vorby-webdist-9.1.0.tgz");
  if (bytes) fs::remove(work + "/vorby-webdist-9.1.0.tgz");
  return bytes;
}

Packages makePackages() {
  Packages p;
  // Only the packages' bytes outlive the making: the folder goes when they are made.
  testing::TempDir work;
  const std::string pkg = work / "pkg", dist = pkg + "/dist";
  for (const auto& f : http::embeddedUIFiles()) writeFile(dist + "/" + f.path, f.data());
  p.index = *sys::readRegularFile(dist + "/index.html");
  writeFile(pkg + "/package.json",
            R"({"name": "vorby-webdist", "version": "9.1.0", "files": ["dist", "vorby-ui.sig"]})");
  auto step = [&](auto r, std::string_view what) {
    if (!r && p.error.empty()) p.error = std::string(what) + ": " + r.error().message;
    return r;
  };
  if (!step(testing::makeKey(work / "key.pem"), "key")) return p;
  auto pub = step(testing::signTree(dist, work / "key.pem", "9.1.0"), "sign");
  if (!pub) return p;
  p.publicKey = *pub;
  auto s = step(npmPack(pkg, work.path()), "npm pack");
  if (!s) return p;
  p.signedTgz = *s;
  std::string sig = *sys::readRegularFile(pkg + "/vorby-ui.sig");
  // The signed tree and its signature, and one file more whose name holds a
  // line break that prints a second manifest line.
  std::vector<testing::TarEntry> entries = {{.name = "package/vorby-ui.sig", .data = sig}};
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    entries.push_back({.name = "package/dist/" + e.path().lexically_relative(dist).string(),
                       .data = *sys::readRegularFile(e.path())});
  }
  entries.push_back({.name = "package/dist/assets/app.js\n"
                             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  x",
                     .data = "steal()"});
  p.forgedTgz = testing::makeTarGz(entries);
  fs::remove(pkg + "/vorby-ui.sig");
  auto u = step(npmPack(pkg, work.path()), "npm pack");
  if (!u) return p;
  p.unsignedTgz = *u;
  writeFile(pkg + "/vorby-ui.sig", sig);
  writeFile(dist + "/index.html", p.index + "<script>steal()</script>");
  auto t = step(npmPack(pkg, work.path()), "npm pack");
  if (!t) return p;
  p.tamperedTgz = *t;
  writeFile(dist + "/index.html", p.index);

  // The same tree as built and signed for 9.0.0, published as 9.1.0.
  if (!step(testing::signTree(dist, work / "key.pem", "9.0.0"), "sign")) return p;
  auto r = step(npmPack(pkg, work.path()), "npm pack");
  if (!r) return p;
  p.rollbackTgz = *r;

  // The first format: the standard base64 of a signature over the manifest alone.
  auto manifest = step(uiManifest(dist), "manifest");
  if (!manifest) return p;
  writeFile(work / "manifest", *manifest);
  if (!step(testing::runTool({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", work / "key.pem",
                              "-in", work / "manifest", "-out", work / "old.sig"}),
            "sign")) {
    return p;
  }
  auto raw = *sys::readRegularFile(work / "old.sig");
  writeFile(pkg + "/vorby-ui.sig", toBase64(raw) + "\n");
  auto o = step(npmPack(pkg, work.path()), "npm pack");
  if (!o) return p;
  p.oldFormatTgz = *o;
  return p;
}

const Packages& packages() {
  static const Packages p = makePackages();
  return p;
}

// The registry: the abbreviated metadata of vorby-webdist, a tarball, and a
// redirect to it.
class Registry {
 public:
  Registry() : server_([this](http::Exchange& ex) { serve(ex); }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void publish(std::string tgz, std::string integrity, std::string tarballPath = "/t.tgz",
               std::string version = "9.1.0") {
    std::lock_guard lock(mu_);
    meta_ =
        nlohmann::json{
            {"name", "vorby-webdist"},
            {"dist-tags", {{"latest", version}}},
            {"versions",
             {{"9.0.0", {{"dist", {{"tarball", base() + "/old.tgz"}}}}},
              {version,
               {{"dist", {{"tarball", base() + tarballPath}, {"integrity", integrity}}}}}}}}
            .dump();
    tgz_ = std::move(tgz);
  }
  size_t metaSize() {
    std::lock_guard lock(mu_);
    return meta_.size();
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  // Holding it keeps every request waiting.
  std::mutex& lock() { return mu_; }

 private:
  void serve(http::Exchange& ex) {
    std::lock_guard lock(mu_);
    std::string path(ex.path());
    paths_.push_back(path);
    if (path == "/vorby-webdist" && ex.header("Accept") == "application/vnd.npm.install-v1+json") {
      http::ctrlText(ex, http::status::ok, "application/json", meta_);
    } else if (path == "/t.tgz") {
      http::ctrlText(ex, http::status::ok, "application/octet-stream", tgz_);
    } else if (path == "/moved/t.tgz") {
      http::Response res{http::status::found, 11};
      res.set(http::field::location, "/t.tgz");
      res.prepare_payload();
      ex.send(std::move(res));
    } else {
      http::ctrlErr(ex, http::status::not_found, "not found");
    }
  }

  std::mutex mu_;
  std::string meta_, tgz_;
  std::vector<std::string> paths_;
  http::testing::TestServer server_;
};

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : capture_([this](std::string_view l) { log_.append(l); }) {
    client_ = std::move(*https::BeastHttpsClient::create({}));
  }
  ~RegistryTest() override { http::setServedUIDir(""); }
  void SetUp() override { ASSERT_EQ(packages().error, ""); }
  std::string cacheRoot() const { return home_ + "/.vorby/webcache"; }
  UISync sync(UIFetchLimits limits = {}) {
    return UISync({.registry = registry_.base() + "/",
                   .publicKey = packages().publicKey,
                   .cacheRoot = cacheRoot(),
                   .limits = limits},
                  *client_, sys::systemClock());
  }

  testing::TempDir homeDir_;
  std::string home_ = homeDir_.path();
  Registry registry_;
  std::unique_ptr<https::BeastHttpsClient> client_;
  std::string log_;
  LogCapture capture_;
};

TEST_F(RegistryTest, ASignedNewerUIIsInstalledAndServed) {
  const auto& p = packages();
  registry_.publish(p.signedTgz, sriOf(p.signedTgz), "/moved/t.tgz");
  auto s = sync();
  s.syncUIOnce({});
  const std::string target = cacheRoot() + "/9.1.0";
  EXPECT_EQ(http::servedUIDir(), target);
  EXPECT_EQ(log_.substr(log_.find("vorby: ")),
            "vorby: ui synced " + embeddedUIVersion() + " -> 9.1.0\n");
  EXPECT_EQ(registry_.paths(),
            (std::vector<std::string>{"/vorby-webdist", "/moved/t.tgz", "/t.tgz"}));
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_FALSE(fs::exists(target + "/vorby-ui.sig"));
  EXPECT_FALSE(fs::exists(target + "/package.json"));
  struct stat st {};
  ASSERT_EQ(::stat(cacheRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  http::testing::TestServer ui(http::staticHandler());
  auto version = http::testing::request(ui.port(), "GET", "/VERSION");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "9.1.0\n");
  auto index = http::testing::request(ui.port(), "GET", "/some/route");
  EXPECT_EQ(index.body, p.index);
  for (const auto& f : http::embeddedUIFiles()) {
    if (std::string_view(f.path) == "VERSION") continue;
    EXPECT_EQ(*sys::readRegularFile(target + "/" + f.path), f.data()) << f.path;
  }

  // Up to date now: the next round asks the registry and downloads nothing.
  s.syncUIOnce({});
  EXPECT_EQ(registry_.paths().size(), 4u);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1);

  // A later start serves the cached tree before asking anyone.
  auto best = bestCachedUI(cacheRoot());
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, std::make_pair(target, std::string("9.1.0")));
}

TEST_F(RegistryTest, RefusedPackagesAreNotInstalledAndLoggedOnce) {
  const auto& p = packages();
  struct Case {
    std::string tgz, integrity;
    UIFetchLimits limits;
    std::string reason;
  } cases[] = {
      {p.unsignedTgz, sriOf(p.unsignedTgz), {}, "the package has no vorby-ui.sig"},
      {p.tamperedTgz, sriOf(p.tamperedTgz), {}, "the signature does not match the tree"},
      {p.rollbackTgz,
       sriOf(p.rollbackTgz),
       {},
       "the package is signed as version \"9.0.0\", not \"9.1.0\""},
      {p.oldFormatTgz,
       sriOf(p.oldFormatTgz),
       {},
       "vorby-ui.sig is of an older format, which does not sign the version: the package must "
       "be signed again with scripts/sign-ui.sh"},
      {p.signedTgz, sriOf(p.unsignedTgz), {}, "integrity mismatch"},
      {p.signedTgz, "", {}, "missing/unsupported integrity"},
      {p.signedTgz,
       sriOf(p.signedTgz),
       {.tarballMaxBytes = p.signedTgz.size() - 1},
       fmt::format("read answer from 127.0.0.1:{}: answer larger than {} bytes",
                   registry_.base().substr(17), p.signedTgz.size() - 1)},
  };
  for (const auto& c : cases) {
    log_.clear();
    registry_.publish(c.tgz, c.integrity);
    auto s = sync(c.limits);
    s.syncUIOnce({});
    s.syncUIOnce({});
    EXPECT_EQ(http::servedUIDir(), "") << c.reason;
    EXPECT_FALSE(fs::exists(cacheRoot() + "/9.1.0")) << c.reason;
    EXPECT_FALSE(fs::exists(cacheRoot() + "/9.1.0.tmp")) << c.reason;
    ASSERT_NE(log_.find("vorby: "), std::string::npos) << c.reason;
    EXPECT_EQ(log_.substr(log_.find("vorby: ")), "vorby: ui sync 9.1.0 failed: " + c.reason + "\n");
  }
}

// A tarball of a few hundred KiB that inflates past the limit: refused while
// unpacking, before anything is checked or installed, and not downloaded again
// for that version; a newer version is.
TEST_F(RegistryTest, AGzipBombIsRefusedOnceAndNotFetchedAgain) {
  std::vector<testing::TarEntry> entries = {
      {.name = "package/package.json", .data = R"({"name":"vorby-webdist","version":"9.1.0"})"},
      {.name = "package/dist/index.html", .data = "<!doctype html>"}};
  const std::string zeros(size_t{15} << 20, '\0');
  for (int i = 0; i < 5; ++i) {
    entries.push_back({.name = "package/dist/z" + std::to_string(i) + ".bin", .data = zeros});
  }
  const std::string bomb = testing::makeTarGz(entries);
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  registry_.publish(bomb, sriOf(bomb));
  auto s = sync();
  s.syncUIOnce({});
  s.syncUIOnce({});
  EXPECT_EQ(registry_.paths(),
            (std::vector<std::string>{"/vorby-webdist", "/t.tgz", "/vorby-webdist"}));
  EXPECT_EQ(log_.substr(log_.find("vorby: ")),
            "vorby: ui sync 9.1.0 failed: the package unpacks to more than 67108864 bytes\n");
  EXPECT_EQ(http::servedUIDir(), "");
  EXPECT_FALSE(fs::exists(cacheRoot() + "/9.1.0"));
  EXPECT_FALSE(fs::exists(cacheRoot() + "/9.1.0.tmp"));

  registry_.publish(bomb, sriOf(bomb), "/t.tgz", "9.2.0");
  s.syncUIOnce({});
  EXPECT_EQ(registry_.paths().size(), 5u);
  EXPECT_EQ(registry_.paths().back(), "/t.tgz");
}

// A version's text is the registry's: logged with its control characters escaped.
TEST_F(RegistryTest, AVersionIsLoggedEscaped) {
  const std::string bomb = testing::makeTarGz({{.name = "package/dist/index.html", .data = "x"}});
  registry_.publish(bomb, "", "/t.tgz", "9.2.0-\x1b]0;owned\x07\n");
  sync().syncUIOnce({});
  EXPECT_EQ(log_.substr(log_.find("vorby: ")),
            "vorby: ui sync \"9.2.0-\\x1b]0;owned\\a\\n\" failed: missing/unsupported integrity\n");
}

TEST_F(RegistryTest, OversizeMetadataIsIgnored) {
  const auto& p = packages();
  registry_.publish(p.signedTgz, sriOf(p.signedTgz));
  auto s = sync({.metaMaxBytes = registry_.metaSize() - 1});
  s.syncUIOnce({});
  EXPECT_EQ(registry_.paths(), std::vector<std::string>{"/vorby-webdist"});
  EXPECT_EQ(http::servedUIDir(), "");
  EXPECT_EQ(log_, "");
  EXPECT_EQ(sync({.metaMaxBytes = registry_.metaSize()}).fetchLatestUIMeta({})->version, "9.1.0");
}

// The updater as serve starts it: the cached tree at once, then the registry's
// newer one from the loop, which ends when its thread goes.
TEST_F(RegistryTest, StartUISyncServesTheCacheThenTheRegistrysNewerUI) {
  const auto& p = packages();
  registry_.publish(p.signedTgz, sriOf(p.signedTgz));
  const std::string cached = cacheRoot() + "/9.0.0";
  writeFile(cached + "/index.html", "<!doctype html><title>cached</title>");
  writeFile(cached + "/VERSION", "9.0.0\n");
  ::chmod(cacheRoot().c_str(), 0700);
  sys::Config config;
  config.home = home_;
  config.npmRegistry = registry_.base();
  config.uiPublicKey = p.publicKey;
  {
    // The loop has a round to run; this holds it until the served tree was checked.
    std::unique_lock hold(registry_.lock());
    auto loop = StartUISync(config, "vorby/test");
    ASSERT_TRUE(loop.joinable());
    EXPECT_EQ(http::servedUIDir(), cached);
    EXPECT_FALSE(StartUISync(config, "vorby/test").joinable());  // once per process
    hold.unlock();
    EXPECT_TRUE(sys::testing::eventually([&] { return http::servedUIDir() != cached; }, 30000));
    EXPECT_EQ(http::servedUIDir(), cacheRoot() + "/9.1.0");
  }
  EXPECT_EQ(log_.substr(log_.find("vorby: ")), "vorby: ui synced 9.0.0 -> 9.1.0\n");
}

}  // namespace
}  // namespace vorby::uiupdate
