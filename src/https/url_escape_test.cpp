/*
 * Runs one table of inputs through both escapers, covering the bytes on which they differ (space
 * and the path's kept punctuation) and those both must escape, "%" and non-ASCII bytes included.
 */
#include "https/url_escape.h"

#include <gtest/gtest.h>

namespace vorby::https {
namespace {

TEST(UrlEscape, QueryValuesAndPathSegments) {
  struct Case {
    std::string_view in, query, path;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e", "a%2Fb%3Fc%23d%25e"},
      {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+,:;=@"},
      {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
  }
}

}  // namespace
}  // namespace vorby::https
