// The body of the HTTP request being handled, as a BodySource for the
// multipart parser. Header-only so the parser itself stays free of Beast.
#pragma once

#include "http/http_server.h"
#include "http/multipart.h"

namespace vorby::http {

class ExchangeBodySource : public BodySource {
 public:
  explicit ExchangeBodySource(Exchange& ex) : ex_(ex) {}

  // The transfer coding can yield a read without content bytes (a chunk
  // header); only the end of the body answers 0.
  Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      auto r = ex_.readBodySome(buf, n);
      if (!r) return std::unexpected(r.error());
      if (*r > 0 || ex_.bodyDone()) return *r;
    }
  }

 private:
  Exchange& ex_;
};

}  // namespace vorby::http
