/*
 * Carries out user, code, token and device administration directly on the store and blob folder
 * held in Admin. What acts for an existing user first resolves the name to a record, then makes a
 * secret, stores its hash and hands back the plain text only once that has succeeded. Store errors
 * pass up unchanged, apart from a missing device, which is reworded.
 */
#include "hub/admin.h"

#include <charconv>
#include <map>

#include "hub/secret_token.h"

namespace vorby::hub {

namespace {

int64_t nowSec(sys::Clock& c) { return c.nowUnixNanos() / 1'000'000'000; }

// Two layers to unwrap: an outer error is the store failing, an inner empty value is a name nobody
// has, turned here into notFound.
Result<User> userNamed(Admin& a, const std::string& name) {
  auto u = a.store.userByName(name);
  if (!u) return std::unexpected(u.error());
  if (!*u) return failAs(ErrorKind::notFound, "no user named {}", name);
  return **u;
}

// The link carries the plain secret and the store gets only its hash, so a lost link cannot be
// read back; a new one has to be made.
Result<std::string> signupLink(Admin& a, const User& u) {
  std::string secret = newSecret("");
  int64_t t = nowSec(a.clock);
  Credential c{.userId = u.id,
               .kind = CredentialKind::signup,
               .label = "sign-up link",
               .createdAt = t,
               .expiresAt = t + kSignupTtlSec};
  if (auto r = a.store.addCredential(c, hashSecret(secret)); !r) {
    return std::unexpected(r.error());
  }
  return a.publicUrl + "/setup/" + secret;
}

}  // namespace

Result<void> checkUserName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64;
  // Bytes are compared with ASCII ranges, so a non-ASCII letter is refused.
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-');
  }
  if (!ok) {
    return failAs(ErrorKind::invalid,
                  "invalid user name: use 1 to 64 letters, digits, '.', '_' or '-'");
  }
  return {};
}

// Each turn of the loop reads one number and its unit letter and adds them up: "1h30m" gives 3600,
// then 30 * 60 = 1800, in all 5400. Units may come in any order or repeat.
Result<int64_t> parseTtl(std::string_view text) {
  static const std::map<char, int64_t> kUnits = {{'s', 1}, {'m', 60}, {'h', 3600}};
  auto bad = [&] {
    return failAs(ErrorKind::invalid, "invalid duration \"{}\": write it as 90s, 45m or 1h30m",
                  text);
  };
  if (text.empty()) return bad();
  int64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // Capping n before the multiplication keeps n * 3600 far inside int64_t. The test of p against
    // the end must come before *p is read, and refuses a bare "1".
    if (ec != std::errc() || p == rest.data() + rest.size() || n < 0 || n > kMaxCodeTtlSec) {
      return bad();
    }
    auto unit = kUnits.find(*p);
    if (unit == kUnits.end()) return bad();
    total += n * unit->second;
    if (total > kMaxCodeTtlSec) {
      return failAs(ErrorKind::invalid, "duration {} is longer than 720h", text);
    }
    rest.remove_prefix(static_cast<size_t>(p - rest.data()) + 1);
  }
  if (total < 60) return failAs(ErrorKind::invalid, "duration {} is shorter than 1m", text);
  return total;
}

Result<std::string> addUser(Admin& a, const std::string& name) {
  if (auto r = checkUserName(name); !r) return std::unexpected(r.error());
  auto u = a.store.addUser(name, false, nowSec(a.clock));
  if (!u) return std::unexpected(u.error());
  return signupLink(a, *u);
}

Result<std::optional<std::string>> ensureOwner(Admin& a) {
  auto all = a.store.users();
  if (!all) return std::unexpected(all.error());
  if (!all->empty()) return std::optional<std::string>();
  auto u = a.store.addUser(std::string(kOwnerName), true, nowSec(a.clock));
  if (!u) return std::unexpected(u.error());
  auto link = signupLink(a, *u);
  if (!link) return std::unexpected(link.error());
  return std::optional<std::string>(*link);
}

Result<std::string> newSignupLink(Admin& a, const std::string& user) {
  auto u = userNamed(a, user);
  if (!u) return std::unexpected(u.error());
  return signupLink(a, *u);
}

Result<std::string> newCode(Admin& a, const std::string& user, int64_t ttlSec) {
  auto u = userNamed(a, user);
  if (!u) return std::unexpected(u.error());
  std::string code = newConnectionCode();
  int64_t t = nowSec(a.clock);
  // The hash is taken of the canonical form, while the caller gets the code as made; whoever
  // redeems it must canonicalise it the same way or the hashes differ.
  if (auto r = a.store.addConnectionCode(u->id, hashSecret(canonicalConnectionCode(code)),
                                         t + ttlSec, t);
      !r) {
    return std::unexpected(r.error());
  }
  return code;
}

Result<std::string> newAccessToken(Admin& a, const std::string& user) {
  auto u = userNamed(a, user);
  if (!u) return std::unexpected(u.error());
  std::string token = newSecret("vorby_pat_");
  int64_t t = nowSec(a.clock);
  Credential c{.userId = u->id,
               .kind = CredentialKind::accessToken,
               .label = "made by vorby hub token",
               .createdAt = t};
  if (auto r = a.store.addCredential(c, hashSecret(token)); !r) return std::unexpected(r.error());
  return token;
}

Result<std::vector<DeviceRow>> listDevices(Admin& a) {
  auto devices = a.store.devices(0);
  if (!devices) return std::unexpected(devices.error());
  auto users = a.store.users();
  if (!users) return std::unexpected(users.error());
  std::map<int64_t, std::string> names;
  for (const auto& u : *users) names[u.id] = u.name;
  std::vector<DeviceRow> rows;
  for (auto& d : *devices) {
    // An owner missing from the map comes out as an empty name, since operator[] inserts one.
    std::string owner = names[d.userId];
    rows.push_back({std::move(d), std::move(owner)});
  }
  return rows;
}

Result<void> removeDevice(Admin& a, const std::string& deviceId) {
  // The store goes first: an unknown id ends here with notFound and no file is touched.
  if (auto r = a.store.removeDevice(deviceId); !r) {
    if (r.error().kind == ErrorKind::notFound) {
      return failAs(ErrorKind::notFound, "no device {}", deviceId);
    }
    return r;
  }
  return a.blobs.removeDevice(deviceId);
}

}  // namespace vorby::hub
