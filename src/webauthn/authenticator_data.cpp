/*
 * Parses WebAuthn authenticator data front to back with one cursor: the fixed part, then the
 * attested credential and the extensions if their flags are set. Each part is checked against the
 * bytes left before it is read, and the cursor then moves past it, so anything left over at the
 * end is an error. The public function adds a common prefix to the inner parser's errors.
 */
#include "webauthn/authenticator_data.h"

#include <algorithm>

#include "webauthn/refusal.h"

namespace vorby::webauthn {
namespace {

constexpr size_t kFixed = 37;          // rpIdHash, flags, signCount
constexpr size_t kAttestedFixed = 18;  // AAGUID and the id's length

Result<AuthenticatorData> parse(std::span<const uint8_t> in) {
  if (in.size() < kFixed) {
    return refuse("{} bytes, fewer than the {} of its fixed part", in.size(), kFixed);
  }
  AuthenticatorData out;
  std::copy_n(in.begin(), 32, out.rpIdHash.begin());
  out.flags = in[32];
  out.signCount =
      (uint32_t{in[33]} << 24) | (uint32_t{in[34]} << 16) | (uint32_t{in[35]} << 8) | in[36];
  size_t at = kFixed;

  if (out.has(kAttestedData)) {
    if (in.size() - at < kAttestedFixed) {
      return refuse("the attested credential data is cut short at byte {}", in.size());
    }
    AttestedCredential cred;
    std::copy_n(in.begin() + static_cast<long>(at), 16, cred.aaguid.begin());
    // Big-endian: the bytes 0x03 0xFF give 3 * 256 + 255 = 1023, the longest id accepted.
    const size_t idLen = (size_t{in[at + 16]} << 8) | in[at + 17];
    at += kAttestedFixed;
    if (idLen > kMaxCredentialIdLength) {
      return refuse("a credential id of {} bytes is longer than {}", idLen, kMaxCredentialIdLength);
    }
    // Comparing with what is left cannot wrap, because the cursor never passes the end.
    if (idLen > in.size() - at) {
      return refuse("a credential id of {} bytes goes beyond the {} bytes left", idLen,
                    in.size() - at);
    }
    cred.credentialId.assign(in.begin() + static_cast<long>(at),
                             in.begin() + static_cast<long>(at + idLen));
    at += idLen;
    auto key = cbor::decodePrefix(in.subspan(at));
    if (!key) return wrapErr(key, "COSE key");
    cred.coseKey.assign(in.begin() + static_cast<long>(at),
                        in.begin() + static_cast<long>(at + key->second));
    at += key->second;
    auto pub = parseCoseKey(key->first);
    // Not wrapped like the decoding error above, since parseCoseKey's message already starts with
    // "COSE key".
    if (!pub) return std::unexpected(pub.error());
    cred.publicKey = std::move(*pub);
    out.attested = std::move(cred);
  }

  if (out.has(kExtensionData)) {
    auto ext = cbor::decodePrefix(in.subspan(at));
    if (!ext) return wrapErr(ext, "extensions");
    if (ext->first.type != cbor::Type::map) {
      return refuse("the extensions are {}, not a map", cbor::typeName(ext->first.type));
    }
    at += ext->second;
    if (at != in.size()) return refuse("{} bytes after the extensions", in.size() - at);
  } else if (at != in.size()) {
    // Names the last part read, so the message shows where the surplus begins.
    return refuse("{} bytes after the {}", in.size() - at,
                  out.has(kAttestedData) ? "credential public key" : "signature counter");
  }
  return out;
}

}  // namespace

Result<AuthenticatorData> parseAuthenticatorData(std::span<const uint8_t> bytes) {
  auto r = parse(bytes);
  if (!r) return wrapErr(r, "authenticator data");
  return r;
}

}  // namespace vorby::webauthn
