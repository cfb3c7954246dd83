#include "cli/tabwriter.h"

#include "base/text.h"

namespace vorby::cli {

void TabWriter::write(std::string_view text) {
  partial_.append(text);
  size_t start = 0;
  while (true) {
    size_t nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = partial_.substr(start, nl - start);
    start = nl + 1;
    if (line.find('\t') == std::string::npos) {
      flushBlock();
      out_ += line + "\n";
    } else {
      block_.push_back(std::move(line));
    }
  }
  partial_.erase(0, start);
}

void TabWriter::flushBlock() {
  if (block_.empty()) return;
  std::vector<std::vector<std::string_view>> cells;
  std::vector<size_t> widths;
  for (const auto& line : block_) {
    auto parts = split(line, "\t");
    for (size_t c = 0; c + 1 < parts.size(); ++c) {
      size_t w = runeCount(parts[c]) + padding_;
      if (w < padding_) w = padding_;
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], w);
    }
    cells.push_back(std::move(parts));
  }
  for (const auto& parts : cells) {
    for (size_t c = 0; c < parts.size(); ++c) {
      out_.append(parts[c]);
      if (c + 1 < parts.size()) out_.append(widths[c] - runeCount(parts[c]), ' ');
    }
    out_ += "\n";
  }
  block_.clear();
}

std::string TabWriter::flush() {
  flushBlock();
  out_ += partial_;
  partial_.clear();
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

}  // namespace vorby::cli
