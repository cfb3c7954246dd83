#include "wstunnel/ws_handshake.h"

#include <openssl/evp.h>

#include <boost/beast/core/string.hpp>
#include <span>

#include "base/text.h"

namespace vorby::mesh {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// Whether key is 16 bytes in padded base64: 22 characters of the alphabet,
// "==", and the last character's unused bits zero.
bool validKey(std::string_view key) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    auto at = kAlphabet.find(key[i]);
    if (at == std::string_view::npos) return false;
    if (i == 21 && (at & 0x0F) != 0) return false;
  }
  return true;
}

}  // namespace

std::string acceptKey(std::string_view key) {
  std::string in = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha1(), nullptr)) return {};
  return base64(std::span<const uint8_t>(digest, n));
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = trimSpace(value.substr(0, comma));
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Result<std::string> checkUpgradeRequest(const http::request_header<http::fields>& req) {
  if (req.method() != http::verb::get) return failAs(ErrorKind::invalid, "not a GET");
  if (req.version() != 11) return failAs(ErrorKind::invalid, "not HTTP/1.1");
  if (!headerHasToken(req[http::field::upgrade], "websocket") ||
      !headerHasToken(req[http::field::connection], "upgrade"))
    return failAs(ErrorKind::invalid, "not a websocket upgrade");
  if (req[http::field::sec_websocket_version] != "13")
    return failAs(ErrorKind::invalid, "unsupported websocket version");
  std::string_view key = trimSpace(req[http::field::sec_websocket_key]);
  if (!validKey(key)) return failAs(ErrorKind::invalid, "bad Sec-WebSocket-Key");
  return std::string(key);
}

}  // namespace vorby::mesh
