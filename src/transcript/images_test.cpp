#include "transcript/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "claude/claude_paths.h"
#include "transcript/test_util.h"

namespace vorby::transcript {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(SafeImagePath, AdmitsCacheFilesAndImageFiles) {
  TempDir tmp;
  std::string cache = tmp.sub("image-cache");
  writeFile(cache + "/sid/1", "img");
  writeFile(cache + "/other/2", "img");
  writeFile(tmp.sub("shot.PNG"), "img");
  writeFile(tmp.sub("notes.txt"), "txt");
  std::filesystem::create_directories(tmp.sub("dir.png"));
  ::mkfifo(tmp.sub("pipe.png").c_str(), 0600);
  struct Case {
    std::string sid, path, want;
  };
  const Case cases[] = {
      {"sid", cache + "/sid/1", cache + "/sid/1"},
      {"sid", cache + "/sid/../sid/1", cache + "/sid/1"},
      {"sid", cache + "/other/2", ""},  // another session's cache file, no image extension
      {"sid", tmp.sub("shot.PNG"), tmp.sub("shot.PNG")},
      {"sid", tmp.sub("x/../shot.PNG"), tmp.sub("shot.PNG")},
      {"sid", tmp.sub("notes.txt"), ""},
      {"sid", tmp.sub("missing.png"), ""},
      {"sid", tmp.sub("dir.png"), ""},
      {"sid", tmp.sub("pipe.png"), ""},
      {"sid", "shot.PNG", ""},
      {"", tmp.sub("shot.PNG"), ""},
      {"a/b", tmp.sub("shot.PNG"), ""},
      {"a\\b", tmp.sub("shot.PNG"), ""},
      // The OS would open the text before the NUL, a file the extension check never saw.
      {"sid", tmp.sub("notes.txt") + std::string(1, '\0') + ".png", ""},
      {"sid", cache + "/sid/1" + std::string(1, '\0'), ""},
      {std::string("sid\0", 4), cache + "/sid/1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeImagePath(cache, c.sid, c.path), c.want) << c.path;
}

TEST(MediaTypeForPath, ByExtension) {
  EXPECT_EQ(mediaTypeForPath("/a/b.PNG"), "image/png");
  EXPECT_EQ(mediaTypeForPath("/a/b.jpeg"), "image/jpeg");
  EXPECT_EQ(mediaTypeForPath("/a.d/b"), "application/octet-stream");
  EXPECT_EQ(mediaTypeForPath("/a/b.heic"), "image/heic");
  EXPECT_EQ(mediaTypeForPath("/a/b.svg"), "application/octet-stream");
}

class FindMessageImage : public ::testing::Test {
 protected:
  TempDir tmp_;
  claude::ClaudePaths paths{.projects = tmp_.sub("claude/projects")};
};

TEST_F(FindMessageImage, InlineAndReferencedImages) {
  std::string png = tmp_.sub("pic.png");
  writeFile(png, "PNGDATA");
  std::string content = R"([{"type":"text","text":"[Image: source: )" + png +
                        R"(]"},{"type":"image","source":{"type":"base64","data":"aGVsbG8="}},)"
                        R"({"type":"image","source":{"media_type":"image/gif","data":"aGk="}},)"
                        R"({"type":"image","source":{"data":"!!"}}])";
  writeFile(tmp_.sub("claude/projects/p/sid.jsonl"),
            R"({"type":"user","uuid":"other","message":{"role":"user","content":"x"}})"
            "\n"
            R"({"message":{"role":"user","content":)" +
                content +
                R"(},"type":"user","uuid":"u1"})"
                "\n");
  auto first = findMessageImage(paths, "sid", "u1", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, png);
  auto second = findMessageImage(paths, "sid", "u1", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, "hello");
  EXPECT_EQ(second->mediaType, "image/png");
  EXPECT_EQ(findMessageImage(paths, "sid", "u1", 2)->mediaType, "image/gif");
  EXPECT_FALSE(findMessageImage(paths, "sid", "u1", 3));  // undecodable
  EXPECT_FALSE(findMessageImage(paths, "sid", "u1", 4));  // beyond the last
  EXPECT_FALSE(findMessageImage(paths, "sid", "u1", -1));
  EXPECT_FALSE(findMessageImage(paths, "sid", "nope", 0));
  EXPECT_FALSE(findMessageImage(paths, "sid", "", 0));
  EXPECT_FALSE(findMessageImage(paths, "missing", "u1", 0));
  // The same numbering through the content alone.
  EXPECT_EQ(imageFromContent(content, paths.imageCache(), "sid", 1)->bytes, "hello");
  EXPECT_FALSE(imageFromContent(R"("text")", paths.imageCache(), "sid", 0));
}

TEST_F(FindMessageImage, RealTranscriptImage) {
  const char* rel =
      "transcripts/daaain__claude-code-log/test/test_data/real_projects/"
      "-Users-dain-workspace-claude-code-log-sample/0d3a8e6f-290f-4105-a327-a2496e5e2a83.jsonl";
  testing::copyFixture(rel,
                       tmp_.sub("claude/projects/p/0d3a8e6f-290f-4105-a327-a2496e5e2a83.jsonl"));
  // Find the uuid of the line holding the image with a plain text search.
  std::string data;
  {
    std::ifstream f(testing::fixture(rel), std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(f), {});
  }
  auto img = data.find(R"("type":"image")");
  ASSERT_NE(img, std::string::npos);
  auto lineStart = data.rfind('\n', img) + 1;
  auto u = data.find(R"("uuid":")", lineStart);
  std::string uuid = data.substr(u + 8, 36);
  auto found = findMessageImage(paths, "0d3a8e6f-290f-4105-a327-a2496e5e2a83", uuid, 0);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->path.empty());
  EXPECT_EQ(found->mediaType, "image/png");
  EXPECT_EQ(found->bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace vorby::transcript
