/*
 * Identifies a read position by device, inode and the bytes just before it, then checks a file
 * against that before reading resumes.
 */
#include "transcript/file_mark.h"

#include <algorithm>
#include <cstring>

#include "transcript/line_reader.h"

namespace vorby::transcript {

FileMark markFile(int fd, const struct stat& st, int64_t end) {
  FileMark m;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.end = end;
  // With end 1000 the tail is bytes 936 to 999; with end 10 it is the whole 10, so the read never
  // starts below 0.
  int64_t n = std::min<int64_t>(end, static_cast<int64_t>(m.tail.size()));
  auto got = readFull(fd, end - n, m.tail.data(), static_cast<size_t>(n));
  m.tailLen = got && static_cast<int64_t>(*got) == n ? static_cast<int>(n) : 0;
  if (m.tailLen == 0 && end > 0) m.end = -1;  // unreadable: never matches
  return m;
}

bool stillExtends(int fd, const struct stat& st, const FileMark& m) {
  if (m.end < 0 || st.st_dev != m.dev || st.st_ino != m.ino || st.st_size < m.end) return false;
  std::array<char, 64> now{};
  auto got = readFull(fd, m.end - m.tailLen, now.data(), static_cast<size_t>(m.tailLen));
  return got && static_cast<int>(*got) == m.tailLen &&
         std::memcmp(now.data(), m.tail.data(), static_cast<size_t>(m.tailLen)) == 0;
}

}  // namespace vorby::transcript
