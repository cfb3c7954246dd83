#include "cli/session_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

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
#include "sessions/takeover.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/terminal.h"
#include "tmux/adapter.h"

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

// Takes an offline session over (stopping any stray Claude Code holding it)
// and becomes a tmux client of it; a live one is simply attached.
Result<int> attachSid(const std::string& sid, const std::vector<std::string>& extra,
                      std::ostream& err) {
  auto rows = tmux::CLISessions();
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    if (r.Sid == sid && r.Live && !r.Tmux.empty())
      return execTmux(withoutTmux(tmux::cmd::attach(r.Tmux)));
  }
  auto taken = tmux::Takeover(sid);
  if (taken.err) return fail("takeover: {}", taken.err->msg);
  if (!taken.killed.empty())
    err << "vorby attach: killed existing claude process " << tmux::formatPidList(taken.killed)
        << "\n";
  mesh::EnsureTmuxProxyEnv();
  return execTmux(tmux::CLIAttachArgs(sid, extra));
}

Result<int> newSession(const std::string& dir, const sessionOpts& opts) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("not a directory: {}", dir);
  tmux::trustFolder(dir);
  std::string name = tmux::newTmuxName();
  mesh::EnsureTmuxProxyEnv();
  std::vector<std::string> env = tmux::tmuxProxyEnvArgs();
  for (auto& a : tmux::sandboxEnvArgs(opts.skipPerms)) env.push_back(a);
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
  fs.stringFlag("claude-dir", &claudeDir, sys::envOr("VORBY_CLAUDE_DIR", ""), kClaudeDirUsage);
  fs.boolFlag("a", &all, false, "show all sessions (default: 5 most recent per directory)");
  fs.setUsage([&] { fs.err() << "Usage: vorby ls [-a] [--claude-dir <dir>]\n" << fs.defaults(); });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  transcript::SetClaudeDir(claudeDir);
  auto rows = tmux::CLISessions();
  if (!rows) return std::unexpected(rows.error());
  const bool colour = sys::isCharDevice(STDOUT_FILENO) && sys::envOr("NO_COLOR", "").empty();
  inv.out << formatList(*rows, all, colour, sys::homeDir()) << std::flush;
  return 0;
}

Result<int> runAttach(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("attach", inv.err);
  std::string claudeDir;
  sessionOpts opts;
  fs.stringFlag("claude-dir", &claudeDir, sys::envOr("VORBY_CLAUDE_DIR", ""), kClaudeDirUsage);
  permissionFlags(fs, opts);
  fs.setUsage([&] {
    fs.err() << "Usage: vorby a [--permission-mode <m>] [--dangerously-skip-permissions] "
                "[sid|sid8|cc-sid8]\n  无参 = 交互式选择器(可接管已有会话、也可新建)\n"
             << fs.defaults();
  });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  if (auto v = opts.validate(); !v) return std::unexpected(v.error());
  transcript::SetClaudeDir(claudeDir);
  if (!fs.args().empty()) {
    auto rows = tmux::CLISessions();
    if (!rows) return std::unexpected(rows.error());
    std::string sid = matchSid(fs.args()[0], *rows);
    if (sid.empty()) return fail("unknown or ambiguous session: {} (try `vorby ls`)", fs.args()[0]);
    return attachSid(sid, opts.claudeArgs(), inv.err);
  }
  auto picked = runPicker(inv.stop, opts, [] { return tmux::CLISessions(); });
  if (!picked) return std::unexpected(picked.error());
  if (picked->action == "attach") return attachSid(picked->sid, picked->opts.claudeArgs(), inv.err);
  if (picked->action == "new") return newSession(picked->dir, picked->opts);
  return 0;
}

Result<int> runNew(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("new", inv.err);
  std::string claudeDir;
  sessionOpts opts;
  fs.stringFlag("claude-dir", &claudeDir, sys::envOr("VORBY_CLAUDE_DIR", ""), kClaudeDirUsage);
  permissionFlags(fs, opts);
  fs.setUsage([&] {
    fs.err() << "Usage: vorby new [--permission-mode <m>] [--dangerously-skip-permissions] [dir]\n"
             << fs.defaults();
  });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  if (auto v = opts.validate(); !v) return std::unexpected(v.error());
  transcript::SetClaudeDir(claudeDir);
  if (!fs.args().empty()) return newSession(fs.args()[0], opts);
  if (!stdinIsTTY()) return newSession(".", opts);
  auto dir = browseDir(inv.stop, ".", opts);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return 0;
  return newSession(**dir, opts);
}

}  // namespace vorby::cli
