// The uiupdate folder owns the UI updater: it keeps the web UI newer than the
// one compiled into the program by installing signed builds published to an
// npm registry as the package "vorby-webdist" (package.h checks and unpacks
// one; semver.h compares versions). It calls http/ (the served directory and
// the embedded tree), https/ (the HTTP client), sys/ and base/; only cli/
// calls it, when it starts the control service.
//
// The updater's one effect on serving is setServedUIDir. It moves only to a
// strictly newer tree: at start to the best tree already in the cache, then,
// once at start and every hour, to a newly downloaded one. A download is
// installed only when its integrity value matches, it unpacks within the
// limits, its tree, package name and version are signed with the configured
// Ed25519 key (VORBY_UI_PUBKEY) and it has an index.html; a version refused
// for what it holds is not downloaded again by this process. The
// cache lives in the user's own folder (~/.vorby/webcache, mode 0700), whose
// trees were checked when they were installed and are trusted as they are.
//
// The registry is the user's choice: VORBY_NPM_REGISTRY, else the "registry"
// of ~/.npmrc; without either nothing is fetched. Every address fetched (the
// registry's and the tarball's, redirects included) must be https with
// certificate checks, or plain http to a loopback address.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "https/client.h"
#include "sys/clock.h"
#include "sys/config.h"
#include "uiupdate/package.h"

namespace vorby::uiupdate {

// The npm package the UI is published as.
inline constexpr std::string_view kUIPackage = "vorby-webdist";
// How often the registry is asked again.
inline constexpr std::chrono::hours kUISyncInterval{1};

// Deadlines and size limits of the two downloads and of unpacking. The
// metadata is the registry's abbreviated document, which lists every version
// ever published; the tarball holds fonts of about 1 MiB each.
struct UIFetchLimits {
  std::chrono::milliseconds metaDeadline{20000};
  size_t metaMaxBytes = size_t{16} << 20;
  std::chrono::milliseconds tarballDeadline{120000};
  size_t tarballMaxBytes = size_t{64} << 20;
  UnpackLimits unpack;
};

struct UISyncSettings {
  std::string registry;   // base URL with its scheme; "" fetches nothing
  std::string publicKey;  // the publisher's raw Ed25519 key in standard base64
  std::string cacheRoot;  // uiCacheRoot
  UIFetchLimits limits;
};

// What the registry calls its latest version.
struct LatestUI {
  std::string version;
  std::string tarball;    // download address
  std::string integrity;  // subresource-integrity text; may be empty
};

// ~/.vorby/webcache under the home directory, else $TMPDIR/vorby-webcache.
std::string uiCacheRoot(const sys::Config& config);
// The registry base address: VORBY_NPM_REGISTRY, else the "registry" of the
// npm configuration in ~/.npmrc; "" when neither is set.
std::string uiRegistry(const sys::Config& config);
// The "registry" value of an .npmrc text: "key = value" lines, ";" and "#"
// comments, a value in matching quotes unquoted, the last line winning.
// Scoped registries ("@scope:registry") and other keys are not read, and
// "${VAR}" is not expanded.
std::string npmrcRegistry(std::string_view npmrc);
// Refuses an address the updater must not fetch: one that does not parse,
// and plain http to anything but a loopback address (127.0.0.0/8, ::1,
// "localhost").
Result<void> checkFetchURL(std::string_view url);

// The trimmed VERSION of the compiled-in tree, "0.0.0" when it has none.
std::string embeddedUIVersion();
// A tree that can be served: it holds index.html as a regular file.
bool isUsableUIDir(const std::string& dir);
// The trimmed content of dir/VERSION; "" when missing.
std::string readDirVersion(const std::string& dir);
// The usable tree of the cache with the greatest version (its VERSION, else
// its directory name; the first in name order among equals), or nullopt.
// Nothing when the cache root is not a directory of this user that no one
// else can write to.
std::optional<std::pair<std::string, std::string>> bestCachedUI(const std::string& cacheRoot);

// One updater: its settings, the HTTP client and the versions whose failures
// it has logged. Not thread-safe: one loop drives it.
class UISync {
 public:
  UISync(UISyncSettings settings, https::HttpsClient& client, sys::Clock& clock);

  // The trimmed VERSION of the served directory when it has one, else the embedded version.
  std::string currentServedVersion() const;
  // The registry's latest version; nullopt on any failure, which is not logged.
  std::optional<LatestUI> fetchLatestUIMeta(std::stop_token stop);
  // Downloads, checks and installs `latest` as target, through target + ".tmp"
  // (removed on failure). The served directory is not changed.
  Result<void> downloadUI(const LatestUI& latest, const std::string& target, std::stop_token stop);
  // One round: fetch the latest version, and when it is newer than the one
  // served, install it (or reuse its cache directory) and serve it. Failures
  // are logged as "vorby: ui sync <version> failed: <reason>" (control
  // characters of the version escaped), each reason once per version. A
  // package refused for what it holds (integrity, unpacking, signature) is
  // never downloaded again; a newer version is.
  void syncUIOnce(std::stop_token stop);
  // syncUIOnce at once and then every kUISyncInterval until stop.
  void run(std::stop_token stop);

 private:
  void logFailure(const std::string& version, const std::string& reason);

  UISyncSettings settings_;
  https::HttpsClient& client_;
  sys::Clock& clock_;
  std::set<std::pair<std::string, std::string>> logged_;
  std::set<std::string> refused_;
};

// Starts the updater once per process (a later call returns an empty thread):
// serves the best cached tree when it is newer than the embedded one, then,
// when a registry is configured, runs the loop on the returned thread, which
// stops (cancelling a download) and is joined when the thread object goes.
// userAgent is sent with every request.
std::jthread StartUISync(const sys::Config& config, std::string userAgent);

}  // namespace vorby::uiupdate
