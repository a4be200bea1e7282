#!/usr/bin/python3
"""Packet sockets against independent tools. Case "filters": scapy makes a capture of a few
hundred varied frames (short, long, fragments, 802.3, multicast and broadcast; frame i carries
i in its source address), tcpdump compiles a table of expressions with -dd, and the guest
program packet-replay sends every frame through a raw packet socket on "lo" into a socket with
each program attached, through its queue and through a receive ring. The frames it kept, and
the lengths of those it cut, must be exactly those `tcpdump -r` selects from the same capture.
The /proc/net/packet text the guest prints is parsed from its format string
"%p %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu"."""
import os, random, re, subprocess, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer

from scapy.all import ARP, ICMP, IP, IPv6, LLC, TCP, UDP, Dot3, Ether, Raw, rdpcap, wrpcap

# (expression, snap length); none compiles to an attribute or VLAN load.
EXPRESSIONS = [
    ("ip", None), ("arp", None), ("ip6", None), ("ether proto 0x88b5", None),
    ("host 192.0.2.1", None), ("net 198.51.100.0/24", None), ("src host 192.0.2.7", None),
    ("tcp portrange 1000-2000", None), ("udp port 53", None), ("tcp port 80", None),
    ("tcp[tcpflags] & tcp-syn != 0", None), ("tcp[13] & 0x12 == 0x12", None),
    ("len <= 100", None), ("greater 1000", None), ("less 64", None),
    ("ip[8] < 64", None), ("ether[0] & 1 != 0", None), ("ether[12:2] <= 1500", None),
    ("ip[6:2] & 0x3fff != 0", None), ("ether broadcast", None), ("ether multicast", None),
    ("ether src 02:00:00:00:00:05", None), ("ip proto 47", None),
    ("not ip", None), ("ip and not tcp", None), ("(udp or icmp) and host 192.0.2.1", None),
    ("ip", 96), ("tcp or arp", 60),
]
ADDRESSES = ["192.0.2.1", "192.0.2.7", "198.51.100.9", "203.0.113.4"]


def make_frames(n):
    rnd = random.Random(37)
    frames = []
    for i in range(n):
        src = "02:00:00:00:%02x:%02x" % (i >> 8, i & 0xff)
        dst = rnd.choice(["02:00:00:00:ff:01"] * 6 + ["ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:fb"])
        e = Ether(src=src, dst=dst)
        ip = IP(src=rnd.choice(ADDRESSES), dst=rnd.choice(ADDRESSES), ttl=rnd.choice([1, 32, 64, 128]))
        payload = Raw(bytes(rnd.randrange(256) for _ in range(rnd.choice([0, 10, 100, 600, 1400]))))
        kind = i % 12
        if kind == 0:
            f = e / ip / TCP(sport=rnd.randrange(1, 3000), dport=rnd.choice([80, 443, 1500, 2500]),
                             flags=rnd.choice(["S", "SA", "A", "PA", "F", "R"])) / payload
        elif kind == 1:
            f = e / ip / UDP(sport=rnd.randrange(1, 3000), dport=rnd.choice([53, 123, 1999])) / payload
        elif kind == 2:
            f = e / ip / ICMP() / payload
        elif kind == 3:
            f = e / ARP(psrc=rnd.choice(ADDRESSES), pdst=rnd.choice(ADDRESSES))
        elif kind == 4:
            f = e / IP(src=rnd.choice(ADDRESSES), dst=ADDRESSES[0], flags="MF",
                       frag=rnd.choice([0, 100])) / Raw(b"x" * 200)
        elif kind == 5:
            f = Dot3(src=src, dst=dst) / LLC() / payload
        elif kind == 6:
            f = e / IPv6() / UDP(dport=53) / payload
        elif kind == 7:
            f = Ether(src=src, dst=dst, type=0x88b5) / Raw(b"s" * rnd.randrange(0, 46))
        elif kind == 8:
            f = e / ip / UDP(dport=53) / Raw(b"L" * rnd.choice([2000, 3000, 3900]))
        elif kind == 9:
            f = e / IP(src=rnd.choice(ADDRESSES), dst=rnd.choice(ADDRESSES), proto=47) / payload
        elif kind == 10:
            f = e / ip / TCP(dport=80, flags="S")
        else:
            f = e / ip / TCP(sport=80, dport=rnd.randrange(1000, 2001), flags="SA") / payload
        frames.append(f)
    return frames


def compile_expression(expr, snap):
    cmd = ["tcpdump", "-y", "EN10MB"] + (["-s", str(snap)] if snap else []) + ["-dd", expr]
    r = subprocess.run(cmd, capture_output=True, text=True)
    peer.check(r.returncode == 0, "tcpdump compiles " + expr, r.stderr)
    for line in r.stdout.splitlines():
        code, _, _, k = [int(x, 0) for x in line.strip(" {},").split(",")]
        if code & 7 in (0, 1) and code & 0xe0 in (0x20, 0x40) and k >= 0xfffff000:
            peer.check(False, "no attribute load in " + expr)
    return r.stdout


def expected(capture, expr, snap, work):
    out = os.path.join(work, "kept.pcap")
    r = subprocess.run(["tcpdump", "-r", capture, "-w", out, expr], capture_output=True, text=True)
    peer.check(r.returncode == 0, "tcpdump -r " + expr, r.stderr)
    kept = {}
    for f in rdpcap(out) if os.path.getsize(out) > 24 else []:
        b = bytes(f)
        kept[b[10] << 8 | b[11]] = min(len(b), snap or 262144)
    return kept


def guest_kept(bitmap, cuts, lengths):
    kept = {}
    for i in range(len(lengths)):
        if int(bitmap[i // 4], 16) & (8 >> (i % 4)):
            kept[i] = lengths[i]
    for c in cuts:
        i, n = (int(x) for x in c.split("/"))
        kept[i] = n
    return kept


def proc_rows(log):
    m = re.search(r"--- begin /proc/net/packet\n(.*?)--- end /proc/net/packet\n", log, re.S)
    if not peer.check(m is not None, "the guest shows /proc/net/packet", log):
        return []
    lines = m.group(1).split("\n")[:-1]
    peer.check(lines[0] == "sk       RefCnt Type Proto  Iface R Rmem   User   Inode",
               "the /proc/net/packet header", lines[0])
    rows = []
    for line in lines[1:]:
        r = re.fullmatch(r"([0-9a-f]{8}) (\d+ *) (\d+ *) ([0-9a-f]{4})   (-?\d+ *) (\d) (\d+ *) "
                         r"(\d+ *) (\d+ *)", line)
        ok = r is not None and all(len(r.group(g)) >= w for g, w in ((2, 6), (3, 4), (5, 5), (7, 6),
                                                                         (8, 6), (9, 6)))
        peer.check(ok, "a /proc/net/packet row in its format: %r" % line)
        if ok:
            rows.append([r.group(1)] + [x.strip() for x in r.groups()[1:]])
    return rows


def case_filters(a, work):
    frames = make_frames(300)
    capture = os.path.join(work, "frames.pcap")
    wrpcap(capture, frames)
    lengths = [len(bytes(f)) for f in frames]
    peer.check(min(lengths) >= 14 and max(lengths) < 4000, "frame lengths %d..%d" % (min(lengths), max(lengths)))
    text = "".join(compile_expression(e, s) + "end\n" for e, s in EXPRESSIONS)
    with open(capture, "rb") as f:
        capture_bytes = f.read()
    image = peer.make_initrd(work, peer.programs(a.userland, "packet-replay"), size_kb=2048,
                             files=[("test/frames.pcap", capture_bytes),
                                    ("test/filters.txt", text.encode())])
    status, log = peer.run(peer.emulator(a, "a4000", 3000, ["-initrd", image],
                                         "console=ttyS0 root=/dev/ram0 packet-replay"), 1200)
    peer.no_faults(log, ("KERNEL: assertion", "Attempt to release alive packet socket"))
    peer.check(re.search(r"\n[1-9]\d* passed, 0 failed", log) is not None, "the guest's checks", log)
    peer.check("frames %d\n" % len(frames) in log, "the guest read every frame", log)
    results = {}
    for m in re.finditer(r"^result (queue|ring) (\d+) ([0-9a-f]*)((?: \d+/\d+)*)$", log, re.M):
        results[(m.group(1), int(m.group(2)))] = guest_kept(m.group(3), m.group(4).split(), lengths)
    for n, (expr, snap) in enumerate(EXPRESSIONS):
        want = expected(capture, expr, snap, work)
        for mode in ("queue", "ring"):
            got = results.get((mode, n))
            if not peer.check(got is not None, "%s result for %s" % (mode, expr), log):
                continue
            wrong = sorted(set(got.items()) ^ set(want.items()))[:8]
            peer.check(got == want, "%s, %s: the guest kept %d frames, tcpdump %d; differing %s" %
                       (expr, mode, len(got), len(want), wrong))
        peer.check(len(want) > 0 or expr in ("ip proto 47",), "expression %s selects some frames" % expr)
    rows = proc_rows(log)
    mine = [r for r in rows if r[2] == "2" and r[3] == "88b5"]
    peer.check(len(mine) == 1 and mine[0][5] == "1" and int(mine[0][4]) > 0,
               "the datagram sock's row: type 2, protocol 88b5, on lo, running: %r" % rows)


def case_capture(a, work):
    """The capture tool's pcap files, read by tcpdump: the sent frames of the filtered type,
    each twice (the outgoing copy and the one looped back), whole and in order."""
    text = compile_expression("ether proto 0x88b5", None)
    image = peer.make_initrd(work, peer.programs(a.userland, "packet-capture", ["framecap"]),
                             files=[("test/capture.txt", text.encode())])
    status, log = peer.run(peer.emulator(a, "a4000", 300, ["-initrd", image],
                                         "console=ttyS0 root=/dev/ram0 packet-capture"), 300)
    peer.no_faults(log)
    peer.check(re.search(r"\n[1-9]\d* passed, 0 failed", log) is not None, "the guest's checks", log)
    dumps = re.findall(r"--- pcap begin\n(.*?)--- pcap end\n", log, re.S)
    peer.check(len(dumps) == 2, "two captures on the console", log)
    lengths = [14, 60, 1514, 200, 99]
    for n, dump in enumerate(dumps):
        path = os.path.join(work, "capture%d.pcap" % n)
        with open(path, "wb") as f:
            f.write(bytes.fromhex(dump.replace("\n", "")))
        r = subprocess.run(["tcpdump", "-r", path, "-nn", "-e", "-x"], capture_output=True, text=True)
        peer.check(r.returncode == 0, "tcpdump reads capture %d" % n, r.stderr)
        got = [bytes(f) for f in rdpcap(path)]
        want = []
        for i in range(0, 10, 2):
            frame = bytes([2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x88, 0xb5]) + \
                bytes((i + k) & 0xff for k in range(14, lengths[i // 2]))
            want += [frame, frame]
        peer.check(got == want, "capture %d holds each frame of type 88b5 twice: %d frames, %s" %
                   (n, len(got), [len(g) for g in got]))


if __name__ == "__main__":
    peer.case_main({"filters": case_filters, "capture": case_capture}, "packet-peer-")
