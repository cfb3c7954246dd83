// The opening handshake's checks, for both ends: the key a server answers a
// client's key with, and what makes a client's request an upgrade a server
// takes (RFC 6455 section 4).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::mesh {

// The Sec-WebSocket-Accept a server answers to a client's Sec-WebSocket-Key.
std::string acceptKey(std::string_view key);

// Whether a comma-separated header value lists token (any case).
bool headerHasToken(std::string_view value, std::string_view token);

// A client's upgrade request as a server takes it: GET over HTTP/1.1, Upgrade
// websocket, Connection listing upgrade, version 13 and a key of 16 bytes in
// base64. Answers the key; errors (kind invalid) say what is missing, as the
// 400 answer's body: "not a GET", "not HTTP/1.1", "not a websocket upgrade",
// "unsupported websocket version", "bad Sec-WebSocket-Key".
Result<std::string> checkUpgradeRequest(
    const boost::beast::http::request_header<boost::beast::http::fields>& req);

}  // namespace vorby::mesh
