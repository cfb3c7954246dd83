"""A test hub: the hub's HTTP API as a device sees it, on loopback, plain and over TLS.

It serves enrolment by code, web pairing, the device configuration and session sync the way the
real hub answers them, and the tunnel WebSocket behind `mesh_url`, whose binary messages it
relays as UDP datagrams to a peer the test names; it keeps everything it receives for the test to
inspect, and can be told to misbehave (answers that are not JSON or of the wrong shape,
oversized, trickled, cut or dropped; tunnels closed or dropped).
See README.md beside this file for the calls and the control endpoints.

Run:  python3 hub.py --dir DIR [--code CODE]...
It makes a test CA and server certificates in DIR (with the openssl command), listens on free
ports of 127.0.0.1, prints one JSON line with the ports and the CA file to stdout, and runs until
it is killed (or, with --watch-stdin, until its standard input closes).
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MIB = 1 << 20


# --- certificates -------------------------------------------------------------------------------

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(folder):
    """A CA and two server certificates signed by it: one for 127.0.0.1, ::1 and localhost, one
    for a name nothing here is reached by (hub.invalid), for the host-name check."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=vorby test hub CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    for name, san in (("server", "IP:127.0.0.1,IP:::1,DNS:localhost"),
                      ("wrong-name", "DNS:hub.invalid")):
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n"
                    "basicConstraints=CA:FALSE\n")
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=vorby test hub", cwd=folder)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext",
                "-out", name + ".pem", cwd=folder)


def tls_context(folder, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    return ctx


# --- the hub's state ----------------------------------------------------------------------------

class Hub:
    """Everything the hub knows and received; one lock guards it all."""

    def __init__(self, folder, codes):
        self.folder = folder
        self.lock = threading.Lock()
        self.codes = set(codes)
        self.requests = []          # every API request received, in order
        self.faults = []            # {"path", "mode", ..., "count"}
        self.devices = {}           # mesh token -> device record (the connectResp fields)
        self.pairings = {}          # pair id -> {"pollToken", "status", "request", "fields", ...}
        self.summaries = {}         # mesh token -> the last "sessions" list pushed
        self.blobs = {}             # session id -> bytes held
        self.have_override = {}     # session id -> length the next summary answer claims
        self.tunnels = []           # the open tunnels (Tunnel)
        self.closed_tunnels = []    # what the ended ones reported, with how they ended
        self.next_tunnel = 1
        self.peer = None            # (host, port) every tunnel relays to, once a test sets it
        self.pongs = True           # whether tunnels answer the device's pings
        self.reads = True           # whether tunnels read from the device at all
        self.ping_flood = False     # whether tunnels send the device pings without pause
        self.config = {             # the device-config answer, minus the hub key and address
            "proxy_port": 0, "proxy_scheme": "", "proxy_ca": "",
        }
        self.cloud_key = base64.b64encode(secrets.token_bytes(32)).decode()
        self.ports = {}
        self.log_file = open(os.path.join(folder, "requests.jsonl"), "a", encoding="utf-8")

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()

    def take_fault(self, path):
        with self.lock:
            for f in self.faults:
                if f["path"] in (path, "*"):
                    if f.get("count", 0) > 0:
                        f["count"] -= 1
                        if f["count"] == 0:
                            self.faults.remove(f)
                    return f
        return None

    def new_device(self, request, tls, host, port):
        """Enrols a device; returns its connectResp fields. The tunnel is on the listener the
        device enrolled through, named as the device named the hub (`host`, from its Host)."""
        with self.lock:
            n = len(self.devices) + 2
            token = "mt-" + secrets.token_hex(16)
            scheme = "wss" if tls else "ws"
            device = {
                "device_id": f"dev-{n - 1}",
                "name": request.get("hostname") or f"device-{n - 1}",
                "owner": "test-owner",
                "overlay_ip": f"100.64.0.{n}",
                "overlay_cidr": "100.64.0.0/16",
                "cloud_public_key": self.cloud_key,
                "cloud_overlay_ip": "100.64.0.1",
                "mesh_url": f"{scheme}://{host}:{port}/mesh",
                "mesh_token": token,
                "keepalive_sec": 25,
                "public_key": request.get("public_key") or request.get("pubkey") or "",
            }
            self.devices[token] = device
            answer = {k: v for k, v in device.items() if k != "public_key"}
            for k in ("proxy_port", "proxy_scheme", "proxy_ca"):
                if self.config.get(k):
                    answer[k] = self.config[k]
            # "enrol_fields" and "connect_fields" are two names for the same thing.
            answer = merge(answer, self.config.get("enrol_fields"))
            return merge(answer, self.config.get("connect_fields"))

    def device(self, query):
        token = (query.get("token") or [""])[0]
        with self.lock:
            return token, self.devices.get(token)


def merge(answer, fields):
    """Overrides from a test: a key set to null is removed."""
    for k, v in (fields or {}).items():
        if v is None:
            answer.pop(k, None)
        else:
            answer[k] = v
    return answer


# --- the tunnel: a WebSocket (RFC 6455) relayed to UDP ------------------------------------------

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
WS_MESSAGE_LIMIT = 65536      # the largest message the hub takes, as the device's side reads
CLOSE_WAIT = 5                # seconds to wait for the device's answer to the hub's close frame
UDP_BATCH = 64                # datagrams from the peer relayed per write to the device
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
FLOOD_BATCH = 512             # pings (of 125 bytes each) per write while flooding


class ProtocolError(Exception):
    """The device broke the WebSocket protocol; the tunnel ends with this close code."""

    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def ws_frame(opcode, payload=b""):
    """One unfragmented, unmasked frame, as a server sends it."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def ws_parse(buf):
    """Takes one frame from the front of `buf`: (fin, opcode, payload, 0), or None until the
    whole frame is there. A data frame above the message limit is not buffered: its header is
    taken and (fin, opcode, b"", its payload's length) tells the caller how much to skip. A frame
    that can never be valid raises ProtocolError."""
    if len(buf) < 2:
        return None
    b0, b1 = buf[0], buf[1]
    fin, opcode, n = bool(b0 & 0x80), b0 & 0x0F, b1 & 0x7F
    if b0 & 0x70:
        raise ProtocolError(1002, "reserved bits set")
    if not b1 & 0x80:
        raise ProtocolError(1002, "client frame not masked")
    if opcode >= OP_CLOSE:
        if opcode > OP_PONG:
            raise ProtocolError(1002, f"unknown opcode {opcode}")
        if not fin or n > 125:
            raise ProtocolError(1002, "control frame fragmented or longer than 125 bytes")
    elif opcode > OP_BINARY:
        raise ProtocolError(1002, f"unknown opcode {opcode}")
    pos = 2
    if n == 126:
        if len(buf) < 4:
            return None
        n, pos = struct.unpack_from("!H", buf, 2)[0], 4
    elif n == 127:
        if len(buf) < 10:
            return None
        n, pos = struct.unpack_from("!Q", buf, 2)[0], 10
    if n > WS_MESSAGE_LIMIT:
        del buf[:pos + 4]
        return fin, opcode, b"", n
    if len(buf) < pos + 4 + n:
        return None
    mask = bytes(buf[pos:pos + 4])
    data = bytes(buf[pos + 4:pos + 4 + n])
    del buf[:pos + 4 + n]
    key = (mask * (n // 4 + 1))[:n]
    payload = (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
    return fin, opcode, payload, 0


def parse_peer(text):
    """"<IPv4 address>:<port>" -> (address, port); None when it is not an IPv4 address and port."""
    host, _, port = text.rpartition(":")
    try:
        socket.inet_aton(host)
        port = int(port)
    except (OSError, ValueError):
        return None
    return (host, port) if 0 < port < 65536 and host.count(".") == 3 else None


class Tunnel:
    """One device's open tunnel: its WebSocket and the UDP socket the hub relays from. All reads
    and writes of both sockets happen on the connection's thread (one TLS object is never used
    by two threads); control calls only post a command and wake that thread."""

    def __init__(self, hub, device, tls):
        self.hub = hub
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Every local address, so that a peer in a network namespace behind a veth pair reaches
        # it as well as one on loopback; only datagrams from the peer are relayed.
        self.udp.bind(("0.0.0.0", 0))
        self.wake_r, self.wake_w = socket.socketpair()
        self.commands = []
        self.info = {
            "device": device["device_id"], "name": device["name"],
            "overlay_ip": device["overlay_ip"], "tls": tls,
            "udp_port": self.udp.getsockname()[1],
            "to_peer": {"messages": 0, "bytes": 0},
            "to_device": {"messages": 0, "bytes": 0},
            "dropped": 0,   # device messages that reached no peer (none set, or sendto failed)
            "pings": 0,
        }

    def post(self, command):
        """From a control call: ("close", code), ("drop",), ("send", opcode, payload) or
        ("wake",)."""
        with self.hub.lock:
            self.commands.append(command)
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass  # the tunnel is ending anyway

    def count(self, way, n, messages=1):
        with self.hub.lock:
            self.info[way]["messages"] += messages
            self.info[way]["bytes"] += n

    def run(self, conn, upgrade):
        """Answers the handshake with `upgrade` (which returns the bytes already read past the
        request) and relays until the tunnel ends. The tunnel is listed as open before the answer
        goes out, so a device that has its answer finds its tunnel in the state."""
        self.conn = conn
        # Each datagram goes out as its own small frame at once: with Nagle's algorithm a frame
        # waited for the device's acknowledgement of the one before, which cut TCP through the
        # overlay to a third.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.hub.lock:
            self.info["id"] = self.hub.next_tunnel
            self.hub.next_tunnel += 1
            self.hub.tunnels.append(self)
        end, clean = "connection error", False
        try:
            leftover = upgrade()
            conn.settimeout(10)  # after select says readable, a TLS record may still be arriving
            end = self.relay(bytearray(leftover))
            clean = not end.startswith("dropped")
        except ProtocolError as e:
            # The stream cannot be read on: the close frame goes out and the connection ends.
            self.send_close(e.code, e.reason)
            end = f"protocol error {e.code}: {e.reason}"
        except OSError as e:
            end = f"connection error: {e}"
        finally:
            # The state shows the tunnel ended before the device can see it end.
            with self.hub.lock:
                self.hub.tunnels.remove(self)
                self.hub.closed_tunnels.append({**self.info, "end": end})
            if clean and isinstance(conn, ssl.SSLSocket):
                try:
                    conn.settimeout(CLOSE_WAIT)
                    conn.unwrap()  # close_notify both ways, as a TLS client expects at the end
                except (OSError, ValueError):
                    pass
            try:
                socket.socket.shutdown(conn, socket.SHUT_RDWR)
            except OSError:
                pass
            for s in (self.udp, self.wake_r, self.wake_w):
                s.close()

    def send(self, opcode, payload=b""):
        self.conn.sendall(ws_frame(opcode, payload))

    def send_close(self, code, reason=""):
        try:
            self.send(OP_CLOSE, struct.pack("!H", code) + reason.encode())
        except OSError:
            pass

    def relay(self, buf):
        """Runs the tunnel until it ends; returns how it ended."""
        closing = None       # when the hub sent its close frame
        closed_why = None    # and why, for the end it reports
        message = None       # (opcode, bytearray) of a fragmented message being put together
        skip = 0             # bytes left of an oversized frame being skipped

        def close(code, reason):
            nonlocal closing, closed_why
            if closing is None:
                self.send_close(code, reason)
                closing, closed_why = time.monotonic(), f"{reason} ({code})"

        while True:
            while True:
                if skip:
                    n = min(skip, len(buf))
                    del buf[:n]
                    skip -= n
                    if skip:
                        break
                frame = ws_parse(buf)
                if frame is None:
                    break
                fin, opcode, payload, skip = frame
                if opcode == OP_PING:
                    with self.hub.lock:
                        self.info["pings"] += 1
                        pongs = self.hub.pongs
                    if closing is None and pongs:
                        self.send(OP_PONG, payload)
                    continue
                if opcode == OP_PONG:
                    continue
                if opcode == OP_CLOSE:
                    if len(payload) == 1:
                        raise ProtocolError(1002, "close frame of one byte")
                    if closing is not None:
                        return closed_why
                    self.send(OP_CLOSE, payload[:2])
                    code = struct.unpack("!H", payload[:2])[0] if payload else None
                    return f"closed by the device ({code})"
                if closing is not None:
                    continue  # data after the hub's close frame is not relayed any more
                if opcode == OP_CONT:
                    if message is None:
                        raise ProtocolError(1002, "continuation without a message")
                    message[1].extend(payload)
                else:
                    if message is not None:
                        raise ProtocolError(1002, "new message inside a fragmented one")
                    message = (opcode, bytearray(payload))
                if skip or len(message[1]) > WS_MESSAGE_LIMIT:
                    # The rest of the stream is still frames: the device reads the close frame
                    # and answers it.
                    message = None
                    close(1009, "message too big")
                    continue
                if fin:
                    opcode, data = message
                    message = None
                    if opcode == OP_BINARY:
                        self.to_peer(bytes(data))
            pending = getattr(self.conn, "pending", lambda: 0)()
            timeout = None if closing is None else max(0, closing + CLOSE_WAIT - time.monotonic())
            if closing is not None and timeout == 0:
                return closed_why + ", no answer"
            with self.hub.lock:
                reads = self.hub.reads
                flood = self.hub.ping_flood and closing is None
            if flood:
                # As fast as the socket takes them; a device that stops reading ends it.
                self.conn.sendall(ws_frame(OP_PING, b"p" * 125) * FLOOD_BATCH)
                timeout = 0
            # A hub that stops reading leaves the device's writes to fill the socket buffers.
            watched = [self.conn, self.udp, self.wake_r] if reads else [self.udp, self.wake_r]
            readable = [self.conn] if pending and reads else \
                select.select(watched, [], [], timeout)[0]
            if self.conn in readable:
                data = self.conn.recv(65536)
                if not data:
                    return closed_why if closing is not None else "device hung up"
                buf.extend(data)
            if self.udp in readable:
                # Every datagram waiting goes out in one write: a frame per system call held the
                # relay, not the tunnel, to a fraction of the overlay's speed.
                with self.hub.lock:
                    peer = self.hub.peer
                frames, sizes = [], []
                for _ in range(UDP_BATCH):
                    try:
                        data, addr = self.udp.recvfrom(65536, socket.MSG_DONTWAIT if sizes else 0)
                    except BlockingIOError:
                        break
                    if closing is None and addr == peer:
                        frames.append(ws_frame(OP_BINARY, data))
                        sizes.append(len(data))
                if frames:
                    self.conn.sendall(b"".join(frames))
                    self.count("to_device", sum(sizes), len(sizes))
            if self.wake_r in readable:
                self.wake_r.recv(64)
                with self.hub.lock:
                    commands, self.commands = self.commands, []
                for command in commands:
                    if command[0] == "drop":
                        return "dropped by the hub"
                    if command[0] == "close":
                        close(command[1], "closed by the hub")
                    if command[0] == "send" and closing is None:
                        self.send(command[1], command[2])
                        self.count("to_device", len(command[2]))

    def to_peer(self, data):
        with self.hub.lock:
            peer = self.hub.peer
        try:
            if peer is None:
                raise OSError("no peer")
            self.udp.sendto(data, peer)
        except OSError:
            with self.hub.lock:
                self.info["dropped"] += 1
            return
        self.count("to_peer", len(data))


# --- HTTP ---------------------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vorby-test-hub"

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread, so a client that never
        # completes it holds up no one else.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        if self.server.verbose:
            super().log_message(*args)

    # Every method goes through one dispatcher.
    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    @property
    def hub(self):
        return self.server.hub

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body, content_type="application/json"):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        body = self.read_body()
        if url.path.startswith("/_hub/"):
            return self.control(url.path[len("/_hub/"):], body)
        self.hub.record({
            "method": self.command,
            "path": url.path,
            "query": {k: v[0] for k, v in query.items()},
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode(),
            "tls": self.server.tls,
        })
        fault = self.hub.take_fault(url.path)
        if fault:
            return self.misbehave(fault)
        routes = {
            ("POST", "/connect"): self.enrol,
            ("POST", "/api/pair/start"): self.pair_start,
            ("GET", "/api/pair/poll"): self.pair_poll,
            ("GET", "/api/device/config"): self.device_config,
            ("POST", "/api/device/sessions"): self.sessions,
        }
        route = routes.get((self.command, url.path))
        if route:
            return route(query, body)
        if self.command == "GET" and url.path == "/mesh" and \
                "websocket" in (self.headers.get("Upgrade") or "").lower():
            return self.tunnel(query)
        parts = url.path.split("/")
        # /api/device/sessions/<sid>/blob
        if self.command == "PUT" and len(parts) == 6 and parts[:4] == ["", "api", "device",
                                                                        "sessions"] \
                and parts[5] == "blob":
            return self.blob(urllib.parse.unquote(parts[4]), query, body)
        self.send(404, {"error": "not found"})

    # --- the hub's API --------------------------------------------------------------------------

    def json_object(self, body):
        try:
            value = json.loads(body)
        except ValueError:
            return None
        return value if isinstance(value, dict) else None

    def enrol(self, query, body):
        req = self.json_object(body)
        if req is None or not isinstance(req.get("code"), str):
            return self.send(400, {"error": "bad request"})
        with self.hub.lock:
            good = req["code"] in self.hub.codes
        if not good:
            return self.send(403, {"error": "bad code"})
        self.send(200, self.hub.new_device(req, self.server.tls, *self.hub_address()))

    def hub_address(self):
        """The host the device named this hub by (its Host header, without the port), and the
        port of the listener it reached."""
        host = self.headers.get("Host") or "127.0.0.1"
        host = host[:host.index("]") + 1] if host.startswith("[") and "]" in host \
            else host.split(":")[0]
        return host or "127.0.0.1", self.server.server_address[1]

    def pair_start(self, query, body):
        req = self.json_object(body)
        if req is None or not isinstance(req.get("pubkey"), str):
            return self.send(400, {"error": "bad request"})
        pair_id = "p-" + secrets.token_hex(6)
        poll_token = "pt-" + secrets.token_hex(16)
        with self.hub.lock:
            self.hub.pairings[pair_id] = {"pollToken": poll_token, "status": "pending",
                                          "request": req, "fields": None, "answer": None}
            expires = self.hub.config.get("pair_expires_in_sec", 600)
        scheme = "https" if self.server.tls else "http"
        self.send(200, {"pairId": pair_id,
                        "linkUrl": f"{scheme}://{self.headers.get('Host')}/pair/{pair_id}",
                        "pollToken": poll_token, "expiresInSec": expires})

    def pair_poll(self, query, body):
        pair_id = (query.get("id") or [""])[0]
        with self.hub.lock:
            pairing = self.hub.pairings.get(pair_id)
            if pairing:
                pairing["polls"] = pairing.get("polls", 0) + 1
        if pairing is None:
            return self.send(404, {"error": "unknown pairing"})
        if self.headers.get("Authorization") != "Bearer " + pairing["pollToken"]:
            return self.send(401, {"error": "bad poll token"})
        status = pairing["status"]
        answer = {"status": status}
        if status == "approved":
            with self.hub.lock:
                enrolled = pairing["answer"]
            if enrolled is None:
                enrolled = self.hub.new_device(pairing["request"], self.server.tls,
                                               *self.hub_address())
                with self.hub.lock:
                    pairing["answer"] = enrolled
            answer.update(enrolled)
        self.send(200, merge(answer, pairing["fields"]))

    def device_config(self, query, body):
        token, device = self.hub.device(query)
        if device is None:
            return self.send(401, {"error": "bad token"})
        with self.hub.lock:
            answer = {"cloud_public_key": self.hub.cloud_key, "cloud_overlay_ip": "100.64.0.1"}
            answer.update({k: v for k, v in self.hub.config.items()
                           if k in ("proxy_port", "proxy_scheme", "proxy_ca")})
            answer = merge(answer, self.hub.config.get("fields"))
        self.send(200, answer)

    def sessions(self, query, body):
        token, device = self.hub.device(query)
        if device is None:
            return self.send(401, {"error": "bad token"})
        req = self.json_object(body)
        if req is None or not isinstance(req.get("sessions"), list):
            return self.send(400, {"error": "bad request"})
        with self.hub.lock:
            self.hub.summaries[token] = req["sessions"]
            have = {sid: len(data) for sid, data in self.hub.blobs.items()}
            have.update(self.hub.have_override)
            self.hub.have_override = {}
        self.send(200, {"have": have})

    def blob(self, sid, query, body):
        token, device = self.hub.device(query)
        if device is None:
            return self.send(401, {"error": "bad token"})
        try:
            start = int((query.get("from") or [""])[0])
        except ValueError:
            return self.send(400, {"error": "bad from"})
        with self.hub.lock:
            held = self.hub.blobs.get(sid, b"")
            if start != len(held):
                return self.send(409, {"bytes": len(held)})
            self.hub.blobs[sid] = held + body
            n = len(self.hub.blobs[sid])
        self.send(200, {"bytes": n})

    def tunnel(self, query):
        token, device = self.hub.device(query)
        if device is None:
            return self.send(401, {"error": "bad token"})
        key = self.headers.get("Sec-WebSocket-Key", "")
        try:
            key_ok = len(base64.b64decode(key, validate=True)) == 16
        except ValueError:
            key_ok = False
        connection = [t.strip().lower() for t in (self.headers.get("Connection") or "").split(",")]
        if not key_ok or "upgrade" not in connection or \
                self.headers.get("Sec-WebSocket-Version") != "13":
            return self.send(400, {"error": "bad websocket handshake"})
        self.close_connection = True

        def upgrade():
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", ws_accept(key))
            self.end_headers()
            # A client may send its first frames right behind the request; whatever the
            # request reader buffered already belongs to the WebSocket.
            self.connection.settimeout(0)
            try:
                return self.rfile.read1(65536) or b""
            except (OSError, ValueError):
                return b""

        Tunnel(self.hub, device, self.server.tls).run(self.connection, upgrade)

    # --- misbehaviour ---------------------------------------------------------------------------

    def misbehave(self, fault):
        mode = fault["mode"]
        if mode == "answer":  # a canned answer: status, body (text), content_type
            return self.send(fault.get("status", 200), fault.get("body", ""),
                             fault.get("content_type", "application/json"))
        if mode == "not_json":
            return self.send(200, "<html>not json</html>", "text/html")
        if mode == "wrong_shape":
            return self.send(200, ["not", "an", "object"])
        if mode == "big":  # size bytes of body, with Content-Length or chunked
            size = fault.get("size", MIB + 1)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if fault.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                left = size
                while left:
                    n = min(left, 64 * 1024)
                    self.wfile.write(b"%x\r\n" % n + b"x" * n + b"\r\n")
                    left -= n
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.write(b"x" * size)
            return None
        if mode == "trickle":  # the headers, then one byte of body every `interval` seconds
            size = fault.get("size", 100)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            for _ in range(size):
                time.sleep(fault.get("interval", 0.2))
                try:
                    self.wfile.write(b" ")
                except OSError:
                    break
            self.close_connection = True
            return None
        if mode == "cut":  # the headers and part of the body, then the connection closes
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"cut":')
            return self.drop()
        if mode == "ack":  # 200 {"bytes": from + add}, whatever was sent
            try:
                start = int((urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                             .get("from") or ["0"])[0])
            except ValueError:
                start = 0
            return self.send(200, {"bytes": start + fault.get("add", 1)})
        if mode == "drop":  # no answer at all
            return self.drop()
        if mode == "stall":  # no answer until the client gives up (at most `seconds`)
            self.connection.settimeout(fault.get("seconds", 60))
            try:
                self.connection.recv(1)
            except OSError:
                pass
            return self.drop()
        return self.send(500, {"error": f"unknown fault mode {mode}"})

    def drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # --- control ------------------------------------------------------------------------------

    def control(self, what, body):
        try:
            arg = json.loads(body) if body else {}
        except ValueError:
            return self.send(400, {"error": "control body is not JSON"})
        hub = self.hub
        if what == "info" and self.command == "GET":
            return self.send(200, {**hub.ports, "ca": os.path.join(hub.folder, "ca.pem")})
        if what == "requests" and self.command == "GET":
            with hub.lock:
                return self.send(200, {"requests": hub.requests})
        if what == "state" and self.command == "GET":
            with hub.lock:
                state = {
                    "codes": sorted(hub.codes),
                    "devices": list(hub.devices.values()),
                    "pairings": {k: {"status": v["status"], "polls": v.get("polls", 0),
                                     "request": v["request"]}
                                 for k, v in hub.pairings.items()},
                    "summaries": hub.summaries,
                    "blobs": {k: base64.b64encode(v).decode() for k, v in hub.blobs.items()},
                    "tunnel_peer": f"{hub.peer[0]}:{hub.peer[1]}" if hub.peer else None,
                    # Copies: the tunnels' threads go on counting while this is sent.
                    "tunnels": json.loads(json.dumps([t.info for t in hub.tunnels])),
                    "closed_tunnels": json.loads(json.dumps(hub.closed_tunnels)),
                }
            return self.send(200, state)
        if what == "fault" and self.command == "POST":
            if not isinstance(arg.get("path"), str) or not isinstance(arg.get("mode"), str):
                return self.send(400, {"error": "fault needs path and mode"})
            with hub.lock:
                hub.faults.append(arg)
            return self.send(200, {"ok": True})
        if what == "fault" and self.command == "DELETE":
            with hub.lock:
                hub.faults.clear()
            return self.send(200, {"ok": True})
        if what == "code" and self.command == "POST":
            with hub.lock:
                hub.codes.add(arg["code"])
            return self.send(200, {"ok": True})
        if what == "config" and self.command == "POST":
            with hub.lock:
                # The hub's WireGuard key, for a test whose tunnel peer is a real WireGuard.
                if arg.get("cloud_public_key"):
                    hub.cloud_key = arg.pop("cloud_public_key")
                hub.config.update(arg)
            return self.send(200, {"ok": True})
        if what == "tunnel" and self.command == "POST":
            code = arg.get("code", 1000)
            if not isinstance(code, int) or not 1000 <= code <= 4999:
                return self.send(400, {"error": "code must be a close code, 1000 to 4999"})
            send = arg.get("send")
            if send is not None:
                try:
                    payload = base64.b64decode(send.get("b64", ""), validate=True) + \
                        b"x" * int(send.get("size", 0))
                except (AttributeError, ValueError, TypeError):
                    return self.send(400, {"error": "send must be {\"b64\", \"size\", \"text\"}"})
                message = (OP_TEXT if send.get("text") else OP_BINARY, payload)
            if isinstance(arg.get("pongs"), bool):
                with hub.lock:
                    hub.pongs = arg["pongs"]
            if isinstance(arg.get("reads"), bool):
                with hub.lock:
                    hub.reads = arg["reads"]
            if isinstance(arg.get("ping_flood"), bool):
                with hub.lock:
                    hub.ping_flood = arg["ping_flood"]
            if "peer" in arg:
                peer = parse_peer(arg["peer"]) if isinstance(arg["peer"], str) else None
                if peer is None and arg["peer"] is not None:
                    return self.send(400, {"error": "peer must be \"<IPv4 address>:<port>\""})
                with hub.lock:
                    hub.peer = peer
            with hub.lock:
                tunnels = list(hub.tunnels)
            for t in tunnels:
                if arg.get("drop"):
                    t.post(("drop",))
                elif arg.get("close"):
                    t.post(("close", code))
                elif send is not None:
                    t.post(("send", *message))
                else:
                    t.post(("wake",))  # a tunnel that stopped reading looks at the flag again
            return self.send(200, {"ok": True, "tunnels": len(tunnels)})
        if what.startswith("blob/") and self.command == "POST":
            n = arg.get("bytes", 0)
            if not isinstance(n, int) or n < 0:
                return self.send(400, {"error": "bytes must be a length"})
            sid = urllib.parse.unquote(what[len("blob/"):])
            with hub.lock:
                if n:
                    hub.blobs[sid] = hub.blobs.get(sid, b"")[:n]
                else:
                    hub.blobs.pop(sid, None)
            return self.send(200, {"ok": True})
        if what == "have" and self.command == "POST":
            if not all(isinstance(v, int) for v in arg.values()):
                return self.send(400, {"error": "lengths must be integers"})
            with hub.lock:
                hub.have_override = dict(arg)
            return self.send(200, {"ok": True})
        if what.startswith("pair/") and self.command == "POST":
            with hub.lock:
                pairing = hub.pairings.get(what[len("pair/"):])
                if pairing is None:
                    return self.send(404, {"error": "unknown pairing"})
                pairing["status"] = arg.get("status", pairing["status"])
                pairing["fields"] = arg.get("fields")
            return self.send(200, {"ok": True})
        self.send(404, {"error": "unknown control call"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, hub, tls_ctx, verbose, host="127.0.0.1"):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, 0), Handler)
        self.hub = hub
        self.tls = tls_ctx is not None
        self.verbose = verbose
        if tls_ctx:
            self.socket = tls_ctx.wrap_socket(self.socket, server_side=True,
                                              do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate or hang up early are part of the tests.
        if self.verbose:
            super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True, help="folder for the certificates and request log")
    ap.add_argument("--code", action="append", default=[],
                    help="a connection code the hub accepts (default: good-code)")
    ap.add_argument("--watch-stdin", action="store_true",
                    help="exit when standard input closes (a test's pipe: the hub ends with it)")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    make_certificates(args.dir)
    hub = Hub(args.dir, args.code or ["good-code"])
    servers = {
        "http": Server(hub, None, args.verbose),
        "https": Server(hub, tls_context(args.dir, "server"), args.verbose),
        "https_wrong_name": Server(hub, tls_context(args.dir, "wrong-name"), args.verbose),
    }
    try:
        servers["https6"] = Server(hub, tls_context(args.dir, "server"), args.verbose, "::1")
    except OSError:
        hub.ports["https6"] = None  # a machine without IPv6
    for name, srv in servers.items():
        hub.ports[name] = srv.server_port
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({**hub.ports, "ca": os.path.join(args.dir, "ca.pem")}), flush=True)
    try:
        if args.watch_stdin:
            while sys.stdin.buffer.read(4096):
                pass
        else:
            threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
