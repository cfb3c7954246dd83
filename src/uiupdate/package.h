// The UI package as the registry delivers it: an npm tarball (gzip'd tar)
// whose "package/dist/" is a UI tree and whose "package/vorby-ui.sig" is the
// publisher's Ed25519 signature over the package's name, its version and a
// manifest of that tree. These functions check the bytes and unpack them; they
// know nothing of registries or caches.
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

// What unpacking may write: no UI file comes near the per-file limit (the
// largest, a font, is about 1 MiB), and the whole tree is a few MiB. A small
// tarball can unpack to gigabytes, so both are counted as the bytes come.
struct UnpackLimits {
  size_t fileMaxBytes = size_t{16} << 20;
  size_t totalMaxBytes = size_t{64} << 20;
};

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
// archive is refused (an error, kind invalid or tooLarge, with whatever was
// written left for the caller to remove) when an entry's name is absolute, has
// a ".." element or holds a control character or a backslash, when a link
// points to an absolute path or through "..", when a file's data or all the
// archive's file data pass the limits (extraction stops at the first byte
// beyond), or when the signature file is larger than a signature can be.
Result<ExtractedPackage> extractDistTar(std::string_view bytes, const std::string& dir,
                                        UnpackLimits limits = {});

// The tree's manifest: for every regular file under dir, in byte order of its
// slash-separated relative path, "<sha256 hex>  <relative path>\n" (what
// `sha256sum` prints). A symbolic link or another special file in the tree is
// an error (the manifest would not say what the browser is served), and so is
// a name with a control character or a backslash, so that one text stands for
// one tree.
Result<std::string> uiManifest(const std::string& dir);

// What a signature vouches for besides the tree: the package is this build,
// not an older signed one published again under a higher version.
struct UISignedFor {
  std::string package;  // kUIPackage
  std::string version;  // exactly as the registry names it
};

// The signature file's first line; a file without it is of the first format,
// which signed the tree alone and is refused.
inline constexpr std::string_view kUISignatureFormat = "vorby-ui-sig 2";

// The text the publisher signs: the format line, "package <name>" and
// "version <version>" lines, then the manifest.
std::string uiSignedText(const UISignedFor& what, std::string_view manifest);

// Checks a signature file (the format line, the package and version lines of
// uiSignedText, then standard base64 of a 64-byte Ed25519 signature; white
// space around the lines ignored) over manifest with publicKey (the raw
// 32-byte key in standard base64), and that it names `want`. Errors are of
// kind invalid.
Result<void> verifyUISignature(std::string_view manifest, std::string_view signatureFile,
                               std::string_view publicKey, const UISignedFor& want);

}  // namespace vorby::uiupdate
