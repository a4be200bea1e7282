#!/usr/bin/python3
"""Frames per second between the guest and a TAP, for the benches: the guest program
packet-wire on an X-Surf in a network namespace of its own (root). Out: the guest sends COUNT
frames through a raw packet socket and the host's socket counts what reaches the TAP. In: the
host sends COUNT frames as fast as its socket takes them and the guest counts what its socket
receives. Virtual time is the guest's clock around the run, wall time the host's.

    tap_rate.py --ruze R --kernel K --userland U --sizes 64,1500 --count N
prints one line per direction and size:
    rate out|in SIZE sent N arrived M virtual_s V wall_s W
"""
import os, re, socket, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns, peer
from wire_session import GUEST_MAC, boot_program, close


def clock(g):
    m = re.search(r"^clock (\d+)$", g.must("clock"), re.M)
    return int(m.group(1)) / 1000.0 if m else float("nan")


def out_rate(g, wire, size, count):
    before = len([f for f in wire.frames if f[1][6:12] == GUEST_MAC])
    v0, w0 = clock(g), time.monotonic()
    g.must("send 0 %d %d 0x88b5 %s" % (size, count, ":".join("%02x" % b for b in wire.mac)), timeout=600)
    v1, w1 = clock(g), time.monotonic()
    time.sleep(0.5)
    arrived = len([f for f in wire.frames if f[1][6:12] == GUEST_MAC]) - before
    return arrived, v1 - v0, w1 - w0


def in_rate(g, wire, size, count):
    frame = GUEST_MAC + wire.mac + b"\x88\xb5" + bytes(size - 14)
    since = g.start("count 0 2000")
    time.sleep(0.5)
    w0 = time.monotonic()
    for _ in range(count):
        try:
            wire.sock.send(frame)
        except OSError:
            pass
    r, out = g.end(since, 600)
    w1 = time.monotonic() - 2.0
    m = re.search(r"^counted (\d+) (\d+) (\d+) (\d+)$", out, re.M)
    if r != 0 or not m:
        return 0, float("nan"), float("nan")
    n, _, first, last = (int(x) for x in m.groups())
    return n, (last - first) / 1000.0, max(w1 - w0, 1e-6)


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland")
    ap.add_argument("--sizes", default="64,1500")
    ap.add_argument("--count", type=int, default=5000)
    a = ap.parse_args()
    netns.isolate()
    work = tempfile.mkdtemp(prefix="tap-rate-")
    g, wire = boot_program(a, work, "packet-wire")
    try:
        g.must("up eth0")
        g.must("open 0 raw 0x88b5 eth0")
        g.must("write /proc/sys/net/core/rmem_max 4194304")
        g.must("rcvbuf 0 4000000")
        for size in (int(s) for s in a.sizes.split(",")):
            arrived, v, w = out_rate(g, wire, size, a.count)
            print("rate out %d sent %d arrived %d virtual_s %.3f wall_s %.3f" % (size, a.count, arrived, v, w))
            arrived, v, w = in_rate(g, wire, size, a.count)
            print("rate in %d sent %d arrived %d virtual_s %.3f wall_s %.3f" % (size, a.count, arrived, v, w))
            sys.stdout.flush()
    finally:
        close(g, wire)
        netns.cleanup()


if __name__ == "__main__":
    main()
