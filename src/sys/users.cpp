/*
 * Looks up passwd entries by name or by real user id through the reentrant libc calls, with one
 * shared loop handling buffer growth and errors.
 */
#include "sys/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sys/fs.h"

namespace vorby::sys {
namespace {

// Runs a getpw*_r call with a buffer that grows while the entry does not fit.
template <class Lookup>
Result<UserAccount> lookupWith(Lookup lookup, std::string_view what) {
  std::vector<char> buf(4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    int e = lookup(&pw, buf.data(), buf.size(), &res);
    // Doubles from 4096 bytes up to 1 MiB; ERANGE at that size is reported as an error.
    if (e == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (e != 0) return fail("user: lookup {}: {}", what, errnoText(e));
    // A zero return with no result means the lookup worked but found no entry.
    if (!res) return fail("user: unknown user {}", what);
    // The fields point into buf, so they are copied out before it goes.
    return UserAccount{res->pw_name ? res->pw_name : "", res->pw_dir ? res->pw_dir : ""};
  }
}

}  // namespace

Result<UserAccount> lookupUser(std::string_view name) {
  // getpwnam_r needs a terminated string, which a view does not promise.
  std::string n(name);
  return lookupWith([&](struct passwd* pw, char* buf, size_t len,
                        struct passwd** res) { return ::getpwnam_r(n.c_str(), pw, buf, len, res); },
                    n);
}

Result<UserAccount> currentUser() {
  uid_t uid = ::getuid();
  return lookupWith([&](struct passwd* pw, char* buf, size_t len,
                        struct passwd** res) { return ::getpwuid_r(uid, pw, buf, len, res); },
                    "userid " + std::to_string(uid));
}

}  // namespace vorby::sys
