#include "base/failure_notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace vorby {
namespace {

using ::testing::HasSubstr;

TEST(FailureNotice, LogsAFailureOnceUntilItChangesOrClears) {
  std::vector<std::string> lines;
  LogCapture cap([&](std::string_view l) { lines.emplace_back(l); });
  FailureNotice n(kLogControl, "tmux list-panes");
  n.succeeded();  // nothing outstanding: silent
  n.failed(Error{"tmux list-panes: timed out"});
  n.failed(Error{"tmux list-panes: timed out"});
  n.failed(Error{"tmux list-panes: timed out"});
  n.failed(Error{"tmux list-panes: signal: killed"});
  n.succeeded();
  n.succeeded();
  n.failed(Error{"tmux list-panes: timed out"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("vorby control: tmux list-panes: timed out"));
  EXPECT_THAT(lines[1], HasSubstr("tmux list-panes: signal: killed"));
  EXPECT_THAT(lines[2], HasSubstr("tmux list-panes: working again"));
  EXPECT_THAT(lines[3], HasSubstr("tmux list-panes: timed out"));
}

}  // namespace
}  // namespace vorby
