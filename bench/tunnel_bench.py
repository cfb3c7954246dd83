#!/usr/bin/env python3
"""TCP throughput through the overlay of `vorby connect`, both ways, beside wireguard-go talking
to wireguard-go over a veth pair in the same run, and the resident memory of `vorby connect` with
the tunnel up and idle. Needs root (network namespaces), wireguard-go, wg, ip and curl.
Usage: tunnel_bench.py [path/to/vorby] [--mib N] [--rounds N] [--loss PERCENT]
                       [--wrap "valgrind --tool=callgrind"]

The overlay's way: a client in a network namespace -> wireguard-go there -> UDP over a veth pair
to the root namespace -> the test hub's relay (tests/hub/hub.py) -> the tunnel WebSocket ->
`vorby connect`'s WireGuard and TCP/IP stack -> an exposed port on 127.0.0.1, served by this
script. The reference: the same client and server in two namespaces joined by a veth pair, each
behind its own wireguard-go, kernel TCP on both ends. Nothing leaves the machine: every address
is in a namespace made here or on loopback. --loss drops that share of the packets crossing
the veth pair that carries WireGuard's UDP, each way, on both paths alike (nftables rules in the
namespaces made here, so they go with them). The same script is the client and the server inside
the namespaces (--serve, --client)."""
import argparse, json, os, shlex, shutil, signal, socket, subprocess, sys, tempfile, threading, time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHUNK = 256 * 1024


# --- the two ends of a transfer -----------------------------------------------------------------
# The client sends "U" or "D" and the size (8 bytes). Upload: the client sends that many bytes
# and the server answers one byte once it has them all. Download: the server sends them and
# closes. The client's clock runs from connecting to the last byte (or the answer).

def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        got = conn.recv(n - len(data))
        if not got:
            raise ConnectionError("closed early")
        data += got
    return data


def send_zeros(conn, size):
    block = memoryview(bytes(CHUNK))
    left = size
    while left:
        n = min(left, CHUNK)
        conn.sendall(block[:n])
        left -= n


def handle(conn):
    with conn:
        head = recv_exact(conn, 9)
        size = int.from_bytes(head[1:], "big")
        buf = bytearray(CHUNK)
        if head[:1] == b"U":
            left = size
            while left:
                n = conn.recv_into(buf, min(left, CHUNK))
                if not n:
                    return
                left -= n
            conn.sendall(b"k")
        else:
            send_zeros(conn, size)
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(CHUNK):
                pass


def listen(host, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen()
    return s


def serve(s):
    while True:
        try:
            c, _ = s.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(c,), daemon=True).start()


def client(host, port, mode, size):
    start = time.perf_counter()
    with socket.create_connection((host, port), timeout=120) as c:
        c.sendall(mode.encode() + size.to_bytes(8, "big"))
        if mode == "U":
            send_zeros(c, size)
            recv_exact(c, 1)
        else:
            buf = bytearray(CHUNK)
            got = 0
            while got < size:
                n = c.recv_into(buf)
                if not n:
                    raise ConnectionError(f"closed after {got} bytes")
                got += n
    return time.perf_counter() - start


# --- namespaces and wireguard-go ----------------------------------------------------------------

def run(*argv, input=None):
    r = subprocess.run(argv, capture_output=True, text=True, input=input)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {r.stdout}{r.stderr}".strip())
    return r.stdout.strip()


def usage(pid):
    """User and system time of a process (all its threads) so far, and its threads' context
    switches: handing a packet from thread to thread costs a switch each time."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                switches += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except OSError:
            pass  # a thread that just ended
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), switches


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Lab:
    """What the run sets up, torn down in reverse by close(), also after a failure."""

    def __init__(self):
        self.undo = []
        self.tag = f"vtb{os.getpid() % 100000}"
        self.dir = tempfile.mkdtemp(prefix="vorby-tunnel-bench-")
        self.undo.append(lambda: shutil.rmtree(self.dir, ignore_errors=True))

    def close(self):
        while self.undo:
            try:
                self.undo.pop()()
            except Exception as e:  # the rest is torn down anyway
                print(f"teardown: {e}", file=sys.stderr)

    def namespace(self, name):
        ns = f"{self.tag}{name}"
        run("ip", "netns", "add", ns)
        self.undo.append(lambda: run("ip", "netns", "del", ns))
        run("ip", "-n", ns, "link", "set", "lo", "up")
        return ns

    def veth(self, name, ns_a, addr_a, ns_b, addr_b):
        """A veth pair; an end whose namespace is None stays in the root namespace."""
        a, b = f"{self.tag}{name}a", f"{self.tag}{name}b"
        run("ip", "link", "add", a, "type", "veth", "peer", "name", b)
        self.undo.append(lambda: subprocess.run(["ip", "link", "del", a], capture_output=True))
        for end, ns, addr in ((a, ns_a, addr_a), (b, ns_b, addr_b)):
            pre = ["ip"] if ns is None else ["ip", "-n", ns]
            if ns is not None:
                run("ip", "link", "set", end, "netns", ns)
            run(*pre, "addr", "add", addr, "dev", end)
            run(*pre, "link", "set", end, "up")

    def lose(self, ns, ifname, percent):
        """Drops `percent` of the packets in and out of `ifname`, at random. The table lives in
        the namespace, which takes it along when it is deleted; it is deleted here first all the
        same, so that a failed run leaves nothing behind even if the namespace outlives it."""
        if percent <= 0:
            return
        table = f"{self.tag}loss"
        cut = round(percent * 100)  # in hundredths of a percent
        rules = f"""table inet {table} {{
  chain in {{ type filter hook input priority -300; iifname "{ifname}" numgen random mod 10000 < {cut} drop; }}
  chain out {{ type filter hook output priority -300; oifname "{ifname}" numgen random mod 10000 < {cut} drop; }}
}}
"""
        r = subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True,
                           capture_output=True)
        if r.returncode != 0:
            raise RuntimeError(f"nft in {ns}: {r.stderr.strip()}")
        self.undo.append(lambda: subprocess.run(["ip", "netns", "exec", ns, "nft", "delete",
                                                 "table", "inet", table], capture_output=True))

    def wireguard(self, name, ns, address, port):
        """wireguard-go in `ns` with a fresh key; its process and public key."""
        ifname = f"{self.tag}{name}"
        key_file = os.path.join(self.dir, ifname + ".key")
        key = run("wg", "genkey")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(key + "\n")
        proc = subprocess.Popen(["ip", "netns", "exec", ns, "wireguard-go", "-f", ifname],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            # Without its interface wireguard-go ends by itself and removes its control socket.
            subprocess.run(["ip", "-n", ns, "link", "del", ifname], capture_output=True)
            try:
                proc.wait(2)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            try:
                os.remove(f"/var/run/wireguard/{ifname}.sock")
            except OSError:
                pass
        self.undo.append(stop)
        for _ in range(100):
            if subprocess.run(["wg", "show", ifname], capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        run("ip", "netns", "exec", ns, "wg", "set", ifname, "private-key", key_file,
            "listen-port", str(port))
        port = int(run("ip", "netns", "exec", ns, "wg", "show", ifname, "listen-port"))
        run("ip", "-n", ns, "addr", "add", address, "dev", ifname)
        run("ip", "-n", ns, "link", "set", ifname, "up")
        return {"proc": proc, "ns": ns, "ifname": ifname, "port": port,
                "public_key": run("wg", "pubkey", input=key + "\n")}

    def set_peer(self, wg, public_key, allowed, endpoint=None):
        argv = ["ip", "netns", "exec", wg["ns"], "wg", "set", wg["ifname"], "peer", public_key,
                "allowed-ips", allowed]
        run(*argv, *(["endpoint", endpoint] if endpoint else []))

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, **kw)

        def stop():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.undo.append(stop)
        return proc

    def free_third_octet(self, prefix):
        used = run("ip", "-o", "-4", "addr", "show")
        for x in range(256):
            third = (os.getpid() + x) % 256
            if f" {prefix}.{third}." not in used:
                return third
        raise RuntimeError(f"no free {prefix}.x.0/30")


def in_ns(ns, *argv, timeout=600):
    return subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, text=True,
                          timeout=timeout)


def ns_client(ns, host, port, mode, size):
    r = in_ns(ns, sys.executable, os.path.abspath(__file__), "--client", host, str(port), mode,
              str(size))
    if r.returncode != 0:
        raise RuntimeError(f"client in {ns}: {r.stdout}{r.stderr}".strip())
    return float(r.stdout)


def eventually(check, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out: {what}")


# --- the overlay's way ----------------------------------------------------------------------------

def overlay(lab, binary, wrap, loss):
    """Sets up the hub, the device and its peer; returns what the transfers need."""
    hub_dir = os.path.join(lab.dir, "hub")
    hub = lab.spawn([sys.executable, os.path.join(ROOT, "tests/hub/hub.py"), "--dir", hub_dir,
                     "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    http = json.loads(hub.stdout.readline())["http"]

    def control(path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{http}/_hub/{path}", method="POST",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    third = lab.free_third_octet("10.203")
    ns = lab.namespace("o")
    lab.veth("o", None, f"10.203.{third}.1/30", ns, f"10.203.{third}.2/30")
    wg = lab.wireguard("ow", ns, "100.64.0.1/16", 0)
    control("config", {"cloud_public_key": wg["public_key"]})
    control("tunnel", {"peer": f"10.203.{third}.2:{wg['port']}"})

    sink = listen("127.0.0.1", 0)
    lab.undo.append(sink.close)
    threading.Thread(target=serve, args=(sink,), daemon=True).start()

    home = os.path.join(lab.dir, "home")
    os.makedirs(os.path.join(home, "projects"))
    env = {"HOME": home, "SHELL": "/bin/false", "PATH": "/usr/bin:/bin", "VORBY_NO_HOOK": "1",
           "TMUX_TMPDIR": os.path.join(home, "tmux"),
           "VORBY_CLAUDE_DIR": os.path.join(home, "projects")}
    err_file = os.path.join(lab.dir, "connect.err")
    with open(err_file, "w") as err:
        device = lab.spawn([*wrap, binary, "connect", f"127.0.0.1:{http}/good-code", "--overlay-expose",
                            f"8080:{sink.getsockname()[1]}@100.64.0.1"], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def log():
        with open(err_file) as f:
            return f.read()
    eventually(lambda: "wireguard up" in log(), 60, "vorby connect's tunnel: " + log())
    with open(os.path.join(home, ".vorby", f"conn-127.0.0.1_{http}.json")) as f:
        lab.set_peer(wg, json.load(f)["public_key"], "100.64.0.2/32")
    # The device starts the handshake and retries until the peer knows it.
    eventually(lambda: in_ns(ns, "curl", "-s", "-m", "5", "http://100.64.0.2:7699/healthz",
                             timeout=10).stdout.strip() == "ok", 60, "the overlay's handshake")
    lab.lose(ns, f"{lab.tag}ob", loss)
    return {"ns": ns, "device": device.pid, "hub": hub.pid, "wg": wg["proc"].pid}


def reference(lab, loss):
    """Two wireguard-go peers in two namespaces over a veth pair, a server behind one."""
    a, b = lab.namespace("ra"), lab.namespace("rb")
    lab.veth("r", a, "10.204.0.1/30", b, "10.204.0.2/30")
    wa = lab.wireguard("rwa", a, "100.65.0.1/24", 51820)
    wb = lab.wireguard("rwb", b, "100.65.0.2/24", 51820)
    lab.set_peer(wa, wb["public_key"], "100.65.0.2/32", "10.204.0.2:51820")
    lab.set_peer(wb, wa["public_key"], "100.65.0.1/32", "10.204.0.1:51820")
    lab.spawn(["ip", "netns", "exec", b, sys.executable, os.path.abspath(__file__), "--serve",
               "100.65.0.2", "9000"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    probe = "import socket; socket.create_connection(('100.65.0.2', 9000), timeout=5).close()"
    eventually(lambda: in_ns(a, sys.executable, "-c", probe, timeout=10).returncode == 0, 30,
               "the reference's server")
    lab.lose(a, f"{lab.tag}ra", loss)
    return {"ns": a, "wg": [wa["proc"].pid, wb["proc"].pid]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build/vorby"))
    ap.add_argument("--mib", type=int, default=256, help="MiB each way (default 256)")
    ap.add_argument("--rounds", type=int, default=3, help="transfers each way (default 3)")
    ap.add_argument("--idle", type=float, default=5, help="seconds idle before reading VmRSS")
    ap.add_argument("--loss", type=float, default=0,
                    help="percent of packets dropped each way on the WireGuard veth (default 0)")
    ap.add_argument("--wrap", default="", help="a command vorby connect runs under (a profiler)")
    ap.add_argument("--serve", nargs=2, metavar=("HOST", "PORT"), help=argparse.SUPPRESS)
    ap.add_argument("--client", nargs=4, metavar=("HOST", "PORT", "MODE", "SIZE"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        serve(listen(args.serve[0], int(args.serve[1])))
        return 0
    if args.client:
        host, port, mode, size = args.client
        print(f"{client(host, int(port), mode, int(size)):.6f}")
        return 0

    if os.geteuid() != 0:
        print("skipped: not root")
        return 0
    tools = ("wireguard-go", "wg", "ip", "curl") + (("nft",) if args.loss > 0 else ())
    for tool in tools:
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return 0

    lab = Lab()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        ours = overlay(lab, args.binary, shlex.split(args.wrap), args.loss)
        time.sleep(args.idle)
        idle_rss = rss_mib(ours["device"])
        ref = reference(lab, args.loss)

        size = args.mib * 1024 * 1024
        ways = {"up": "U", "down": "D"}  # up: from the peer's namespace to the device
        rates = {(who, way): [] for who in ("overlay", "reference") for way in ways}
        cpu = {(who, way): [0.0, 0.0] for who in ("device", "hub", "wg") for way in ways}
        for _ in range(args.rounds):
            for way, mode in ways.items():
                pids = {"device": ours["device"], "hub": ours["hub"], "wg": ours["wg"]}
                before = {k: usage(p) for k, p in pids.items()}
                secs = ns_client(ours["ns"], "100.64.0.2", 8080, mode, size)
                for k, p in pids.items():
                    for i, now in enumerate(usage(p)):
                        cpu[(k, way)][i] += (now - before[k][i]) / args.rounds / args.mib
                rates[("overlay", way)].append(args.mib * 1.048576 / secs)
                secs = ns_client(ref["ns"], "100.65.0.2", 9000, mode, size)
                rates[("reference", way)].append(args.mib * 1.048576 / secs)
        time.sleep(args.idle)
        after_rss = rss_mib(ours["device"])

        print(f"{args.mib} MiB each way, {args.rounds} rounds, {args.loss:g}% loss each way; "
              "MB/s best (range)")
        print(f"{'':34} {'up (to the device)':>22} {'down (from it)':>22}")
        for who, label in (("overlay", "vorby connect via the test hub"),
                           ("reference", "wireguard-go to wireguard-go")):
            cells = []
            for way in ways:
                r = rates[(who, way)]
                cells.append(f"{max(r):.1f} ({min(r):.1f}-{max(r):.1f})")
            print(f"{label:34} {cells[0]:>22} {cells[1]:>22}")
        print("Per MiB on the overlay's way: CPU ms (user+system), context switches")
        for k, label in (("device", "vorby connect"), ("hub", "test hub relay (Python)"),
                         ("wg", "wireguard-go peer")):
            up, down = cpu[(k, "up")], cpu[(k, "down")]
            print(f"  {label:32} up {up[0] * 1000:5.1f} ms {up[1]:6.0f}, "
                  f"down {down[0] * 1000:5.1f} ms {down[1]:6.0f}")
        print(f"vorby connect VmRSS, tunnel up and idle: {idle_rss:.1f} MiB after the handshake, "
              f"{after_rss:.1f} MiB after the transfers (goal 20 MB)")
    finally:
        lab.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
