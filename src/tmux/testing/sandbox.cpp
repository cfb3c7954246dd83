#include "tmux/testing/sandbox.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "sys/fs.h"
#include "sys/testing/leftover_processes.h"

namespace vorby::tmux::testing {
namespace {

const char* const kIsolated[] = {"HOME",
                                 "TMUX_TMPDIR",
                                 "VORBY_CLAUDE_DIR",
                                 "VORBY_PANEMAP",
                                 "VORBY_CLAUDE_SETTINGS",
                                 "TMUX",
                                 "TMUX_PANE",
                                 "VORBY_NO_HOOK",
                                 "VORBY_TMUX_PROXY",
                                 "VORBY_TMUX_NO_PROXY",
                                 "VORBY_TMUX_PROXY_CA"};

}  // namespace

Sandbox::Sandbox() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-t-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  // Resolve symbolic links so that paths reported by tmux compare equal.
  root_ = std::filesystem::canonical(tmpl).string();
  std::filesystem::create_directories(tmuxTmpDir());
  std::filesystem::create_directories(projectsDir());
  for (const char* name : kIsolated) {
    const char* old = ::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(name);
  }
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("TMUX_TMPDIR", tmuxTmpDir().c_str(), 1);
  ::setenv("VORBY_CLAUDE_DIR", projectsDir().c_str(), 1);
  ::setenv("VORBY_PANEMAP", paneMapPath().c_str(), 1);
  ::setenv("VORBY_CLAUDE_SETTINGS", settingsPath().c_str(), 1);
}

Sandbox::~Sandbox() {
  (void)sys::systemRunner().run({.argv = {"tmux", "kill-server"},
                                 .capture = sys::Capture::kNone,
                                 .timeout = std::chrono::seconds(5)});
  // A server kill-server could not reach (stuck, or started by a client after it) and the
  // programs of its panes.
  sys::testing::killProcessesWithHome(root_);
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string Sandbox::tmux(std::vector<std::string> args) {
  args.insert(args.begin(), "tmux");
  auto r = sys::systemRunner().run(
      {.argv = args, .capture = sys::Capture::kCombined, .timeout = std::chrono::seconds(10)});
  if (!r) return "ERROR: " + r.error().message;
  if (!r->ok()) return "ERROR: " + r->describe() + ": " + r->output;
  return r->output;
}

void Sandbox::setEnv(const std::string& name, std::optional<std::string> value) {
  if (!saved_.contains(name)) {
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

std::vector<std::string> Sandbox::childEnv() const {
  std::vector<std::string> env;
  for (const char* name :
       {"HOME", "TMUX_TMPDIR", "VORBY_CLAUDE_DIR", "VORBY_PANEMAP", "VORBY_CLAUDE_SETTINGS"}) {
    const char* v = ::getenv(name);
    if (v) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

void writeTestFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!sys::writeFileAtomic(path, data, 0644)) std::abort();
}

}  // namespace vorby::tmux::testing
