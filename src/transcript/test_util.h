// Helpers for the transcript tests: a private temporary directory that is
// removed afterwards, and small file writers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sys/testing/temp_dir.h"

namespace vorby::transcript::testing {

using sys::testing::TempDir;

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
