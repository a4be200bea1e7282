#!/usr/bin/python3
"""Packet sockets on the wire: the guest program packet-wire takes commands on its console while
the host sends frames on the TAP with scapy and reads what the guest sent with tcpdump.

The X-Surf hands frames up with their 4-byte frame check sequence, after padding short ones to
60 bytes: a frame of n bytes from the host arrives as max(n, 60) + 4.

    packet-wire.py --ruze R --kernel K --userland U --case NAME
"""
import os, re, socket, struct, subprocess, sys, threading, time, zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer
from wire_session import GUEST, GUEST_MAC, boot_program, close, main, tcpdump

from scapy.all import Ether, Raw, rdpcap, sendp, wrpcap

OTHER = bytes.fromhex("02000000ff01")
BROADCAST = b"\xff" * 6
GROUP = bytes.fromhex("01005e0000fb")
FRAME_LINE = re.compile(r"^frame (\d+) (\d+) (\d+|-) ([0-9a-f]{4}) (\S+) ([0-9a-f]*)$", re.M)


def mac_text(m):
    return ":".join("%02x" % b for b in m)


def crc_bit(mac):
    """The multicast filter bit the 8390 picks for a group: the top six bits of the CRC-32 of
    its bytes, taken LSB first and shifted left."""
    crc = 0xffffffff
    for byte in mac:
        for bit in range(8):
            top = crc >> 31
            crc = (crc << 1) & 0xffffffff
            if top != (byte >> bit) & 1:
                crc ^= 0x04c11db7
    return crc >> 26


def other_group():
    """A group whose filter bit differs from GROUP's, so the board's filter tells them apart."""
    for n in range(1, 256):
        g = bytes.fromhex("01005e0000") + bytes([n])
        if crc_bit(g) != crc_bit(GROUP):
            return g


def host_frame(dst, src, kind, size, seed=0):
    return dst + src + kind.to_bytes(2, "big") + bytes((seed + i) & 0xff for i in range(size - 14))


def on_guest(frame):
    """A host frame as the guest receives it: padded to 60 bytes, then its FCS."""
    f = frame + bytes(max(0, 60 - len(frame)))
    return f + zlib.crc32(f).to_bytes(4, "little")


def taken(out):
    """(length, kept, class, protocol, ifindex, head bytes) of each frame a take printed."""
    num = lambda t: int(t) if t.isdigit() else t
    return [(int(m.group(1)), int(m.group(2)), num(m.group(3)), int(m.group(4), 16), num(m.group(5)),
             bytes.fromhex(m.group(6))) for m in FRAME_LINE.finditer(out)]


def take(g, slot, ms=300, head=16):
    out = g.must("take %d %d %d" % (slot, ms, head), timeout=120)
    got = taken(out)
    m = re.search(r"^taken (\d+)$", out, re.M)
    peer.check(m is not None and int(m.group(1)) == len(got), "take %d reports each frame" % slot, out)
    return got


def inject(wire, frames, gap=0.003):
    for f in frames:
        wire.sock.send(f)
        time.sleep(gap)
    time.sleep(0.3)


def flags(g):
    m = re.search(r"^linkflags 0x([0-9a-f]+)$", g.must("linkflags eth0"), re.M)
    return int(m.group(1), 16) if m else -1


def index(g, dev="eth0"):
    m = re.search(r"^index (\d+)$", g.must("index " + dev), re.M)
    return int(m.group(1)) if m else -1


def sent(g, line, want_ok, want_refused=0, want_errno=0):
    out = g.must(line)
    m = re.search(r"^sent (\d+) (\d+) (\d+)$", out, re.M)
    got = tuple(int(x) for x in m.groups()) if m else None
    peer.check(got == (want_ok, want_refused, want_errno), "%r: %s sent, %s refused, errno %s; got %s"
               % (line, want_ok, want_refused, want_errno, got), out)


def mcast_rows(g, dev="eth0"):
    return [l.split() for l in g.must("cat /proc/net/dev_mcast").splitlines()
            if len(l.split()) == 5 and l.split()[1] == dev]


def case_sockets(a, work):
    """Raw, datagram and old-type sockets bound to one protocol or all, one device or any: what
    each receives of the host's frames and of the others' sent frames, what the guest's frames
    look like on the TAP, memberships seen in the board's filter and undone at close, and the
    statistics option counting drops."""
    g, wire = boot_program(a, work, "packet-wire")
    host = wire.mac
    try:
        g.must("up eth0")
        eth0 = index(g)
        for line in ("open 0 raw 0x88b5 eth0", "open 1 dgram 0x0003 any", "open 2 old 0x88b5 eth0",
                     "open 3 raw 0x0003 eth0"):
            g.must(line)
        f1 = host_frame(GUEST_MAC, host, 0x88b5, 100, 1)
        f2 = host_frame(BROADCAST, host, 0x88b5, 80, 2)
        f3 = host_frame(GUEST_MAC, host, 0x88b6, 70, 3)
        f4 = host_frame(OTHER, host, 0x88b5, 90, 4)
        f5 = host_frame(GROUP, host, 0x88b5, 90, 5)
        f6 = host_frame(GUEST_MAC, host, 0x88b5, 20, 6)
        inject(wire, [f1, f2, f3, f4, f5, f6])

        def expect(slot, want, head_from=0, what=""):
            got = take(g, slot, head=16)
            rows = [(n, k, c, p, i) for n, k, c, p, i, _ in got]
            peer.check(rows == [w[:5] for w in want], "slot %d %s: %s, not %s" % (slot, what, rows,
                                                                                  [w[:5] for w in want]))
            for (_, _, _, _, _, h), w in zip(got, want):
                peer.check(h == w[5][:16], "slot %d: the bytes of a frame (%s, not %s)" % (slot, h.hex(), w[5][:16].hex()))

        def row(frame, cls, proto, dgram=False, where=None):
            data = on_guest(frame)[14 if dgram else 0:]
            return (len(data), len(data), cls, proto, where or eth0, data)

        expect(0, [row(f1, 0, 0x88b5), row(f2, 1, 0x88b5), row(f6, 0, 0x88b5)], what="raw 88b5 on eth0")
        expect(1, [row(f, c, p, True) for f, c, p in ((f1, 0, 0x88b5), (f2, 1, 0x88b5), (f3, 0, 0x88b6),
                                                     (f6, 0, 0x88b5))], what="datagram, all, any device")
        expect(2, [row(f, "-", 0x88b5, where="eth0") for f in (f1, f2, f6)], what="old type, 88b5 by name")
        expect(3, [row(f, 0 if f[0] & 1 == 0 else 1, p) for f, p in ((f1, 0x88b5), (f2, 0x88b5), (f3, 0x88b6),
                                                                       (f6, 0x88b5))], what="raw, all, on eth0")

        # What the guest sends, and who among the others sees its outgoing copy.
        mark = wire.mark()
        sent(g, "send 0 100 3 0x88b5 %s" % mac_text(host), 3)
        sent(g, "send 1 50 2 0x88b6 %s eth0" % mac_text(host), 2)
        sent(g, "send 2 64 1 0x88b5 %s eth0" % mac_text(host), 1)
        sent(g, "send 0 10 1 0x88b5 %s" % mac_text(host), 0, 1, 22)
        ours = [f for f in wire.since(mark) if f[6:12] == GUEST_MAC]
        shapes = [(len(f), f[:6], f[12:14].hex(), f[14]) for f in ours]
        want = [(100, host, "88b5", i) for i in range(3)] + [(64, host, "88b6", i) for i in range(2)] + \
               [(64, host, "88b5", 0)]
        peer.check(shapes == want, "the guest's frames on the TAP: %s" % shapes)
        if len(ours) == len(want):
            peer.check(ours[3][14:64] == bytes([0, 0]) + bytes(range(2, 50)) and
                       ours[4][14:16] == bytes([1, 0]), "the datagram socket's payload follows its built header")
        text = tcpdump(ours, work, "ours") if ours else ""
        head = "%s > %s, ethertype Unknown " % (mac_text(GUEST_MAC), mac_text(host))
        peer.check(text.count(head + "(0x88b5), length 100") == 3 and text.count(head + "(0x88b6), length 64") == 2
                   and text.count(head + "(0x88b5), length 64") == 1, "tcpdump reads the guest's headers", text)
        # Only the sockets of every protocol tap the sent frames, and none sees its own.
        for slot, want, what in ((0, [], "nothing sent (bound to one protocol)"),
                                 (1, [(86, 4, 0x88b5)] * 3 + [(50, 4, 0x88b5)],
                                  "the raw and old frames without their headers, not its own"),
                                 (2, [], "nothing sent (bound to one protocol)"),
                                 (3, [(100, 4, 0x88b5)] * 3 + [(64, 4, 0x88b6)] * 2 + [(64, 4, 0x88b5)],
                                  "every sent frame with its header")):
            got = [(n, c, p) for n, _, c, p, _, _ in take(g, slot)]
            peer.check(got == want, "slot %d sees %s: %s" % (slot, what, got))

        # Promiscuity: frames to another station pass the board only while a member asks.
        base = flags(g)
        g.must("member 1 add promisc eth0")
        peer.check(flags(g) & 0x100, "eth0 promiscuous with a member")
        inject(wire, [f4])
        peer.check([(c, p) for _, _, c, p, _, _ in take(g, 1)] == [(3, 0x88b5)],
                   "a frame to another station is classed other host")
        g.must("member 1 drop promisc eth0")
        peer.check(flags(g) == base, "the flags as before once the member left")
        inject(wire, [f4])
        peer.check(take(g, 1) == [], "no frame to another station without promiscuity")

        # Multicast: the group joined reaches the socket, another group does not until all-multicast.
        other = other_group()
        g.must("member 1 add mc eth0 %s" % mac_text(GROUP))
        rows = mcast_rows(g)
        peer.check([r[4] for r in rows].count(GROUP.hex()) == 1, "dev_mcast lists the group", str(rows))
        inject(wire, [f5, host_frame(other, host, 0x88b5, 90, 7)])
        got = [(c, h[0]) for _, _, c, _, _, h in take(g, 1)]
        peer.check(got == [(2, 5)], "the joined group arrives as multicast; the other group is "
                   "filtered by the board: %s" % got)
        g.must("member 1 add allmulti eth0")
        peer.check(flags(g) & 0x200, "eth0 all-multicast with a member")
        inject(wire, [host_frame(other, host, 0x88b5, 90, 8)])
        got = [(c, h[0]) for _, _, c, _, _, h in take(g, 1)]
        peer.check(got == [(2, 8)], "with all-multicast the other group arrives: %s" % got)
        g.must("close 1")
        peer.check(flags(g) == base, "closing the socket undoes all-multicast")
        peer.check(GROUP.hex() not in [r[4] for r in mcast_rows(g)], "and the group")
        got = [h[:6] for _, _, _, _, _, h in take(g, 0)]
        peer.check(got == [OTHER, GROUP, other], "the raw socket on eth0 saw what the memberships of "
                   "another admitted to the device: %s" % got)
        g.must("close 3")
        inject(wire, [f5, f1])
        got = [h[:6] for _, _, _, _, _, h in take(g, 0)]
        peer.check(got == [GUEST_MAC], "the group is filtered again once its member closed: %s" % got)

        # Statistics: a receive buffer too small for the burst drops, and the option counts them.
        g.must("open 4 raw 0x88b7 eth0")
        g.must("rcvbuf 4 1")
        inject(wire, [host_frame(GUEST_MAC, host, 0x88b7, 1000, i) for i in range(40)], gap=0.002)
        out = g.must("stats 4")
        m = re.search(r"^stats (\d+) (\d+)$", out, re.M)
        kept = len(take(g, 4))
        if peer.check(m is not None, "the statistics option", out):
            packets, drops = int(m.group(1)), int(m.group(2))
            peer.check(drops > 0 and packets == kept + drops and packets <= 40,
                       "statistics: %d packets, %d drops, %d kept" % (packets, drops, kept))
        peer.check(re.search(r"^stats 0 0$", g.must("stats 4"), re.M) is not None,
                   "reading the statistics clears them")
    finally:
        close(g, wire)


def ring_headers(out):
    return [tuple(int(x) for x in m.groups()) for m in re.finditer(r"^ring-header (\d+) (\d+) (\d+)$", out, re.M)]


def case_ring(a, work):
    """The receive ring on eth0 with one block, two and many: frames from the TAP in order with
    the raw layout (link header at 66, network header at 80), a full ring dropping and counting
    until the program hands frames back, the copy threshold, and poll sleeping until the host's
    frame comes."""
    g, wire = boot_program(a, work, "packet-wire")
    host = wire.mac
    try:
        g.must("up eth0")
        for slot, req, frames, sent_n, kept_n in ((0, "8192 1 2048 4", 6, 6, 4), (1, "4096 2 2048 4", 3, 3, 3),
                                                  (2, "4096 64 2048 128", 100, 100, 100)):
            g.must("open %d raw 0x88b5 eth0" % slot)
            g.must("ring %d %s" % (slot, req))
            batch = [pw_frame(host, 60 + 7 * i, i) for i in range(frames)]
            inject(wire, batch)
            out = g.must("take %d 300 16" % slot, timeout=120)
            got = taken(out)
            heads = ring_headers(out)
            peer.check([(n, k, h[14]) for n, k, _, _, _, h in got] ==
                       [(len(on_guest(f)), len(on_guest(f)), i) for i, f in enumerate(batch[:kept_n])],
                       "ring %s: the first %d frames in order: %s" % (req, kept_n, [(n, h[14:15].hex()) for n, _, _, _, _, h in got]))
            peer.check(len(heads) == len(got) and all(m == 66 and n == 80 and st & 1 for m, n, st in heads),
                       "ring %s: raw frames at 66 with the network header at 80, given to the program: %s"
                       % (req, heads[:4]))
            if sent_n > kept_n:
                # Handed back, the frames take new ones again; while the drops stand uncounted
                # by the program, each frame says frames were lost.
                again = [pw_frame(host, 100, 50 + i) for i in range(2)]
                inject(wire, again)
                out = g.must("take %d 300 16" % slot)
                got = [h[14] for _, _, _, _, _, h in taken(out)]
                peer.check(got == [50, 51], "the ring takes frames again once handed back: %s" % got)
                heads = ring_headers(out)
                peer.check(len(heads) == 2 and all(h[2] & 4 for h in heads), "frames after drops are marked "
                           "losing: %s" % heads)
                sent_n += 2
                kept_n += 2
            m = re.search(r"^stats (\d+) (\d+)$", g.must("stats %d" % slot), re.M)
            peer.check(m is not None and (int(m.group(1)), int(m.group(2))) == (sent_n, sent_n - kept_n),
                       "ring %s: statistics %s" % (req, m and m.groups()))
            g.must("close %d" % slot)
        # The copy threshold: a frame too long for a ring frame is cut there (and marked) and
        # queued whole on the socket; a frame that fits is not.
        g.must("open 4 raw 0x88b5 eth0")
        g.must("ring 4 4096 1 256 16")
        g.must("copythresh 4 1")
        inject(wire, [pw_frame(host, 1000, 1), pw_frame(host, 100, 2)])
        out = g.must("take 4 300 16")
        got = [(n, k, h[14]) for n, k, _, _, _, h in taken(out)]
        heads = ring_headers(out)
        peer.check(got == [(1004, 256 - 66, 1), (104, 104, 2)] and [st & 2 for _, _, st in heads] == [2, 0],
                   "the ring cuts the long frame and marks it copied: %s, %s" % (got, heads))
        got = [(n, h[14]) for n, _, _, _, _, h in taken(g.must("take 4 300 16 queue"))]
        peer.check(got == [(1004, 1)], "the whole long frame waits in the queue: %s" % got)
        g.must("close 4")
        g.must("open 3 raw 0x88b5 eth0")
        g.must("ring 3 8192 1 2048 4")
        since = g.start("wait 3 8000")
        time.sleep(1.5)
        quiet = g.text[since:]
        inject(wire, [pw_frame(host, 80, 7)])
        r, out = g.end(since, 30)
        peer.check(r == 0 and "woken" not in quiet and re.search(r"^woken 1$", out, re.M),
                   "poll sleeps on the empty ring and wakes for the host's frame", out)
    finally:
        close(g, wire)


MAC_A, MAC_B, MAC_C = (bytes.fromhex(x) for x in ("02000000000a", "02000000000b", "02000000000c"))


class ArpPeer:
    """Answers the guest's ARP requests for some addresses as the test says: after a delay, with
    a given link address, or not at all; and sends replies nobody asked for."""

    def __init__(self, dev, answers):
        self.answers = answers          # address -> (delay in seconds, link address)
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
        self.sock.bind((dev, 0))
        self.sock.settimeout(0.1)
        self.requests, self.stop = [], threading.Event()
        self.t = threading.Thread(target=self._serve, daemon=True)
        self.t.start()

    def reply(self, ip, mac, to_mac=GUEST_MAC, to_ip=GUEST):
        body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + mac + socket.inet_aton(ip) + to_mac + socket.inet_aton(to_ip)
        self.sock.send(to_mac + mac + b"\x08\x06" + body)

    def _serve(self):
        while not self.stop.is_set():
            try:
                f = self.sock.recv(2048)
            except socket.timeout:
                continue
            if f[6:12] != GUEST_MAC or len(f) < 42 or f[20:22] != b"\x00\x01":
                continue
            target = socket.inet_ntoa(f[38:42])
            self.requests.append((time.monotonic(), target))
            if target in self.answers and self.answers[target][1]:
                delay, mac = self.answers[target]
                threading.Timer(delay, self.reply, (target, mac)).start()

    def asked(self, ip):
        return [t for t, target in self.requests if target == ip]


def arp_rows(g):
    """/proc/net/arp as {address: (flags, link address)}."""
    rows = {}
    for line in g.must("cat /proc/net/arp").splitlines():
        f = line.split()
        if len(f) == 6 and f[0].count(".") == 3 and f[1].startswith("0x"):
            rows[f[0]] = (int(f[2], 16), f[3].lower())
    return rows


def nbr_rows(g):
    rows = {}
    for m in re.finditer(r"^(\S+) dev (\S+)(?: lladdr (\S+))? (\S+)$", g.must("run /bin/nbr list"), re.M):
        rows[m.group(1)] = (m.group(2), m.group(3), m.group(4))
    return rows


def case_neigh(a, work):
    """ARP's neighbour entries against a host that answers late, not at all, or with a link
    address that changes: the queued packet leaves once the late answer comes, an address
    nobody answers fails after three probes, a new link address is taken only after the lock
    time and never over a permanent entry; the neighbour tool's add, list and delete agree with
    /proc/net/arp (the tool's refusals of malformed requests are tried on loopback, neigh-tool)."""
    g, wire = boot_program(a, work, "packet-wire", bins=("nbr", "echoreq"))
    arp = ArpPeer("tap0", {"192.0.2.7": (1.5, MAC_A), "192.0.2.8": (0, None), "192.0.2.9": (0, MAC_B)})
    try:
        g.must("addr eth0 %s" % GUEST)
        mark = wire.mark()
        g.must("run /bin/echoreq -c 1 -w 3000 192.0.2.7", 1, timeout=60)
        asked = arp.asked("192.0.2.7")
        icmp = [f for f in wire.since(mark) if f[6:12] == GUEST_MAC and f[12:14] == b"\x08\x00"]
        peer.check(len(asked) == 2 and len(icmp) == 1 and icmp[0][:6] == MAC_A,
                   "a late answer: two probes, then the queued echo request leaves for its address: "
                   "%d probes, %s" % (len(asked), [f[:6].hex() for f in icmp]))
        peer.check(arp_rows(g).get("192.0.2.7") == (0x2, mac_text(MAC_A)), "/proc/net/arp has the late answer")

        mark = wire.mark()
        g.must("run /bin/echoreq -c 1 -w 5000 192.0.2.8", 1, timeout=60)
        icmp = [f for f in wire.since(mark) if f[6:12] == GUEST_MAC and f[12:14] == b"\x08\x00"]
        peer.check(len(arp.asked("192.0.2.8")) == 3 and icmp == [],
                   "no answer: three probes and the packet never sent (%d probes)" % len(arp.asked("192.0.2.8")))
        peer.check(nbr_rows(g).get("192.0.2.8", (None, None, None))[2] in ("failed", "incomplete"),
                   "the tool lists the address unresolved: %s" % (nbr_rows(g).get("192.0.2.8"),))

        g.must("run /bin/echoreq -c 1 -w 100 192.0.2.9", 1, timeout=60)
        arp.reply("192.0.2.9", MAC_C)
        time.sleep(0.1)
        peer.check(arp_rows(g).get("192.0.2.9") == (0x2, mac_text(MAC_B)),
                   "a changed address within the lock time is not taken: %s" % (arp_rows(g).get("192.0.2.9"),))
        time.sleep(1.2)
        arp.reply("192.0.2.9", MAC_C)
        time.sleep(0.3)
        peer.check(arp_rows(g).get("192.0.2.9") == (0x2, mac_text(MAC_C)),
                   "after the lock time it is: %s" % (arp_rows(g).get("192.0.2.9"),))
        mark = wire.mark()
        g.must("run /bin/echoreq -c 1 -w 300 192.0.2.9", 1, timeout=60)
        icmp = [f[:6] for f in wire.since(mark) if f[6:12] == GUEST_MAC and f[12:14] == b"\x08\x00"]
        peer.check(icmp == [MAC_C], "the next packet leaves for the new address (the header cache "
                   "followed): %s" % [m.hex() for m in icmp])

        g.must("run /bin/nbr add 192.0.2.10 dev eth0 lladdr 02:00:00:00:00:10 state permanent")
        time.sleep(1.2)
        arp.reply("192.0.2.10", MAC_C)
        time.sleep(0.3)
        rows, tool = arp_rows(g), nbr_rows(g)
        peer.check(rows.get("192.0.2.10") == (0x6, "02:00:00:00:00:10"),
                   "a permanent entry keeps its address against a reply: %s" % (rows.get("192.0.2.10"),))
        for ip, (flags, mac) in rows.items():
            peer.check(ip in tool and tool[ip][0] == "eth0" and (tool[ip][1] or "00:00:00:00:00:00") == mac,
                       "the tool and /proc/net/arp agree on %s: %s, %s" % (ip, tool.get(ip), (flags, mac)))
        peer.check(tool.get("192.0.2.10", (0, 0, 0))[2] == "permanent", "the tool lists it permanent")
        g.must("run /bin/nbr del 192.0.2.10 dev eth0")
        # A deleted entry fails and waits for the garbage collector.
        rows, tool = arp_rows(g), nbr_rows(g)
        peer.check(rows.get("192.0.2.10", (1,))[0] == 0 and tool.get("192.0.2.10") == ("eth0", None, "failed"),
                   "deleted: no longer complete in /proc/net/arp, failed for the tool: %s, %s"
                   % (rows.get("192.0.2.10"), tool.get("192.0.2.10")))
    finally:
        arp.stop.set()
        close(g, wire)


def pw_frame(host, size, n):
    """A frame of type 88b5 to the guest whose first payload byte is n."""
    f = bytearray(host_frame(GUEST_MAC, host, 0x88b5, size, 0))
    f[14] = n
    return bytes(f)


def replay_peer():
    """The table of expressions and the capture of the loopback replay (packet-peer.py)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location(
        "packet_peer", os.path.join(os.path.dirname(os.path.abspath(__file__)), "packet-peer.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def case_filters(a, work):
    """The expressions of the loopback replay compiled by tcpdump -dd, attached in the guest to
    sockets on eth0 (a promiscuous member lets every frame past the board), the capture sent by
    scapy on the TAP: each socket keeps, through its queue and then through a ring, exactly the
    frames (and lengths) tcpdump -r selects from the capture as the guest receives it."""
    pp = replay_peer()
    frames = [bytes(f) for f in pp.make_frames(300)]
    frames = [f for f in frames if len(f) <= 1514]
    arriving = [on_guest(f) for f in frames]
    capture = os.path.join(work, "arriving.pcap")
    wrpcap(capture, [Ether(f) for f in arriving])
    files = [("test/f%d.txt" % n, pp.compile_expression(e, s).encode()) for n, (e, s) in enumerate(pp.EXPRESSIONS)]
    g, wire = boot_program(a, work, "packet-wire", files=files)
    try:
        g.must("up eth0")
        g.must("write /proc/sys/net/core/rmem_max 4194304")
        g.must("open 63 raw 0x88b9 eth0")
        g.must("member 63 add promisc eth0")
        group = 14
        for mode in ("queue", "ring"):
            for first in range(0, len(pp.EXPRESSIONS), group):
                numbers = list(range(first, min(first + group, len(pp.EXPRESSIONS))))
                for n in numbers:
                    g.must("open %d raw 0x0003 eth0" % n)
                    g.must("rcvbuf %d 2000000" % n)
                    g.must("filter %d /test/f%d.txt" % (n, n))
                    if mode == "ring":
                        g.must("ring %d 8192 80 2048 320" % n)
                inject(wire, frames, gap=0.003)
                for n in numbers:
                    expr, snap = pp.EXPRESSIONS[n]
                    got = {}
                    for length, kept, _, _, _, head in take(g, n, head=12):
                        if len(head) == 12 and head[6:10] == b"\x02\x00\x00\x00":
                            got[head[10] << 8 | head[11]] = kept
                        else:
                            peer.check(False, "%s, %s: a frame not of the capture: %s" % (expr, mode, head.hex()))
                    want = pp.expected(capture, expr, snap, work)
                    peer.check(len(want) > 0, "expression %s selects some frames" % expr)
                    wrong = sorted(set(got.items()) ^ set(want.items()))[:8]
                    peer.check(got == want, "%s, %s: the guest kept %d frames, tcpdump %d; differing %s"
                               % (expr, mode, len(got), len(want), wrong))
                    g.must("close %d" % n)
    finally:
        close(g, wire)


if __name__ == "__main__":
    main({"sockets": case_sockets, "filters": case_filters, "ring": case_ring, "neigh": case_neigh}, "packet-wire-")
