// Elastic tab stops for terminal tables: cells end at TAB characters; within a
// block of consecutive lines that contain TABs every column is as wide as its
// widest cell plus the padding; the text after a line's last TAB is not
// aligned; a line without TAB ends the block. Widths count characters (code
// points), not bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorby::cli {

class TabWriter {
 public:
  explicit TabWriter(size_t padding = 2) : padding_(padding) {}
  // Appends text (any number of lines; a partial last line waits for more).
  void write(std::string_view text);
  // Aligns everything written so far and returns it; the writer is then empty.
  std::string flush();

 private:
  void flushBlock();
  size_t padding_;
  std::string partial_;
  std::vector<std::string> block_;
  std::string out_;
};

}  // namespace vorby::cli
