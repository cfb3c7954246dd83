"""A test hub: the hub's HTTP API as a device sees it, on loopback, plain and over TLS.

It serves enrolment by code, web pairing, the device configuration and session sync the way the
real hub answers them, keeps everything it receives for the test to inspect, and can be told to
misbehave (answers that are not JSON or of the wrong shape, oversized, trickled, cut or dropped).
See README.md beside this file for the calls and the control endpoints.

Run:  python3 hub.py --dir DIR [--code CODE]...
It makes a test CA and server certificates in DIR (with the openssl command), listens on free
ports of 127.0.0.1, prints one JSON line with the ports and the CA file to stdout, and runs until
it is killed (or, with --watch-stdin, until its standard input closes).
"""

import argparse
import base64
import json
import os
import secrets
import socket
import ssl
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

    def new_device(self, request, tls):
        """Enrols a device; returns its connectResp fields."""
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
                "mesh_url": f"{scheme}://127.0.0.1:{self.ports['https' if tls else 'http']}/mesh",
                "mesh_token": token,
                "keepalive_sec": 25,
                "public_key": request.get("public_key") or request.get("pubkey") or "",
            }
            self.devices[token] = device
            answer = {k: v for k, v in device.items() if k != "public_key"}
            for k in ("proxy_port", "proxy_scheme", "proxy_ca"):
                if self.config.get(k):
                    answer[k] = self.config[k]
            return answer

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
        self.send(200, self.hub.new_device(req, self.server.tls))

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
                enrolled = self.hub.new_device(pairing["request"], self.server.tls)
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
                hub.config.update(arg)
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
