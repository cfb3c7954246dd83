#include "http/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tmux/testing/sandbox.h"

namespace vorby::http {
namespace {

// The descriptor is close-on-exec from its creation: a tmux server started
// while an upload is written must not keep the file open.
TEST(TempFile, ClosedOnExecAndUnlinkedUnlessKept) {
  tmux::testing::Sandbox sb;
  std::string kept;
  {
    TempFile dropped(sb.root());
    ASSERT_GE(dropped.fd(), 0);
    EXPECT_NE(::fcntl(dropped.fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(std::filesystem::exists(dropped.path()));
    TempFile keep(sb.root());
    ASSERT_GE(keep.fd(), 0);
    EXPECT_NE(::fcntl(keep.fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(keep.close(), 0);
    keep.keep();
    kept = keep.path();
  }
  EXPECT_TRUE(std::filesystem::exists(kept));
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(sb.root()))
    files += e.path().filename().string().starts_with(".vorby-up-");
  EXPECT_EQ(files, 1);

  TempFile missing(sb.root() + "/no/such/dir");
  EXPECT_EQ(missing.fd(), -1);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace vorby::http
