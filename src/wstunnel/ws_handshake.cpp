/*
 * Tests an upgrade request step by step, stopping at the first failure, and hands back its key
 * trimmed, in the form acceptKey hashes.
 */
#include "wstunnel/ws_handshake.h"

#include <openssl/evp.h>

#include <boost/beast/core/string.hpp>
#include <span>

#include "base/encoding.h"
#include "base/text.h"

namespace vorby::mesh {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Whether key is 16 bytes in padded base64 (24 characters, the last one's
// unused bits zero: the decoder refuses any other form).
bool validKey(std::string_view key) {
  auto bytes = fromBase64(key);
  // Both sizes count: 24 characters can also carry 17 or 18 bytes, while 16 bytes always take 24
  // with padding.
  return key.size() == 24 && bytes && bytes->size() == 16;
}

}  // namespace

std::string acceptKey(std::string_view key) {
  // The key's text is hashed as it stands, not the 16 bytes it decodes to.
  std::string in = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives an empty string; otherwise n is 20, SHA-1's length, which encodes to 28
  // characters.
  if (!EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha1(), nullptr)) return {};
  return toBase64(std::span<const uint8_t>(digest, n));
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = trimSpace(value.substr(0, comma));
    // Whole items are compared: "keep-alive, Upgrade" matches "upgrade" on the second pass,
    // "upgrade-x" never does.
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Result<std::string> checkUpgradeRequest(const http::request_header<http::fields>& req) {
  if (req.method() != http::verb::get) return failAs(ErrorKind::invalid, "not a GET");
  if (req.version() != 11) return failAs(ErrorKind::invalid, "not HTTP/1.1");
  // A missing field reads as empty, so it lists no token and fails here.
  if (!headerHasToken(req[http::field::upgrade], "websocket") ||
      !headerHasToken(req[http::field::connection], "upgrade"))
    return failAs(ErrorKind::invalid, "not a websocket upgrade");
  if (req[http::field::sec_websocket_version] != "13")
    return failAs(ErrorKind::invalid, "unsupported websocket version");
  std::string_view key = trimSpace(req[http::field::sec_websocket_key]);
  if (!validKey(key)) return failAs(ErrorKind::invalid, "bad Sec-WebSocket-Key");
  // Copied, so that the answer can outlive the request.
  return std::string(key);
}

}  // namespace vorby::mesh
