// What a browser posts back after navigator.credentials.create() / get(): any
// JSON text, through the reading of the answer, its client data and the whole
// verification, for the origin the seeds were made at. The first byte picks a
// registration or a sign-in. A refusal is an error of kind invalid (or
// tooLarge), and a registration that passes yields a key that reads back.
#include <string_view>

#include "base/json_depth.h"
#include "fuzz/fuzz_check.h"
#include "webauthn/base64url.h"
#include "webauthn/ceremony.h"

namespace {

using namespace vorby::webauthn;

// The Chromium passkey of tests/fixtures/webauthn/chromium.json (EdDSA), whose
// sign-ins are the seeds.
constexpr std::string_view kOrigin = "http://localhost:38631";
constexpr std::string_view kCoseKey = "pAEBAycgBiFYIA1Wh4zNJQ4AAOMl7v3DJFTqGKslFe7RgHNhn9g5j2HT";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool signIn = data[0] & 1;
  auto doc = vorby::parseJsonLimited(vorby::fuzz::asText(data + 1, size - 1), "answer");
  if (!doc) return 0;
  static const RelyingParty rp = relyingPartyFromUrl(kOrigin).value();

  auto refusedProperly = [](const vorby::Error& e) {
    FUZZ_CHECK(e.kind == vorby::ErrorKind::invalid || e.kind == vorby::ErrorKind::tooLarge,
               "a refusal of outside input is of kind invalid");
  };
  if (!signIn) {
    auto r = parseRegistrationResponse(*doc);
    if (!r) return refusedProperly(r.error()), 0;
    auto cd = parseClientData(r->clientDataJSON);
    if (!cd) return refusedProperly(cd.error()), 0;
    auto cred = verifyRegistration(rp, cd->challenge, *r);
    if (!cred) return refusedProperly(cred.error()), 0;
    FUZZ_CHECK(cred->id == r->credentialId, "the credential is the answer's");
    FUZZ_CHECK(parseCoseKey(cred->coseKey).has_value(), "the stored key reads back");
    return 0;
  }
  auto a = parseAssertionResponse(*doc);
  if (!a) return refusedProperly(a.error()), 0;
  auto cd = parseClientData(a->clientDataJSON);
  if (!cd) return refusedProperly(cd.error()), 0;
  const StoredCredential stored{a->credentialId, fromBase64url(kCoseKey).value(), 0, false, {}};
  auto ok = verifyAssertion(rp, cd->challenge, *a, stored);
  if (!ok) refusedProperly(ok.error());
  return 0;
}
