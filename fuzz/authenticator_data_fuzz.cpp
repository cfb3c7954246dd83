// Authenticator data as an authenticator writes it, at registration and at
// every sign-in: any bytes. What parses is made of the input's bytes: the
// credential id within its bound, the COSE key the bytes that follow it and a
// key on its own, and the attested data there exactly when its flag is.
#include <openssl/err.h>

#include <algorithm>
#include <span>

#include "fuzz/fuzz_check.h"
#include "webauthn/authenticator_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorby::webauthn;
  const std::span<const uint8_t> in(data, size);
  auto ad = parseAuthenticatorData(in);
  FUZZ_CHECK(ERR_peek_error() == 0, "no OpenSSL error left in the thread's queue");
  if (!ad) {
    FUZZ_CHECK(!ad.error().message.empty(), "a refusal says why");
    return 0;
  }
  FUZZ_CHECK(size >= 37, "at least the fixed part");
  FUZZ_CHECK(std::equal(ad->rpIdHash.begin(), ad->rpIdHash.end(), in.begin()),
             "the hash is the first 32 bytes");
  FUZZ_CHECK(ad->flags == in[32], "the flags are byte 32");
  FUZZ_CHECK(ad->attested.has_value() == ad->has(kAttestedData),
             "attested data exactly when flagged");
  if (ad->attested) {
    const auto& cred = *ad->attested;
    FUZZ_CHECK(cred.credentialId.size() <= kMaxCredentialIdLength, "the id within its bound");
    const size_t keyAt = 37 + 18 + cred.credentialId.size();
    FUZZ_CHECK(
        keyAt + cred.coseKey.size() <= size && std::equal(cred.coseKey.begin(), cred.coseKey.end(),
                                                          in.begin() + static_cast<long>(keyAt)),
        "the COSE key is the bytes after the id");
    auto again = parseCoseKey(cred.coseKey);
    FUZZ_CHECK(again && again->algorithm == cred.publicKey.algorithm,
               "the stored key bytes read back");
  }
  return 0;
}
