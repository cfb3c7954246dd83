/*
 * Wraps an OpenSSL P-256 key for the two jobs push needs: ECDH agreement and ES256 signatures in
 * the raw 64-byte form. The factory functions are where keys get checked; each one fills the
 * OpenSSL handle, the cached 65-byte public point and, where there is one, the private flag, and
 * the operations rely on that. Operations needing the scalar test the flag first, so a key made
 * from a public point can still act as a peer or verify. loadOrCreateKey keeps one such key in a
 * PEM file across runs.
 */
#include "webpush/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "sys/fs.h"

namespace vorby::webpush {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the aliases below release their
// object on every return path. Scalars use BN_clear_free, which wipes the memory first.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Builds an EVP_PKEY of P-256 from the given point (and scalar, when not null).
EVP_PKEY* makePkey(std::string_view point, const BIGNUM* priv) {
  // The builder keeps references to the pushed values until OSSL_PARAM_BLD_to_param, so point and
  // priv must stay alive until then. The returned key belongs to the caller; null means failure.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return nullptr;
  if (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* pkey = nullptr;
  // The selection must match what was pushed: asking for a key pair without a private scalar would
  // not give a usable private key.
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) <= 0)
    return nullptr;
  return pkey;
}

// The uncompressed encoding of an EVP_PKEY's public point.
std::string publicPoint(EVP_PKEY* pkey) {
  // A key read from PEM may prefer the compressed form of 33 bytes. Should the point still come
  // out in another length, the size check below returns an empty string, which callers treat as
  // failure.
  EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
  std::string out(kP256PublicBytes, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                      &len) <= 0 ||
      len != kP256PublicBytes)
    return {};
  return out;
}

// Whether the key is on P-256 (and not another curve a PEM file may name).
bool isP256(EVP_PKEY* pkey) {
  char name[64] = {};
  size_t len = 0;
  // The type test comes first because other kinds of key, such as RSA, have no curve name.
  // OpenSSL's name and the NIST name mean the same curve.
  return EVP_PKEY_is_a(pkey, "EC") &&
         EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) >
             0 &&
         (std::string_view(name) == "prime256v1" || std::string_view(name) == "P-256");
}

}  // namespace

// Passed along with each pkey_.reset, so the handle is released by OpenSSL's own function when its
// last owner goes.
void P256Key::Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

Result<P256Key> P256Key::generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!raw) return fail("generate P-256 key: OpenSSL failed");
  P256Key k;
  // Ownership is taken before anything else can fail, so the early return below does not leak the
  // handle.
  k.pkey_.reset(raw, Free{});
  k.public_ = publicPoint(raw);
  k.hasPrivate_ = true;
  if (k.public_.empty()) return fail("generate P-256 key: no public point");
  return k;
}

// Builds the full key from the scalar alone: checks its range, computes the public point, then
// hands both to makePkey.
Result<P256Key> P256Key::fromPrivate(std::string_view scalar) {
  if (scalar.size() != kP256PrivateBytes)
    return failAs(ErrorKind::invalid, "private key: want 32 bytes, got {}", scalar.size());
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // Reads the scalar as big-endian, the order privateBytes writes.
  Bn d(BN_bin2bn(bytes(scalar), int(scalar.size()), nullptr));
  BnCtx bctx(BN_CTX_new());
  if (!group || !d || !bctx) return fail("private key: OpenSSL failed");
  // A scalar of 0 or one not below the group order is no key.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return failAs(ErrorKind::invalid, "private key: not a valid P-256 scalar");
  // The public point is the scalar times the curve's generator; EC_POINT_mul uses the generator
  // when only its first scalar is given.
  Point q(EC_POINT_new(group.get()));
  std::string point(kP256PublicBytes, '\0');
  if (!q || !EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, bctx.get()) ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(point.data()), point.size(),
                         bctx.get()) != kP256PublicBytes)
    return fail("private key: OpenSSL failed");
  EVP_PKEY* raw = makePkey(point, d.get());
  if (!raw) return failAs(ErrorKind::invalid, "private key: not a valid P-256 scalar");
  P256Key k;
  k.pkey_.reset(raw, Free{});
  k.public_ = std::move(point);
  k.hasPrivate_ = true;
  return k;
}

// The errors leave out which key was meant; callers add it, giving for example "p256dh: not a
// point on P-256".
Result<P256Key> P256Key::fromPublic(std::string_view point) {
  if (point.size() != kP256PublicBytes)
    return failAs(ErrorKind::invalid, "want 65 bytes (an uncompressed P-256 point), got {}",
                  point.size());
  if (point[0] != 0x04) return failAs(ErrorKind::invalid, "not an uncompressed point");
  // OpenSSL decodes the point with an on-curve check; the public check adds
  // the rest of SP 800-56A's partial validation (not the point at infinity).
  EVP_PKEY* raw = makePkey(point, nullptr);
  // The key takes the handle before the check runs, so a rejected point is freed on return.
  P256Key k;
  if (raw) k.pkey_.reset(raw, Free{});
  PkeyCtx check(raw ? EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr) : nullptr);
  if (!raw || !check || EVP_PKEY_public_check(check.get()) != 1)
    return failAs(ErrorKind::invalid, "not a point on P-256");
  // The input is already the 65-byte uncompressed form, so it is kept as is instead of being
  // exported again.
  k.public_ = std::string(point);
  return k;
}

Result<P256Key> P256Key::fromPem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!raw) return failAs(ErrorKind::invalid, "not a PEM private key");
  P256Key k;
  k.pkey_.reset(raw, Free{});
  // PEM can hold any key type or curve. The handle is already owned here, so a refused key is
  // released.
  if (!isP256(raw)) return failAs(ErrorKind::invalid, "not a P-256 key");
  k.public_ = publicPoint(raw);
  k.hasPrivate_ = true;
  if (k.public_.empty()) return failAs(ErrorKind::invalid, "not a P-256 key");
  return k;
}

std::string P256Key::privateBytes() const {
  if (!hasPrivate_) return {};
  BIGNUM* d = nullptr;
  // With d null OpenSSL allocates the number and the caller must free it, which `owned` does,
  // wiping it as well.
  if (EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) <= 0) return {};
  Bn owned(d);
  std::string out(kP256PrivateBytes, '\0');
  // Pads with zeros on the left: a scalar that fits in 31 bytes still comes out as 32, the only
  // length fromPrivate accepts.
  if (BN_bn2binpad(d, reinterpret_cast<unsigned char*>(out.data()), int(out.size())) < 0) return {};
  return out;
}

std::string P256Key::toPem() const {
  if (!hasPrivate_) return {};
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the PEM holds the private key unencrypted; protecting it is up to
  // whoever stores the text.
  if (!bio ||
      !PEM_write_bio_PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return {};
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the string before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// Computes the ECDH secret from this key's scalar and the peer's public point. Both sides get the
// same bytes, which lets decryptMessage rebuild the sender's keys.
Result<std::string> P256Key::agree(const P256Key& peer) const {
  if (!hasPrivate_) return fail("ecdh: no private key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  size_t len = 0;
  // The derive call with a null buffer only asks for the length.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.pkey()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
    return fail("ecdh: OpenSSL failed");
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0)
    return fail("ecdh: OpenSSL failed");
  out.resize(len);
  return out;
}

// OpenSSL signs in DER form, whose length varies, while JWS wants r and s as two 32-byte
// big-endian numbers back to back; the signature is therefore parsed and written out again.
Result<std::string> P256Key::signJws(std::string_view data) const {
  if (!hasPrivate_) return fail("sign: no private key");
  MdCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md ||
      EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey_.get(), nullptr) <=
          0 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytes(data), data.size()) <= 0)
    return fail("sign: OpenSSL failed");
  // The first call reports an upper bound; the second sets len to the real length, so the parser
  // below uses len and not der.size().
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(data),
                     data.size()) <= 0)
    return fail("sign: OpenSSL failed");
  // The parser advances this pointer, hence a separate variable.
  const unsigned char* p = bytes(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, long(len)));
  if (!sig) return fail("sign: OpenSSL failed");
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Fixed width matters: an r of 31 bytes gets a leading zero, so that s still starts at offset
  // 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32) != 32)
    return fail("sign: OpenSSL failed");
  return out;
}

// The reverse of signJws: splits the 64 bytes into r and s and encodes them as DER, the form
// EVP_DigestVerify expects. Malformed input and OpenSSL failures count as a bad signature.
bool P256Key::verifyJws(std::string_view data, std::string_view sigBytes) const {
  if (sigBytes.size() != 64) return false;
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(sigBytes), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(sigBytes) + 32, 32, nullptr);
  // On success the signature object takes over r and s, so they are freed by hand only in this
  // branch. BN_free accepts null.
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwned(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  MdCtx md(EVP_MD_CTX_new());
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value on error, so only
  // exactly 1 passes.
  return md &&
         EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey_.get(),
                                 nullptr) > 0 &&
         EVP_DigestVerify(md.get(), der, size_t(derLen), bytes(data), data.size()) == 1;
}

// Returns the key stored at path, creating it on first use.
Result<P256Key> loadOrCreateKey(const std::string& path) {
  // A PEM of a P-256 key is a few hundred bytes; more is not such a file.
  constexpr int64_t kMaxKeyFile = 16 << 10;
  if (auto d = sys::makePrivateDir(sys::dirOf(path)); !d) return wrapErr(d, "vapid key");
  auto text = sys::readRegularFileIfExists(path, kMaxKeyFile);
  if (!text) return wrapErr(text, "vapid key");
  // Only a missing file leads to a new key. A file that is present but does not parse is an error
  // and stays untouched, as replacing it would lose the key that earlier runs used.
  if (*text) {
    auto key = P256Key::fromPem(**text);
    if (!key) return std::unexpected(key.error().wrap(fmt::format("vapid key {}", path)));
    return key;
  }
  auto key = P256Key::generate();
  if (!key) return wrapErr(key, "vapid key");
  // The key is returned only after it has been written, so a caller does not start using one that
  // the next run could not load. Mode 0600 limits the file to its owner.
  if (auto w = sys::writeFileAtomic(path, key->toPem(), 0600); !w) return wrapErr(w, "vapid key");
  return key;
}

}  // namespace vorby::webpush
