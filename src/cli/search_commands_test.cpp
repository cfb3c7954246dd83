#include "cli/search_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vorby::cli {
namespace {

using nlohmann::json;

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string line(const std::string& type, const json& content, const std::string& ts,
                 const json& extra = json::object()) {
  json l = {{"type", type},
            {"cwd", "/home/me/app"},
            {"timestamp", ts},
            {"message", {{"role", type}, {"content", content}}}};
  l.update(extra);
  return l.dump() + "\n";
}

class SearchCommands : public ::testing::Test {
 protected:
  SearchCommands() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-grep-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    config_.home = "/home/me";
    config_.claudeDir = root_ + "/projects";
    writeFile(
        root_ + "/projects/-home-me-app/3f2a9c1e-aaaa.jsonl",
        line("user", "find the \"needle\"", "2026-03-01T10:00:00Z") +
            line("assistant", nullptr, "2026-03-01T10:00:05Z",
                 {{"requestId", "r1"},
                  {"message",
                   {{"id", "m1"},
                    {"role", "assistant"},
                    {"model", "claude-sonnet-4-5"},
                    {"content", json::array({{{"type", "tool_use"},
                                              {"name", "Bash"},
                                              {"input", {{"command", "grep -rn needle ."}}}}})},
                    {"usage",
                     {{"input_tokens", 1000},
                      {"output_tokens", 2000},
                      {"cache_creation_input_tokens", 0},
                      {"cache_read_input_tokens", 1000000}}}}}}) +
            R"({"type":"ai-title","aiTitle":"Hay","sessionId":"3f2a9c1e-aaaa"})"
            "\n");
  }
  ~SearchCommands() override { std::filesystem::remove_all(root_); }

  int run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    std::istringstream in;
    return dispatch(args, config_, {}, in, out_, err_);
  }

  std::string root_;
  sys::Config config_;
  std::ostringstream out_, err_;
};

TEST_F(SearchCommands, Grep) {
  EXPECT_EQ(run({"grep", "needle", "--since", "2026-02-01"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "~/app · Hay · 2 matches\n"
            "  vorby attach 3f2a9c1e\n"
            "  2026-03-01 10:00  prompt     find the \"needle\"\n"
            "  2026-03-01 10:00  tool_call  grep -rn needle .\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"grep", "needle", "--since", "2026-03-02"}, 1, ""},
      {{"grep", "--project", "/home/me/other", "needle"}, 1, ""},
      {{"grep", "NEEDLE", "--case"}, 1, ""},
      {{"grep"}, 2, "grep: a PATTERN is needed\nUsage: vorby grep PATTERN"},
      {{"grep", "a", "b"}, 2, "grep: one PATTERN only\n"},
      {{"grep", "a(", "--regexp"}, 2, "grep: bad regexp: missing ): a(\n"},
      {{"grep", "x", "--since", "soon"},
       2,
       "grep: bad --since \"soon\" (want a span such as 90m, 12h, 7d, 2w, or a date)\n"},
      {{"grep", "x", "--bogus"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out_.str(), "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(err_.str().rfind(c.err, 0), 0u) << err_.str();
  }
}

// A transcript's folder, title and text reach the terminal escaped: no escape
// sequence, C1 control or bidirectional override of theirs is printed raw.
TEST_F(SearchCommands, GrepPrintsTranscriptTextSafely) {
  transcript::SessionHits s;
  s.sessionId = "3f2a9c1e-aaaa";
  s.cwd = "/w\x1b]0;owned\x07";
  s.title =
      "t\x1b[2J\xc2\x9b"
      "31m";
  s.hits.push_back({.timestamp = "2026-03-01T10:00:00Z",
                    .before = "rm -rf ~/important \u202e",
                    .match = "ok",
                    .after = " \u2066x"});
  EXPECT_EQ(formatGrepSession(s, false, ""),
            "/w\\x1b]0;owned\\x07 · t\\x1b[2J\\u009b31m · 1 match\n"
            "  vorby attach 3f2a9c1e\n"
            "  2026-03-01 10:00  prompt  rm -rf ~/important \\u202eok \\u2066x\n");
}

// Before Claude Code first runs there is no projects folder: nothing to find
// and no usage, and neither is an error.
TEST_F(SearchCommands, NoProjectsFolder) {
  config_.claudeDir = root_ + "/no-such/projects";
  EXPECT_EQ(run({"grep", "needle"}), 1);  // nothing matches
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(run({"usage"}), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SearchCommands, GrepColour) {
  transcript::SessionHits s;
  s.sessionId = "3f2a9c1e-aaaa";
  s.cwd = "/w";
  s.hits.push_back(
      {.timestamp = "2026-03-01T10:00:00Z", .before = "a ", .match = "b", .after = " c"});
  EXPECT_EQ(formatGrepSession(s, true, ""),
            "\033[1m/w · 1 match\033[0m\n"
            "  \033[36mvorby attach 3f2a9c1e\033[0m\n"
            "  \033[90m2026-03-01 10:00\033[0m  prompt  a \033[1;31mb\033[0m c\n");
}

TEST_F(SearchCommands, Usage) {
  EXPECT_EQ(run({"usage", "--by", "model", "--since", "2026-02-01"}), 0) << err_.str();
  // One request of 1,001,000 input tokens, above Sonnet 4.5's 200,000, so at its long-context
  // rates: 1,000 in at $6, 2,000 out at $22.50, 1,000,000 cache read at $0.60 per million.
  EXPECT_EQ(out_.str(),
            "MODEL              INPUT  OUTPUT  CACHE WRITE  CACHE READ  COST\n"
            "claude-sonnet-4-5  1,000  2,000   0            1,000,000   $0.65\n"
            "total              1,000  2,000   0            1,000,000   $0.65\n"
            "Costs are estimates from prices per million tokens (built-in): "
            "claude-sonnet-4-5-20250929 $3/$15/$3.75/$6/$0.3 (above 200000 input tokens "
            "$6/$22.5/$7.5/$12/$0.6) (input/output/cache write 5m/cache write 1h/cache read)\n");
  EXPECT_EQ(run({"usage", "--since", "2026-03-02"}), 0);
  EXPECT_NE(out_.str().find("No assistant messages in this span.\n"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"usage", "--by", "week"},
       "usage: --by: unknown group \"week\" (day, model, project or session)\n"},
      {{"usage", "--since", "-3d"},
       "usage: bad --since \"-3d\" (want a span such as 90m, 12h, 7d, 2w, or a date)\n"},
      {{"usage", "extra"}, "usage: unexpected argument \"extra\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err_.str().rfind(c.err, 0), 0u) << err_.str();
  }
}

TEST(ParseSince, Spans) {
  const int64_t now = 1772701200000;
  EXPECT_EQ(parseSince("90m", now), now - 90 * 60000);
  EXPECT_EQ(parseSince("7d", now), now - 7 * 86400000LL);
  EXPECT_EQ(parseSince("2w", now), now - 14 * 86400000LL);
  EXPECT_EQ(parseSince("2026-03-05", now), 1772668800000);
  EXPECT_FALSE(parseSince("7y", now));
  EXPECT_FALSE(parseSince("", now));
  EXPECT_FALSE(parseSince("99999999999d", now));
}

}  // namespace
}  // namespace vorby::cli
