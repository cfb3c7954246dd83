#include "svc/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sys/fs.h"

namespace vorby::svc {
namespace {

namespace fs = std::filesystem;

// Stands in for the program's bytes: the copy is compared with it and never started, as the fake
// systemctl starts nothing.
constexpr std::string_view kSelf = "#!/bin/sh\n# the running vorby\n";
// The PATH expected when tmux is found in /usr/bin: that folder leads, and the other five of the
// installer's list follow in their order, without /usr/bin a second time.
constexpr std::string_view kUsualPath =
    "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin";

// The expected unit is spelled out here instead of being built with unitText, so a change in the
// unit's format fails the tests. `userLine` is a whole line with its newline, such as
// "User=ann\n", or empty, which leaves no blank line behind.
std::string unitFor(std::string_view userLine, std::string_view home, std::string_view exec,
                    std::string_view wantedBy, std::string_view path = kUsualPath) {
  return fmt::format(
      "[Unit]\nDescription=vorby overlay agent\nAfter=network-online.target\n"
      "Wants=network-online.target\n\n[Service]\n{}Environment=HOME={}\nEnvironment=PATH={}\n"
      "ExecStart={}\nRestart=always\nRestartSec=3\n\n[Install]\nWantedBy={}\n",
      userLine, home, path, exec, wantedBy);
}

// A machine in a temporary folder: the file system under root/, and a PATH
// that holds only fake systemctl and loginctl, which record their arguments
// (one call a line, "|" between words), echo them, and fail for the argument
// lists written in the file "fail".
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-svc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    fs::create_directories(root_);
    fs::create_directories(dir_ + "/bin");
    for (const char* tool : {"systemctl", "loginctl"}) {
      write(dir_ + "/bin/" + tool,
            fmt::format("#!/bin/sh\nline=$(IFS='|'; echo \"{0}|$*\")\necho \"$line\" >> {1}/calls\n"
                        "echo \"$line\"\n[ -e {1}/fail ] || exit 0\n"
                        "while IFS= read -r f; do [ \"$f\" = \"$*\" ] && exit 1; done < {1}/fail\n"
                        "exit 0\n",
                        tool, dir_),
            0755);
    }
    write(dir_ + "/self", kSelf, 0755);
    if (const char* p = ::getenv("PATH")) oldPath_ = p;
    analyze_ = sys::lookPath("systemd-analyze");
    umask_ = ::umask(022);
    ::umask(umask_);
    ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
  }
  void TearDown() override {
    ::umask(umask_);
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // The mode is set after the file exists because the umask would cut a mode given at creation.
  // The stream is a temporary, closed at the end of its statement, so the data is written out by
  // then.
  static void write(const std::string& path, std::string_view data, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << data;
    fs::permissions(path, static_cast<fs::perms>(mode));
  }
  // An empty file is enough: servicePATH's folder search only checks that the path exists and is
  // no directory.
  void putTmux(const std::string& at) { write(root_ + at, "", 0755); }

  // `home` plays $HOME and need not be the service user's home. `stop` is left out, and a default
  // stop_token never asks for a stop.
  InstallEnv envFor(std::string home, std::string sudoUser = "", uid_t euid = 1000) {
    return InstallEnv{.runner = sys::systemRunner(),
                      .out = out_,
                      .home = std::move(home),
                      .sudoUser = std::move(sudoUser),
                      .euid = euid,
                      .self = dir_ + "/self",
                      .lookupUser = [](std::string_view name) -> Result<sys::UserAccount> {
                        // A system case passes "/root" as $HOME, so a unit that names /home/ann
                        // shows that the home came from this lookup.
                        if (name == "ann") return sys::UserAccount{"ann", "/home/ann"};
                        return fail("user: unknown user {}", name);
                      },
                      .currentUser = [euid]() -> Result<sys::UserAccount> {
                        // Neither of these homes may turn up in a unit: runAs replaces the
                        // account's home with the non-empty env.home. The "-in-passwd" names make
                        // a failure to do so visible.
                        if (euid == 0) return sys::UserAccount{"root", "/root-in-passwd"};
                        return sys::UserAccount{"ann", "/home/ann-in-passwd"};
                      },
                      .root = root_};
  }

  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/calls");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static std::string echoed(const std::vector<std::string>& calls) {
    std::string s;
    for (const auto& c : calls) s += c + "\n";
    return s;
  }
  // Every file under root/, with its mode.
  std::map<std::string, mode_t> filesUnderRoot() {
    std::map<std::string, mode_t> files;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      files[e.path().string().substr(root_.size())] = st.st_mode & 07777;
    }
    return files;
  }
  std::string readRooted(const std::string& path) {
    auto r = sys::readRegularFile(root_ + path);
    return r ? *r : "<" + r.error().message + ">";
  }

  // root_ lies inside dir_, beside the fakes, their log and the "self" program, so wiping the tree
  // keeps those. analyze_ is empty where systemd-analyze is not found.
  std::string dir_, root_, oldPath_, analyze_;
  mode_t umask_ = 022;
  std::ostringstream out_;
};

// Both modes, end to end: the program copy and the unit with their exact
// modes (under a umask that would cut them), systemctl and loginctl with
// their exact arguments and output, then an uninstall that removes the unit
// and keeps the program.
TEST_F(InstallerTest, InstallsAndUninstallsInBothModes) {
  // `home` and `sudoUser` are inputs from the environment; the home that the unit should name is
  // part of `unit`. Under sudo the two differ: /root goes in and /home/ann comes out.
  struct Case {
    std::string name;
    bool system;
    std::string home, sudoUser;
    uid_t euid;
    std::string bin, unitPath, unit;
    std::vector<std::string> installCalls, uninstallCalls;
    std::string installed, removed;
  } cases[] = {
      {"user",
       false,
       "/home/ann",
       "",
       1000,
       "/home/ann/.vorby/bin/vorby",
       "/home/ann/.config/systemd/user/vorby.service",
       unitFor("", "/home/ann",
               "/home/ann/.vorby/bin/vorby connect hub.example/abc --claude-dir "
               "/home/ann/.claude/projects --overlay-forward 8080:100.64.0.2:80",
               "default.target"),
       {"systemctl|--user|daemon-reload", "systemctl|--user|enable|--now|vorby",
        "loginctl|enable-linger|ann"},
       {"systemctl|--user|disable|--now|vorby", "systemctl|--user|daemon-reload"},
       "✓ installed systemd user service vorby\n  bin: /home/ann/.vorby/bin/vorby\n"
       "  logs: journalctl --user -u vorby -f\n  uninstall: vorby uninstall\n",
       "✓ removed systemd user service vorby\n"},
      {"system under sudo",
       true,
       "/root",
       "ann",
       0,
       "/usr/local/bin/vorby",
       "/etc/systemd/system/vorby.service",
       unitFor("User=ann\n", "/home/ann",
               "/usr/local/bin/vorby connect hub.example/abc --claude-dir "
               "/home/ann/.claude/projects --overlay-forward 8080:100.64.0.2:80",
               "multi-user.target"),
       {"systemctl|daemon-reload", "systemctl|enable|--now|vorby"},
       {"systemctl|disable|--now|vorby", "systemctl|daemon-reload"},
       "✓ installed systemd system service vorby\n  bin: /usr/local/bin/vorby\n"
       "  logs: journalctl -u vorby -f\n  uninstall: vorby uninstall --system\n",
       "✓ removed systemd system service vorby\n"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Root itself, with or without SUDO_USER=root, runs the service as root.
  for (std::string sudo : {"", "root"}) {
    // Paths, calls and messages depend only on the mode, so the sudo case is reused and just the
    // account and its home change in the unit.
    Case c = cases[1];
    c.name = "system as root, SUDO_USER=" + sudo;
    c.home = "/root";
    c.sudoUser = sudo;
    c.unit = unitFor("User=root\n", "/root",
                     "/usr/local/bin/vorby connect hub.example/abc --claude-dir "
                     "/root/.claude/projects --overlay-forward 8080:100.64.0.2:80",
                     "multi-user.target");
    all.push_back(c);
  }
  // The umask set next would turn 0755 into 0700 and 0644 into 0600 if the installer left the
  // modes to file creation.
  putTmux("/usr/bin/tmux");
  ::umask(077);
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    // Uninstalling keeps the program, so each round must drop what the last one left. Only
    // /usr/local goes, not /usr, because the search still needs /usr/bin/tmux.
    fs::remove_all(root_ + "/home");
    fs::remove_all(root_ + "/etc");
    fs::remove_all(root_ + "/usr/local");
    fs::remove(dir_ + "/calls");
    out_.str("");
    const Options opts{.Target = "hub.example/abc",
                       .System = c.system,
                       .ExtraArgs = {"--overlay-forward", "8080:100.64.0.2:80"}};
    auto env = envFor(c.home, c.sudoUser, c.euid);
    auto r = Install(env, opts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out_.str(), "✓ tmux: /usr/bin/tmux\n" + echoed(c.installCalls) + c.installed);
    EXPECT_EQ(calls(), c.installCalls);
    // The full listing also proves that no ".tmp" file is left next to the program.
    EXPECT_EQ(filesUnderRoot(), (std::map<std::string, mode_t>{
                                    {"/usr/bin/tmux", 0755}, {c.bin, 0755}, {c.unitPath, 0644}}));
    EXPECT_EQ(readRooted(c.bin), kSelf);
    EXPECT_EQ(readRooted(c.unitPath), c.unit);

    fs::remove(dir_ + "/calls");
    out_.str("");
    // No target is needed here: the definition is still built from the options, but only its unit
    // and program names are used.
    ASSERT_TRUE(Uninstall(env, {.System = c.system}));
    EXPECT_EQ(out_.str(), echoed(c.uninstallCalls) + c.removed);
    EXPECT_EQ(calls(), c.uninstallCalls);
    EXPECT_EQ(filesUnderRoot(),
              (std::map<std::string, mode_t>{{"/usr/bin/tmux", 0755}, {c.bin, 0755}}));
  }
}

// The program copy's folder is inside the one that holds the device's keys:
// a user install leaves that one the user's alone, whatever was there.
TEST_F(InstallerTest, AUserInstallKeepsTheStateFolderPrivate) {
  putTmux("/usr/bin/tmux");
  ::umask(022);
  const std::string state = root_ + "/home/ann/.vorby";
  auto modeOf = [&](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  for (int was : {-1, 0777, 0755}) {
    SCOPED_TRACE(was);
    fs::remove_all(root_ + "/home");
    if (was >= 0) {
      fs::create_directories(state);
      ASSERT_EQ(::chmod(state.c_str(), mode_t(was)), 0);
    }
    auto env = envFor("/home/ann");
    auto r = Install(env, {.Target = "hub.example"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(modeOf(state), 0700u);
    EXPECT_EQ(modeOf(state + "/bin/vorby"), 0755u);
  }
  // A link in its place is refused before anything is copied.
  fs::remove_all(root_ + "/home");
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directories(root_ + "/home/ann");
  fs::create_directory_symlink(root_ + "/elsewhere", state);
  auto env = envFor("/home/ann");
  auto r = Install(env, {.Target = "hub.example"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "install binary: " + state +
                                   " is a symbolic link: keys are kept only in a real folder of "
                                   "your own (replace the link with a folder)");
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
}

// A dry run prints the exact plan and changes nothing, in both modes; a
// system dry run needs no root.
TEST_F(InstallerTest, DryRunPrintsThePlanAndTouchesNothing) {
  putTmux("/usr/bin/tmux");
  const std::string self = dir_ + "/self";
  struct Case {
    bool system;
    std::string plan, uninstallPlan;
  } cases[] = {
      {false,
       "✓ tmux: /usr/bin/tmux\n# bin  -> /home/ann/.vorby/bin/vorby (copy of " + self +
           ")\n# unit -> /home/ann/.config/systemd/user/vorby.service\n\n" +
           unitFor("", "/home/ann",
                   "/home/ann/.vorby/bin/vorby connect hub.example --claude-dir /data/projects",
                   "default.target") +
           "\n# dry run: nothing was changed\n",
       "# would disable + remove systemd unit vorby (user)\n# dry run: nothing was changed\n"},
      {true,
       "✓ tmux: /usr/bin/tmux\n# bin  -> /usr/local/bin/vorby (copy of " + self +
           ")\n# unit -> /etc/systemd/system/vorby.service\n\n" +
           unitFor("User=ann\n", "/home/ann",
                   "/usr/local/bin/vorby connect hub.example --claude-dir /data/projects",
                   "multi-user.target") +
           "\n# dry run: nothing was changed\n",
       "# would disable + remove systemd unit vorby (system)\n# dry run: nothing was changed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system ? "system" : "user");
    out_.str("");
    auto env = envFor("/home/ann", "ann", 1000);
    auto r = Install(env, {.Target = "hub.example",
                           .System = c.system,
                           .ClaudeDir = "/data/projects",
                           .DryRun = true});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out_.str(), c.plan);
    out_.str("");
    ASSERT_TRUE(Uninstall(env, {.System = c.system, .DryRun = true}));
    EXPECT_EQ(out_.str(), c.uninstallPlan);
    EXPECT_EQ(filesUnderRoot(), (std::map<std::string, mode_t>{{"/usr/bin/tmux", 0755}}));
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

// Each refusal comes before anything is written or run, dry run or not.
TEST_F(InstallerTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    Options opts;
    std::string home, sudoUser = "";
    uid_t euid = 1000;
    bool tmux = true;
    std::string want;
    Lang lang = Lang::en;
  } cases[] = {
      {.name = "blank target",
       .opts = {.Target = " \t"},
       .home = "/home/ann",
       .want = "missing <host>[/<code>]"},
      {.name = "system without root",
       .opts = {.Target = "hub.example", .System = true},
       .home = "/home/ann",
       .want = "--system needs root: re-run with sudo"},
      {.name = "no tmux",
       .opts = {.Target = "hub.example"},
       .home = "/home/ann",
       .tmux = false,
       .want = "vorby install: tmux not found — install it first (e.g. `sudo apt-get install "
               "tmux`); vorby's terminal and session control depend on tmux"},
      {.name = "no tmux, Chinese",
       .opts = {.Target = "hub.example"},
       .home = "/home/ann",
       .tmux = false,
       .want = "vorby install: tmux 未找到 —— 先安装(如 `brew install tmux`);vorby "
               "的终端/会话控制依赖 tmux",
       .lang = Lang::zh},
      {.name = "no tmux, dry run",
       .opts = {.Target = "hub.example", .DryRun = true},
       .home = "/home/ann",
       .tmux = false,
       .want = "vorby install: tmux 未找到 —— 先安装(如 `brew install tmux`);vorby "
               "的终端/会话控制依赖 tmux",
       .lang = Lang::zh},
      {.name = "unknown sudo user",
       .opts = {.Target = "hub.example", .System = true},
       .home = "/root",
       .sudoUser = "bob",
       .euid = 0,
       .want = "user: unknown user bob"},
      {.name = "relative home",
       .opts = {.Target = "hub.example"},
       .home = "ann",
       .want = R"(home directory "ann" of user ann is not an absolute path)"},
      {.name = "newline in the target",
       .opts = {.Target = "hub.example\nExecStartPre=/bin/sh -c evil"},
       .home = "/home/ann",
       .want = R"(cannot write "hub.example\nExecStartPre=/bin/sh -c evil" into the unit )"
               R"(file: it holds a control character)"},
      {.name = "newline in the projects folder",
       .opts = {.Target = "hub.example", .ClaudeDir = "/data\n[Service]"},
       .home = "/home/ann",
       .want = R"(cannot write "/data\n[Service]" into the unit file: it holds a control )"
               R"(character)"},
      {.name = "newline in the home",
       .opts = {.Target = "hub.example"},
       .home = "/home/ann\nUser=root",
       .want = R"(cannot write "/home/ann\nUser=root" into the unit file: it holds a control )"
               R"(character)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.tmux) putTmux("/usr/bin/tmux");
    const auto before = filesUnderRoot();
    auto env = envFor(c.home, c.sudoUser, c.euid);
    env.lang = c.lang;
    auto r = Install(env, c.opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(filesUnderRoot(), before);
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
  // Removing a system service needs root too, except to print the plan.
  auto r = Uninstall(envFor("/home/ann"), {.System = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "--system needs root: re-run with sudo");
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

// A failed enable ends the install with its error and skips lingering; the
// program copy and the unit stay.
TEST_F(InstallerTest, FailedEnableStopsAfterWritingTheUnit) {
  putTmux("/usr/bin/tmux");
  // The line holds the arguments without the tool's name, joined with spaces, and must match in
  // full; daemon-reload therefore still succeeds.
  write(dir_ + "/fail", "--user enable --now vorby\n", 0644);
  auto r = Install(envFor("/home/ann"), {.Target = "hub.example"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "systemctl --user enable: exit status 1");
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl|--user|daemon-reload",
                                               "systemctl|--user|enable|--now|vorby"}));
  EXPECT_EQ(filesUnderRoot(), (std::map<std::string, mode_t>{
                                  {"/usr/bin/tmux", 0755},
                                  {"/home/ann/.vorby/bin/vorby", 0755},
                                  {"/home/ann/.config/systemd/user/vorby.service", 0644}}));
}

// A refused lingering leaves the service installed and says so, with the
// command that mends it; the install itself succeeds.
TEST_F(InstallerTest, FailedLingeringIsReported) {
  putTmux("/usr/bin/tmux");
  write(dir_ + "/fail", "enable-linger ann\n", 0644);
  for (Lang lang : {Lang::en, Lang::zh}) {
    out_.str("");
    auto env = envFor("/home/ann");
    env.lang = lang;
    auto r = Install(env, {.Target = "hub.example"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(out_.str().ends_with(
        lang == Lang::en
            ? "  uninstall: vorby uninstall\n! lingering not enabled (loginctl enable-linger ann: "
              "exit status 1): the service stops at your last logout; run `sudo loginctl "
              "enable-linger ann` to keep it running\n"
            : "! 未能启用 lingering(loginctl enable-linger ann:exit status "
              "1):服务会在你最后一次退出登录时停止;运行 `sudo loginctl enable-linger ann` "
              "让它一直运行\n"))
        << out_.str();
  }
}

// tmux's own folder leads the PATH; the usual folders follow, each once.
TEST_F(InstallerTest, ServicePathStartsWithTmuxsFolder) {
  // `files` and `dirs` are created under root_, while `onPath` puts tmux in the real folder on the
  // PATH, which is looked up without the root. In the first case both exist and the PATH wins; its
  // folder is not in the usual list, so all six usual ones follow it. In the second, /usr/bin
  // comes before /sbin in that list and is taken.
  struct Case {
    std::string name;
    std::vector<std::string> files, dirs;
    bool onPath;
    std::string tmux, path;
  } cases[] = {
      {"on the PATH",
       {"/usr/bin/tmux"},
       {},
       true,
       dir_ + "/bin/tmux",
       dir_ + "/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"in /usr/bin",
       {"/usr/bin/tmux", "/sbin/tmux"},
       {},
       false,
       "/usr/bin/tmux",
       std::string(kUsualPath)},
      {"a folder named tmux is passed over",
       {"/sbin/tmux"},
       {"/usr/local/bin/tmux"},
       false,
       "/sbin/tmux",
       "/sbin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // A tmux left here by the first case would be found on the PATH and hide the folder search
    // that the other cases test.
    fs::remove(dir_ + "/bin/tmux");
    for (const auto& f : c.files) putTmux(f);
    for (const auto& d : c.dirs) fs::create_directories(root_ + d);
    if (c.onPath) write(dir_ + "/bin/tmux", "", 0755);
    auto got = servicePATH(root_);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->tmux, c.tmux);
    EXPECT_EQ(got->path, c.path);
  }
}

// The copy goes through a temporary file renamed over the destination, so
// it also replaces the program that is running; the mode is exact whatever
// the umask or an earlier attempt left.
TEST_F(InstallerTest, CopyExeReplacesThroughATemporaryFile) {
  const std::string dst = dir_ + "/new/bin/vorby";
  // What an earlier attempt or someone else left beside it is not written through.
  write(dir_ + "/victim", "victim", 0600);
  write(dst, "old", 0700);
  fs::create_symlink(dir_ + "/victim", dst + ".tmp");
  std::ifstream running(dst);  // an open reader keeps seeing the old file
  ASSERT_TRUE(copyExe(dir_ + "/self", dst, 0755));
  EXPECT_EQ(*sys::readRegularFile(dst), kSelf);
  EXPECT_EQ(fs::status(dst).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(*sys::readRegularFile(dir_ + "/victim"), "victim");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/new/bin"), {}), 2);  // dst and the link
  std::string old;
  std::getline(running, old);
  EXPECT_EQ(old, "old");

  auto r = copyExe(dir_ + "/missing", dst, 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + dir_ + "/missing: No such file or directory");
  EXPECT_EQ(*sys::readRegularFile(dst), kSelf);
}

// systemd itself reads the unit as intended, with values that need quoting
// and escaping in it (where systemd-analyze is installed).
TEST_F(InstallerTest, UnitPassesSystemdVerify) {
  if (analyze_.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // The space needs quoting and the percent sign needs escaping, as systemd reads % as the start
  // of a specifier. The home lies inside dir_, so TearDown removes what is written there.
  const std::string home = dir_ + "/a b 100%";
  putTmux("/usr/bin/tmux");
  auto env = envFor(home);
  // The unit names paths without the root, and systemd must find the program where ExecStart says,
  // so the files go to their real paths. The fakes' folder stays first on the PATH, so the
  // machine's own systemctl and loginctl are not called.
  env.root = "";
  ::setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
  // Each value has a meaning in ExecStart unless escaped: a lone ";" separates commands, $HOME is
  // expanded, and quotes and backslashes are parsed.
  auto r = Install(env, {.Target = "hub.example/a b;c",
                         .ExtraArgs = {"--overlay-expose", "2222:22@10.0.0.0/8|fd00::/8", ";",
                                       "$HOME", R"(it's "quoted" \)"}});
  ASSERT_TRUE(r) << r.error().message;
  const std::string unit = home + "/.config/systemd/user/vorby.service";
  auto verify = sys::systemRunner().run({.argv = {analyze_, "verify", unit},
                                         .capture = sys::Capture::kCombined,
                                         .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(verify) << verify.error().message;
  EXPECT_TRUE(verify->ok()) << verify->describe() << "\n" << verify->output;
  // systemd-analyze can warn about a unit and still exit with 0, so its output must not name this
  // unit either; messages about other units are let through.
  EXPECT_EQ(verify->output.find("vorby.service:"), std::string::npos) << verify->output;
}

}  // namespace
}  // namespace vorby::svc
