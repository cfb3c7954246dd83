#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/no_threads.h"

namespace vorby {
namespace {

TEST(StartThreadTest, RunsTheCallable) {
  std::atomic<int> got{0};
  auto t = startThread([&](int v) { got = v; }, 7);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  t->join();
  EXPECT_EQ(got.load(), 7);
}

// Out of threads, the start is an error and the process goes on.
TEST(StartThreadTest, FailsWithAnErrorWhenNoThreadCanStart) {
  int status = testing::inChild([] {
    if (!testing::banNewThreads()) return 2;
    auto t = startThread([] {});
    if (t.has_value()) return 3;
    if (t.error().message != "cannot start a thread: resource temporarily unavailable") return 4;
    return t.error().kind == ErrorKind::unavailable ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vorby
