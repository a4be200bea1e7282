#!/usr/bin/python3
"""The device layer on the wire: the guest program packet-wire (see tests/packet/packet-wire.py)
on an X-Surf whose TAP the host drives with scapy and watches with tcpdump. Packet classes and
802.3 protocols of the host's frames, /proc/net/dev against tcpdump's counts, the interface
going down and up, and the scheduler's bands and queue limit behind a transmit that hangs.

    netdev-wire.py --ruze R --kernel K --userland U --case NAME
"""
import importlib.util, os, re, signal, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
import netns, peer
from wire_session import GUEST_MAC, boot_program, close, main

from scapy.all import LLC, Dot3, Raw, rdpcap


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


pw = load("packet_wire", os.path.join(HERE, "..", "packet", "packet-wire.py"))
texts = load("netdev_proc", os.path.join(HERE, "netdev-proc.py"))
import rtnl_decode


class Tcpdump:
    """tcpdump writing every frame of the TAP to a file, from before the exchange to after it."""

    def __init__(self, work, dev="tap0"):
        self.path = os.path.join(work, "tcpdump.pcap")
        self.p = subprocess.Popen(["tcpdump", "-i", dev, "-U", "-n", "-w", self.path],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = self.p.stderr.readline()
        peer.check("listening on" in line, "tcpdump listens on the TAP", line)

    def frames(self):
        time.sleep(0.5)
        self.p.send_signal(signal.SIGINT)
        self.p.communicate(timeout=30)
        return [bytes(f) for f in rdpcap(self.path)] if os.path.getsize(self.path) > 24 else []


def dev_counts(g, name="eth0"):
    """The 16 counters of a device's /proc/net/dev row."""
    lines = g.must("cat /proc/net/dev").splitlines()
    lines = lines[next((i for i, l in enumerate(lines) if l.startswith("Inter-|")), 0):]
    peer.check(lines[:2] == texts.HEADER, "the /proc/net/dev header", "\n".join(lines))
    for line in lines[2:]:
        row = texts.device_row(line)
        peer.check(row is not None, "a /proc/net/dev row in its format: %r" % line)
        if row and row[0] == name:
            return row[1]
    peer.check(False, "/proc/net/dev has %s" % name, "\n".join(lines))
    return [0] * 16


def softnet(g):
    """The fields of /proc/net/softnet_stat's one line (nine %08x)."""
    m = re.search(r"^((?:[0-9a-f]{8} ){8}[0-9a-f]{8})$", g.must("cat /proc/net/softnet_stat"), re.M)
    peer.check(m is not None, "softnet_stat is one line of nine fields")
    return [int(x, 16) for x in m.group(1).split()] if m else [0] * 9


def case_classes(a, work):
    """Frames from the host to the guest, to everyone, to a joined group and to another station,
    Ethernet II and 802.3 (LLC and raw with 0xFFFF), a runt the wire pads, a length field that
    lies and a 64 KB frame: each arrives with its packet class and protocol or is refused by the
    board; /proc/net/dev's counts before and after match what tcpdump counted on the TAP both
    ways, and softnet_stat's the frames received."""
    g, wire = boot_program(a, work, "packet-wire")
    host = wire.mac
    netns.ip("link", "set", "tap0", "mtu", "65521")
    try:
        g.must("up eth0")
        g.must("open 0 dgram 0x0003 eth0")
        g.must("member 0 add mc eth0 %s" % pw.mac_text(pw.GROUP))
        dump = Tcpdump(work)
        before, queued = dev_counts(g), softnet(g)
        llc = bytes(Dot3(dst=GUEST_MAC, src=host) / LLC(dsap=0x42, ssap=0x42, ctrl=3) / Raw(b"b" * 60))
        novell = GUEST_MAC + host + (64).to_bytes(2, "big") + b"\xff\xff" + b"n" * 62
        liar = GUEST_MAC + host + (1500).to_bytes(2, "big") + b"\xaa\xaa\x03" + b"l" * 80
        # A bare header (the host's packet socket sends nothing shorter): the wire pads it.
        runt = GUEST_MAC + host + b"\x00\x00"
        # (frame, class and protocol the guest must report, or None when the board refuses it)
        table = [(pw.host_frame(GUEST_MAC, host, 0x88b5, 100, i), (0, 0x88b5)) for i in range(5)] + \
                [(pw.host_frame(pw.BROADCAST, host, 0x88b6, 70, i), (1, 0x88b6)) for i in range(3)] + \
                [(pw.host_frame(pw.GROUP, host, 0x88b5, 80, i), (2, 0x88b5)) for i in range(4)] + \
                [(pw.host_frame(pw.OTHER, host, 0x88b5, 90, 20 + i), None) for i in range(2)] + \
                [(pw.host_frame(pw.other_group(), host, 0x88b5, 90, 9), None)] + \
                [(llc, (0, 0x0004)), (novell, (0, 0x0001)), (liar, (0, 0x0004)), (runt, (0, 0x0004)),
                 (pw.host_frame(GUEST_MAC, host, 0x88b5, 65000, 1), None),
                 (pw.host_frame(GUEST_MAC, host, 0x0800, 14, 0), (0, 0x0800))]
        pw.inject(wire, [f for f, _ in table])
        g.must("member 0 add promisc eth0")
        others = [pw.host_frame(pw.OTHER, host, 0x88b5, 90, i) for i in range(3)]
        pw.inject(wire, others)
        got = [(c, p, n) for n, _, c, p, _, _ in pw.take(g, 0)]
        want = [(w[0], w[1], len(pw.on_guest(f)) - 14) for f, w in table if w] + \
               [(3, 0x88b5, len(pw.on_guest(f)) - 14) for f in others]
        peer.check(got == want, "classes, protocols and lengths: %s, not %s" % (got, want))
        pw.sent(g, "send 0 200 4 0x88b7 %s" % pw.mac_text(host), 4)
        pw.sent(g, "send 0 20 2 0x88b7 %s" % pw.mac_text(host), 2)
        after, processed = dev_counts(g), softnet(g)
        seen = dump.frames()
        to_guest = [f for f in seen if f[6:12] == host and (f[:6] in (GUEST_MAC, pw.BROADCAST, pw.GROUP) or
                                                             f in others)]
        accepted = [f for f in to_guest if len(f) <= 1514]
        from_guest = [f for f in seen if f[6:12] == GUEST_MAC]
        peer.check(len(from_guest) == 6 and [len(f) for f in from_guest] == [214] * 4 + [60] * 2,
                   "tcpdump saw the guest's six frames, the short ones padded: %s" % [len(f) for f in from_guest])
        delta = [x - y for x, y in zip(after, before)]
        peer.check(delta[1] == len(accepted) and delta[0] == sum(len(pw.on_guest(f)) for f in accepted),
                   "received packets %d and bytes %d against tcpdump's %d frames of %d bytes with their "
                   "padding and check sequence" % (delta[1], delta[0], len(accepted),
                                                  sum(len(pw.on_guest(f)) for f in accepted)))
        peer.check(delta[9] == len(from_guest) and delta[8] == sum(len(f) for f in from_guest),
                   "sent packets %d and bytes %d against tcpdump's %d frames of %d bytes"
                   % (delta[9], delta[8], len(from_guest), sum(len(f) for f in from_guest)))
        # The total counts a frame offered to the backlog and again when it is delivered.
        peer.check(processed[0] - queued[0] == 2 * delta[1] and processed[1] == queued[1],
                   "the backlog handled each received frame and dropped none: %s, %s" % (queued, processed))
        peer.check(delta[7] == 4 + 3 and delta[2] == 0,
                   "multicast count %d (4 to the group and 3 broadcasts), no errors: %s" % (delta[7], delta))
    finally:
        close(g, wire)


def case_updown(a, work):
    """Down, the interface neither sends (ENETDOWN) nor hands up what the host sends, and
    RUNNING is gone; up again, both roads work."""
    g, wire = boot_program(a, work, "packet-wire")
    host = wire.mac
    try:
        g.must("up eth0")
        g.must("open 0 raw 0x88b5 eth0")
        up_flags = pw.flags(g)
        peer.check(up_flags & 0x41 == 0x41, "up and running: 0x%x" % up_flags)
        g.must("down eth0")
        down_flags = pw.flags(g)
        peer.check(down_flags & 0x41 == 0, "down and not running: 0x%x" % down_flags)
        mark = wire.mark()
        pw.sent(g, "send 0 100 1 0x88b5 %s" % pw.mac_text(host), 0, 1, 100)
        pw.inject(wire, [pw.host_frame(GUEST_MAC, host, 0x88b5, 100, 1)])
        peer.check(pw.take(g, 0) == [], "nothing received while down")
        g.must("up eth0")
        peer.check(pw.flags(g) == up_flags, "the flags as before once up")
        pw.sent(g, "send 0 100 1 0x88b5 %s" % pw.mac_text(host), 1)
        pw.inject(wire, [pw.host_frame(GUEST_MAC, host, 0x88b5, 100, 2)])
        got = [h[14] for _, _, _, _, _, h in pw.take(g, 0, head=15)]
        peer.check(got == [2], "the host's frame after coming up: %s" % got)
        ours = [f for f in wire.since(mark) if f[6:12] == GUEST_MAC]
        peer.check(len(ours) == 1, "one frame from the guest on the TAP, sent once up: %d" % len(ours))
    finally:
        close(g, wire)


MONITOR = b"""/bin/linkctl monitor 6 > /tmp/monitor &
/bin/sleep 1
/bin/netif eth0 up
/bin/linkctl eth0 mtu 1300
/bin/netif eth0 down
/bin/linkctl eth0 name wan0
/bin/sleep 1
/bin/cat /tmp/monitor
"""


def link_line(out, name):
    """(flags, mtu) of a link line the link tool printed for name, or None."""
    m = re.search(r"^(?:new |del )?\d+: %s 0x([0-9a-f]+)<[A-Z,]*> mtu (\d+)" % re.escape(name), out, re.M)
    return (int(m.group(1), 16), int(m.group(2))) if m else None


def case_tools(a, work):
    """The interface tool (netif) and the link tool (linkctl) on the X-Surf: up and down with
    the running bit following and the host's frames arriving only while up, the MTU, a rename
    (refused while up and onto a name in use), errors reported by name, changes refused to a
    user without network administration, and a monitor on the link group seeing each change."""
    g, wire = boot_program(a, work, "packet-wire", bins=("netif", "linkctl", "sh", "sleep", "cat"),
                           files=[("test/monitor.sh", MONITOR)])
    host = wire.mac
    try:
        out = g.must("run /bin/netif eth0")
        peer.check(re.search(r"^eth0: flags=0x[0-9a-f]+<BROADCAST,MULTICAST> mtu 1500 index \d+ txqlen \d+$", out, re.M)
                   and "    link/1 " + pw.mac_text(GUEST_MAC) in out, "netif shows eth0 down with its address", out)
        g.must("run /bin/netif eth0 up")
        out = g.must("run /bin/linkctl list")
        link = link_line(out, "eth0")
        peer.check(link is not None and link[0] & 0x41 == 0x41 and "link " + pw.mac_text(GUEST_MAC) in out,
                   "linkctl lists eth0 up and running", out)
        peer.check(link_line(out, "lo") is not None, "and lo", out)
        g.must("open 0 raw 0x88b5 any")
        pw.inject(wire, [pw.host_frame(GUEST_MAC, host, 0x88b5, 100, 1)])
        peer.check(len(pw.take(g, 0)) == 1, "the host's frame arrives while up")
        out = g.must("run /bin/linkctl eth0 mtu 1400")
        peer.check(link_line(out, "eth0") == (link[0] if link else None, 1400), "linkctl sets the MTU", out)
        for line, want, text in (("run /bin/netif eth0 mtu 40", 1, "netif: eth0: mtu: Invalid argument"),
                                 ("run /bin/netif eth0 txqlen -1", 1, "netif: eth0: txqlen: Invalid argument"),
                                 ("run /bin/netif eth9 up", 1, "netif: eth9: flags: No such device"),
                                 ("run /bin/linkctl eth0 name wan0", 1, "linkctl: eth0: name: Device or resource busy"),
                                 ("run /bin/netif eth0 mtu many", 2, "netif: eth0: mtu: not a number: many"),
                                 ("run /bin/netif eth0 txqlen 4294967296", 2, "netif: eth0: txqlen: out of range: 4294967296"),
                                 ("run /bin/linkctl eth0 mtu 0x100000578", 2, "linkctl: eth0: mtu: out of range: 0x100000578"),
                                 ("run /bin/linkctl monitor soon", 2, "usage: linkctl"),
                                 ("run /bin/netif eth0 sideways", 2, "usage: netif")):
            out = g.must(line, want)
            peer.check(text in out, "%r says %r" % (line, text), out)
        # Without network administration, shows and dumps work and changes are refused.
        for line, want, text in (("asuser 1000 /bin/netif eth0", 0, "eth0: flags="),
                                 ("asuser 1000 /bin/linkctl list", 0, "eth0 0x"),
                                 ("asuser 1000 /bin/netif eth0 mtu 1200", 1, "netif: eth0: mtu: Operation not permitted"),
                                 # Set flags over an IPv4 socket is IPv4's request, which says EACCES.
                                 ("asuser 1000 /bin/netif eth0 down", 1, "netif: eth0: set flags: Permission denied"),
                                 ("asuser 1000 /bin/netif eth0 txqlen 5", 1, "netif: eth0: txqlen: Operation not permitted"),
                                 ("asuser 1000 /bin/linkctl eth0 name wan1", 1, "linkctl: eth0: name: Operation not permitted")):
            out = g.must(line, want)
            peer.check(text in out, "%r says %r" % (line, text), out)
        g.must("run /bin/netif eth0 down")
        out = g.must("run /bin/netif eth0")
        peer.check(re.search(r"^eth0: flags=0x[0-9a-f]+<BROADCAST,MULTICAST> mtu 1400", out, re.M),
                   "down, eth0 is neither up nor running", out)
        pw.inject(wire, [pw.host_frame(GUEST_MAC, host, 0x88b5, 100, 2)])
        peer.check(pw.take(g, 0) == [], "nothing arrives while down")
        out = g.must("run /bin/linkctl eth0 name lo", 1)
        peer.check("linkctl: eth0: name: File exists" in out, "a name in use is refused", out)
        out = g.must("run /bin/sh /test/monitor.sh", timeout=120)
        events = re.findall(r"^(new|del) \d+: (\S+) 0x([0-9a-f]+)<[A-Z,]*> mtu (\d+)", out, re.M)
        got = [(k, n, int(f, 16) & 1, int(m)) for k, n, f, m in events]
        # Up and down each bring the device event's message and the flag change's.
        want = [("new", "eth0", 1, 1400)] * 2 + [("new", "eth0", 1, 1300)] + [("new", "eth0", 0, 1300)] * 2 + \
               [("new", "wan0", 0, 1300)]
        peer.check(got == want, "the monitor saw up, the MTU, down and the rename: %s" % got, out)
        out = g.must("run /bin/netif wan0")
        peer.check(out.count("wan0: flags=") == 1, "the device answers to its new name", out)
    finally:
        close(g, wire)


def case_rtnl(a, work):
    """A link dump read whole on the host and decoded from the message layout: one message a
    device, in order, ending in DONE; eth0's hardware type, flags, name, addresses, MTU,
    discipline and statistics agree with the interface requests and /proc/net/dev after traffic."""
    g, wire = boot_program(a, work, "packet-wire", bins=("netif",))
    host = wire.mac
    try:
        g.must("up eth0")
        g.must("open 0 raw 0x88b5 eth0")
        pw.inject(wire, [pw.host_frame(GUEST_MAC, host, 0x88b5, 100, i) for i in range(3)])
        pw.sent(g, "send 0 80 2 0x88b5 %s" % pw.mac_text(host), 2)
        time.sleep(0.3)
        flags = pw.flags(g)
        counts = dev_counts(g)
        out = g.must("linkdump")
        reads = [bytes.fromhex(h) for h in re.findall(r"^nlread ([0-9a-f]+)$", out, re.M)]
        msgs = []
        try:
            for r in reads:
                msgs += rtnl_decode.messages(r)
            links = [rtnl_decode.link(p) for k, _, _, _, p in msgs if k == 16]
        except ValueError as e:
            peer.check(False, "the dump decodes: %s" % e, out)
            return
        kinds = [k for k, _, _, _, _ in msgs]
        peer.check(len(reads) >= 1 and kinds[-1:] == [3] and set(kinds[:-1]) == {16},
                   "link messages then DONE: %s" % kinds)
        peer.check(all(f & 2 and seq == 77 for k, f, seq, _, _ in msgs), "every message a multi-part answer to "
                   "the request: %s" % [(f, seq) for _, f, seq, _, _ in msgs])
        by_name = {l.get("name"): l for l in links}
        peer.check([l["index"] for l in links] == sorted(l["index"] for l in links) and "lo" in by_name,
                   "one message a device, by index: %s" % [(l["index"], l.get("name")) for l in links])
        e = by_name.get("eth0")
        if not peer.check(e is not None, "eth0 in the dump"):
            return
        stats = e.get("stats", {})
        peer.check(e["family"] == 0 and e["hw_type"] == 1 and e["flags"] == flags and e.get("mtu") == 1500 and
                   e.get("address") == GUEST_MAC and e.get("broadcast") == b"\xff" * 6 and
                   e.get("qdisc") == "pfifo_fast", "eth0's message: %s" % {k: v for k, v in e.items() if k != "stats"})
        peer.check([stats.get(k) for k in ("rx_bytes", "rx_packets", "tx_bytes", "tx_packets", "multicast")] ==
                   [counts[0], counts[1], counts[8], counts[9], counts[7]] and stats.get("rx_packets", 0) >= 3 and
                   stats.get("tx_packets") == 2, "eth0's statistics match /proc/net/dev: %s, %s" % (stats, counts))
        m = re.search(r"^lo: flags=0x([0-9a-f]+)<[A-Z,]*> mtu (\d+)", g.must("run /bin/netif lo"), re.M)
        lo = by_name["lo"]
        peer.check(m is not None and lo["hw_type"] == 772 and lo["flags"] & 0xffff & ~0x40 == int(m.group(1), 16) & ~0x40
                   and lo.get("mtu") == int(m.group(2)), "lo's message against netif: %s" % lo)
    finally:
        close(g, wire)


def scheduler(a, work, board, multicast=False):
    """The board's first transmit never completes: the driver takes what it can hold and stops
    its queue, pfifo_fast holds tx_qlen + 1 frames a band and refuses the rest (ENOBUFS), the
    watchdog resets the board (a transmit error) and the held frames leave band 0 first, each
    band in order, without another frame sent to push them. With multicast, a group joined
    during the hang (a filter change the driver defers while frames are in flight) must not
    keep the watchdog from seeing the stopped queue."""
    g, wire = boot_program(a, work, "packet-wire", board=board, net_options=",fault=tx-hang@1")
    host = pw.mac_text(wire.mac)
    try:
        g.must("up eth0")
        g.must("txqlen eth0 4")
        before = dev_counts(g)
        for slot, prio in ((0, 2), (2, 6), (3, 15)):
            g.must("open %d raw 0x88b5 eth0" % slot)
            g.must("prio %d %d" % (slot, prio))
        mark, console = wire.mark(), len(g.text)
        # One command, so that the watchdog cannot fire between the sockets' sends. Slot 3
        # fills the driver and then band 1; slot 0 band 2, slot 2 band 0.
        out = g.must("burst 100 0x88b5 %s 3 20 0 6 2 6" % host)
        results = [tuple(int(x) for x in r.split()) for r in re.findall(r"^sent (\d+ \d+ \d+)$", out, re.M)]
        taken = results[0][0] - 5 if results else 0
        peer.check(len(results) == 3 and taken >= 1 and results[0] == (5 + taken, 15 - taken, 105) and
                   results[1:] == [(5, 1, 105)] * 2, "the driver took %d frames, then five a band and the "
                   "sixth refused: %s" % (taken, results), out)
        if multicast:
            g.must("open 4 raw 0x88b6 eth0")
            g.must("member 4 add mc eth0 01:00:5e:01:02:03")
        if board in TIMEOUT_MESSAGES:
            # The LANCE boards' watchdog time is 500 ticks: the first look can come up to twice that late.
            peer.check(g.wait_for(TIMEOUT_MESSAGES[board], 25, since=console) is not None,
                       "the watchdog resets the board")
        time.sleep(3)
        # Each board has its own address: the guest's frames are those of the test's type.
        frames = [f for f in wire.since(mark) if f[6:12] != wire.mac and f[12:14] == b"\x88\xb5"]
        order = [(f[15], f[14]) for f in frames if not (f[15] == 15 and f[14] < taken)]
        want = [(6, s) for s in range(5)] + [(15, taken + s) for s in range(5)] + [(2, s) for s in range(5)]
        peer.check(order == want, "the held frames by band, then in order: %s" % order)
        if board not in TIMEOUT_MESSAGES:
            after = dev_counts(g)
            peer.check(after[10] - before[10] == 1, "one transmit error from the watchdog: %s" % after)
    finally:
        close(g, wire)


def devices(g):
    """The device names of /proc/net/dev."""
    lines = g.must("cat /proc/net/dev").splitlines()
    return [r[0] for r in (texts.device_row(l) for l in lines) if r]


def case_bootwords(a, work):
    """Boot words on the command line steer the boot probe of the PCMCIA card: a base of 1
    leaves a record unprobed, so the card comes up under the next name, and works there both
    ways; a word for another name changes nothing on the card's record, nor does one that
    finds the table of eight full."""
    for words, card, absent in (("ether=0,1,0,0,eth0", "eth1", "eth0"),
                                ("netdev=0,1,0,0,eth0 netdev=9,1,0,0,eth1", "eth2", "eth1"),
                                ("netdev=0,1,0,0,eth5", "eth0", "eth1"),
                                # The table holds eight: a ninth word is not taken.
                                (" ".join("netdev=0,0,0,0,x%d" % i for i in range(8)) + " ether=0,1,0,0,eth0",
                                 "eth0", "eth1")):
        g, wire = boot_program(a, work, "packet-wire", board="ne2000", machine="a1200", words=words)
        host = wire.mac
        try:
            names = devices(g)
            if not peer.check(card in names and absent not in names,
                              "%s: the card is %s, no %s: %s" % (words, card, absent, names)):
                continue
            g.must("up " + card)
            g.must("open 0 raw 0x88b5 " + card)
            mark = wire.mark()
            pw.sent(g, "send 0 100 1 0x88b5 %s %s" % (pw.mac_text(host), card), 1)
            pw.inject(wire, [pw.host_frame(GUEST_MAC, host, 0x88b5, 100, 7)])
            got = [h[14] for _, _, _, _, _, h in pw.take(g, 0, head=15)]
            peer.check(got == [7], "%s: the host's frame arrives on %s: %s" % (words, card, got))
            ours = [f for f in wire.since(mark) if f[6:12] == GUEST_MAC and f[12:14] == b"\x88\xb5"]
            peer.check(len(ours) == 1, "%s: the frame %s sent reaches the host: %d" % (words, card, len(ours)))
        finally:
            close(g, wire)
            netns.ip("link", "del", "tap0")


# The LANCE drivers' time-outs count no error; they say so on the console.
TIMEOUT_MESSAGES = {"a2065": r"eth0: transmit timed out, status [0-9a-f]{4}, reset\b",
                    "ariadne": r"eth0: transmit timed out, status [0-9a-f]{4}, resetting\."}


def case_scheduler(a, work):
    scheduler(a, work, "xsurf")


def case_scheduler_a2065(a, work):
    scheduler(a, work, "a2065")


def case_scheduler_a2065_multicast(a, work):
    scheduler(a, work, "a2065", multicast=True)


def case_scheduler_ariadne(a, work):
    scheduler(a, work, "ariadne")


if __name__ == "__main__":
    main({"classes": case_classes, "updown": case_updown, "scheduler": case_scheduler,
          "scheduler-a2065": case_scheduler_a2065,
          "scheduler-a2065-multicast": case_scheduler_a2065_multicast, "scheduler-ariadne": case_scheduler_ariadne,
          "bootwords": case_bootwords, "tools": case_tools, "rtnl": case_rtnl}, "netdev-wire-")
