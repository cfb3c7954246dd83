#include "http/answer.h"

#include <gtest/gtest.h>

namespace vorby::http {
namespace {

TEST(StatusOf, EachKindHasItsStatusAndContextKeepsTheKind) {
  struct Case {
    ErrorKind kind;
    http::status status;
  } cases[] = {
      {ErrorKind::internal, http::status::internal_server_error},
      {ErrorKind::notFound, http::status::not_found},
      {ErrorKind::invalid, http::status::bad_request},
      {ErrorKind::conflict, http::status::conflict},
      {ErrorKind::unavailable, http::status::service_unavailable},
      {ErrorKind::tooLarge, http::status::payload_too_large},
  };
  for (const auto& c : cases) {
    Error e = Error{"inner", c.kind}.wrap("outer");
    EXPECT_EQ(e.message, "outer: inner");
    EXPECT_EQ(statusOf(e.kind), c.status) << static_cast<int>(c.kind);
  }
  EXPECT_EQ(fail("x").error().kind, ErrorKind::internal);
}

}  // namespace
}  // namespace vorby::http
