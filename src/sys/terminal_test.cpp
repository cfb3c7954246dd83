#include "sys/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vorby::sys {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Both ends exist close-on-exec from the start (not set afterwards, when a
// program started by another thread may already hold them), and the slave is a
// terminal of the asked size that the master reads.
TEST(PtyPair, ClosedOnExecAndSized) {
  auto pty = PtyPair::open({.cols = 91, .rows = 37});
  ASSERT_TRUE(pty) << pty.error().message;
  EXPECT_TRUE(closeOnExec(pty->master()));
  EXPECT_TRUE(closeOnExec(pty->slave()));
  EXPECT_TRUE(isTerminal(pty->slave()));
  auto size = terminalSize(pty->slave());
  ASSERT_TRUE(size);
  EXPECT_EQ(size->cols, 91);
  EXPECT_EQ(size->rows, 37);
  ASSERT_EQ(::write(pty->slave(), "hi", 2), 2);
  char buf[8];
  EXPECT_EQ(::read(pty->master(), buf, sizeof buf), 2);

  int master = pty->releaseMaster();
  pty->closeSlave();
  EXPECT_EQ(pty->master(), -1);
  EXPECT_EQ(pty->slave(), -1);
  EXPECT_EQ(::close(master), 0);  // still open: released, not closed
}

}  // namespace
}  // namespace vorby::sys
