#include "mesh/state.h"

#include <dirent.h>
#include <sodium.h>

#include <algorithm>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/text.h"
#include "mesh/hub_limits.h"
#include "sys/fs.h"

namespace vorby::mesh {
namespace {

std::string b64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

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
  j["device_id"] = s.DeviceID;
  j["name"] = s.Name;
  j["owner"] = s.Owner;
  j["private_key"] = s.PrivateKey;
  j["public_key"] = s.PublicKey;
  j["overlay_ip"] = s.OverlayIP;
  j["overlay_cidr"] = s.OverlayCIDR;
  j["cloud_public_key"] = s.CloudPublicKey;
  j["cloud_overlay_ip"] = s.CloudOverlayIP;
  j["mesh_url"] = s.MeshURL;
  j["mesh_token"] = s.MeshToken;
  j["keepalive_sec"] = s.KeepaliveSec;
  if (s.ProxyPort != 0) j["proxy_port"] = s.ProxyPort;
  if (!s.ProxyScheme.empty()) j["proxy_scheme"] = s.ProxyScheme;
  if (!s.ProxyCA.empty()) j["proxy_ca"] = s.ProxyCA;
  return escapeJSONForHTML(j.dump(2, ' ', false, ojson::error_handler_t::replace));
}

Result<State> decodeState(std::string_view text, std::string_view what) {
  auto parsed = parseJsonLimited(text, what);
  if (!parsed) return std::unexpected(parsed.error());
  json j = std::move(*parsed);
  if (!j.is_object()) return fail("{}: not a JSON object", what);
  State s;
  auto str = [&](const char* key, std::string* out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) *out = it->get<std::string>();
  };
  auto num = [&](const char* key, int64_t* out) {
    if (auto it = j.find(key); it != j.end() && it->is_number_integer()) *out = it->get<int64_t>();
  };
  str("host", &s.Host);
  str("scheme", &s.Scheme);
  str("device_id", &s.DeviceID);
  str("name", &s.Name);
  str("owner", &s.Owner);
  str("private_key", &s.PrivateKey);
  str("public_key", &s.PublicKey);
  str("overlay_ip", &s.OverlayIP);
  str("overlay_cidr", &s.OverlayCIDR);
  str("cloud_public_key", &s.CloudPublicKey);
  str("cloud_overlay_ip", &s.CloudOverlayIP);
  str("mesh_url", &s.MeshURL);
  str("mesh_token", &s.MeshToken);
  num("keepalive_sec", &s.KeepaliveSec);
  num("proxy_port", &s.ProxyPort);
  str("proxy_scheme", &s.ProxyScheme);
  str("proxy_ca", &s.ProxyCA);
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
  auto out = std::make_pair(b64(sk, sizeof sk), b64(pk, sizeof pk));
  sodium_memzero(sk, sizeof sk);
  return out;
}

Result<std::string> publicKeyOf(const std::string& privateKeyB64) {
  if (!ensureSodium()) return fail("random source unavailable");
  unsigned char sk[crypto_scalarmult_BYTES], pk[crypto_scalarmult_BYTES];
  size_t len = 0;
  if (sodium_base642bin(sk, sizeof sk, privateKeyB64.data(), privateKeyB64.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != sizeof sk)
    return fail("invalid private key");
  if (crypto_scalarmult_base(pk, sk) != 0) return fail("derive public key");
  sodium_memzero(sk, sizeof sk);
  return b64(pk, sizeof pk);
}

std::string randHex(size_t n) {
  ensureSodium();
  std::vector<unsigned char> buf(n);
  randombytes_buf(buf.data(), n);
  std::string out(2 * n + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), buf.data(), n);
  out.resize(2 * n);
  return out;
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
