#include "sys/config.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "sys/fs.h"

namespace vorby::sys {
namespace {

std::optional<std::string> processEnv(const char* name) {
  const char* v = ::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

Config readConfig(const EnvLookup& lookup) {
  auto get = [&](const char* name) -> std::string {
    auto v = lookup ? lookup(name) : processEnv(name);
    return v ? *v : std::string();
  };
  auto positive = [&](const char* name, int64_t def) {
    int64_t v;
    return parseInt64(get(name), &v) && v > 0 ? v : def;
  };
  Config c;
  c.home = get("HOME");
  if (c.home.empty()) c.home = passwdHomeDir();
  c.claudeDir = get("VORBY_CLAUDE_DIR");
  c.claudeSettings = get("VORBY_CLAUDE_SETTINGS");
  c.paneMap = get("VORBY_PANEMAP");
  c.noHook = get("VORBY_NO_HOOK") == "1";
  c.allowPublicBind = get("VORBY_ALLOW_PUBLIC_BIND") == "1";
  c.termOrigins = get("VORBY_TERM_ORIGINS");
  if (auto t = get("TMPDIR"); !t.empty()) c.tmpDir = t;
  c.tmuxPane = get("TMUX_PANE");
  c.tmuxProxy = {.url = std::string(trimSpace(get("VORBY_TMUX_PROXY"))),
                 .noProxy = std::string(trimSpace(get("VORBY_TMUX_NO_PROXY"))),
                 .caFile = std::string(trimSpace(get("VORBY_TMUX_PROXY_CA")))};
  c.noColor = !get("NO_COLOR").empty();
  c.lang = langFromLocale(get("LC_ALL"), get("LC_MESSAGES"), get("LANG"));
  if (auto p = get("VORBY_PORT"); !p.empty()) c.port = p;
  if (auto b = get("VORBY_BIND"); !b.empty()) c.bind = b;
  c.overlayExpose = get("VORBY_OVERLAY_EXPOSE");
  c.overlayForward = get("VORBY_OVERLAY_FORWARD");
  if (auto h = std::string(trimSpace(get("VORBY_HUB"))); !h.empty()) c.hub = h;
  c.hubCA = get("VORBY_HUB_CA");
  c.npmRegistry = std::string(trimSpace(get("VORBY_NPM_REGISTRY")));
  c.uiPublicKey = std::string(trimSpace(get("VORBY_UI_PUBKEY")));
  if (int64_t p; parseInt64(get("VORBY_LOCAL_PORT"), &p) && p >= 1 && p <= 65535)
    c.localPort = static_cast<int>(p);
  c.maxUploadBytes = positive("VORBY_MAX_UPLOAD_BYTES", c.maxUploadBytes);
  c.uploadMemBytes = positive("VORBY_UPLOAD_MEM_BYTES", c.uploadMemBytes);
  constexpr int64_t kCentury = 100LL * 365 * 24 * 3600;
  c.uploadTimeout = std::chrono::seconds(
      std::min(positive("VORBY_UPLOAD_TIMEOUT_SEC", c.uploadTimeout.count()), kCentury));
  constexpr int64_t kDayMs = 24LL * 3600 * 1000;
  c.tmuxTimeout = std::chrono::milliseconds(
      std::min(positive("VORBY_TMUX_TIMEOUT_MS", c.tmuxTimeout.count()), kDayMs));
  c.shutdownGrace = std::chrono::milliseconds(
      std::min(positive("VORBY_SHUTDOWN_GRACE_MS", c.shutdownGrace.count()), kDayMs));
  c.sudoUser = get("SUDO_USER");
  if (int64_t n; parseInt64(get("VORBY_READER_THREADS"), &n) && n > 0 && n <= 4096)
    c.readerThreads = static_cast<int>(n);
  return c;
}

}  // namespace vorby::sys
