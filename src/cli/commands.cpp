#include "cli/commands.h"

#include <iostream>

#include "api/serve.h"
#include "base/log.h"
#include "base/text.h"
#include "claude/claude_paths.h"
#include "cli/flags.h"
#include "cli/session_commands.h"
#include "sys/env.h"

namespace vorby::cli {

std::string usageText() {
  return fmt::format(
      R"(vorby — local Claude Code control service

Usage:
  vorby serve [--port 7699] [--bind 127.0.0.1] [--claude-dir <dir>]
      Run the HTTP control service: tmux send-keys and capture, JSONL transcript
      tailing with SSE follow, subagent and workflow read views, session info.
  vorby connect <host>[/<code>] [--no-serve] [--claude-dir <dir>]
      Enrol with a vorby-cloud, run the control service in-process and hold the
      overlay tunnel open (one command serves + joins). Two ways to enrol:
        • <host>/<code>  连接码流程:用预先生成的连接码直接登记(老用法不变)。
        • <host>         无码网页配对(如 {0}):打印并打开授权链接,浏览器里批准后自动加入;
                         之后凭已保存身份重连,无需再次配对。
      --no-serve proxies to a separate "vorby serve" instead. Loopback hosts use http.
  vorby install <host>[/<code>] [--system] [--claude-dir <dir>] [--dry-run]
      Install `vorby connect` as a persistent service, so this device stays joined
      across logout, reboot and sleep.
      纯 host 时会先交互式完成一次网页配对再装服务;装好的服务跑 connect <host>,
      凭已保存身份重连(开机不重复配对)。
      --system = system-wide (sudo, survives logout). Default = user-level.
  vorby uninstall [--system]
      Remove the service installed by "vorby install".
  vorby ls [-a]
      Directory-centric overview with a copy-paste takeover command per row:
      the 5 most recent sessions per directory (live ones always), -a for all.
      "vorby list" is an alias.
  vorby a [sid|sid8|cc-sid8]
      Attach (alias "vorby attach"). Without an argument, opens the interactive picker
      (↑↓/jk move · Enter attach · ←/Esc back · r refresh ·
      q quit). Mirrors a live pane, or recreates the session in tmux via "claude --resume".
  vorby new [dir]
      Start a brand-new claude in a fresh tmux session (default: current dir).
  vorby panemap-hook
      Internal Claude Code SessionStart hook: records which session id runs in which
      tmux pane into ~/.vorby/panemap.json. Installed automatically into
      ~/.claude/settings.json on startup; disabled by "set VORBY_NO_HOOK=1".
  vorby version
      Print the version.
  vorby help
      Show this help.

Flags (serve) — env fallbacks in parentheses, flags win:
  --port        TCP port to listen on            (VORBY_PORT,        default 7699)
  --bind        host/interface to bind           (VORBY_BIND,        default 127.0.0.1)
  --claude-dir  Claude projects dir to read       (VORBY_CLAUDE_DIR,  default ~/.claude/projects)

Security: the service does NOT authenticate. It binds loopback by default;
front it with a reverse proxy / hub for any remote exposure.
)",
      kDefaultHubHost);
}

namespace {

// Maps a flag parse outcome to the exit status it asks for; -1 to go on.
int flagExit(FlagSet::Outcome o) {
  switch (o) {
    case FlagSet::Outcome::kOk: return -1;
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
  }
  return 2;
}

Result<void> hubClientMissing() {
  return fail("the hub client is not part of this build yet");
}

}  // namespace

bool isNoCodeTarget(std::string_view target) {
  if (auto s = target.find("://"); s != std::string_view::npos) target = target.substr(s + 3);
  auto slash = target.find('/');
  if (slash == std::string_view::npos) return true;
  std::string_view code = target.substr(slash + 1);
  while (!code.empty() && code.front() == '/') code.remove_prefix(1);
  while (!code.empty() && code.back() == '/') code.remove_suffix(1);
  return code.empty();
}

Result<void> runServe(std::stop_token stop, const std::vector<std::string>& args, int* exitStatus) {
  FlagSet fs("serve", std::cerr);
  std::string port, bind, claudeDir;
  fs.stringFlag("port", &port, sys::envOr("VORBY_PORT", "7699"),
                "TCP port to listen on (env VORBY_PORT)");
  fs.stringFlag("bind", &bind, sys::envOr("VORBY_BIND", "127.0.0.1"),
                "interface/host to bind (env VORBY_BIND); default loopback only");
  fs.stringFlag("claude-dir", &claudeDir, sys::envOr("VORBY_CLAUDE_DIR", ""),
                "Claude projects dir, e.g. ~/.claude/projects (env VORBY_CLAUDE_DIR; default "
                "~/.claude/projects)");
  fs.setUsage([&] {
    fs.err() << "Usage: vorby serve [--port 7699] [--bind 127.0.0.1] [--claude-dir <dir>]\n"
             << fs.defaults();
  });
  if (int st = flagExit(fs.parse(args)); st >= 0) {
    *exitStatus = st;
    return {};
  }
  transcript::SetClaudeDir(claudeDir);
  std::string addr = bind.find(':') != std::string::npos ? "[" + bind + "]:" + port
                                                          : bind + ":" + port;
  return control::Serve(stop, addr);
}

Result<void> runConnect(std::stop_token, const std::vector<std::string>& args, int* exitStatus) {
  FlagSet fs("connect", std::cerr);
  bool noServe = false;
  std::string claudeDir, expose, forward;
  fs.boolFlag("no-serve", &noServe, false,
              "don't run the control service in-process; proxy the overlay to a separate `vorby "
              "serve` (VORBY_LOCAL_PORT, default 7699)");
  fs.stringFlag("claude-dir", &claudeDir, sys::envOr("VORBY_CLAUDE_DIR", ""),
                "Claude projects dir for the in-process control service (default "
                "~/.claude/projects)");
  fs.stringFlag("overlay-expose", &expose, sys::envOr("VORBY_OVERLAY_EXPOSE", ""),
                "expose local TCP services on the overlay (exit side): "
                "'overlayPort:localPort[@allowCIDR|...][,...]' (env VORBY_OVERLAY_EXPOSE)");
  fs.stringFlag("overlay-forward", &forward, sys::envOr("VORBY_OVERLAY_FORWARD", ""),
                "forward loopback ports to other nodes' overlay services (center side): "
                "'localPort:overlayIP:port[,...]' (env VORBY_OVERLAY_FORWARD)");
  fs.setUsage([&] {
    fs.err() << "Usage: vorby connect <host>[/<code>] [--no-serve] [--claude-dir <dir>] "
                "[--overlay-expose ...] [--overlay-forward ...]\n"
             << fs.defaults();
  });
  if (args.empty() || args[0].empty()) {
    fs.printUsage();
    return fail("missing <host>[/<code>] — 纯 host(如 {})走无码网页配对,带 /<code> 走连接码",
                kDefaultHubHost);
  }
  const std::string target = args[0];
  if (int st = flagExit(fs.parse({args.begin() + 1, args.end()})); st >= 0) {
    *exitStatus = st;
    return {};
  }
  (void)target;
  return hubClientMissing();
}

Result<void> runInstall(std::stop_token, const std::vector<std::string>& args, std::istream& in,
                        int* exitStatus) {
  FlagSet fs("install", std::cerr);
  bool system = false, dryRun = false;
  std::string claudeDir, expose, forward;
  fs.boolFlag("system", &system, false, "system-wide service (needs sudo; survives logout/reboot)");
  fs.stringFlag("claude-dir", &claudeDir, "", "Claude projects dir (default ~/.claude/projects)");
  fs.boolFlag("dry-run", &dryRun, false, "print what would be done; change nothing");
  fs.stringFlag("overlay-expose", &expose, sys::envOr("VORBY_OVERLAY_EXPOSE", ""),
                "bake an overlay expose into the service: "
                "'overlayPort:localPort[@allowCIDR|...][,...]'");
  fs.stringFlag("overlay-forward", &forward, sys::envOr("VORBY_OVERLAY_FORWARD", ""),
                "bake an overlay forward into the service: 'localPort:overlayIP:port[,...]'");
  fs.setUsage([&] {
    fs.err() << "Usage: vorby install [<host>[/<code>]] [--system] [--claude-dir <dir>] "
                "[--overlay-forward ...] [--overlay-expose ...] [--dry-run]\n"
             << fs.defaults();
  });
  if (int st = flagExit(fs.parse(args)); st >= 0) {
    *exitStatus = st;
    return {};
  }
  std::string target;
  if (!fs.args().empty()) {
    target = fs.args()[0];
    std::vector<std::string> more(fs.args().begin() + 1, fs.args().end());
    if (!more.empty()) {
      if (int st = flagExit(fs.parse(more)); st >= 0) {
        *exitStatus = st;
        return {};
      }
    }
  }
  if (target.empty()) {
    std::cout << "vorby install: 连接到哪个 host?(回车用 " << kDefaultHubHost << "): " << std::flush;
    std::string line;
    if (std::getline(in, line)) {
      auto words = split(trimSpace(line), " ");
      if (!words.empty()) target = std::string(trimSpace(words[0]));
    }
    if (target.empty()) target = std::string(kDefaultHubHost);
  }
  (void)system, (void)dryRun;
  return hubClientMissing();
}

Result<void> runUninstall(const std::vector<std::string>& args, int* exitStatus) {
  FlagSet fs("uninstall", std::cerr);
  bool system = false, dryRun = false;
  fs.boolFlag("system", &system, false, "remove the system-wide service (needs sudo)");
  fs.boolFlag("dry-run", &dryRun, false, "print what would be done; change nothing");
  if (int st = flagExit(fs.parse(args)); st >= 0) {
    *exitStatus = st;
    return {};
  }
  return fail("the service installer is not part of this build yet");
}

int dispatch(const std::vector<std::string>& args, std::stop_token stop, std::istream& in,
             std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    out << usageText() << "\n";
    return 2;
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "version" || word == "-v" || word == "--version") {
    out << "vorby " << kVersion << "\n";
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    out << usageText() << "\n";
    return 0;
  }
  int exitStatus = -1;
  Result<void> r;
  std::string prefix;
  if (word == "serve") {
    prefix = "serve";
    r = runServe(stop, rest, &exitStatus);
  } else if (word == "connect") {
    prefix = "connect";
    r = runConnect(stop, rest, &exitStatus);
  } else if (word == "install") {
    prefix = "install";
    r = runInstall(stop, rest, in, &exitStatus);
  } else if (word == "ls" || word == "list") {
    prefix = "list";
    r = runList(rest, &exitStatus);
  } else if (word == "a" || word == "attach") {
    prefix = "attach";
    r = runAttach(stop, rest, &exitStatus);
  } else if (word == "new") {
    prefix = "new";
    r = runNew(stop, rest, &exitStatus);
  } else if (word == "uninstall") {
    prefix = "uninstall";
    r = runUninstall(rest, &exitStatus);
  } else {
    err << "unknown command: " << word << "\n\n" << std::flush;
    out << usageText() << "\n";
    return 2;
  }
  if (!r) {
    logf(kLogMain, "{}: {}", prefix, r.error().message);
    return 1;
  }
  return exitStatus >= 0 ? exitStatus : 0;
}

}  // namespace vorby::cli
