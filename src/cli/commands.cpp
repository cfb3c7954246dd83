#include "cli/commands.h"

#include <iostream>

#include "api/serve.h"
#include "api/sessions.h"
#include "base/display_safe.h"
#include "base/log.h"
#include "base/text.h"
#include "claude/claude_paths.h"
#include "cli/flags.h"
#include "cli/hub_command.h"
#include "cli/search_commands.h"
#include "cli/session_commands.h"
#include "https/beast_client.h"
#include "cli/watch_command.h"
#include "mesh/enroll.h"
#include "svc/installer.h"
#include "sys/background.h"
#include "sys/clock.h"
#include "sys/env.h"
#include "sys/process.h"
#include "tmux/pane_map.h"
#include "uiupdate/ui_sync.h"

namespace vorby::cli {

namespace {

// An error line is cut only where it could flood the terminal; the outside
// texts inside it are cut shorter where they are added.
constexpr size_t kErrorMaxChars = 4000;

// The usage text around the commands' own blocks.
constexpr std::string_view kUsageHead = "vorby — local Claude Code control service\n\nUsage:\n";
// The raw string begins with a line break, which puts a blank line between the last command's
// block and this text.
constexpr std::string_view kUsageTail = R"(
Flags (serve) — env fallbacks in parentheses, flags win:
  --port        TCP port to listen on            (VORBY_PORT,        default 7699)
  --bind        host/interface to bind           (VORBY_BIND,        default 127.0.0.1)
  --claude-dir  Claude projects dir to read       (VORBY_CLAUDE_DIR,  default ~/.claude/projects)

Security: the service does NOT authenticate. It binds loopback by default;
front it with a reverse proxy / hub for any remote exposure.
)";

Result<int> runVersion(const std::vector<std::string>&, const Invocation& inv) {
  inv.out << "vorby " << kVersion << "\n";
  return 0;
}

Result<int> runHelp(const std::vector<std::string>&, const Invocation& inv) {
  inv.out << usageText(inv.config.lang) << "\n";
  return 0;
}

// Claude Code waits for this hook at every session start: it ends as soon as
// it holds the pane map's lock (a background copy finishes the work) and
// always ends with status 0.
Result<int> runPaneMapHook(const std::vector<std::string>&, const Invocation& inv) {
  (void)tmux::RunPaneMapHook(inv.in, inv.config, sys::systemRunner(), sys::systemClock(),
                             sys::continueInBackground);
  return 0;
}

std::vector<Command> buildCommandTable() {
  std::vector<Command> t;
  t.push_back({"serve",
               {},
               runServe,
               R"(  vorby serve [--port 7699] [--bind 127.0.0.1] [--claude-dir <dir>]
      Run the HTTP control service: tmux send-keys and capture, JSONL transcript
      tailing with SSE follow, subagent and workflow read views, session info.
)",
               "",
               /*service=*/true});
  t.push_back({"connect",
               {},
               runConnect,
               fmt::format(R"(  vorby connect <host>[/<code>] [--no-serve] [--claude-dir <dir>]
      Enrol with a vorby-cloud, run the control service in-process and hold the
      overlay tunnel open (one command serves + joins). Two ways to enrol:
        • <host>/<code>  with a connection code made beforehand: enrols at once.
        • <host>         web pairing without a code (e.g. {0}): prints and opens a link;
                         once you approve it in the browser the device joins, and later
                         runs reconnect with the saved identity, without pairing again.
      --no-serve proxies to a separate "vorby serve" instead. Loopback hosts use http.
)",
                           kDefaultHubHost),
               fmt::format(R"(  vorby connect <host>[/<code>] [--no-serve] [--claude-dir <dir>]
      Enrol with a vorby-cloud, run the control service in-process and hold the
      overlay tunnel open (one command serves + joins). Two ways to enrol:
        • <host>/<code>  连接码流程:用预先生成的连接码直接登记(老用法不变)。
        • <host>         无码网页配对(如 {0}):打印并打开授权链接,浏览器里批准后自动加入;
                         之后凭已保存身份重连,无需再次配对。
      --no-serve proxies to a separate "vorby serve" instead. Loopback hosts use http.
)",
                           kDefaultHubHost),
               /*service=*/true});
  t.push_back({"hub", {}, runHub, kHubUsage, "", /*service=*/false, /*tools=*/false});
  t.push_back({"install",
               {},
               runInstall,
               R"(  vorby install <host>[/<code>] [--system] [--claude-dir <dir>] [--dry-run]
      Install `vorby connect` as a persistent service, so this device stays joined
      across logout, reboot and sleep.
      A host alone is paired in the browser first, then the service is installed; it
      runs connect <host> and reconnects with the saved identity (no pairing at boot).
      --system = system-wide (sudo, survives logout). Default = user-level.
)",
               R"(  vorby install <host>[/<code>] [--system] [--claude-dir <dir>] [--dry-run]
      Install `vorby connect` as a persistent service, so this device stays joined
      across logout, reboot and sleep.
      纯 host 时会先交互式完成一次网页配对再装服务;装好的服务跑 connect <host>,
      凭已保存身份重连(开机不重复配对)。
      --system = system-wide (sudo, survives logout). Default = user-level.
)",
               /*service=*/true});
  t.push_back({"uninstall",
               {},
               runUninstall,
               R"(  vorby uninstall [--system]
      Remove the service installed by "vorby install".
)",
               "",
               /*service=*/true});
  t.push_back({"list", {"ls"}, runList, R"(  vorby ls [-a]
      Directory-centric overview with a copy-paste takeover command per row:
      the 5 most recent sessions per directory (live ones always), -a for all.
      "vorby list" is an alias.
)"});
  t.push_back({"attach", {"a"}, runAttach, R"(  vorby a [sid|sid8|cc-sid8]
      Attach (alias "vorby attach"). Without an argument, opens the interactive picker
      (↑↓/jk move · Enter attach · ←/Esc back · r refresh ·
      q quit). Mirrors a live pane, or recreates the session in tmux via "claude --resume".
)"});
  t.push_back({"new", {}, runNew, R"(  vorby new [dir]
      Start a brand-new claude in a fresh tmux session (default: current dir).
)"});
  t.push_back({"stop", {}, runStop, R"(  vorby stop <sid|sid8|cc-sid8>
      End a live session's Claude Code: interrupt it, type /exit, and only if it
      stays, SIGTERM (then SIGKILL) its own process. Exit status 1 when it cannot.
)"});
  t.push_back({"rename", {}, runRename, R"(  vorby rename <sid|sid8|cc-sid8> <title>
      Name a session (shown in place of Claude Code's title in ls and the web UI;
      kept in ~/.vorby/sessions.json). An empty title ("") clears the name.
)"});
  t.push_back(
      {"grep", {}, runGrep, R"(  vorby grep PATTERN [--regexp] [--case] [--project DIR] [--since 7d]
      Search every session's prompts, answers, tool calls and tool output, newest
      session first, with the attach command of each. Exit status 1 when nothing matches.
)"});
  t.push_back(
      {"usage", {}, runUsage, R"(  vorby usage [--by day|model|project|session] [--since 30d]
      Tokens and estimated cost per day, model, project or session (prices in
      ~/.vorby/prices.json come before the built-in ones).
)"});
  t.push_back({"watch", {}, runWatch, R"(  vorby watch [--json] [--port 7699]
      Follow the state of every live session as the running service sees it: a line
      per session, then one per change (working, waiting for you at a menu, your
      turn, error, gone). --json prints one JSON object per line, for scripts.
)",
               R"(  vorby watch [--json] [--port 7699]
      跟随本机服务看到的每个在线会话的状态:每个会话一行,之后每次变化一行
      (工作中、等你选择、轮到你、出错、已结束)。--json 每行输出一个 JSON 对象,供脚本使用。
)"});
  t.push_back({"panemap-hook", {}, runPaneMapHook, R"(  vorby panemap-hook
      Internal Claude Code SessionStart hook: records which session id runs in which
      tmux pane into ~/.vorby/panemap.json. Installed automatically into
      ~/.claude/settings.json on startup; disabled by "set VORBY_NO_HOOK=1".
)"});
  t.push_back({"version", {"-v", "--version"}, runVersion, R"(  vorby version
      Print the version.
)"});
  t.push_back({"help", {"-h", "--help"}, runHelp, R"(  vorby help
      Show this help.
)"});
  return t;
}

}  // namespace

// Built on the first call and kept until the program ends, so the pointers that findCommand hands
// out stay valid.
const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = buildCommandTable();
  return table;
}

// Compares whole words, case included, with no prefix matching: "ls" finds the list command, "lis"
// gives null.
const Command* findCommand(std::string_view word) {
  for (const auto& c : commandTable()) {
    if (c.name == word) return &c;
    for (auto a : c.aliases)
      if (a == word) return &c;
  }
  return nullptr;
}

std::string usageText(Lang lang) {
  std::string u(kUsageHead);
  for (const auto& c : commandTable())
    u += lang == Lang::zh && !c.usageZh.empty() ? c.usageZh : c.usage;
  u += kUsageTail;
  return u;
}

namespace {

// Enrolment with a code, or web pairing for a code-less target, so that the
// installed service reconnects with the saved identity instead of enrolling
// again or asking for a browser.
Result<void> pairBeforeInstall(const Invocation& inv, const std::string& target) {
  auto client = https::BeastHttpsClient::create(
      {.caFile = inv.config.hubCA, .userAgent = "vorby/" + std::string(kVersion)});
  if (!client) return std::unexpected(client.error().wrap("hub client"));
  mesh::EnrollEnv env{.hub = **client,
                      .clock = sys::systemClock(),
                      .runner = sys::systemRunner(),
                      .home = inv.config.home,
                      .hostname = api::hostName(),
                      .out = inv.out,
                      .lang = inv.config.lang};
  return mesh::Pair(env, inv.stop, target, std::string(kVersion));
}

}  // namespace

std::string serviceTarget(std::string_view target) {
  std::string_view scheme;
  if (auto s = target.find("://"); s != std::string_view::npos) {
    scheme = target.substr(0, s + 3);
    target = target.substr(s + 3);
  }
  return std::string(scheme) + std::string(target.substr(0, target.find('/')));
}

// Tells whether a target lacks a connection code, meaning anything but slashes after the host's
// first slash: "host", "host/" and "host//" give true, "host/ab12" gives false.
bool isNoCodeTarget(std::string_view target) {
  if (auto s = target.find("://"); s != std::string_view::npos) target = target.substr(s + 3);
  auto slash = target.find('/');
  if (slash == std::string_view::npos) return true;
  std::string_view code = target.substr(slash + 1);
  while (!code.empty() && code.front() == '/') code.remove_prefix(1);
  while (!code.empty() && code.back() == '/') code.remove_suffix(1);
  return code.empty();
}

Result<int> runServe(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("serve", inv.err);
  std::string port, bind, claudeDir;
  fs.stringFlag("port", &port, inv.config.port, "TCP port to listen on (env VORBY_PORT)",
                checkPortValue);
  fs.stringFlag("bind", &bind, inv.config.bind,
                "interface/host to bind (env VORBY_BIND); default loopback only");
  fs.stringFlag("claude-dir", &claudeDir, inv.config.claudeDir,
                "Claude projects dir, e.g. ~/.claude/projects (env VORBY_CLAUDE_DIR; default "
                "~/.claude/projects)");
  fs.setUsage([&] {
    fs.err() << "Usage: vorby serve [--port 7699] [--bind 127.0.0.1] [--claude-dir <dir>]\n"
             << fs.defaults();
  });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  sys::Config config = inv.config;
  config.claudeDir = claudeDir;
  std::string addr =
      bind.find(':') != std::string::npos ? "[" + bind + "]:" + port : bind + ":" + port;
  // The updater runs as long as the service; leaving here stops and joins it.
  auto uiSync = uiupdate::StartUISync(config, "vorby/" + std::string(kVersion));
  if (auto r = api::Serve(inv.stop, addr, config); !r) return std::unexpected(r.error());
  return 0;
}

Result<int> runInstall(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("install", inv.err);
  bool system = false, dryRun = false;
  std::string claudeDir, expose, forward;
  fs.boolFlag("system", &system, false, "system-wide service (needs sudo; survives logout/reboot)");
  fs.stringFlag("claude-dir", &claudeDir, "", "Claude projects dir (default ~/.claude/projects)");
  fs.boolFlag("dry-run", &dryRun, false, "print what would be done; change nothing");
  fs.stringFlag("overlay-expose", &expose, inv.config.overlayExpose,
                "bake an overlay expose into the service: "
                "'overlayPort:localPort[@allowCIDR|...][,...]'");
  fs.stringFlag("overlay-forward", &forward, inv.config.overlayForward,
                "bake an overlay forward into the service: 'localPort:overlayIP:port[,...]'");
  fs.setUsage([&] {
    fs.err() << "Usage: vorby install [<host>[/<code>]] [--system] [--claude-dir <dir>] "
                "[--overlay-forward ...] [--overlay-expose ...] [--dry-run]\n"
             << fs.defaults();
  });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  std::string target;
  if (!fs.args().empty()) {
    target = fs.args()[0];
    std::vector<std::string> more(fs.args().begin() + 1, fs.args().end());
    if (!more.empty()) {
      if (auto st = flagExitStatus(fs.parse(more))) return *st;
    }
  }
  if (target.empty()) {
    inv.out << say(inv.config.lang, "vorby install: which hub host? (Enter for {}): ",
                   "vorby install: 连接到哪个 host?(回车用 {}): ", inv.config.hub)
            << std::flush;
    std::string line;
    if (std::getline(inv.in, line)) {
      auto words = split(trimSpace(line), " ");
      if (!words.empty()) target = std::string(trimSpace(words[0]));
    }
    if (target.empty()) target = inv.config.hub;
  }
  // The service is given the host alone: a code enrols once, here, and the
  // service reconnects with the identity saved by it (a code in the unit
  // would enrol a new device on every restart).
  const bool code = !isNoCodeTarget(target);
  if (!dryRun) {
    inv.out << (code ? pick(inv.config.lang,
                            "vorby install: enrolling with the connection code first, then "
                            "installing the service…\n",
                            "vorby install: 先用连接码接入,再安装常驻服务…\n")
                     : pick(inv.config.lang,
                            "vorby install: pairing in the browser first, then installing the "
                            "service…\n",
                            "vorby install: 先完成一次网页配对,再安装常驻服务…\n"))
            << std::flush;
    if (auto r = pairBeforeInstall(inv, target); !r)
      return std::unexpected(r.error().wrap(
          code ? pick(inv.config.lang, "enrolment failed, the service was not installed",
                      "接入失败,未安装服务")
               : pick(inv.config.lang, "pairing failed, the service was not installed",
                      "配对失败,未安装服务")));
  }
  if (code) target = serviceTarget(target);
  std::vector<std::string> extra;
  if (!trimSpace(forward).empty()) extra.insert(extra.end(), {"--overlay-forward", forward});
  if (!trimSpace(expose).empty()) extra.insert(extra.end(), {"--overlay-expose", expose});
  auto env = svc::hostEnv(inv.out, inv.stop, inv.config.home, inv.config.sudoUser);
  env.lang = inv.config.lang;
  if (auto r = svc::Install(env, {.Target = target,
                                  .System = system,
                                  .ClaudeDir = claudeDir,
                                  .DryRun = dryRun,
                                  .ExtraArgs = std::move(extra)});
      !r)
    return std::unexpected(r.error());
  return 0;
}

Result<int> runUninstall(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("uninstall", inv.err);
  bool system = false, dryRun = false;
  fs.boolFlag("system", &system, false, "remove the system-wide service (needs sudo)");
  fs.boolFlag("dry-run", &dryRun, false, "print what would be done; change nothing");
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  auto env = svc::hostEnv(inv.out, inv.stop, inv.config.home, inv.config.sudoUser);
  env.lang = inv.config.lang;
  if (auto r = svc::Uninstall(env, {.System = system, .DryRun = dryRun}); !r)
    return std::unexpected(r.error());
  return 0;
}

int dispatch(const std::vector<std::string>& args, const sys::Config& config, std::stop_token stop,
             std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    out << usageText(config.lang) << "\n";
    return 2;
  }
  const Command* cmd = findCommand(args[0]);
  if (!cmd) {
    err << "unknown command: " << displaySafe(args[0]) << "\n\n" << std::flush;
    out << usageText(config.lang) << "\n";
    return 2;
  }
  const Invocation inv{.config = config, .stop = std::move(stop), .in = in, .out = out, .err = err};
  auto status = cmd->run({args.begin() + 1, args.end()}, inv);
  if (!status) {
    // Errors may carry what a transcript or a hub wrote (a folder, a refusal):
    // never a control sequence on the terminal or a second log line.
    logf(kLogMain, "{}: {}", cmd->name, displaySafe(status.error().message, kErrorMaxChars));
    return 1;
  }
  return *status;
}

}  // namespace vorby::cli
