// One Claude Code session as the terminal commands show it.
#pragma once

#include <cstdint>
#include <string>

namespace vorby::sessions {

struct CLISessionRow {
  std::string Sid;    // full session id
  bool Live = false;  // a tmux pane runs it
  std::string State;  // the scan's state word
  int64_t Age = 0;    // seconds since the last event; negative when unknown
  std::string Cwd;
  std::string Title;
  std::string Tmux;  // the hosting tmux session when live and listed; else empty
};

}  // namespace vorby::sessions
