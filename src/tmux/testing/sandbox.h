// Test isolation for everything that touches a home directory, tmux or Claude
// Code's files: a temporary directory that becomes HOME, and in it the tmux
// socket folder (TMUX_TMPDIR, so the test gets a tmux server of its own), the
// projects directory, the pane map and the Claude settings file. The previous
// environment comes back, and the private tmux server is killed, when the
// sandbox ends. Changes the process environment: one sandbox at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sys/process.h"
#include "sys/testing/eventually.h"

namespace vorby::tmux::testing {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }  // also HOME
  std::string projectsDir() const { return root_ + "/.claude/projects"; }
  std::string paneMapPath() const { return root_ + "/.vorby/panemap.json"; }
  std::string settingsPath() const { return root_ + "/.claude/settings.json"; }
  std::string tmuxTmpDir() const { return root_ + "/tmux"; }

  // Runs `tmux args...` against the private server; the combined output, or
  // the error text prefixed with "ERROR: " when tmux failed.
  std::string tmux(std::vector<std::string> args);

  // Sets (or with nullopt unsets) a variable for the sandbox's lifetime.
  void setEnv(const std::string& name, std::optional<std::string> value);

  // The environment entries ("NAME=value") a child process needs to live in
  // this sandbox, for callers that start programs with an explicit environment.
  std::vector<std::string> childEnv() const;

 private:
  std::string root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file, creating its directory; aborts the test binary on failure.
void writeTestFile(const std::string& path, const std::string& data);

using sys::testing::eventually;

}  // namespace vorby::tmux::testing
