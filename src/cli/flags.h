// Command-line flags with the syntax of Go's flag package, which the command
// line documents: "-name" or "--name"; a value after "=" or as the next
// argument; a boolean takes a value only in the "=" form; parsing stops at the
// first argument that is not a flag (and after "--"); "-h"/"-help" asks for
// the command's usage. Complaints and usage go to the error stream.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vorby::cli {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}

  // check, when given, refuses a value given on the command line with a
  // reason: "invalid value \"v\" for flag -name: <reason>" and the usage.
  using Check = std::function<std::optional<std::string>(const std::string&)>;
  void stringFlag(const std::string& name, std::string* target, const std::string& def,
                  const std::string& usage, Check check = {});
  void boolFlag(const std::string& name, bool* target, bool def, const std::string& usage);

  // Parses args. On kError the complaint and the usage have been printed; on
  // kHelp the usage has been printed.
  Outcome parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  // The flag list as Go's PrintDefaults writes it, sorted by name.
  std::string defaults() const;
  // Prints the command's usage; by default "Usage of <name>:" and the flag list.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void printUsage() const;
  std::ostream& err() const { return err_; }

 private:
  struct Flag {
    std::string name;
    bool isBool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string defValue;
    std::string usage;
    Check check;
  };
  const Flag* find(const std::string& name) const;
  Outcome failf(const std::string& msg);

  std::string name_;
  std::ostream& err_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
};

// The exit status a flag parse asks for: 0 after -h, 2 after a bad flag;
// nullopt to go on with the command.
inline std::optional<int> flagExitStatus(FlagSet::Outcome o) {
  switch (o) {
    case FlagSet::Outcome::kOk: return std::nullopt;
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
  }
  return 2;
}

// A Check for a TCP port: a number must lie in 0..65535 ("value out of
// range"); anything else (a service name) is left to the address lookup.
std::optional<std::string> checkPortValue(const std::string& value);

}  // namespace vorby::cli
