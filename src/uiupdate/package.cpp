#include "uiupdate/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "sys/fs.h"

namespace vorby::uiupdate {
namespace {

constexpr std::string_view kDistPrefix = "package/dist/";
constexpr std::string_view kSignatureEntry = "package/vorby-ui.sig";
// Standard base64 of a 64-byte signature is 88 characters; room for a line
// break and a little white space, not for a file of another kind.
constexpr size_t kMaxSignatureBytes = 1024;

bool hasDotDotElement(std::string_view path) {
  while (true) {
    size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// A name the manifest could not print as one unambiguous line, or one that
// sha256sum would print escaped.
bool hasControlOrBackslash(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '\\';
  });
}

// A relative path of a file in the tree: non-empty elements, none "." or "..".
bool validRelPath(std::string_view rel) {
  if (rel.empty()) return false;
  while (true) {
    size_t slash = rel.find('/');
    std::string_view el = rel.substr(0, slash);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

struct ArchiveCloser {
  void operator()(archive* a) const { ::archive_read_free(a); }
};

std::string archiveError(archive* a) {
  const char* e = ::archive_error_string(a);
  return e ? e : "unknown error";
}

// The bytes unpacking may still write, for one file and for the archive.
struct Budget {
  size_t fileMax;
  size_t totalMax;
  size_t total = 0;
  // Counts n more bytes of one file that already holds `file`; the error once
  // a limit is passed.
  Result<void> take(std::string_view name, size_t file, size_t n) {
    if (n > fileMax || file > fileMax - n) {
      return failAs(ErrorKind::tooLarge, "{} is larger than {} bytes", name, fileMax);
    }
    if (n > totalMax - total) {
      return failAs(ErrorKind::tooLarge, "the package unpacks to more than {} bytes", totalMax);
    }
    total += n;
    return {};
  }
  // Whether a file of n bytes still fits; a skipped one (written false)
  // counts against the total only.
  Result<void> check(std::string_view name, size_t n, bool written) const {
    if (written && n > fileMax) {
      return failAs(ErrorKind::tooLarge, "{} is larger than {} bytes", name, fileMax);
    }
    if (n > totalMax - total) {
      return failAs(ErrorKind::tooLarge, "the package unpacks to more than {} bytes", totalMax);
    }
    return {};
  }
};

// Copies the current entry's data into a new file at path.
Result<void> writeEntry(archive* a, const std::string& path, std::string_view name,
                        Budget& budget) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open {}: {}", path, sys::errnoText(errno));
  size_t total = 0;
  char buf[64 * 1024];
  Result<void> r;
  while (true) {
    la_ssize_t n = ::archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      r = fail("read {}: {}", name, archiveError(a));
      break;
    }
    r = budget.take(name, total, static_cast<size_t>(n));
    if (!r) break;
    total += static_cast<size_t>(n);
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        r = fail("write {}: {}", path, sys::errnoText(errno));
        break;
      }
      off += w;
    }
    if (!r) break;
  }
  if (::close(fd) != 0 && r) r = fail("close {}: {}", path, sys::errnoText(errno));
  return r;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::EVP_Digest(data.data(), data.size(), digest, &len, ::EVP_sha256(), nullptr);
  return toHex(std::span<const uint8_t>(digest, len));
}

}  // namespace

Result<void> verifyIntegrity(std::string_view bytes, std::string_view integrity) {
  std::string_view text = trimSpace(integrity);
  if (!text.starts_with("sha512-")) {
    return failAs(ErrorKind::invalid, "missing/unsupported integrity");
  }
  auto want = fromBase64(text.substr(7));
  if (!want) return failAs(ErrorKind::invalid, "bad integrity: not standard base64");
  unsigned char digest[64];
  unsigned int len = 0;
  if (::EVP_Digest(bytes.data(), bytes.size(), digest, &len, ::EVP_sha512(), nullptr) != 1 ||
      len != sizeof digest) {
    return fail("sha-512 failed");
  }
  if (want->size() != sizeof digest || ::sodium_memcmp(want->data(), digest, sizeof digest) != 0) {
    return failAs(ErrorKind::invalid, "integrity mismatch");
  }
  return {};
}

Result<ExtractedPackage> extractDistTar(std::string_view bytes, const std::string& dir,
                                        UnpackLimits limits) {
  Budget budget{.fileMax = limits.fileMaxBytes, .totalMax = limits.totalMaxBytes};
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b) {
    return fail("gzip: invalid header");
  }
  std::unique_ptr<archive, ArchiveCloser> a(::archive_read_new());
  if (!a) return fail("libarchive: out of memory");
  ::archive_read_support_filter_gzip(a.get());
  ::archive_read_support_format_tar(a.get());
  if (::archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail("open tarball: {}", archiveError(a.get()));
  }
  if (auto r = sys::makeDirs(dir, 0755); !r) return std::unexpected(r.error());
  ExtractedPackage out;
  while (true) {
    archive_entry* e = nullptr;
    int rc = ::archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return fail("read tarball: {}", archiveError(a.get()));
    }
    const char* rawName = ::archive_entry_pathname(e);
    std::string_view name = rawName ? rawName : "";
    if (name.empty() || name.starts_with('/') || hasDotDotElement(name) ||
        hasControlOrBackslash(name)) {
      return failAs(ErrorKind::invalid, "unsafe entry name {} in tarball", goQuote(name));
    }
    const char* hard = ::archive_entry_hardlink(e);
    const char* sym = ::archive_entry_symlink(e);
    for (const char* target : {hard, sym}) {
      std::string_view t = target ? target : "";
      if (t.starts_with('/') || hasDotDotElement(t)) {
        return failAs(ErrorKind::invalid, "entry \"{}\" links outside the package to \"{}\"", name,
                      t);
      }
    }
    if (hard || ::archive_entry_filetype(e) != AE_IFREG) continue;
    int64_t declared = ::archive_entry_size_is_set(e) ? ::archive_entry_size(e) : 0;
    const size_t size = declared <= 0 ? 0
                        : static_cast<uint64_t>(declared) > SIZE_MAX
                            ? SIZE_MAX
                            : static_cast<size_t>(declared);
    if (name == kSignatureEntry) {
      std::string sig(kMaxSignatureBytes + 1, '\0');
      la_ssize_t n = ::archive_read_data(a.get(), sig.data(), sig.size());
      if (n < 0) return fail("read {}: {}", name, archiveError(a.get()));
      if (static_cast<size_t>(n) > kMaxSignatureBytes) {
        return failAs(ErrorKind::tooLarge, "{} is larger than a signature", name);
      }
      sig.resize(static_cast<size_t>(n));
      out.signature = std::move(sig);
      continue;
    }
    // What a header declares is refused before a byte of it is inflated; a
    // skipped entry's data is inflated all the same, so it counts too.
    const bool written =
        name.starts_with(kDistPrefix) && validRelPath(name.substr(kDistPrefix.size()));
    if (auto ok = budget.check(name, size, written); !ok) return std::unexpected(ok.error());
    if (!written) {
      budget.total += size;
      continue;
    }
    std::string_view rel = name.substr(kDistPrefix.size());
    std::string path = dir + "/" + std::string(rel);
    if (auto r = sys::makeDirs(sys::dirOf(path), 0755); !r) return std::unexpected(r.error());
    if (auto r = writeEntry(a.get(), path, name, budget); !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

Result<std::string> uiManifest(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return fail("list {}: {}", dir, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("list {}: {}", dir, ec.message());
    auto st = it->symlink_status(ec);
    if (ec) return fail("stat {}: {}", it->path().string(), ec.message());
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (hasControlOrBackslash(rel)) {
      return failAs(ErrorKind::invalid,
                    "the name {} in the tree holds a control character or a backslash",
                    goQuote(rel));
    }
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return fail("{} in the tree is not a regular file", rel);
    files.push_back(std::move(rel));
  }
  if (ec) return fail("list {}: {}", dir, ec.message());
  std::sort(files.begin(), files.end());
  std::string manifest;
  for (const auto& rel : files) {
    auto data = sys::readRegularFile(dir + "/" + rel);
    if (!data) return std::unexpected(data.error());
    manifest += sha256Hex(*data) + "  " + rel + "\n";
  }
  return manifest;
}

std::string uiSignedText(const UISignedFor& what, std::string_view manifest) {
  std::string text =
      fmt::format("{}\npackage {}\nversion {}\n", kUISignatureFormat, what.package, what.version);
  text += manifest;
  return text;
}

Result<void> verifyUISignature(std::string_view manifest, std::string_view signatureFile,
                               std::string_view publicKey, const UISignedFor& want) {
  if (::sodium_init() < 0) return fail("libsodium: cannot initialise");
  auto key = fromBase64(trimSpace(publicKey));
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return failAs(ErrorKind::invalid,
                  "the public key is not a standard base64 Ed25519 key of 32 bytes");
  }
  std::vector<std::string_view> lines;
  for (std::string_view line : split(trimSpace(signatureFile), "\n")) {
    lines.push_back(trimSpace(line));
  }
  if (lines.empty() || lines[0] != kUISignatureFormat) {
    return failAs(ErrorKind::invalid,
                  "vorby-ui.sig is of an older format, which does not sign the version: the "
                  "package must be signed again with scripts/sign-ui.sh");
  }
  if (lines.size() != 4 || !lines[1].starts_with("package ") || !lines[2].starts_with("version ")) {
    return failAs(ErrorKind::invalid, "vorby-ui.sig is damaged");
  }
  // The named package and version are checked first only to say what is wrong;
  // the signature covers them either way.
  std::string_view package = lines[1].substr(8), version = lines[2].substr(8);
  if (package != want.package) {
    return failAs(ErrorKind::invalid, "the package is signed as {}, not {}", goQuote(package),
                  want.package);
  }
  if (version != want.version) {
    return failAs(ErrorKind::invalid, "the package is signed as version {}, not {}",
                  goQuote(version), goQuote(want.version));
  }
  auto sig = fromBase64(lines[3]);
  if (!sig || sig->size() != crypto_sign_BYTES) {
    return failAs(ErrorKind::invalid, "the signature is not a standard base64 Ed25519 signature");
  }
  std::string text = uiSignedText(want, manifest);
  if (::crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return failAs(ErrorKind::invalid, "the signature does not match the tree");
  }
  return {};
}

}  // namespace vorby::uiupdate
