// The UI package as the registry delivers it: an npm tarball (gzip'd tar)
// whose "package/dist/" is a UI tree and whose "package/vorby-ui.sig" is the
// publisher's Ed25519 signature over a manifest of that tree. These functions
// check the bytes and unpack them; they know nothing of registries or caches.
//
// What is trusted: nothing in the tarball until both checks pass. The
// registry's integrity value only proves that the bytes are the ones the
// registry holds; the signature, checked with a key the user configured,
// proves who built the tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::uiupdate {

// The per-file extraction limit: no UI file comes near it (the largest, a
// font, is about 1 MiB), and it equals the tarball limit.
inline constexpr size_t kMaxUIFileBytes = size_t{64} << 20;

// Checks bytes against a subresource-integrity text of a single "sha512-"
// value in standard base64 (padding required). Errors: "missing/unsupported
// integrity", "bad integrity: ...", "integrity mismatch".
Result<void> verifyIntegrity(std::string_view bytes, std::string_view integrity);

struct ExtractedPackage {
  std::string signature;  // the content of package/vorby-ui.sig; "" when absent
};

// Unpacks the regular files under "package/dist/" of a gzip'd tar into dir
// (created as needed; directories 0755, files 0644) and reads the signature
// file. Every other entry is skipped, links are never created. The whole
// archive is refused (an error, with whatever was written left for the caller
// to remove) when an entry's name is absolute or has a ".." element, when a
// link points to an absolute path or through "..", when a file is larger than
// maxFileBytes, or when the signature file is larger than a signature can be.
Result<ExtractedPackage> extractDistTar(std::string_view bytes, const std::string& dir,
                                        size_t maxFileBytes = kMaxUIFileBytes);

// The signed text of a tree: for every regular file under dir, in byte order
// of its slash-separated relative path, "<sha256 hex>  <relative path>\n"
// (what `sha256sum` prints). A symbolic link or another special file in the
// tree is an error: the manifest would not say what the browser is served.
Result<std::string> uiManifest(const std::string& dir);

// Checks a signature file's text (standard base64 of a 64-byte Ed25519
// signature, white space around it ignored) over manifest with publicKey (the
// raw 32-byte key in standard base64).
Result<void> verifyUISignature(std::string_view manifest, std::string_view signature,
                               std::string_view publicKey);

}  // namespace vorby::uiupdate
