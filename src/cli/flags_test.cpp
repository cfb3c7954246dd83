#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorby::cli {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string port;
  bool system;
  std::vector<std::string> rest;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  std::ostringstream err;
  FlagSet fs("serve", err);
  std::string port;
  bool system;
  fs.stringFlag("port", &port, "7699", "TCP port to listen on (env VORBY_PORT)", checkPortValue);
  fs.boolFlag("system", &system, false, "system-wide");
  auto o = fs.parse(args);
  return {o, port, system, fs.args(), err.str()};
}

TEST(FlagSet, Syntax) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string port;
    bool system;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::kOk, "7699", false, {}},
      {{"-port", "1"}, O::kOk, "1", false, {}},
      {{"--port=2"}, O::kOk, "2", false, {}},
      {{"--port", "--system"}, O::kOk, "--system", false, {}},  // next argument is the value
      {{"--system", "x"}, O::kOk, "7699", true, {"x"}},         // booleans take no next argument
      {{"-system=false", "--port", "3"}, O::kOk, "3", false, {}},
      {{"hub", "--system"}, O::kOk, "7699", false, {"hub", "--system"}},  // stops at a non-flag
      {{"--", "--system"}, O::kOk, "7699", false, {"--system"}},
      {{"-", "--system"}, O::kOk, "7699", false, {"-", "--system"}},
      {{"--nope"}, O::kError, "7699", false, {}},
      {{"--port"}, O::kError, "7699", false, {}},
      {{"---port=1"}, O::kError, "7699", false, {}},
      {{"--system=maybe"}, O::kError, "7699", false, {}},
      {{"--port", "65535"}, O::kOk, "65535", false, {}},
      {{"--port", "0"}, O::kOk, "0", false, {}},
      {{"--port", "000080"}, O::kOk, "000080", false, {}},
      {{"--port", "http"}, O::kOk, "http", false, {}},  // a service name, for the lookup
      {{"--port", "65536"}, O::kError, "7699", false, {}},
      {{"--port=99999999999999999999"}, O::kError, "7699", false, {}},
      {{"-h"}, O::kHelp, "7699", false, {}},
      {{"--help"}, O::kHelp, "7699", false, {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.outcome, c.outcome) << label;
    if (c.outcome == O::kOk) {
      EXPECT_EQ(p.port, c.port) << label;
      EXPECT_EQ(p.system, c.system) << label;
      EXPECT_EQ(p.rest, c.rest) << label;
    }
  }
}

TEST(FlagSet, ComplaintsAndUsageText) {
  auto p = parse({"--nope"});
  EXPECT_EQ(p.err,
            "flag provided but not defined: -nope\n"
            "Usage of serve:\n"
            "  -port string\n"
            "    \tTCP port to listen on (env VORBY_PORT) (default \"7699\")\n"
            "  -system\n"
            "    \tsystem-wide\n");
  EXPECT_EQ(parse({"--port"}).err.substr(0, 30), "flag needs an argument: -port\n");
  EXPECT_EQ(parse({"--system=maybe"}).err.substr(0, 55),
            "invalid boolean value \"maybe\" for -system: parse error\n");
  EXPECT_EQ(parse({"--port", "99999999999999999999"}).err.substr(0, 80),
            "invalid value \"99999999999999999999\" for flag -port: value out of range\n"
            "Usage of");
}

TEST(FlagSet, BackquotedValueName) {
  std::ostringstream err;
  FlagSet fs("connect", err);
  bool b;
  fs.boolFlag("no-serve", &b, false, "proxy to a separate `vorby serve` instead");
  EXPECT_EQ(fs.defaults(), "  -no-serve vorby serve\n    \tproxy to a separate vorby serve instead\n");
}

}  // namespace
}  // namespace vorby::cli
