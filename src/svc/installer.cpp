#include "svc/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <initializer_list>

#include "base/lang.h"
#include "base/text.h"
#include "svc/unit_file.h"
#include "sys/fs.h"

namespace vorby::svc {
namespace {

// This program is some tens of megabytes; the copy is held whole on its way.
constexpr int64_t kMaxExeBytes = 1 << 30;

// The folders searched for tmux when the PATH lacks it, and the tail of the
// service's PATH: where package managers put it on Linux and macOS.
constexpr std::array<std::string_view, 6> kToolDirs = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// systemctl enable --now waits for the start job, and loginctl may wait on
// logind; both are normally quick, so this only ends a hung call.
constexpr std::chrono::minutes kCommandTimeout{2};

constexpr std::string_view kNeedsRoot = "--system needs root: re-run with sudo";

// Where a service of each kind lives.
struct Layout {
  std::string bin;       // the program copy
  std::string unit;      // the unit file
  std::string userLine;  // the User= name; "" for none
  std::string wantedBy;
  std::string domain;                  // "system" or "user"
  std::string journalFlag;             // for the journalctl hint
  std::string uninstallFlag;           // for the uninstall hint
  std::vector<std::string> systemctl;  // the systemctl command, with its mode flag
};

Layout layoutOf(bool system, const serviceDef& def, const sys::UserAccount& user) {
  if (system)
    return {.bin = "/usr/local/bin/" + def.BinName,
            .unit = "/etc/systemd/system/" + def.UnitName + ".service",
            .userLine = user.name,
            .wantedBy = "multi-user.target",
            .domain = "system",
            .journalFlag = "",
            .uninstallFlag = " --system",
            .systemctl = {"systemctl"}};
  return {.bin = sys::joinPath(user.home, ".vorby/bin/" + def.BinName),
          .unit = sys::joinPath(user.home, ".config/systemd/user/" + def.UnitName + ".service"),
          .userLine = "",
          .wantedBy = "default.target",
          .domain = "user",
          .journalFlag = " --user",
          .uninstallFlag = "",
          .systemctl = {"systemctl", "--user"}};
}

std::vector<std::string> plus(std::vector<std::string> argv,
                              std::initializer_list<std::string> more) {
  argv.insert(argv.end(), more);
  return argv;
}

// Runs a program to its end, its output passed on to env.out.
Result<void> run(const InstallEnv& env, const std::vector<std::string>& argv) {
  auto r = env.runner.run({.argv = argv,
                           .capture = sys::Capture::kCombined,
                           .timeout = kCommandTimeout,
                           .stop = env.stop});
  if (!r) return std::unexpected(r.error());
  env.out << r->output << std::flush;
  if (!r->ok()) return fail("{}", r->describe());
  return {};
}

// The service user with a home every path can be built on.
Result<sys::UserAccount> serviceUser(const InstallEnv& env, bool system) {
  auto user = runAs(env, system);
  if (!user) return user;
  if (!user->home.starts_with('/'))
    return fail("home directory {} of user {} is not an absolute path", goQuote(user->home),
                user->name);
  return user;
}

}  // namespace

InstallEnv hostEnv(std::ostream& out, std::stop_token stop, std::string home,
                   std::string sudoUser) {
  return InstallEnv{.runner = sys::systemRunner(),
                    .out = out,
                    .stop = std::move(stop),
                    .home = std::move(home),
                    .sudoUser = std::move(sudoUser),
                    .euid = ::geteuid(),
                    .self = selfPath()};
}

serviceDef resolve(const Options& opts, const std::string& home) {
  std::string claudeDir =
      opts.ClaudeDir.empty() ? sys::joinPath(home, ".claude/projects") : opts.ClaudeDir;
  serviceDef def{.UnitName = "vorby",
                 .BinName = "vorby",
                 .UnitDescription = "vorby overlay agent",
                 .ExecArgs = {"connect", opts.Target, "--claude-dir", claudeDir}};
  def.ExecArgs.insert(def.ExecArgs.end(), opts.ExtraArgs.begin(), opts.ExtraArgs.end());
  return def;
}

Result<sys::UserAccount> runAs(const InstallEnv& env, bool system) {
  if (system && !env.sudoUser.empty() && env.sudoUser != "root")
    return env.lookupUser(env.sudoUser);
  auto me = env.currentUser();
  if (!me) return me;
  // The invoking user's home is the one its environment names.
  if (!env.home.empty()) me->home = env.home;
  return me;
}

Result<void> validate(const InstallEnv& env, const Options& opts) {
  if (trimSpace(opts.Target).empty()) return fail("missing <host>[/<code>]");
  if (opts.System && !opts.DryRun && env.euid != 0) return fail("{}", kNeedsRoot);
  return {};
}

Result<ServicePath> servicePATH(const std::string& root, Lang lang) {
  std::string tmux = sys::lookPath("tmux");
  // A relative PATH entry would name a different folder for the service.
  if (!tmux.starts_with('/')) tmux.clear();
  for (size_t i = 0; tmux.empty() && i < kToolDirs.size(); ++i) {
    std::string candidate = std::string(kToolDirs[i]) + "/tmux";
    struct stat st {};
    if (::stat((root + candidate).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) tmux = candidate;
  }
  if (tmux.empty())
    return fail("{}", pick(lang,
                           "tmux not found — install it first (e.g. `sudo apt-get install tmux`); "
                           "vorby's terminal and session control depend on tmux",
                           "tmux 未找到 —— 先安装(如 `brew install tmux`);vorby "
                           "的终端/会话控制依赖 tmux"));
  std::vector<std::string> dirs{sys::dirOf(tmux)};
  for (auto d : kToolDirs)
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.emplace_back(d);
  std::string path;
  for (const auto& d : dirs) path += (path.empty() ? "" : ":") + d;
  return ServicePath{.path = path, .tmux = tmux};
}

std::string selfPath() {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return "/proc/self/exe";
  auto resolved = sys::resolvePath(self);
  return resolved ? *resolved : self;
}

Result<void> copyExe(const std::string& src, const std::string& dst, mode_t mode) {
  if (auto r = sys::makeDirs(sys::dirOf(dst), 0755); !r) return r;
  auto data = sys::readRegularFile(src, kMaxExeBytes);
  if (!data) return std::unexpected(data.error());
  // A rename, not a write into dst: dst may be the program that runs now.
  return sys::writeFileAtomic(dst, *data, mode);
}

Result<void> Install(const InstallEnv& env, const Options& opts) {
  if (auto r = validate(env, opts); !r) return r;
  auto user = serviceUser(env, opts.System);
  if (!user) return std::unexpected(user.error());
  const serviceDef def = resolve(opts, user->home);
  auto sp = servicePATH(env.root, env.lang);
  if (!sp) return wrapErr(sp, "vorby install");
  env.out << "✓ tmux: " << sp->tmux << "\n";
  const Layout l = layoutOf(opts.System, def, *user);
  UnitSpec spec{.description = def.UnitDescription,
                .user = l.userLine,
                .home = user->home,
                .path = sp->path,
                .command = {l.bin},
                .wantedBy = l.wantedBy};
  spec.command.insert(spec.command.end(), def.ExecArgs.begin(), def.ExecArgs.end());
  auto text = unitText(spec);
  if (!text) return std::unexpected(text.error());

  if (opts.DryRun) {
    env.out << "# bin  -> " << l.bin << " (copy of " << env.self << ")\n# unit -> " << l.unit
            << "\n\n"
            << *text << "\n"
            << pick(env.lang, "# dry run: nothing was changed\n", "# 演练:没有做任何改动\n")
            << std::flush;
    return {};
  }
  // A user service's program copy lives in the state folder, which holds the
  // device's keys: it is made private before anything creates it 0755.
  if (!opts.System) {
    if (auto r = sys::makePrivateDir(env.root + sys::joinPath(user->home, ".vorby")); !r)
      return wrapErr(r, "install binary");
  }
  if (auto r = copyExe(env.self, env.root + l.bin, 0755); !r) return wrapErr(r, "install binary");
  if (auto r = sys::makeDirs(env.root + sys::dirOf(l.unit), 0755); !r) return r;
  if (auto r = sys::writeFileAtomic(env.root + l.unit, *text, 0644); !r)
    return wrapErr(r, "write unit");

  (void)run(env, plus(l.systemctl, {"daemon-reload"}));
  if (auto r = run(env, plus(l.systemctl, {"enable", "--now", def.UnitName})); !r)
    return wrapErr(r, opts.System ? "systemctl enable" : "systemctl --user enable");
  // Without lingering, a user's services stop at their last logout. The
  // service itself is installed and running either way, so a refusal (logind
  // policy, no logind at all) is a warning with the command that mends it.
  Result<void> linger;
  if (!opts.System) linger = run(env, {"loginctl", "enable-linger", user->name});

  env.out << "✓ installed systemd " << l.domain << " service " << def.UnitName
          << "\n  bin: " << l.bin << "\n  logs: journalctl" << l.journalFlag << " -u "
          << def.UnitName << " -f\n  uninstall: " << def.BinName << " uninstall" << l.uninstallFlag
          << "\n"
          << std::flush;
  if (!linger) {
    const std::string cmd = "loginctl enable-linger " + user->name;
    env.out << say(env.lang,
                   "! lingering not enabled ({}: {}): the service stops at your last logout; run "
                   "`sudo {}` to keep it running\n",
                   "! 未能启用 lingering({}:{}):服务会在你最后一次退出登录时停止;运行 `sudo "
                   "{}` 让它一直运行\n",
                   cmd, linger.error().message, cmd)
            << std::flush;
  }
  return {};
}

Result<void> Uninstall(const InstallEnv& env, const Options& opts) {
  // Only a user service's unit lives in the home, so only then must it be absolute.
  auto user = opts.System ? runAs(env, true) : serviceUser(env, false);
  if (!user) return std::unexpected(user.error());
  const serviceDef def = resolve(opts, user->home);
  const Layout l = layoutOf(opts.System, def, *user);
  if (opts.DryRun) {
    env.out << "# would disable + remove systemd unit " << def.UnitName << " (" << l.domain << ")\n"
            << pick(env.lang, "# dry run: nothing was changed\n", "# 演练:没有做任何改动\n")
            << std::flush;
    return {};
  }
  if (opts.System && env.euid != 0) return fail("{}", kNeedsRoot);
  (void)run(env, plus(l.systemctl, {"disable", "--now", def.UnitName}));
  std::error_code ec;
  std::filesystem::remove(env.root + l.unit, ec);
  (void)run(env, plus(l.systemctl, {"daemon-reload"}));
  env.out << "✓ removed systemd " << l.domain << " service " << def.UnitName << "\n" << std::flush;
  return {};
}

}  // namespace vorby::svc
