/*
 * Exercises the folder check on a real disk, once with paths it must accept and make private, once
 * with paths that can never hold the hub's files.
 */
#include "hub/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "sys/testing/temp_dir.h"

namespace vorby::hub {
namespace {

using sys::testing::TempDir;

TEST(DataDir, MadePrivateAndProvenWritable) {
  TempDir dir("vorby-hubdata-");
  auto p = prepareDataDir(dir / "data");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->database, dir / "data/hub.db");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::ifstream(dir / "data/.write-probe").good());

  // A folder that already exists with wider rights is narrowed to 0700 again, not refused.
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0755), 0);
  ASSERT_TRUE(prepareDataDir(dir / "data").has_value());
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DataDir, RefusesWhatCannotHoldTheRecords) {
  TempDir dir("vorby-hubdata-");
  std::ofstream(dir / "file") << "x";
  // The link's target is never created, so a check that followed the link could end up making a
  // folder elsewhere.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  for (const std::string& bad : {dir / "file", dir / "file/sub", dir / "link", std::string()}) {
    auto p = prepareDataDir(bad);
    EXPECT_FALSE(p.has_value()) << bad;
  }
  EXPECT_EQ(prepareDataDir("").error().message, "no data folder given");
}

}  // namespace
}  // namespace vorby::hub
