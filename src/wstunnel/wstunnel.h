// The wstunnel library: WireGuard's datagrams over a WebSocket, the same
// framing for the device that dials and for the server that accepts.
//
// Owns: WebSocket frames for either end, masked from a client and unmasked
// from a server (ws_frame.h); the opening handshake's checks (ws_handshake.h);
// the connection, dialed (ws:// or wss://) or accepted from a server's TCP
// listener, with its read-ahead, write queue and pings (ws_conn.h); and the
// WireGuard bind that carries one datagram per binary message (ws_bind.h).
//
// May call: https (the dialer: name lookup, TLS, certificate checks),
// wireguard (the Bind it implements), base, Boost.Beast, OpenSSL. Never the
// stack nor anything of the device's side (mesh, transcript, sessions, api).
#pragma once

#include "wstunnel/ws_bind.h"
#include "wstunnel/ws_conn.h"
#include "wstunnel/ws_frame.h"
#include "wstunnel/ws_handshake.h"
