#include "mesh/state.h"

#include <dirent.h>
#include <sodium.h>

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "base/encoding.h"
#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/text.h"
#include "mesh/hub_limits.h"
#include "sys/fs.h"

namespace vorby::mesh {
namespace {

bool ensureSodium() {
  // The static runs sodium_init once, even with several threads; its result of 1 means already
  // initialized, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Makes a host usable as part of a file name: "hub:8443" becomes "hub_8443", and a slash can't
// lead into another directory.
std::string hostKey(const std::string& host) {
  std::string k = host;
  std::replace(k.begin(), k.end(), ':', '_');
  std::replace(k.begin(), k.end(), '/', '_');
  return k;
}

}  // namespace

std::string encodeState(const State& s) {
  ojson j;
  j["host"] = s.Host;
  j["scheme"] = s.Scheme;
  forEachAssignmentField(s, [&](const char* key, const auto& value) {
    // The key pair sits between the identity and the overlay fields.
    if (std::string_view(key) == "overlay_ip") {
      j["private_key"] = s.PrivateKey;
      j["public_key"] = s.PublicKey;
    }
    // The proxy's fields are left out when the hub gave no proxy.
    if (std::string_view(key).starts_with("proxy_") && value == std::decay_t<decltype(value)>{})
      return;
    j[key] = value;
  });
  return escapeJSONForHTML(j.dump(2, ' ', false, ojson::error_handler_t::replace));
}

Result<State> decodeState(std::string_view text, std::string_view what) {
  auto parsed = parseJsonLimited(text, what);
  if (!parsed) return std::unexpected(parsed.error());
  json j = std::move(*parsed);
  if (!j.is_object()) return fail("{}: not a JSON object", what);
  State s;
  // A value of another type is left out, as older versions did.
  auto read = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::string>) {
      if (it->is_string()) out = it->get<std::string>();
    } else {
      if (it->is_number_integer()) out = it->get<int64_t>();
    }
  };
  read("host", s.Host);
  read("scheme", s.Scheme);
  read("private_key", s.PrivateKey);
  read("public_key", s.PublicKey);
  forEachAssignmentField(s, read);
  // Saved by an older version that took any value: a duration is brought into
  // range and a port that is none is no proxy, as when the hub's answer came.
  s.KeepaliveSec = clampHubSeconds(s.KeepaliveSec);
  if (!checkProxyPort(s.ProxyPort)) s.ProxyPort = 0;
  return s;
}

Result<std::string> stateDir(const std::string& home) {
  if (home.empty()) return fail("cannot determine the home directory");
  std::string dir = home + "/.vorby";
  if (auto r = sys::makePrivateDir(dir); !r) return std::unexpected(r.error());
  return dir;
}

Result<std::string> statePath(const std::string& home, const std::string& host) {
  auto dir = stateDir(home);
  if (!dir) return dir;
  return *dir + "/conn-" + hostKey(host) + ".json";
}

Result<State> loadState(const std::string& home, const std::string& host) {
  auto path = statePath(home, host);
  if (!path) return std::unexpected(path.error());
  auto text = sys::readRegularFileIfExists(*path, kMaxStateFile);
  if (!text) return failAs(text.error().kind, "state file {}: {}", *path, text.error().message);
  if (!*text) return failAs(ErrorKind::notFound, "no state file {}", *path);
  auto s = decodeState(**text, *path);
  if (!s) return failAs(ErrorKind::invalid, "invalid state file: {}", s.error().message);
  return s;
}

Result<void> saveState(const std::string& home, const State& s) {
  auto path = statePath(home, s.Host);
  if (!path) return std::unexpected(path.error());
  std::string text = encodeState(s);
  // What the loader would not read back must not replace what it would.
  if (text.size() > kMaxStateFile)
    return failAs(ErrorKind::tooLarge,
                  "the state would be {} bytes, more than the {} a state "
                  "file may hold",
                  text.size(), kMaxStateFile);
  return sys::writeFileAtomic(*path, text, 0600);
}

Result<std::pair<std::string, std::string>> newKeypair() {
  if (!ensureSodium()) return fail("random source unavailable");
  unsigned char sk[crypto_scalarmult_BYTES], pk[crypto_scalarmult_BYTES];
  randombytes_buf(sk, sizeof sk);
  sk[0] &= 248;
  sk[31] = static_cast<unsigned char>((sk[31] & 127) | 64);
  if (crypto_scalarmult_base(pk, sk) != 0) return fail("derive public key");
  auto out = std::make_pair(toBase64(std::span<const uint8_t>(sk)),
                            toBase64(std::span<const uint8_t>(pk)));
  sodium_memzero(sk, sizeof sk);
  return out;
}

Result<std::string> publicKeyOf(const std::string& privateKeyB64) {
  if (!ensureSodium()) return fail("random source unavailable");
  unsigned char sk[crypto_scalarmult_BYTES], pk[crypto_scalarmult_BYTES];
  auto raw = fromBase64(privateKeyB64);
  const bool fits = raw && raw->size() == sizeof sk;
  if (fits) std::memcpy(sk, raw->data(), sizeof sk);
  if (raw) sodium_memzero(raw->data(), raw->size());
  if (!fits) return fail("invalid private key");
  if (crypto_scalarmult_base(pk, sk) != 0) return fail("derive public key");
  sodium_memzero(sk, sizeof sk);
  return toBase64(std::span<const uint8_t>(pk));
}

std::string randHex(size_t n) {
  ensureSodium();
  std::vector<unsigned char> buf(n);
  randombytes_buf(buf.data(), n);
  return toHex(std::span<const uint8_t>(buf));
}

std::string machineIDFrom(const std::string& home, const std::vector<std::string>& systemIDFiles) {
  for (const auto& f : systemIDFiles) {
    auto text = sys::readRegularFile(f, 4096);
    if (!text) continue;
    std::string id(trimSpace(*text));
    if (!id.empty()) return "hw:" + toLowerASCII(id);
  }
  auto dir = stateDir(home);
  if (!dir) return "file:" + randHex(16);
  std::string path = *dir + "/machine-id";
  if (auto text = sys::readRegularFile(path, 4096)) {
    std::string id(trimSpace(*text));
    if (!id.empty()) return "file:" + id;
  }
  std::string id = randHex(16);
  (void)sys::writeFileAtomic(path, id, 0600);
  return "file:" + id;
}

std::string machineID(const std::string& home) {
  return machineIDFrom(home, {"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

void applyProxyCA(const std::string& home, const std::string& pem, sys::TmuxProxyHolder& proxy) {
  if (pem.empty() || proxy.hasCaFile()) return;
  auto dir = stateDir(home);
  if (!dir) return;
  std::string path = *dir + "/proxy-ca.pem";
  if (sys::writeFileAtomic(path, pem, 0644)) proxy.offerCaFile(path);
}

void adoptSavedTmuxProxy(const std::string& home, sys::TmuxProxyHolder& proxy) {
  if (!proxy.get().url.empty()) return;
  auto dir = stateDir(home);
  if (!dir) return;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir->c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 10 && n.rfind("conn-", 0) == 0 && n.compare(n.size() - 5, 5, ".json") == 0)
        names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto text = sys::readRegularFile(*dir + "/" + n, kMaxStateFile);
    if (!text) continue;
    auto s = decodeState(*text);
    if (!s || s->ProxyPort <= 0) continue;
    std::string url = fmt::format("{}://127.0.0.1:{}",
                                  s->ProxyScheme.empty() ? "http" : s->ProxyScheme, s->ProxyPort);
    proxy.offerUrl(std::move(url));
    applyProxyCA(home, s->ProxyCA, proxy);
    return;
  }
}

}  // namespace vorby::mesh
