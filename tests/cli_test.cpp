// The command line as a user meets it: exit statuses and which stream each
// text goes to.
#include <gtest/gtest.h>

#include <filesystem>

#include "sys/fs.h"
#include "sys/process.h"

namespace {

using vorby::sys::ProcessRequest;
using vorby::sys::systemRunner;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the binary with stdout and stderr captured apart (stderr through a file).
Outcome run(std::vector<std::string> args, std::vector<std::string> env = {},
            std::string stdinData = "") {
  static int n = 0;
  std::string errFile = std::filesystem::temp_directory_path() /
                        ("vorby-cli-err-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>\"$VORBY_TEST_ERR\"", "sh",
                                   VORBY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("VORBY_TEST_ERR=" + errFile);
  env.push_back("SHELL=/bin/false");  // a quick, failing login-shell probe
  auto r = systemRunner().run(ProcessRequest{.argv = argv, .stdinData = stdinData, .env = env});
  EXPECT_TRUE(r);
  std::string err = vorby::sys::readFile(errFile).value_or("");
  std::filesystem::remove(errFile);
  return {r->exitCode, r->output, err};
}

TEST(CLI, CommandTable) {
  auto none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out.rfind("vorby — local Claude Code control service\n", 0), 0u);
  EXPECT_EQ(none.out.substr(none.out.size() - 2), "\n\n");  // the usage, then one extra newline

  auto frob = run({"frob"});
  EXPECT_EQ(frob.status, 2);
  EXPECT_NE(frob.err.find("unknown command: frob\n\n"), std::string::npos);
  EXPECT_EQ(frob.out, none.out);

  for (const char* v : {"version", "-v", "--version"}) {
    auto r = run({v});
    EXPECT_EQ(r.status, 0) << v;
    EXPECT_EQ(r.out, "vorby 0.5.9\n") << v;
  }
  for (const char* h : {"help", "-h", "--help"}) {
    auto r = run({h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out, none.out) << h;
  }
}

TEST(CLI, CommandFlags) {
  auto help = run({"serve", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("\nUsage: vorby serve [--port 7699] [--bind 127.0.0.1] [--claude-dir <dir>]\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("  -port string\n    \tTCP port to listen on (env VORBY_PORT) (default \"7699\")\n"),
            std::string::npos);

  auto bad = run({"serve", "--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope\nUsage: vorby serve"), std::string::npos);

  auto un = run({"uninstall", "--bogus"});
  EXPECT_EQ(un.status, 2);
  EXPECT_NE(un.err.find("Usage of uninstall:\n"), std::string::npos);
}

TEST(CLI, ConnectWithoutTarget) {
  auto r = run({"connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Usage: vorby connect <host>[/<code>]"), std::string::npos);
  EXPECT_NE(r.err.find("vorby: connect: missing <host>[/<code>] — 纯 host(如 "), std::string::npos);
}

TEST(CLI, ServeListenFailureExitsOne) {
  auto r = run({"serve", "--bind", "203.0.113.77", "--port", "1"}, {"VORBY_ALLOW_PUBLIC_BIND=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vorby: serve: listen tcp 203.0.113.77:1: bind:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos);
}

}  // namespace
