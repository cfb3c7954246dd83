// The wireguard library: the WireGuard protocol and a device running it, for
// a device and a server alike.
//
// Owns: the Noise_IKpsk2 handshake and its keys (noise.h), cookies under load
// (cookie.h), the replay window (replay.h), cryptokey routing (allowed_ips.h),
// the protocol as a pure state machine (machine.h), the configuration's text
// form (uapi.h), and the device that runs the machine on threads (device.h)
// over a Bind for datagrams (bind.h) and a Tun for IP packets (tun.h).
//
// May call: base, libsodium, OpenSSL's libcrypto. Never the stack, the tunnel's
// WebSocket, HTTP, nor anything of the device's side (mesh, transcript,
// sessions, api): a Bind and a Tun are all it knows of where packets go
// (scripts/check-layers.sh keeps that so).
#pragma once

#include "wireguard/allowed_ips.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"
#include "wireguard/machine.h"
#include "wireguard/noise.h"
#include "wireguard/tun.h"
#include "wireguard/uapi.h"
