// The web UI tree compiled into the executable (generated at build time).
#pragma once

#include <span>
#include <string_view>

namespace vorby::http {

struct EmbeddedFile {
  const char* path;  // relative, "/"-separated: "index.html", "assets/index-ab12.js"
  const char* begin;
  const char* end;
  std::string_view name() const { return path; }
  std::string_view data() const { return {begin, static_cast<size_t>(end - begin)}; }
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> embeddedUIFiles();

}  // namespace vorby::http
