// Test helpers for UI packages: tarballs built entry by entry (hostile ones
// included), their integrity values, Ed25519 keys from openssl, and trees
// signed with the publishing script, so the tests check the updater against
// what publishing produces; and the temporary folders the packages go to.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "sys/process.h"
#include "sys/testing/temp_dir.h"

namespace vorby::uiupdate::testing {

using sys::testing::TempDir;

// Writes (or replaces) a file, creating its parent folders.
inline void writeFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The subresource-integrity value a registry gives for these bytes.
inline std::string sriOf(std::string_view data) {
  unsigned char d[64];
  unsigned int n = 0;
  ::EVP_Digest(data.data(), data.size(), d, &n, ::EVP_sha512(), nullptr);
  return "sha512-" + toBase64(std::span<const uint8_t>(d, n));
}

struct TarEntry {
  std::string name;
  std::string data;      // a regular file's content
  std::string symlink;   // non-empty: a symbolic link to this
  std::string hardlink;  // non-empty: a hard link to this archive path
};

// A gzip'd tar (pax) of the entries, in order.
inline std::string makeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = ::archive_write_new();
  ::archive_write_add_filter_gzip(a);
  ::archive_write_set_format_pax_restricted(a);
  ::archive_write_open(
      a, &out, nullptr,
      [](archive*, void* buf, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(buf)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = ::archive_entry_new();
    ::archive_entry_set_pathname(ae, e.name.c_str());
    ::archive_entry_set_perm(ae, 0644);
    if (!e.symlink.empty()) {
      ::archive_entry_set_filetype(ae, AE_IFLNK);
      ::archive_entry_set_symlink(ae, e.symlink.c_str());
    } else if (!e.hardlink.empty()) {
      ::archive_entry_set_filetype(ae, AE_IFREG);
      ::archive_entry_set_hardlink(ae, e.hardlink.c_str());
    } else {
      ::archive_entry_set_filetype(ae, AE_IFREG);
      ::archive_entry_set_size(ae, static_cast<int64_t>(e.data.size()));
    }
    ::archive_write_header(a, ae);
    if (!e.data.empty()) ::archive_write_data(a, e.data.data(), e.data.size());
    ::archive_entry_free(ae);
  }
  ::archive_write_close(a);
  ::archive_write_free(a);
  return out;
}

// Runs a program to its end; its standard output, or an error with its output.
inline Result<std::string> runTool(std::vector<std::string> argv, std::string dir = "",
                                   std::vector<std::string> env = {}) {
  auto r = sys::systemRunner().run({.argv = std::move(argv),
                                    .capture = sys::Capture::kCombined,
                                    .timeout = std::chrono::seconds(120),
                                    .env = std::move(env),
                                    .dir = std::move(dir)});
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return fail("{}: {}", r->describe(), r->output);
  return r->output;
}

// A new Ed25519 private key in PEM at path.
inline Result<void> makeKey(const std::string& path) {
  auto r = runTool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Signs dist as that version with the publishing script; the public key it prints.
inline Result<std::string> signTree(const std::string& dist, const std::string& key,
                                    const std::string& version) {
  auto out = runTool({VORBY_SIGN_UI, dist, key, version});
  if (!out) return out;
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

}  // namespace vorby::uiupdate::testing
