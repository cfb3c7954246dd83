// Remembering how far a growing file was read, so that a reader can go on from
// there instead of starting over: Claude Code only ever appends to a
// transcript. A mark holds the file's identity and the last bytes before the
// offset; a file that was replaced, shortened or rewritten no longer matches.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>

namespace vorby::transcript {

struct FileMark {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t end = 0;  // bytes read: a line boundary
  std::array<char, 64> tail{};
  int tailLen = 0;  // the bytes just before end (up to 64)
};

// Marks `end` in the open file fd (whose stat is st). The mark's tail is
// empty when it cannot be read.
FileMark markFile(int fd, const struct stat& st, int64_t end);

// True when fd (with stat st) is the marked file, at least as long, and still
// holds the marked bytes before the mark's end: reading may go on from there.
bool stillExtends(int fd, const struct stat& st, const FileMark& m);

}  // namespace vorby::transcript
