// The sys folder owns the seams to the operating system, so that the logic
// above them is testable without it: the settings (this header), the process
// runner (process.h), files (fs.h), the clock (clock.h), terminals and
// pseudo-terminals (terminal.h), the directory watcher (dir_watch.h), the user
// database (users.h), the background hand-off (background.h), the proxy of
// the tmux sessions (tmux_proxy.h) and the variables handed on to children
// (env.h); its fakes are in sys/testing/. It calls only base/; every folder
// above it may call it.
//
// The program's settings, read once at start-up from the environment (and, by
// the commands, overridden from their flags) and then passed down as a value:
// no module below the command line reads the environment at the point of use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/lang.h"
#include "sys/tmux_proxy.h"

namespace vorby::sys {

// The hub a command uses when the user names none (VORBY_HUB overrides it).
inline constexpr std::string_view kDefaultHubHost = "hub.vorby.dev";

struct Config {
  // The home directory: $HOME, else the password database's; "" when unknown.
  std::string home;
  // Claude Code's projects directory as given (--claude-dir, $VORBY_CLAUDE_DIR); "" for the
  // default.
  std::string claudeDir;
  // Claude Code's user settings file as given ($VORBY_CLAUDE_SETTINGS); "" for the default.
  std::string claudeSettings;
  // The pane map file as given ($VORBY_PANEMAP); "" for the default.
  std::string paneMap;
  // $VORBY_NO_HOOK=1: never install the SessionStart hook.
  bool noHook = false;
  // $VORBY_ALLOW_PUBLIC_BIND=1: no warning for a non-loopback bind.
  bool allowPublicBind = false;
  // $VORBY_TERM_ORIGINS: extra host patterns a browser may come from.
  std::string termOrigins;
  // $TMPDIR, else /tmp: where request bodies that do not fit in memory spill.
  std::string tmpDir = "/tmp";
  // The tmux pane the process runs in ($TMUX_PANE); "" outside tmux.
  std::string tmuxPane;
  // The proxy of the tmux sessions the program starts ($VORBY_TMUX_PROXY,
  // $VORBY_TMUX_NO_PROXY, $VORBY_TMUX_PROXY_CA, trimmed), before any hub's.
  TmuxProxy tmuxProxy;
  // The language of the terminal's texts, from the locale as the user set it
  // ($LC_ALL, $LC_MESSAGES, $LANG): read before start-up gives the children a
  // UTF-8 locale of its own choosing.
  Lang lang = Lang::en;
  // $NO_COLOR set: terminal output without colour.
  bool noColor = false;
  // Defaults of the serve and connect flags ($VORBY_PORT, $VORBY_BIND,
  // $VORBY_OVERLAY_EXPOSE, $VORBY_OVERLAY_FORWARD).
  std::string port = "7699";
  std::string bind = "127.0.0.1";
  std::string overlayExpose;
  std::string overlayForward;
  // The hub host when a command names none ($VORBY_HUB, else kDefaultHubHost).
  std::string hub{kDefaultHubHost};
  // A PEM file of certificates the hub client trusts besides the system's
  // ($VORBY_HUB_CA; for a hub with its own certificate authority).
  std::string hubCA;
  // The npm registry the UI updater asks for newer UI builds
  // ($VORBY_NPM_REGISTRY, a URL with its scheme); "" leaves it to ~/.npmrc.
  std::string npmRegistry;
  // The Ed25519 public key that UI builds must be signed with
  // ($VORBY_UI_PUBKEY, the raw 32 bytes in standard base64); "" installs none.
  std::string uiPublicKey;
  // The port of a separate `vorby serve` that `connect --no-serve` forwards
  // the overlay to ($VORBY_LOCAL_PORT, counted only when 1..65535).
  int localPort = 7699;
  // Upload limits: a value counts only when it is a decimal integer above 0.
  // Largest accepted request body ($VORBY_MAX_UPLOAD_BYTES, default 32 MiB).
  int64_t maxUploadBytes = 32 << 20;
  // File content kept in memory while a form is parsed ($VORBY_UPLOAD_MEM_BYTES, default 8 MiB).
  int64_t uploadMemBytes = 8 << 20;
  // Deadline of one upload request ($VORBY_UPLOAD_TIMEOUT_SEC, default 120 s, at most a century
  // so that now + timeout cannot overflow the clock).
  std::chrono::seconds uploadTimeout{120};
  // Deadline of each tmux and ps call the service makes ($VORBY_TMUX_TIMEOUT_MS, default 5 s, at
  // most a day): past it a stopped tmux server answers a request with an error.
  std::chrono::milliseconds tmuxTimeout{5000};
  // How long a stopping service waits for the requests still running ($VORBY_SHUTDOWN_GRACE_MS,
  // default 3 s, at most a day).
  std::chrono::milliseconds shutdownGrace{3000};
  // The user who ran the program through sudo ($SUDO_USER): a system-wide
  // service runs as that user.
  std::string sudoUser;
  // Threads that read transcripts for a scan, a search or a usage report
  // ($VORBY_READER_THREADS, counted only above 0); 0 for every core the
  // process may use (sys/cores.h).
  int readerThreads = 0;
};

// A variable's value, nullopt when unset. An empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings from `env` (default: this process's environment) and, for the
// home directory when $HOME is unset, the password database.
Config readConfig(const EnvLookup& env = {});

}  // namespace vorby::sys
