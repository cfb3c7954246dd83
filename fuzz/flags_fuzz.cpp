// The command line: arguments (NUL-separated in the input) against a flag set
// with string and boolean flags.
#include <sstream>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "fuzz/fuzz_check.h"

using vorby::cli::FlagSet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  std::vector<std::string> args;
  while (!in.empty()) {
    auto nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  std::ostringstream err;
  FlagSet fs("fuzz", err);
  std::string name, dir;
  bool all = false, verbose = false;
  fs.stringFlag("name", &name, "", "session name");
  fs.stringFlag("dir", &dir, ".", "directory");
  fs.boolFlag("all", &all, false, "all sessions");
  fs.boolFlag("v", &verbose, false, "verbose");
  switch (fs.parse(args)) {
    case FlagSet::Outcome::kOk: {
      const auto& rest = fs.args();
      FUZZ_CHECK(rest.size() <= args.size(), "the rest is part of the arguments");
      FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - rest.size()),
                 "the rest is the arguments' tail");
      FUZZ_CHECK(err.str().empty(), "a good parse complains about nothing");
      break;
    }
    case FlagSet::Outcome::kHelp:
    case FlagSet::Outcome::kError:
      FUZZ_CHECK(!err.str().empty(), "help and errors print the usage");
      break;
  }
  return 0;
}
