// Helpers for the transcript tests: a private temporary directory that is
// removed afterwards, and small file writers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorby::transcript::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-tx-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes (or replaces) a file, creating its parent folders.
inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline void appendFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << data;
}

inline std::string fixture(const std::string& rel) {
  return std::string(VORBY_FIXTURES_DIR) + "/" + rel;
}

// Copies a fixture file to dst (creating folders).
inline void copyFixture(const std::string& rel, const std::string& dst) {
  std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
  std::filesystem::copy_file(fixture(rel), dst, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace vorby::transcript::testing
