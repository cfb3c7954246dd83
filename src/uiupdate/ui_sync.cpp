#include "uiupdate/ui_sync.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "http/static_ui.h"
#include "http/ui_tree.h"
#include "https/beast_client.h"
#include "sys/fs.h"
#include "uiupdate/semver.h"

namespace vorby::uiupdate {
namespace {

namespace fs = std::filesystem;

// Redirects followed for one tarball download, as browsers and curl allow.
constexpr int kMaxRedirects = 5;

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The cache is trusted as it is only while no one else can change it.
Result<void> checkCacheRoot(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail("stat {}: {}", root, sys::errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a directory", root);
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail("{} is writable by other users", root);
  }
  return {};
}

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The address a redirect names: absolute, or a path on the same origin.
Result<std::string> redirectTarget(const std::string& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto u = https::parseHttpURL(from);
  if (!u || !location.starts_with('/') || location.starts_with("//")) {
    return fail("unsupported redirect to \"{}\"", location);
  }
  return std::string(u->tls ? "https://" : "http://") + u->hostPort + location;
}

// A version as a log line shows it: a text with a control character or
// another byte a terminal could act on is quoted and escaped.
std::string shown(std::string_view version) {
  bool plain = std::all_of(version.begin(), version.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"';
  });
  return plain ? std::string(version) : goQuote(version);
}

// A refusal of what the package holds: the same bytes would be refused again.
bool refusesThePackage(const Error& e) {
  return e.kind == ErrorKind::invalid || e.kind == ErrorKind::tooLarge;
}

}  // namespace

std::string uiCacheRoot(const sys::Config& config) {
  if (!config.home.empty()) return sys::joinPath(config.home, ".vorby/webcache");
  return sys::joinPath(config.tmpDir.empty() ? "/tmp" : config.tmpDir, "vorby-webcache");
}

std::string npmrcRegistry(std::string_view npmrc) {
  std::string registry;
  while (!npmrc.empty()) {
    size_t nl = npmrc.find('\n');
    std::string_view line = trimSpace(npmrc.substr(0, nl));
    npmrc = nl == std::string_view::npos ? std::string_view() : npmrc.substr(nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trimSpace(line.substr(0, eq)) != "registry") continue;
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    registry = std::string(value);
  }
  return registry;
}

std::string uiRegistry(const sys::Config& config) {
  if (!config.npmRegistry.empty()) return config.npmRegistry;
  if (config.home.empty()) return "";
  auto text = sys::readRegularFileIfExists(sys::joinPath(config.home, ".npmrc"), 1 << 20);
  return text && *text ? npmrcRegistry(**text) : "";
}

Result<void> checkFetchURL(std::string_view url) {
  auto u = https::parseHttpURL(url);
  if (!u) return std::unexpected(u.error());
  if (!u->tls && !isLoopbackHost(u->host)) {
    return failAs(ErrorKind::invalid, "plain http is accepted only for a loopback address, not {}",
                  u->display);
  }
  return {};
}

std::string embeddedUIVersion() {
  auto v = http::embeddedTree().read("VERSION");
  std::string_view t = v ? trimSpace(*v) : std::string_view();
  return t.empty() ? "0.0.0" : std::string(t);
}

bool isUsableUIDir(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string readDirVersion(const std::string& dir) {
  auto v = sys::readRegularFile(dir + "/VERSION", 4096);
  return v ? std::string(trimSpace(*v)) : std::string();
}

std::optional<std::pair<std::string, std::string>> bestCachedUI(const std::string& cacheRoot) {
  if (!checkCacheRoot(cacheRoot)) return std::nullopt;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(cacheRoot, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  std::optional<std::pair<std::string, std::string>> best;
  for (const auto& name : names) {
    std::string dir = cacheRoot + "/" + name;
    if (!isUsableUIDir(dir)) continue;
    std::string version = readDirVersion(dir);
    if (version.empty()) version = name;
    if (!best || semverGt(version, best->second)) best = {dir, version};
  }
  return best;
}

UISync::UISync(UISyncSettings settings, https::HttpsClient& client, sys::Clock& clock)
    : settings_(std::move(settings)), client_(client), clock_(clock) {}

std::string UISync::currentServedVersion() const {
  std::string dir = http::servedUIDir();
  std::string v = dir.empty() ? std::string() : readDirVersion(dir);
  return v.empty() ? embeddedUIVersion() : v;
}

std::optional<LatestUI> UISync::fetchLatestUIMeta(std::stop_token stop) {
  std::string_view base = settings_.registry;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  std::string url = std::string(base) + "/" + std::string(kUIPackage);
  if (!checkFetchURL(url)) return std::nullopt;
  auto res = client_.send({.method = "GET",
                           .url = url,
                           .headers = {{"Accept", "application/vnd.npm.install-v1+json"}},
                           .deadline = settings_.limits.metaDeadline,
                           .maxAnswer = settings_.limits.metaMaxBytes},
                          stop);
  if (!res || res->status != 200) return std::nullopt;
  auto doc = parseJsonLimited(res->body, "package metadata").value_or(json());
  if (!doc.is_object()) return std::nullopt;
  auto text = [](const nlohmann::json& obj, const char* key) -> std::string {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  };
  auto member = [](const nlohmann::json& obj, const std::string& key) -> const nlohmann::json& {
    static const nlohmann::json none;
    if (!obj.is_object()) return none;
    auto it = obj.find(key);
    return it == obj.end() ? none : *it;
  };
  LatestUI latest;
  latest.version = text(member(doc, "dist-tags"), "latest");
  if (latest.version.empty()) return std::nullopt;
  const auto& dist = member(member(member(doc, "versions"), latest.version), "dist");
  latest.tarball = text(dist, "tarball");
  latest.integrity = text(dist, "integrity");
  if (latest.tarball.empty()) return std::nullopt;
  return latest;
}

Result<void> UISync::downloadUI(const LatestUI& latest, const std::string& target,
                                std::stop_token stop) {
  const int64_t deadline = clock_.monotonicMillis() + settings_.limits.tarballDeadline.count();
  std::string url = latest.tarball;
  std::string bytes;
  for (int hop = 0;; ++hop) {
    if (auto ok = checkFetchURL(url); !ok) return wrapErr(ok, "tarball");
    auto left =
        std::chrono::milliseconds(std::max<int64_t>(deadline - clock_.monotonicMillis(), 1));
    auto res = client_.send({.method = "GET",
                             .url = url,
                             .deadline = left,
                             .maxAnswer = settings_.limits.tarballMaxBytes},
                            stop);
    if (!res) return std::unexpected(res.error());
    int s = res->status;
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !res->location.empty()) {
      if (hop == kMaxRedirects) return fail("tarball: too many redirects");
      auto next = redirectTarget(url, res->location);
      if (!next) return wrapErr(next, "tarball");
      url = *next;
      continue;
    }
    if (s != 200) return fail("tarball HTTP {}", s);
    bytes = std::move(res->body);
    break;
  }
  if (auto ok = verifyIntegrity(bytes, latest.integrity); !ok) return ok;

  const std::string& root = settings_.cacheRoot;
  if (auto ok = sys::makeDirs(root, 0700); !ok) return ok;
  if (auto ok = checkCacheRoot(root); !ok) return ok;
  const std::string staging = target + ".tmp";
  removeAll(staging);
  auto failed = [&](Result<void> r) {
    removeAll(staging);
    return r;
  };
  auto pkg = extractDistTar(bytes, staging, settings_.limits.unpack);
  if (!pkg) return failed(std::unexpected(pkg.error()));
  if (!isUsableUIDir(staging)) {
    return failed(failAs(ErrorKind::invalid, "no index.html in package dist"));
  }
  if (settings_.publicKey.empty()) return failed(fail("no public key to check the signature"));
  if (pkg->signature.empty()) {
    return failed(failAs(ErrorKind::invalid, "the package has no vorby-ui.sig"));
  }
  // The manifest is made from the tree as unpacked, so what is installed is
  // exactly what was signed: no file more, none less, none renamed.
  auto manifest = uiManifest(staging);
  if (!manifest) return failed(std::unexpected(manifest.error()));
  if (auto ok = verifyUISignature(*manifest, pkg->signature, settings_.publicKey,
                                  {.package = std::string(kUIPackage), .version = latest.version});
      !ok) {
    return failed(ok);
  }
  if (auto ok = sys::writeFileAtomic(staging + "/VERSION", latest.version + "\n", 0644); !ok) {
    return failed(ok);
  }
  removeAll(target);
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    return failed(fail("rename {}: {}", staging, sys::errnoText(errno)));
  }
  return {};
}

void UISync::logFailure(const std::string& version, const std::string& reason) {
  if (logged_.emplace(version, reason).second) {
    logf(kLogMain, "ui sync {} failed: {}", shown(version), reason);
  }
}

void UISync::syncUIOnce(std::stop_token stop) {
  auto latest = fetchLatestUIMeta(stop);
  if (!latest || !semverGt(latest->version, currentServedVersion())) return;
  const std::string& v = latest->version;
  if (!sys::checkUntrustedName(v) || v == "." || v == "..") return;
  std::string target = settings_.cacheRoot + "/" + v;
  if (isUsableUIDir(target) && checkCacheRoot(settings_.cacheRoot)) {
    http::setServedUIDir(target);
    return;
  }
  // A published version never changes, so neither would the verdict on it.
  if (refused_.contains(v)) return;
  // Without the key nothing could be installed: no download.
  if (settings_.publicKey.empty()) {
    logFailure(v, "VORBY_UI_PUBKEY is not set, so the package's signature cannot be checked");
    return;
  }
  std::string previous = currentServedVersion();
  if (auto r = downloadUI(*latest, target, stop); !r) {
    if (stop.stop_requested()) return;
    if (refusesThePackage(r.error())) refused_.insert(v);
    logFailure(v, r.error().message);
    return;
  }
  http::setServedUIDir(target);
  logf(kLogMain, "ui synced {} -> {}", shown(previous), shown(v));
}

void UISync::run(std::stop_token stop) {
  do {
    syncUIOnce(stop);
  } while (clock_.sleepFor(stop, kUISyncInterval));
}

std::jthread StartUISync(const sys::Config& config, std::string userAgent) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return {};
  UISyncSettings settings{.registry = uiRegistry(config),
                          .publicKey = config.uiPublicKey,
                          .cacheRoot = uiCacheRoot(config)};
  if (auto best = bestCachedUI(settings.cacheRoot);
      best && semverGt(best->second, embeddedUIVersion())) {
    http::setServedUIDir(best->first);
  }
  if (settings.registry.empty()) return {};
  if (auto ok = checkFetchURL(settings.registry); !ok) {
    logf(kLogMain, "ui updates off: registry: {}", ok.error().message);
    return {};
  }
  auto client = https::BeastHttpsClient::create({.userAgent = std::move(userAgent)});
  if (!client) {
    logf(kLogMain, "ui updates off: {}", client.error().message);
    return {};
  }
  auto sync = startThread([settings = std::move(settings),
                           client = std::shared_ptr<https::HttpsClient>(std::move(*client))](
                              std::stop_token stop) mutable {
    UISync sync(std::move(settings), *client, sys::systemClock());
    sync.run(stop);
  });
  if (!sync) {
    logf(kLogMain, "ui updates off: {}", sync.error().message);
    return {};
  }
  return std::move(*sync);
}

}  // namespace vorby::uiupdate
