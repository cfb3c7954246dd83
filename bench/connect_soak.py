#!/usr/bin/env python3
"""Soak of `vorby connect`: the tunnel up for a long run, traffic over the overlay all along, and
the hub dropping the tunnel's WebSocket every few minutes. Reads the device's resident memory
every few seconds and prints how it moved, how long each reconnect took and whether any
transfer failed. Needs root (network namespaces, wireguard-go), like bench/tunnel_bench.py,
whose set-up it reuses: a client in a namespace behind wireguard-go, the test hub's relay, the
tunnel WebSocket, `vorby connect` and an exposed port on 127.0.0.1.

    sudo python3 bench/connect_soak.py [build/vorby] [--seconds 900] [--drop-every 180]

It exits non-zero when a transfer fails for good (beyond a reconnect), the overlay does not
come back within 60 s of a drop, or memory is not flat: the highest reading of the last quarter
more than 8 MiB above the highest of the first quarter.
"""

import argparse, glob, json, os, sys, threading, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_bench as tb  # noqa: E402


def hub_control(lab, path, body):
    # The hub's control port is in the name of the state file it made the device write.
    (state,) = glob.glob(os.path.join(lab.dir, "home", ".vorby", "conn-127.0.0.1_*.json"))
    port = state.rsplit("_", 1)[1].split(".")[0]
    req = urllib.request.Request(f"http://127.0.0.1:{port}/_hub/{path}", method="POST",
                                 data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)


def healthy(ns):
    r = tb.in_ns(ns, "curl", "-s", "-m", "3", "http://100.64.0.2:7699/healthz", timeout=10)
    return r.stdout.strip() == "ok"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(tb.ROOT, "build/vorby"))
    ap.add_argument("--seconds", type=int, default=900)
    ap.add_argument("--drop-every", type=int, default=180)
    ap.add_argument("--mib", type=int, default=8, help="MiB per transfer (default 8)")
    args = ap.parse_args()

    lab = tb.Lab()
    try:
        o = tb.overlay(lab, args.binary, [], 0)
        ns, pid = o["ns"], o["device"]
        stop = threading.Event()
        transfers = {"done": 0, "mib": 0, "retried": 0, "failed": 0}

        def traffic():
            # Up and down in turn; a transfer cut by a drop is tried again once the overlay is back.
            mode = "U"
            while not stop.is_set():
                for attempt in range(3):
                    try:
                        tb.ns_client(ns, "100.64.0.2", 8080, mode, args.mib << 20)
                        transfers["done"] += 1
                        transfers["mib"] += args.mib
                        break
                    except Exception:
                        if stop.is_set():
                            return
                        transfers["retried"] += 1
                        time.sleep(1)
                else:
                    transfers["failed"] += 1
                mode = "D" if mode == "U" else "U"

        t = threading.Thread(target=traffic, daemon=True)
        t.start()
        start = time.monotonic()
        samples, reconnects = [], []
        next_drop = start + args.drop_every
        while time.monotonic() - start < args.seconds:
            samples.append((round(time.monotonic() - start), tb.rss_mib(pid)))
            if time.monotonic() >= next_drop:
                hub_control(lab, "tunnel", {"drop": True})
                dropped = time.monotonic()
                time.sleep(0.5)
                tb.eventually(lambda: healthy(ns), 60, "the overlay after a drop")
                reconnects.append(round(time.monotonic() - dropped, 1))
                next_drop += args.drop_every
            time.sleep(5)
        stop.set()
        t.join(timeout=120)

        quarter = max(1, len(samples) // 4)
        first = max(m for _, m in samples[:quarter])
        last = max(m for _, m in samples[-quarter:])
        report = {
            "seconds": args.seconds,
            "rss_mib": {"min": min(m for _, m in samples), "max": max(m for _, m in samples),
                        "first_quarter_max": first, "last_quarter_max": last,
                        "end": samples[-1][1]},
            "drops": len(reconnects),
            "reconnect_seconds": reconnects,
            "transfers": transfers,
        }
        print(json.dumps(report, indent=2))
        ok = transfers["failed"] == 0 and last <= first + 8
        return 0 if ok else 1
    finally:
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
