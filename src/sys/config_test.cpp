#include "sys/config.h"

#include <gtest/gtest.h>

#include <map>

namespace vorby::sys {
namespace {

Config configOf(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup owns its data.
  return readConfig([vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // Follows the rule of EnvLookup that an empty value counts as unset, as the process's own
    // lookup does.
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
}

TEST(ReadConfig, DefaultsWhenNothingIsSet) {
  // HOME is given so that the password database is not asked and the result is the same
  // everywhere.
  auto c = configOf({{"HOME", "/home/alice"}});
  EXPECT_EQ(c.home, "/home/alice");
  EXPECT_EQ(c.port, "7699");
  EXPECT_EQ(c.bind, "127.0.0.1");
  EXPECT_EQ(c.tmpDir, "/tmp");
  EXPECT_FALSE(c.noHook);
  EXPECT_FALSE(c.allowPublicBind);
  EXPECT_EQ(c.maxUploadBytes, 32 << 20);
  EXPECT_EQ(c.uploadMemBytes, 8 << 20);
  EXPECT_EQ(c.uploadTimeout, std::chrono::seconds(120));
}

// A system service runs as the user who called sudo.
TEST(ReadConfig, SudoUser) {
  EXPECT_EQ(configOf({{"SUDO_USER", "ann"}}).sudoUser, "ann");
  EXPECT_EQ(configOf({}).sudoUser, "");
}

TEST(ReadConfig, SwitchesAreOnOnlyForOne) {
  // Only the exact text "1" turns a switch on; "true" and "yes" leave it off.
  for (auto [value, on] : {std::pair{"1", true}, {"true", false}, {"yes", false}, {"", false}}) {
    auto c = configOf({{"VORBY_NO_HOOK", value}, {"VORBY_ALLOW_PUBLIC_BIND", value}});
    EXPECT_EQ(c.noHook, on) << value;
    EXPECT_EQ(c.allowPublicBind, on) << value;
  }
}

// The terminal speaks Chinese only when the locale the user set asks for it.
TEST(ReadConfig, LanguageFromTheLocale) {
  EXPECT_EQ(configOf({}).lang, Lang::en);
  EXPECT_EQ(configOf({{"LANG", "zh_CN.UTF-8"}}).lang, Lang::zh);
  EXPECT_EQ(configOf({{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "C.UTF-8"}}).lang, Lang::en);
  EXPECT_EQ(configOf({{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}}).lang, Lang::zh);
  EXPECT_EQ(configOf({{"LC_CTYPE", "zh_CN.UTF-8"}}).lang, Lang::en);  // not a message setting
}

TEST(ReadConfig, UploadLimitsCountOnlyWhenPositiveIntegers) {
  struct Case {
    std::string value;
    int64_t bytes;
    int64_t seconds;
  } cases[] = {
      {"5", 5, 5},
      {"0", 32 << 20, 120},
      {"-3", 32 << 20, 120},
      {"12abc", 32 << 20, 120},
      {" 7", 32 << 20, 120},
      {"99999999999999999999", 32 << 20, 120},  // out of range
      // A timeout beyond a century is capped, so that now + timeout cannot overflow.
      {"9223372036854775807", 9223372036854775807, 100LL * 365 * 24 * 3600},
  };
  for (const auto& c : cases) {
    // One string sets both limits, so each row shows how they differ. They part only in the last
    // one: the byte limit keeps the largest int64, while the timeout stops at 3153600000 seconds.
    auto cfg =
        configOf({{"VORBY_MAX_UPLOAD_BYTES", c.value}, {"VORBY_UPLOAD_TIMEOUT_SEC", c.value}});
    EXPECT_EQ(cfg.maxUploadBytes, c.bytes) << c.value;
    EXPECT_EQ(cfg.uploadTimeout.count(), c.seconds) << c.value;
  }
}

TEST(ReadConfig, ReaderThreadsCountOnlyWhenPositive) {
  for (auto [value, want] : std::initializer_list<std::pair<const char*, int>>{
           {"", 0}, {"3", 3}, {"0", 0}, {"-2", 0}, {"4x", 0}, {"99999", 0}}) {
    EXPECT_EQ(configOf({{"VORBY_READER_THREADS", value}}).readerThreads, want) << value;
  }
}

// The service's waits on tmux and on its own requests at shutdown.
TEST(ReadConfig, TmuxDeadlineAndShutdownGrace) {
  struct Case {
    std::string value;
    int64_t tmuxMs, graceMs;
  } cases[] = {
      {"", 5000, 3000},   {"250", 250, 250},
      {"0", 5000, 3000},  {"-1", 5000, 3000},
      {"2s", 5000, 3000}, {"9223372036854775807", 86400000, 86400000},  // at most a day
  };
  for (const auto& c : cases) {
    auto cfg = configOf({{"VORBY_TMUX_TIMEOUT_MS", c.value}, {"VORBY_SHUTDOWN_GRACE_MS", c.value}});
    EXPECT_EQ(cfg.tmuxTimeout.count(), c.tmuxMs) << c.value;
    EXPECT_EQ(cfg.shutdownGrace.count(), c.graceMs) << c.value;
  }
}

TEST(ReadConfig, UIUpdaterSettings) {
  auto d = configOf({});
  EXPECT_EQ(d.npmRegistry, "");
  EXPECT_EQ(d.uiPublicKey, "");
  // Blanks around the URL and the newline after the key, as a value read from a file may carry,
  // must be gone from the result.
  auto c = configOf({{"VORBY_NPM_REGISTRY", " http://127.0.0.1:4873/ "},
                     {"VORBY_UI_PUBKEY", "E3QzmIrEQQ5tkamFDFb2W4JUcqRoxedXWk2TaoYWN+E=\n"}});
  EXPECT_EQ(c.npmRegistry, "http://127.0.0.1:4873/");
  EXPECT_EQ(c.uiPublicKey, "E3QzmIrEQQ5tkamFDFb2W4JUcqRoxedXWk2TaoYWN+E=");
}

TEST(ReadConfig, HubSettings) {
  auto d = configOf({});
  EXPECT_EQ(d.hub, kDefaultHubHost);
  EXPECT_EQ(d.localPort, 7699);
  auto c = configOf({{"VORBY_HUB", " hub.example.org "}, {"VORBY_HUB_CA", "/etc/hub-ca.pem"}});
  EXPECT_EQ(c.hub, "hub.example.org");
  EXPECT_EQ(c.hubCA, "/etc/hub-ca.pem");
  // Both ends of the range are tested from each side: 1 and 65535 count, 0 and 65536 fall back to
  // 7699. "80x" falls back too, as a number with trailing text is not cut down to 80.
  for (auto [value, port] : {std::pair{"8080", 8080},
                             {"1", 1},
                             {"65535", 65535},
                             {"0", 7699},
                             {"65536", 7699},
                             {"80x", 7699},
                             {"-1", 7699}})
    EXPECT_EQ(configOf({{"VORBY_LOCAL_PORT", value}}).localPort, port) << value;
}

TEST(ReadConfig, TmuxProxySettings) {
  auto d = configOf({});
  EXPECT_EQ(d.tmuxProxy.url, "");
  auto c = configOf({{"VORBY_TMUX_PROXY", " http://127.0.0.1:3128 "},
                     {"VORBY_TMUX_NO_PROXY", "corp.example\n"},
                     {"VORBY_TMUX_PROXY_CA", " /ca.pem"}});
  EXPECT_EQ(c.tmuxProxy.url, "http://127.0.0.1:3128");
  EXPECT_EQ(c.tmuxProxy.noProxy, "corp.example");
  EXPECT_EQ(c.tmuxProxy.caFile, "/ca.pem");
}

}  // namespace
}  // namespace vorby::sys
