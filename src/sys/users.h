// The user database (passwd): who an account is and where it lives. Used
// where a program acts for a user other than the environment's own (a system
// service that runs as the user who called sudo); the home directory in use
// otherwise is sys::Config::home, where $HOME comes first.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::sys {

struct UserAccount {
  std::string name;
  std::string home;
};

// The account of that name; an error when there is none or the lookup fails.
Result<UserAccount> lookupUser(std::string_view name);

// The account of this process's real user id; an error when it has none.
Result<UserAccount> currentUser();

}  // namespace vorby::sys
