#include "cli/session_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "api/services.h"
#include "base/display_safe.h"
#include "base/lang.h"
#include "base/text.h"
#include "claude/claude_paths.h"
#include "claude/trust.h"
#include "cli/flags.h"
#include "cli/picker.h"
#include "cli/session_list.h"
#include "cli/startup.h"
#include "mesh/state.h"
#include "sessions/cli_sessions.h"
#include "sessions/launch.h"
#include "sessions/session_marks.h"
#include "sessions/session_sources.h"
#include "sessions/stop.h"
#include "sessions/takeover.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/terminal.h"
#include "tmux/adapter.h"
#include "tmux/pane_map.h"

extern char** environ;

namespace vorby::cli {
namespace {

constexpr const char* kClaudeDirUsage =
    "Claude projects dir (env VORBY_CLAUDE_DIR; default ~/.claude/projects)";

void permissionFlags(FlagSet& fs, sessionOpts& opts) {
  fs.boolFlag("dangerously-skip-permissions", &opts.skipPerms, false,
              "pass --dangerously-skip-permissions to claude (skip ALL permission prompts)");
  fs.boolFlag("yolo", &opts.skipPerms, false, "alias of --dangerously-skip-permissions");
  fs.stringFlag("permission-mode", &opts.permMode, "",
                "pass --permission-mode to claude: default|acceptEdits|plan|bypassPermissions");
}

// A tmux argument vector without its leading "tmux".
std::vector<std::string> withoutTmux(std::vector<std::string> argv) {
  argv.erase(argv.begin());
  return argv;
}

// The machine the session commands read: the settings (with the --claude-dir
// flag applied), a session scanner over their projects directory, tmux and
// the pane map.
struct Machine {
  Machine(const sys::Config& base, const std::string& claudeDir)
      : config(withClaudeDir(base, claudeDir)),
        paths(claude::claudePathsFor(config)),
        scanner(api::scannerOptions(config)),
        sources(sessions::systemSessionSources(sys::systemRunner(), scanner, paths,
                                               tmux::paneMapPath(config), &tmuxFailures)),
        marksPath(sessions::sessionMarksPath(config)) {
    // The names given in vorby show wherever a title does.
    sources.scan = [scan = sources.scan, path = marksPath] {
      auto snaps = scan();
      if (snaps) sessions::applyNames(*snaps, sessions::loadSessionMarks(path));
      return snaps;
    };
  }
  static sys::Config withClaudeDir(sys::Config c, const std::string& dir) {
    c.claudeDir = dir;
    return c;
  }
  sys::Config config;
  claude::ClaudePaths paths;
  transcript::SessionScanner scanner;
  // A tmux that fails is said once on stderr; the sessions then show as not live.
  FailureNotice tmuxFailures{kLogMain, "tmux list-panes"};
  sessions::SessionSources sources;
  std::string marksPath;
};

// The proxy a session started from the terminal gets: the user's, or else
// that of a hub this device is enrolled with.
sys::TmuxProxy tmuxProxy(const Machine& m) {
  sys::TmuxProxyHolder proxy(m.config.tmuxProxy);
  mesh::adoptSavedTmuxProxy(m.config.home, proxy);
  return proxy.get();
}

// Takes an offline session over (stopping any stray Claude Code holding it)
// and becomes a tmux client of it; a live one is simply attached.
Result<int> attachSid(Machine& m, const std::string& sid, const std::vector<std::string>& extra,
                      std::ostream& err) {
  auto rows = sessions::CLISessions(m.sources);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    if (r.Sid == sid && r.Live && !r.Tmux.empty())
      return execTmux(withoutTmux(tmux::cmd::attach(r.Tmux)));
  }
  // A session whose folder is gone would come back as a shell in another
  // folder; say so before taking anything over.
  if (auto ok = sessions::CLICheckResumable(sid, m.sources); !ok)
    return std::unexpected(ok.error());
  auto taken = sessions::Takeover(sid, m.sources, sessions::systemProcessControl());
  if (taken.err) return std::unexpected(taken.err->wrap("takeover"));
  if (!taken.killed.empty())
    err << "vorby attach: killed existing claude process " << sessions::formatPidList(taken.killed)
        << "\n";
  return execTmux(sessions::CLIAttachArgs(sid, extra, m.sources, tmuxProxy(m)));
}

Result<int> newSession(const Machine& m, const std::string& dir, const sessionOpts& opts) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("not a directory: {}", displaySafe(dir, kDisplayPathMaxChars));
  // Without it the new tmux session would only flash "command not found" and end.
  if (sys::lookPath("claude").empty())
    return fail("{}", pick(m.config.lang,
                           "Claude Code is not installed here: `claude` is not on the PATH "
                           "(install Claude Code, then run vorby new again)",
                           "未找到 Claude Code:PATH 里没有 `claude`(先安装 Claude Code,再运行 "
                           "vorby new)"));
  claude::trustFolder(dir, m.paths.userFile);
  std::string name = sessions::newTmuxName();
  std::vector<std::string> env = tmux::tmuxProxyEnvArgs(tmuxProxy(m));
  for (auto& a : sessions::sandboxEnvArgs(opts.skipPerms)) env.push_back(a);
  std::string command = "claude";
  for (const auto& a : opts.claudeArgs()) command += " " + a;
  return execTmux(withoutTmux(tmux::cmd::attachOrCreate(name, dir, command, env)));
}

}  // namespace

std::unexpected<Error> execTmux(const std::vector<std::string>& args) {
  std::string path = sys::lookPath("tmux");
  if (path.empty()) return fail("tmux not found in PATH");
  std::vector<std::string> store = {"tmux"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  releaseSignals();  // the tmux client must get SIGINT/SIGTERM as usual
  ::execve(path.c_str(), argv.data(), environ);
  return fail("exec {}: {}", path, std::strerror(errno));
}

Result<int> runList(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("ls", inv.err);
  std::string claudeDir;
  bool all = false;
  fs.stringFlag("claude-dir", &claudeDir, inv.config.claudeDir, kClaudeDirUsage);
  fs.boolFlag("a", &all, false, "show all sessions (default: 5 most recent per directory)");
  fs.setUsage([&] { fs.err() << "Usage: vorby ls [-a] [--claude-dir <dir>]\n" << fs.defaults(); });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  Machine m(inv.config, claudeDir);
  auto rows = sessions::CLISessions(m.sources);
  if (!rows) return std::unexpected(rows.error());
  const ListStyle style{.colour = sys::isCharDevice(STDOUT_FILENO) && !inv.config.noColor,
                        .home = inv.config.home,
                        .lang = inv.config.lang,
                        .projectsDir = m.paths.projects};
  inv.out << formatList(*rows, all, style) << std::flush;
  return 0;
}

Result<int> runAttach(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("attach", inv.err);
  std::string claudeDir;
  sessionOpts opts;
  fs.stringFlag("claude-dir", &claudeDir, inv.config.claudeDir, kClaudeDirUsage);
  permissionFlags(fs, opts);
  fs.setUsage([&] {
    fs.err() << "Usage: vorby a [--permission-mode <m>] [--dangerously-skip-permissions] "
                "[sid|sid8|cc-sid8]\n"
             << pick(inv.config.lang,
                     "  without an argument: the interactive picker (take over a session or start "
                     "a new one)\n",
                     "  无参 = 交互式选择器(可接管已有会话、也可新建)\n")
             << fs.defaults();
  });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  if (auto v = opts.validate(); !v) return std::unexpected(v.error());
  Machine m(inv.config, claudeDir);
  if (!fs.args().empty()) {
    auto rows = sessions::CLISessions(m.sources);
    if (!rows) return std::unexpected(rows.error());
    std::string sid = matchSid(fs.args()[0], *rows);
    if (sid.empty())
      return fail("unknown or ambiguous session: {} (try `vorby ls`)", displaySafe(fs.args()[0]));
    return attachSid(m, sid, opts.claudeArgs(), inv.err);
  }
  auto picked = runPicker(
      inv.stop, opts, [&m] { return sessions::CLISessions(m.sources); }, inv.config.home,
      inv.config.lang);
  if (!picked) return std::unexpected(picked.error());
  if (picked->action == "attach")
    return attachSid(m, picked->sid, picked->opts.claudeArgs(), inv.err);
  if (picked->action == "new") return newSession(m, picked->dir, picked->opts);
  return 0;
}

Result<int> runNew(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("new", inv.err);
  std::string claudeDir;
  sessionOpts opts;
  fs.stringFlag("claude-dir", &claudeDir, inv.config.claudeDir, kClaudeDirUsage);
  permissionFlags(fs, opts);
  fs.setUsage([&] {
    fs.err() << "Usage: vorby new [--permission-mode <m>] [--dangerously-skip-permissions] [dir]\n"
             << fs.defaults();
  });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  if (auto v = opts.validate(); !v) return std::unexpected(v.error());
  Machine m(inv.config, claudeDir);
  if (!fs.args().empty()) return newSession(m, fs.args()[0], opts);
  if (!stdinIsTTY()) return newSession(m, ".", opts);
  auto dir = browseDir(inv.stop, ".", opts, inv.config.home, inv.config.lang);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return 0;
  return newSession(m, **dir, opts);
}

Result<int> runStop(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("stop", inv.err);
  std::string claudeDir;
  fs.stringFlag("claude-dir", &claudeDir, inv.config.claudeDir, kClaudeDirUsage);
  fs.setUsage([&] {
    fs.err() << "Usage: vorby stop [--claude-dir <dir>] <sid|sid8|cc-sid8>\n" << fs.defaults();
  });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  if (fs.args().size() != 1) {
    fs.printUsage();
    return 2;
  }
  Machine m(inv.config, claudeDir);
  auto out = sessions::StopSession(fs.args()[0], m.sources, sys::systemRunner(),
                                   sessions::systemProcessControl(), inv.stop);
  if (out.err) return std::unexpected(*out.err);
  std::string sid8 = out.sid.substr(0, 8);
  if (out.how == "signal")
    inv.out << "✓ stopped " << sid8 << " (claude did not exit; signalled "
            << sessions::formatPidList(out.killed) << ")\n";
  else
    inv.out << "✓ stopped " << sid8 << "\n";
  return 0;
}

Result<int> runRename(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("rename", inv.err);
  std::string claudeDir;
  fs.stringFlag("claude-dir", &claudeDir, inv.config.claudeDir, kClaudeDirUsage);
  fs.setUsage([&] {
    fs.err() << "Usage: vorby rename [--claude-dir <dir>] <sid|sid8|cc-sid8> <title>\n"
                "  an empty title (\"\") clears the name\n"
             << fs.defaults();
  });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  if (fs.args().size() < 2) {
    fs.printUsage();
    return 2;
  }
  // The words after the session are the title, as the shell split them.
  std::string title;
  for (size_t i = 1; i < fs.args().size(); ++i) title += (i > 1 ? " " : "") + fs.args()[i];
  auto checked = sessions::checkTitle(title);
  if (!checked) return std::unexpected(checked.error());
  Machine m(inv.config, claudeDir);
  auto rows = sessions::CLISessions(m.sources);
  if (!rows) return std::unexpected(rows.error());
  std::string sid = matchSid(fs.args()[0], *rows);
  if (sid.empty()) return fail("unknown or ambiguous session: {} (try `vorby ls`)", fs.args()[0]);
  if (auto r = sessions::updateSessionMark(m.marksPath, sid,
                                           [&](sessions::SessionMark& mk) { mk.title = *checked; });
      !r)
    return std::unexpected(r.error());
  if (checked->empty())
    inv.out << "✓ " << sid.substr(0, 8) << ": name cleared\n";
  else
    inv.out << "✓ " << sid.substr(0, 8) << " is now \"" << *checked << "\"\n";
  return 0;
}

}  // namespace vorby::cli
