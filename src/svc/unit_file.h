// The text of the systemd unit that runs the service.
//
// Every value placed in the unit (paths, the user name, the hub target, flag
// values) comes from outside, so each is written in the form systemd reads
// back as exactly that one value: otherwise a quote, a blank or a "%" in a
// home directory would split or rewrite the command line, and a newline would
// add lines of its own (another ExecStart, a different User). Values systemd
// cannot carry at all (control characters, which end or continue a line;
// invalid UTF-8, whose lines systemd skips) are refused instead. Ordinary
// values (no blank, quote, backslash, "%" or "$") are written as they are.
//
// The forms, from systemd.service(5), systemd.exec(5) and systemd.unit(5):
// - ExecStart words: a word holding a blank, a quote or a backslash is
//   double-quoted with C escapes for '"' and '\'; "%" is written "%%" (unit
//   specifiers) and "$" as "$$" (environment substitution); a lone ";" (which
//   separates commands) as "\;". The program path is refused when it holds a
//   quote or a backslash (systemd refuses such an executable name) or a "$"
//   (substitution rules differ for it, so no form of it would be sure).
// - Environment= entries: the whole "NAME=value" double-quoted under the same
//   rule; "%" as "%%" (no "$" substitution happens there).
// - User=: a plain name, "%" as "%%"; blanks, quotes and backslashes refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorby::svc {

struct UnitSpec {
  std::string description;
  std::string user;                  // the User= line's name; empty for none (a user service)
  std::string home;                  // the service's HOME
  std::string path;                  // the service's PATH
  std::vector<std::string> command;  // the program path, then its arguments
  std::string wantedBy;              // the [Install] target
};

// The unit file's text, or an error naming the first value it cannot carry.
Result<std::string> unitText(const UnitSpec& spec);

// One word of an ExecStart command line (not the program path).
Result<std::string> execArg(std::string_view word);

// One Environment= entry, NAME=value, quoted when the value needs it.
Result<std::string> environmentEntry(std::string_view name, std::string_view value);

}  // namespace vorby::svc
