#include "cli/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/log.h"
#include "svc/installer.h"
#include "sys/users.h"

namespace vorby::cli {
namespace {

TEST(IsNoCodeTarget, Cases) {
  struct Case {
    const char* target;
    bool want;
  } cases[] = {
      {"hub.example", true},
      {"hub.example/", true},
      {"hub.example//", true},
      {"hub.example/abc123", false},
      {"https://hub.example", true},
      {"https://hub.example/abc", false},
      {"http://127.0.0.1:8080/", true},
      {"hub.example/abc/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNoCodeTarget(c.target), c.want) << c.target;
}

TEST(UsageText, FixedLines) {
  for (Lang lang : {Lang::en, Lang::zh}) {
    std::string u = usageText(lang);
    EXPECT_EQ(u.rfind("vorby — local Claude Code control service\n\nUsage:\n  vorby serve", 0), 0u);
    for (const char* line :
         {"\n  vorby serve [--port 7699] [--bind 127.0.0.1] [--claude-dir <dir>]\n",
          "\n  vorby connect <host>[/<code>] [--no-serve] [--claude-dir <dir>]\n",
          "\n  vorby install <host>[/<code>] [--system] [--claude-dir <dir>] [--dry-run]\n",
          "\n  vorby uninstall [--system]\n", "\n  vorby ls [-a]\n",
          "\n  vorby a [sid|sid8|cc-sid8]\n", "\n  vorby new [dir]\n", "\n  vorby panemap-hook\n",
          "\n  vorby version\n", "\n  vorby help\n",
          "\n\nFlags (serve) — env fallbacks in parentheses, flags win:\n"
          "  --port        TCP port to listen on            (VORBY_PORT,        default 7699)\n"
          "  --bind        host/interface to bind           (VORBY_BIND,        default "
          "127.0.0.1)\n"
          "  --claude-dir  Claude projects dir to read       (VORBY_CLAUDE_DIR,  default "
          "~/.claude/projects)\n\n"
          "Security: the service does NOT authenticate. It binds loopback by default;\n"
          "front it with a reverse proxy / hub for any remote exposure.\n"}) {
      EXPECT_NE(u.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(u.back(), '\n');
  }
}

// The help speaks one language: the connect and install sections in
// Chinese only for a Chinese locale.
TEST(UsageText, OneLanguageAtATime) {
  const std::string en = usageText(Lang::en), zh = usageText(Lang::zh);
  for (const char* line :
       {"        • <host>/<code>  with a connection code made beforehand: enrols at once.\n"
        "        • <host>         web pairing without a code (e.g. hub.vorby.dev): prints and "
        "opens a link;\n"
        "                         once you approve it in the browser the device joins, and later\n"
        "                         runs reconnect with the saved identity, without pairing again.\n",
        "      A host alone is paired in the browser first, then the service is installed; it\n"
        "      runs connect <host> and reconnects with the saved identity (no pairing at boot).\n"})
    EXPECT_NE(en.find(line), std::string::npos) << line;
  for (const char* line :
       {"        • <host>/<code>  连接码流程:用预先生成的连接码直接登记(老用法不变)。\n"
        "        • <host>         无码网页配对(如 hub.vorby.dev):打印并打开授权链接,浏览器里批准后"
        "自动加入;\n"
        "                         之后凭已保存身份重连,无需再次配对。\n",
        "      纯 host 时会先交互式完成一次网页配对再装服务;装好的服务跑 connect <host>,\n"
        "      凭已保存身份重连(开机不重复配对)。\n"})
    EXPECT_NE(zh.find(line), std::string::npos) << line;
  // Nothing in the English text is Chinese (the CJK block starts at U+4E00, E4 B8 80).
  for (size_t i = 0; i + 1 < en.size(); ++i) {
    auto b = static_cast<unsigned char>(en[i]);
    ASSERT_FALSE(b >= 0xE4 && b <= 0xE9) << en.substr(i > 40 ? i - 40 : 0, 80);
  }
}

// Words and aliases reach their runner, which writes only to the streams it
// is given; unknown words and flag outcomes end with the documented statuses.
TEST(Dispatch, TheCommandTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, errHas;
  } cases[] = {
      {{"version"}, 0, "vorby 0.5.9\n", ""},
      {{"-v"}, 0, "vorby 0.5.9\n", ""},
      {{"--version"}, 0, "vorby 0.5.9\n", ""},
      {{"help"}, 0, usageText() + "\n", ""},
      {{"-h"}, 0, usageText() + "\n", ""},
      {{}, 2, usageText() + "\n", ""},
      {{"bogus"}, 2, usageText() + "\n", "unknown command: bogus\n\n"},
      {{"ls", "--nope"}, 2, "", "Usage: vorby ls [-a]"},
      {{"list", "-h"}, 0, "", "Usage: vorby ls [-a]"},
      {{"a", "-h"}, 0, "", "Usage: vorby a "},
      {{"serve", "-h"}, 0, "", "Usage: vorby serve "},
      {{"uninstall", "--bogus"}, 2, "", "-system"},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(dispatch(c.args, sys::Config{}, {}, in, out, err), c.status)
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_NE(err.str().find(c.errHas), std::string::npos) << err.str();
  }
  for (const auto& c : commandTable()) {
    EXPECT_EQ(findCommand(c.name), &c);
    for (auto a : c.aliases) EXPECT_EQ(findCommand(a), &c);
  }
}

// install and uninstall reach the installer with the target, the flags
// (before and after the target) and the answer to the host question; dry
// runs only, so nothing on this machine changes.
TEST(Dispatch, InstallAndUninstallDryRuns) {
  auto tools = svc::servicePATH();
  ASSERT_TRUE(tools) << tools.error().message;
  auto me = sys::currentUser();
  ASSERT_TRUE(me) << me.error().message;
  const std::string self = svc::selfPath();
  // The host question and the closing line of a dry run are the user's language.
  for (Lang lang : {Lang::en, Lang::zh}) {
    SCOPED_TRACE(lang == Lang::zh ? "zh" : "en");
    const std::string prompt = lang == Lang::zh
                                   ? "vorby install: 连接到哪个 host?(回车用 hub.vorby.dev): "
                                   : "vorby install: which hub host? (Enter for hub.vorby.dev): ";
    const std::string nothing =
        lang == Lang::zh ? "# 演练:没有做任何改动\n" : "# dry run: nothing was changed\n";
    auto plan = [&](std::string_view userLine, std::string_view home, std::string_view bin,
                    std::string_view unit, std::string_view args, std::string_view wantedBy) {
      return fmt::format(
          "✓ tmux: {}\n# bin  -> {} (copy of {})\n# unit -> {}\n\n"
          "[Unit]\nDescription=vorby overlay agent\nAfter=network-online.target\n"
          "Wants=network-online.target\n\n[Service]\n{}Environment=HOME={}\n"
          "Environment=PATH={}\nExecStart={} connect {}\nRestart=always\nRestartSec=3\n\n"
          "[Install]\nWantedBy={}\n\n{}",
          tools->tmux, bin, self, unit, userLine, home, tools->path, bin, args, wantedBy, nothing);
    };
    auto userPlan = [&](std::string_view args) {
      return plan("", "/home/ann", "/home/ann/.vorby/bin/vorby",
                  "/home/ann/.config/systemd/user/vorby.service", args, "default.target");
    };
    struct Case {
      std::vector<std::string> args;
      std::string in, sudoUser, out;
    } cases[] = {
        {{"install", "--dry-run", "hub.example/abc", "--claude-dir", "/data/p", "--overlay-expose",
          "2222:22", "--overlay-forward", "1:100.64.0.2:80"},
         "",
         "",
         userPlan("hub.example --claude-dir /data/p --overlay-forward 1:100.64.0.2:80 "
                  "--overlay-expose 2222:22")},
        {{"install", "--dry-run"},
         "  hub.other/xyz  more words\n",
         "",
         prompt + userPlan("hub.other --claude-dir /home/ann/.claude/projects")},
        {{"install", "--dry-run", "http://127.0.0.1:8080//a/b/"},
         "",
         "",
         userPlan("http://127.0.0.1:8080 --claude-dir /home/ann/.claude/projects")},
        {{"install", "--dry-run"},
         "",
         "",
         prompt + userPlan("hub.vorby.dev --claude-dir /home/ann/.claude/projects")},
        {{"uninstall", "--dry-run"},
         "",
         "",
         "# would disable + remove systemd unit vorby (user)\n" + nothing},
        {{"uninstall", "--system", "--dry-run"},
         "",
         "",
         "# would disable + remove systemd unit vorby (system)\n" + nothing},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A system service runs as the sudo caller, found in the user database.
    if (auto daemon = sys::lookupUser("daemon")) {
      all.push_back({{"install", "--system", "hub.example/abc", "--dry-run"},
                     "",
                     "daemon",
                     plan("User=daemon\n", daemon->home, "/usr/local/bin/vorby",
                          "/etc/systemd/system/vorby.service",
                          "hub.example --claude-dir " + daemon->home + "/.claude/projects",
                          "multi-user.target")});
    }
    for (const auto& c : all) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      std::istringstream in(c.in);
      std::ostringstream out, err;
      sys::Config config;
      config.home = "/home/ann";
      config.sudoUser = c.sudoUser;
      config.lang = lang;
      EXPECT_EQ(dispatch(c.args, config, {}, in, out, err), 0) << err.str();
      EXPECT_EQ(out.str(), c.out);
    }
  }
}

// A host without a code is paired before the service is installed; when the
// hub cannot be reached, nothing is installed, and both lines speak the
// user's language.
TEST(Dispatch, InstallPairsFirstAndStopsWhenPairingFails) {
  const std::string home = (std::filesystem::temp_directory_path() /
                            ("vorby-install-pair-" + std::to_string(::getpid())))
                               .string();
  std::filesystem::create_directories(home);
  struct Case {
    Lang lang;
    std::string out, err;
  } cases[] = {
      {Lang::en, "vorby install: pairing in the browser first, then installing the service…\n",
       "vorby: install: pairing failed, the service was not installed: start pairing at "
       "127.0.0.1:1: "},
      {Lang::zh, "vorby install: 先完成一次网页配对,再安装常驻服务…\n",
       "vorby: install: 配对失败,未安装服务: 发起配对失败(127.0.0.1:1): "},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    sys::Config config;
    config.home = home;
    config.lang = c.lang;
    std::string logs;
    int status;
    {
      LogCapture cap([&](std::string_view l) { logs.append(l); });
      status = dispatch({"install", "127.0.0.1:1"}, config, {}, in, out, err);
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_NE(logs.find(c.err), std::string::npos) << logs;
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/.config/systemd"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.vorby/bin"));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vorby::cli
