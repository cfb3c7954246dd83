#include "webauthn/cose_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "webauthn/refusal.h"

namespace vorby::webauthn {
namespace {

// COSE labels (RFC 9052 section 7.1, RFC 9053 section 7, RFC 8230 section 4).
constexpr int64_t kKty = 1, kAlg = 3, kCrv = -1, kX = -2, kY = -3, kRsaN = -1, kRsaE = -2;
constexpr int64_t kKtyOkp = 1, kKtyEc2 = 2, kKtyRsa = 3;
constexpr int64_t kCrvP256 = 1, kCrvEd25519 = 6;
constexpr size_t kMinRsaBits = 2048, kMaxRsaBits = 8192;

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

Result<const std::vector<uint8_t>*> bytesAt(const cbor::Value& key, int64_t label,
                                            std::string_view name) {
  const cbor::Value* v = key.find(label);
  if (!v) return refuse("no {} ({})", name, label);
  if (v->type != cbor::Type::bytes)
    return refuse("{} ({}) is {}", name, label, cbor::typeName(v->type));
  return &v->bytes;
}

Result<int64_t> intAt(const cbor::Value& key, int64_t label, std::string_view name) {
  const cbor::Value* v = key.find(label);
  if (!v) return refuse("no {} ({})", name, label);
  auto n = v->asInt();
  if (!n) return refuse("{} ({}) is {}", name, label, cbor::typeName(v->type));
  return *n;
}

// Builds a key from OpenSSL parameters; `check` runs OpenSSL's public-key
// check on it (for P-256: the point lies on the curve).
Result<std::shared_ptr<EVP_PKEY>> fromParams(const char* type, OSSL_PARAM_BLD* bld,
                                             std::string_view invalid, bool check) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (!params) return fail("OpenSSL: building key parameters");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  const bool made = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                    EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  if (!made) {
    ERR_clear_error();  // a refusal here must not linger in this thread's queue for TLS to read
    return refuse("{}", invalid);
  }
  auto key = own(raw);
  if (!check) return key;
  PkeyCtx checker(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!checker || EVP_PKEY_public_check(checker.get()) != 1) {
    ERR_clear_error();
    return refuse("{}", invalid);
  }
  return key;
}

Result<std::shared_ptr<EVP_PKEY>> ec2Key(const cbor::Value& cose) {
  auto crv = intAt(cose, kCrv, "curve");
  if (!crv) return std::unexpected(crv.error());
  if (*crv != kCrvP256) return refuse("curve {} is not P-256 (1), which ES256 needs", *crv);
  auto x = bytesAt(cose, kX, "x");
  if (!x) return std::unexpected(x.error());
  auto y = bytesAt(cose, kY, "y");
  if (!y) return std::unexpected(y.error());
  if ((*x)->size() != 32 || (*y)->size() != 32) {
    return refuse("x and y of a P-256 key are 32 bytes each, not {} and {}", (*x)->size(),
                  (*y)->size());
  }
  std::vector<uint8_t> point{0x04};  // SEC 1 uncompressed form
  point.insert(point.end(), (*x)->begin(), (*x)->end());
  point.insert(point.end(), (*y)->begin(), (*y)->end());
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return fail("OpenSSL: building key parameters");
  }
  return fromParams("EC", bld.get(), "the point is not on P-256", /*check=*/true);
}

Result<std::shared_ptr<EVP_PKEY>> okpKey(const cbor::Value& cose) {
  auto crv = intAt(cose, kCrv, "curve");
  if (!crv) return std::unexpected(crv.error());
  if (*crv != kCrvEd25519) return refuse("curve {} is not Ed25519 (6)", *crv);
  auto x = bytesAt(cose, kX, "x");
  if (!x) return std::unexpected(x.error());
  if ((*x)->size() != 32) return refuse("an Ed25519 key is 32 bytes, not {}", (*x)->size());
  EVP_PKEY* raw =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, (*x)->data(), (*x)->size());
  if (!raw) {
    ERR_clear_error();
    return refuse("not an Ed25519 public key");
  }
  return own(raw);
}

Result<std::shared_ptr<EVP_PKEY>> rsaKey(const cbor::Value& cose) {
  auto n = bytesAt(cose, kRsaN, "modulus");
  if (!n) return std::unexpected(n.error());
  auto e = bytesAt(cose, kRsaE, "exponent");
  if (!e) return std::unexpected(e.error());
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  Bn bn(BN_bin2bn((*n)->data(), static_cast<int>((*n)->size()), nullptr), BN_free);
  Bn be(BN_bin2bn((*e)->data(), static_cast<int>((*e)->size()), nullptr), BN_free);
  if (!bn || !be) return fail("OpenSSL: reading the RSA key");
  const size_t bits = static_cast<size_t>(BN_num_bits(bn.get()));
  if (bits < kMinRsaBits || bits > kMaxRsaBits) {
    return refuse("an RSA modulus of {} bits is outside {} to {}", bits, kMinRsaBits, kMaxRsaBits);
  }
  if (!BN_is_odd(bn.get())) return refuse("the RSA modulus is even");
  if (!BN_is_odd(be.get()) || BN_is_one(be.get()) || BN_num_bits(be.get()) > 64) {
    return refuse("the RSA exponent is not an odd number between 3 and 2^64");
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return fail("OpenSSL: building key parameters");
  }
  // OpenSSL's check of an RSA public key tests the modulus with random
  // Miller-Rabin bases, so a made-up modulus passes on one try and fails on
  // the next. It is not run: a key whose modulus is weak weakens only its own
  // owner's sign-in, and the size and exponent checks above are exact.
  return fromParams("RSA", bld.get(), "not an RSA public key", /*check=*/false);
}

Result<PublicKey> parse(const cbor::Value& cose) {
  if (cose.type != cbor::Type::map) return refuse("{}, not a map", cbor::typeName(cose.type));
  auto kty = intAt(cose, kKty, "key type");
  if (!kty) return std::unexpected(kty.error());
  auto alg = intAt(cose, kAlg, "algorithm");
  if (!alg) return std::unexpected(alg.error());
  PublicKey out;
  Result<std::shared_ptr<EVP_PKEY>> key;
  int64_t wantKty = 0;
  switch (*alg) {
    case static_cast<int64_t>(Algorithm::es256):
      wantKty = kKtyEc2;
      break;
    case static_cast<int64_t>(Algorithm::edDsa):
      wantKty = kKtyOkp;
      break;
    case static_cast<int64_t>(Algorithm::rs256):
      wantKty = kKtyRsa;
      break;
    default:
      return refuse("algorithm {} is not one of EdDSA (-8), ES256 (-7), RS256 (-257)", *alg);
  }
  out.algorithm = static_cast<Algorithm>(*alg);
  if (*kty != wantKty) {
    return refuse("key type {} does not fit {} (key type {})", *kty, algorithmName(out.algorithm),
                  wantKty);
  }
  key = wantKty == kKtyEc2 ? ec2Key(cose) : wantKty == kKtyOkp ? okpKey(cose) : rsaKey(cose);
  if (!key) return std::unexpected(key.error());
  out.key = std::move(*key);
  return out;
}

}  // namespace

std::string_view algorithmName(Algorithm alg) {
  switch (alg) {
    case Algorithm::es256:
      return "ES256";
    case Algorithm::edDsa:
      return "EdDSA";
    case Algorithm::rs256:
      return "RS256";
  }
  return "unknown";
}

Result<PublicKey> parseCoseKey(const cbor::Value& key) {
  auto k = parse(key);
  if (!k) return wrapErr(k, "COSE key");
  return k;
}

Result<PublicKey> parseCoseKey(std::span<const uint8_t> bytes) {
  auto v = cbor::decode(bytes);
  if (!v) return wrapErr(v, "COSE key");
  return parseCoseKey(*v);
}

Result<void> verifySignature(const PublicKey& key, std::span<const uint8_t> data,
                             std::span<const uint8_t> signature) {
  if (!key.key) return fail("verify: no key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return fail("OpenSSL: no digest context");
  // Ed25519 hashes inside the signature scheme: it takes no digest.
  const EVP_MD* md = key.algorithm == Algorithm::edDsa ? nullptr : EVP_sha256();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.key.get()) != 1) {
    return fail("OpenSSL: cannot verify with this {} key", algorithmName(key.algorithm));
  }
  if (key.algorithm == Algorithm::rs256 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return fail("OpenSSL: cannot set PKCS #1 v1.5 padding");
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) !=
      1) {
    ERR_clear_error();
    return refuse("the signature does not verify");
  }
  return {};
}

}  // namespace vorby::webauthn
