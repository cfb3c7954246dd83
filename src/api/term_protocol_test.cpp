#include "api/term_protocol.h"

#include <gtest/gtest.h>

namespace vorby::api {
namespace {

TEST(TermProtocol, Handshake) {
  struct Case {
    std::string msg;
    bool text;
    TermSize want;
  };
  const std::vector<Case> cases = {
      {R"({"AuthToken": "", "columns": 120, "rows": 40})", true, {120, 40}},
      {R"({"columns": 0, "rows": 0})", true, {80, 24}},
      {R"({"columns": 100})", false, {100, 24}},  // binary beginning with "{"
      {R"( {"columns": 100})", false, {80, 24}},  // binary not beginning with "{"
      {R"({"columns": 65536, "rows": 40})", true, {80, 24}},
      {R"({"columns": 65535, "rows": 65535})", true, {1000, 1000}},  // what a screen can show
      {R"({"columns": 1001, "rows": 1})", true, {1000, 1}},
      {R"({"columns": -1, "rows": 40})", true, {80, 24}},
      {R"({"columns": "120", "rows": 40})", true, {80, 24}},
      {R"({"columns": 1.5, "rows": 40})", true, {80, 24}},
      {"not json", true, {80, 24}},
      {"", true, {80, 24}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTermHandshake(c.msg, c.text), c.want) << c.msg;
}

TEST(TermProtocol, Resize) {
  EXPECT_EQ(parseTermResize(R"({"columns": 100, "rows": 30})"), (TermSize{100, 30}));
  EXPECT_EQ(parseTermResize(R"({"columns": 65535, "rows": 1})"), (TermSize{1000, 1}));
  EXPECT_EQ(parseTermResize(R"({"columns": 65535, "rows": 65535})"), (TermSize{1000, 1000}));
  EXPECT_EQ(parseTermResize(R"({"columns": 1000, "rows": 1000})"), (TermSize{1000, 1000}));
  EXPECT_EQ(parseTermResize(R"({"columns": 100, "rows": 0})"), std::nullopt);
  EXPECT_EQ(parseTermResize(R"({"columns": 100})"), std::nullopt);
  EXPECT_EQ(parseTermResize(R"({"columns": 70000, "rows": 30})"), std::nullopt);
  EXPECT_EQ(parseTermResize("[]"), std::nullopt);
}

TEST(TermProtocol, Commands) {
  EXPECT_EQ(termCommandOf(""), TermCommand::kIgnore);
  EXPECT_EQ(termCommandOf("0"), TermCommand::kInput);
  EXPECT_EQ(termCommandOf("0ls\r"), TermCommand::kInput);
  EXPECT_EQ(termCommandOf("1{}"), TermCommand::kResize);
  EXPECT_EQ(termCommandOf("9"), TermCommand::kPing);
  EXPECT_EQ(termCommandOf("2x"), TermCommand::kIgnore);
  EXPECT_EQ(termCommandOf("{"), TermCommand::kIgnore);
  EXPECT_EQ(termOutputMessage(std::string_view("a\0b", 3)), std::string("0a\0b", 4));
}

}  // namespace
}  // namespace vorby::api
