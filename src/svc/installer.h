// The systemd installer: turns `vorby connect <target>` into a service that
// keeps the device joined without a terminal, either a user service of the
// invoking user (kept running without a login session through lingering) or,
// with `System`, a system service that runs as the user who called sudo.
//
// Installing copies the running program to a fixed place, writes the unit file
// and has systemd reload, enable and start it; uninstalling stops, disables
// and deletes the unit (the program copy, the state folder and lingering
// stay). A dry run works everything out, prints the plan and changes nothing.
// No hub work happens here: the command line enrols or pairs first, and
// hands over a target without a code. A user service's program copy goes into
// the state folder, which is made private first (sys::makePrivateDir). This
// folder calls only base/ and sys/; cli/ calls it.
//
// What it trusts: the home directories it is given or looks up, as long as
// they are absolute; every value that reaches the unit file goes through
// unit_file.h. Programs run as argument vectors through the process runner,
// never a shell; their output is passed on to `out`. Each failing step of an
// install stops it, leaving what earlier steps wrote; reloads, lingering and
// every uninstall step are best effort.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lang.h"
#include "sys/process.h"
#include "sys/users.h"

namespace vorby::svc {

struct Options {
  std::string Target;  // "<host>[/<code>]" as the user passes it to connect
  bool System = false;
  std::string ClaudeDir;  // the projects directory for the service; "" for the default
  bool DryRun = false;
  std::vector<std::string> ExtraArgs;  // further connect arguments, in order
};

struct serviceDef {
  std::string UnitName;
  std::string BinName;
  std::string UnitDescription;
  std::vector<std::string> ExecArgs;  // the program's arguments, program path excluded
};

// What the installer takes from the machine. Production values come from
// `hostEnv`; tests replace the user database, the effective user and `root`.
struct InstallEnv {
  sys::ProcessRunner& runner;
  std::ostream& out;  // the plan, the results, and the output of systemctl and loginctl
  std::stop_token stop;
  std::string home;      // the invoking user's home ($HOME)
  std::string sudoUser;  // $SUDO_USER
  uid_t euid = 0;
  std::string self;  // the running program (selfPath)
  std::function<Result<sys::UserAccount>(std::string_view name)> lookupUser = sys::lookupUser;
  std::function<Result<sys::UserAccount>()> currentUser = sys::currentUser;
  // Where the file system is reached: files are read and written at root +
  // path while the plan and the unit name the paths themselves. "" but in tests.
  std::string root;
  Lang lang = Lang::en;  // of the texts for the user
};

// The environment of this process: the real runner, euid, user database and selfPath().
InstallEnv hostEnv(std::ostream& out, std::stop_token stop, std::string home, std::string sudoUser);

// Installs (or, in a dry run, prints the plan for) the service.
Result<void> Install(const InstallEnv& env, const Options& opts);
// Stops, disables and removes the service; only opts.System and opts.DryRun matter.
Result<void> Uninstall(const InstallEnv& env, const Options& opts);

// The service definition for a service user whose home is `home`.
serviceDef resolve(const Options& opts, const std::string& home);
// The service user's account: for a system service the sudo caller (unless
// root), else the current user with the invoking home.
Result<sys::UserAccount> runAs(const InstallEnv& env, bool system);
// The checks that need nothing installed.
Result<void> validate(const InstallEnv& env, const Options& opts);

struct ServicePath {
  std::string path;  // the unit's PATH
  std::string tmux;  // where tmux was found
};
// The PATH for the unit: tmux's directory first, then the usual binary folders.
Result<ServicePath> servicePATH(const std::string& root = "", Lang lang = Lang::en);

// The running program's path with symbolic links resolved (unresolved when that fails).
std::string selfPath();

// Copies src (a regular file) to dst through sys::writeFileAtomic: a new file
// beside dst, renamed over it, with exactly `mode`. dst's folder is created
// (0755) when missing.
Result<void> copyExe(const std::string& src, const std::string& dst, mode_t mode);

}  // namespace vorby::svc
