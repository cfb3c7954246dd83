/*
 * Reads the hub's key pair from disk, or makes it when there is none. loadOrMakeHubKey decides
 * which: a file that exists goes through parseKeyFile, and only a missing one leads to fresh
 * random bytes, which placeNewKey stores. Both ways pass through fromPrivate, so the public half
 * is derived again on each load and never read from disk. If another process puts its file in
 * place first, the key made here is dropped and that file is read instead.
 */
#include "hub/hub_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>

#include "base/text.h"
#include "sys/fs.h"

namespace vorby::hub {

namespace {

std::string base64(const uint8_t* data, size_t n) {
  // The encoded length counts a closing NUL: 45 for 32 bytes, cut back to 44 characters below.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<HubKey> fromPrivate(const std::array<uint8_t, 32>& sk) {
  HubKey k;
  k.privateKey = sk;
  if (crypto_scalarmult_base(k.publicKey.data(), k.privateKey.data()) != 0) {
    return fail("derive the public key");
  }
  k.publicBase64 = base64(k.publicKey.data(), k.publicKey.size());
  return k;
}

Result<HubKey> parseKeyFile(const std::string& path, std::string_view text) {
  std::string_view b64 = trimSpace(text);
  std::array<uint8_t, 32> sk{};
  size_t len = 0;
  // With no characters to ignore and no end pointer, a stray character anywhere fails the
  // decoding, as does text too long for sk. The length check catches the opposite: "AAAA" decodes
  // well, but to 3 bytes.
  if (sodium_base642bin(sk.data(), sk.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != sk.size()) {
    return fail(
        "key file {} does not hold a WireGuard private key (base64 of 32 bytes); it is "
        "left as it is: restore it from a backup, or remove it to make a new key (every "
        "device must then enrol again)",
        path);
  }
  auto k = fromPrivate(sk);
  sodium_memzero(sk.data(), sk.size());
  return k;
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal is no failure, and a short write goes round again with what is left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("{}", sys::errnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes a new key beside path and links it into place unless a key is there
// already (EEXIST: the other writer's key is the one to use).
Result<bool> placeNewKey(const std::string& path, const HubKey& k) {
  std::array<uint8_t, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  char hex[2 * 8 + 1];
  sodium_bin2hex(hex, sizeof hex, tag.data(), tag.size());
  std::string tmp = path + ".tmp-" + hex;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create {}: {}", tmp, sys::errnoText(errno));
  sys::OpenFile file(fd);
  std::string text = base64(k.privateKey.data(), k.privateKey.size()) + "\n";
  auto written = writeAll(fd, text);
  sodium_memzero(text.data(), text.size());
  // Synced before the link below, so that the final name never stands for contents the disk may
  // not have yet.
  if (written && ::fsync(fd) != 0) written = fail("{}", sys::errnoText(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(written.error().wrap("write " + tmp));
  }
  // link() fails when the name exists, where rename() would replace the other writer's key.
  bool placed = ::link(tmp.c_str(), path.c_str()) == 0;
  // Kept now, because the unlink that follows may change errno.
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (!placed && linkErr != EEXIST) {
    return fail("save key file {}: {}", path, sys::errnoText(linkErr));
  }
  return placed;
}

}  // namespace

Result<HubKey> loadOrMakeHubKey(const std::string& path) {
  if (sodium_init() < 0) return fail("random source unavailable");
  auto text = sys::readRegularFileIfExists(path, 4096);
  if (!text) return std::unexpected(text.error().wrap("key file"));
  if (*text) return parseKeyFile(path, **text);

  std::array<uint8_t, 32> sk{};
  randombytes_buf(sk.data(), sk.size());
  // X25519 clamping, as `wg genkey` does.
  sk[0] &= 248;
  // Clears the top bit and sets the one below: 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  sk[31] = static_cast<uint8_t>((sk[31] & 127) | 64);
  auto k = fromPrivate(sk);
  sodium_memzero(sk.data(), sk.size());
  if (!k) return k;
  auto placed = placeNewKey(path, *k);
  if (!placed) return std::unexpected(placed.error());
  if (*placed) return k;
  auto again = sys::readRegularFile(path, 4096);
  if (!again) return std::unexpected(again.error().wrap("key file"));
  return parseKeyFile(path, *again);
}

}  // namespace vorby::hub
