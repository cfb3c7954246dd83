/*
 * Runs the blob store against a real temporary folder: an append counts only when its offset
 * equals the length held, and a refused one must leave the file as it was. The steps of the first
 * test build on each other, so the expected lengths follow from the bytes written before them.
 */
#include "hub/blob_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "sys/testing/temp_dir.h"

namespace vorby::hub {
namespace {

using sys::testing::TempDir;

TEST(BlobStore, AppendsOnlyAtTheLengthHeld) {
  TempDir dir("vorby-blobs-");
  BlobStore blobs(dir / "transcripts", 10);
  EXPECT_EQ(*blobs.length("dev", "s1"), 0);
  auto a = blobs.append("dev", "s1", 0, "abc");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->appended);
  EXPECT_EQ(a->length, 3);
  // Offsets below and past the 3 bytes held are refused without an error; the answer carries the
  // true length instead.
  for (int64_t from : {0, 2, 4}) {
    auto r = blobs.append("dev", "s1", from, "zz");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->appended) << from;
    EXPECT_EQ(r->length, 3) << from;
  }
  ASSERT_TRUE(blobs.append("dev", "s1", 3, "defg")->appended);
  // The transcript is now "abcdefg": a read that runs past its end comes back short, and one that
  // starts past it comes back empty.
  EXPECT_EQ(*blobs.read("dev", "s1", 2, 3), "cde");
  EXPECT_EQ(*blobs.read("dev", "s1", 5, 100), "fg");
  EXPECT_EQ(*blobs.read("dev", "s1", 50, 100), "");
  // 7 bytes held plus 4 make 11, over the limit of 10, and nothing of the chunk is kept.
  auto big = blobs.append("dev", "s1", 7, "1234");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ErrorKind::tooLarge);
  EXPECT_EQ(*blobs.length("dev", "s1"), 7);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "transcripts/dev/s1.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "transcripts/dev").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(blobs.removeDevice("dev").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "transcripts/dev"));
}

TEST(BlobStore, RefusesIdsThatAreNotPlainNames) {
  TempDir dir("vorby-blobs-");
  BlobStore blobs(dir / "transcripts", 1000);
  const std::pair<std::string, std::string> cases[] = {
      {"dev", ".."}, {"dev", "."}, {"dev", "a/b"}, {"dev", ""},
      {"..", "s"},   {"a/b", "s"}, {"dev", "a\n"}, {"dev", std::string(129, 'a')},
  };
  for (const auto& [device, session] : cases) {
    auto r = blobs.append(device, session, 0, "x");
    ASSERT_FALSE(r.has_value()) << device << " " << session;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid);
  }
  // Not even the transcripts folder was made, so the ids are checked before anything touches the
  // disk.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(blobs.read("dev", "missing", 0, 1).error().kind, ErrorKind::notFound);
}

}  // namespace
}  // namespace vorby::hub
