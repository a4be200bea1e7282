#!/usr/bin/python3
"""IPv4 receive against the host on the wire: the host's fragmented pings and scapy's fragment
sets reassembled by the guest (reversed, shuffled, duplicated) and echoed back by its UDP echo,
record-route and timestamp options answered, incomplete datagrams timed out (11/1 only when the
first fragment came), and the guest's reassembly counters beside tshark's counts of the same
frames.

    ip-wire.py --ruze R --kernel K --userland U --case wire
"""
import os, random, re, socket, struct, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns, peer
from wire_session import GUEST, from_guest, main, session

from scapy.all import ICMP, IP, UDP, Ether, Raw, defragment, fragment, wrpcap
from scapy.utils import checksum

ECHO_PORT, HOST_PORT = 7000, 4000


def snmp_ip(g):
    out = g.must("cat /proc/net/snmp")
    rows = re.findall(r"^Ip: (.*)$", out, re.M)
    if len(rows) < 2:
        return {}
    return dict(zip(rows[0].split(), (int(v) for v in rows[1].split())))


def pattern(n, size):
    return bytes((n * 7 + i) & 255 for i in range(size))


def datagram(ident, n, size=3000):
    return IP(src=netns.HOST, dst=GUEST, id=ident) / UDP(sport=HOST_PORT, dport=ECHO_PORT) / Raw(pattern(n, size))


def incomplete(wire):
    """Two datagrams that never complete: one without its middle, one without its first piece."""
    a = fragment(datagram(0x100, 10), fragsize=1000)
    b = fragment(datagram(0x101, 11), fragsize=1000)
    for f in (a[0], a[2], b[1], b[2]):
        wire.send(f)


def host_pings(g, wire):
    # The emulated board takes frames as fast as the TAP gives them; a wire's pace keeps the
    # 45 pieces of the largest ping from overrunning its ring.
    netns.sh("tc", "qdisc", "add", "dev", "tap0", "root", "tbf", "rate", "8mbit", "burst", "4500", "latency", "400ms")
    for size in (4000, 65000):
        r = subprocess.run(["ping", "-c", "1", "-W", "10", "-s", str(size), GUEST], capture_output=True, text=True)
        peer.check(r.returncode == 0 and "%d bytes from %s" % (size + 8, GUEST) in r.stdout,
                   "ping -s %d gets its whole reply" % size, r.stdout + r.stderr)
    netns.sh("tc", "qdisc", "del", "dev", "tap0", "root")


def echoes(g, wire, work):
    """Fragment sets in three orders reach the guest's echo, which returns each datagram whole;
    the counters rise as tshark counts the frames."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((netns.HOST, HOST_PORT))
    sock.settimeout(5)
    before = snmp_ip(g)
    since = g.start("run /bin/udpio echo %d 3" % ECHO_PORT)
    if not peer.check(g.wait_for(r"udpio: echoing on %d" % ECHO_PORT, 30, since), "the guest's echo starts"):
        return
    sent = len(wire.sent)
    rnd = random.Random(39)
    sets = []
    for n in range(3):
        pieces = fragment(datagram(0x200 + n, n), fragsize=1000)
        if n == 0:
            pieces = pieces[::-1]
        elif n == 1:
            rnd.shuffle(pieces)
        else:
            pieces = pieces[:1] + pieces[1:2] * 2 + pieces[2:] + pieces[:1]
        sets.append(pieces)
    back = []
    for n, pieces in enumerate(sets):
        for p in pieces:
            wire.send(p)
        try:
            back.append(sock.recv(65536) == pattern(n, 3000))
        except socket.timeout:
            back.append(False)
    sock.close()
    r, out = g.end(since, 30)
    peer.check(r == 0 and back == [True] * 3,
               "reversed, shuffled and duplicated fragments come back whole: %s" % back, out)
    after = snmp_ip(g)
    path = os.path.join(work, "echo.pcap")
    wrpcap(path, [Ether(f) for f in wire.sent[sent:]])
    shark = subprocess.run(["tshark", "-r", path, "-o", "ip.defragment:TRUE", "-T", "fields",
                            "-e", "ip.flags.mf", "-e", "ip.frag_offset", "-e", "ip.reassembled.length"],
                           capture_output=True, text=True)
    peer.check(shark.returncode == 0, "tshark reads the frames", shark.stderr)
    rows = [l.split("\t") for l in shark.stdout.splitlines()]
    pieces = sum(1 for mf, off, _ in rows if mf in ("1", "True") or off not in ("", "0"))
    whole = sum(1 for *_, length in rows if length)
    print("tshark: %d frames to the guest, %d fragments, %d reassembled" % (len(rows), pieces, whole))
    if peer.check(before and after, "the Ip counters read"):
        d = {k: after[k] - before[k] for k in after}
        peer.check(d["InReceives"] == len(rows), "InReceives %d, tshark's frames %d" % (d["InReceives"], len(rows)))
        peer.check(d["ReasmReqds"] == pieces, "ReasmReqds %d, tshark's fragments %d" % (d["ReasmReqds"], pieces))
        peer.check(d["ReasmOKs"] == whole == 3, "ReasmOKs %d, tshark's reassembled %d" % (d["ReasmOKs"], whole))


def options(g, wire):
    r = subprocess.run(["ping", "-c", "1", "-W", "5", "-R", GUEST], capture_output=True, text=True)
    peer.check(r.returncode == 0 and re.search(r"RR:(\s+\d+\.\d+\.\d+\.\d+)*\s+%s\n" % re.escape(GUEST), r.stdout),
               "ping -R: the reply records the guest's address", r.stdout + r.stderr)
    r = subprocess.run(["ping", "-c", "1", "-W", "5", "-T", "tsonly", GUEST], capture_output=True, text=True)
    stamps = [int(x) for x in re.findall(r"^\s*(?:TS:)?\s*(\d+) absolute", r.stdout, re.M)]
    peer.check(r.returncode == 0 and len(stamps) >= 1, "ping -T tsonly: the guest stamps the request", r.stdout)
    if stamps:
        now = int((time.time() % 86400) * 1000)
        peer.check(all(abs(s - now) < 5000 or abs(s - now) > 86400000 - 5000 for s in stamps),
                   "the stamps are milliseconds since midnight UT: %s, host %d" % (stamps, now))


def case_wire(a, work):
    state = {}

    def start(g, wire, _):
        # Queues live 3 s here instead of 30.
        g.must("write /proc/sys/net/ipv4/ipfrag_time 3")
        state["before"], state["t0"], state["mark"] = snmp_ip(g), time.monotonic(), wire.mark()
        incomplete(wire)

    def timed_out(g, wire, _):
        """After the reassembly time: 11/1 for the datagram whose first piece came, none for the
        other."""
        out = g.must("cat /proc/sys/net/ipv4/ipfrag_time")
        peer.check(out.split()[-1:] == ["3"], "ipfrag_time reads back in seconds: %r" % out)
        time.sleep(4)
        after = snmp_ip(g)
        told = [p for p in from_guest(wire.since(state["mark"]), proto=1) if p.haslayer(ICMP) and p[ICMP].type == 11]
        # The quoted header's identification, for each; the stray copy of a first piece that came
        # after its datagram was whole starts a queue of its own and is reported too.
        quoted = sorted(struct.unpack("!H", bytes(p[ICMP].payload)[4:6])[0] for p in told)
        peer.check(all(p[ICMP].code == 1 for p in told) and quoted == [0x100, 0x202],
                   "time exceeded (reassembly) for the datagrams whose first piece came: %r" %
                   [(p[ICMP].code, q) for p, q in zip(told, quoted)])
        if state["before"] and after:
            peer.check(after["ReasmTimeout"] - state["before"]["ReasmTimeout"] == 3,
                       "ReasmTimeout counts the three: %d" % (after["ReasmTimeout"] - state["before"]["ReasmTimeout"]))

    session(a, work, (start, lambda g, w, _: host_pings(g, w), echoes, lambda g, w, _: options(g, w), timed_out,
                      overlaps, oversized, flood), bins=("udpio",))


def udp_bytes(n, size=3000):
    """A UDP datagram to the echo, its checksum off so that any mix of two of them is sound."""
    return struct.pack("!HHHH", HOST_PORT, ECHO_PORT, 8 + size, 0) + pattern(n, size)


def piece(ident, offset, data, more):
    return IP(src=netns.HOST, dst=GUEST, id=ident, proto=17, frag=offset // 8, flags="MF" if more else 0) / Raw(data)


def overlaps(g, wire, _):
    """Two pieces that share 8 bytes, sent in both orders: what is queued wins on the left, the
    newcomer on the right, so the lower piece's bytes are echoed either way."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((netns.HOST, HOST_PORT))
    sock.settimeout(5)
    since = g.start("run /bin/udpio echo %d 2" % ECHO_PORT)
    if not peer.check(g.wait_for(r"udpio: echoing on %d" % ECHO_PORT, 30, since), "the guest's echo starts"):
        return
    low, high = udp_bytes(20, 2000), udp_bytes(21, 2000)
    want = (low[:1400] + high[1400:])[8:]
    got = []
    for n, (ident, order) in enumerate(((0x300, (0, 1)), (0x301, (1, 0)))):
        pieces = [piece(ident, 0, low[:1400], True), piece(ident, 1392, high[1392:], False)]
        for i in order:
            wire.send(pieces[i])
            time.sleep(0.05)
        try:
            got.append(sock.recv(65536))
        except socket.timeout:
            got.append(None)
    sock.close()
    r, out = g.end(since, 30)
    peer.check(r == 0 and got == [want, want], "overlaps on the left and on the right: the lower piece's bytes: %s" %
               [None if d is None else (len(d), d == want) for d in got], out)


def oversized(g, wire, _):
    """A whole set of pieces that ends past 65535 bytes is logged and dropped."""
    before = snmp_ip(g)
    since = len(g.text)
    data = bytes(i & 255 for i in range(66120))
    netns.sh("tc", "qdisc", "add", "dev", "tap0", "root", "tbf", "rate", "8mbit", "burst", "4500", "latency", "400ms")
    for at in range(0, len(data), 1480):
        wire.send(piece(0x400, at, data[at:at + 1480], at + 1480 < len(data)))
    time.sleep(1)
    netns.sh("tc", "qdisc", "del", "dev", "tap0", "root")
    logged = g.wait_for(r"Oversized IP packet from %s\.\n" % re.escape(netns.HOST), 5, since)
    after = snmp_ip(g)
    peer.check(logged is not None, "the oversized datagram is logged", g.text[since:])
    if before and after:
        fails = after["ReasmFails"] - before["ReasmFails"]
        peer.check(fails == 1 and after["ReasmOKs"] == before["ReasmOKs"],
                   "one reassembly failure, none made whole: %d" % fails)


def frag_memory(g):
    m = re.search(r"^FRAG: inuse (\d+) memory (\d+)$", g.must("cat /proc/net/sockstat"), re.M)
    return (int(m.group(1)), int(m.group(2))) if m else (None, None)


def flood(g, wire, _):
    """First pieces of many datagrams, past a lowered ipfrag_high_thresh: the oldest queues go
    until the memory is back at ipfrag_low_thresh, each counted as a failure."""
    high, low = 32768, 24576
    g.must("write /proc/sys/net/ipv4/ipfrag_time 30")
    g.must("write /proc/sys/net/ipv4/ipfrag_low_thresh %d" % low)
    g.must("write /proc/sys/net/ipv4/ipfrag_high_thresh %d" % high)
    base = frag_memory(g)
    before = snmp_ip(g)
    wire.send(piece(0x1000, 0, udp_bytes(30)[:1000], True))
    time.sleep(0.2)
    queues, memory = frag_memory(g)
    if not peer.check(base == (0, 0) and queues == 1 and memory, "one queue charged: %s, then %s" %
                      (base, (queues, memory))):
        return
    # The piece after the one that passes the high mark starts the pruning.
    total = high // memory + 2
    for n in range(1, total):
        wire.send(piece(0x1000 + n, 0, udp_bytes(30)[:1000], True))
        time.sleep(0.01)
    time.sleep(0.3)
    queues, after_memory = frag_memory(g)
    after = snmp_ip(g)
    print("fragment flood: %d pieces of %d bytes, %s queues and %s bytes left" % (total, memory, queues, after_memory))
    peer.check(queues is not None and 0 < queues < total and after_memory == queues * memory and after_memory <= low,
               "%d pieces of %d bytes each: pruned to %s queues, %s bytes" % (total, memory, queues, after_memory))
    if before and after and queues is not None:
        fails = after["ReasmFails"] - before["ReasmFails"]
        peer.check(fails == total - queues, "each pruned queue counts as a failure: %d of %d" % (fails, total - queues))
    g.must("write /proc/sys/net/ipv4/ipfrag_high_thresh %d" % (256 * 1024))
    g.must("write /proc/sys/net/ipv4/ipfrag_low_thresh %d" % (192 * 1024))



def case_forward(a, work):
    """From the host's side of eth0 to a station behind eth1 (MTU 1000) through the guest: TTL 1
    gets 11/0, TTL 2 leaves with TTL 1 and a good checksum, DF over the link gets 3/4 naming
    1000, without DF the guest fragments; ForwDatagrams and FragFails count."""
    from wire_session import Wire
    netns.tap("tap1")
    far = Wire("tap1")
    station, station_mac = "198.51.100.9", "02:00:00:00:00:09"

    def forwarding(g, wire, _):
        g.must("addr eth1 198.51.100.1")
        g.must("mtu eth1 1000")
        g.must("run /bin/nbr add %s dev eth1 lladdr %s state permanent" % (station, station_mac))
        g.must("write /proc/sys/net/ipv4/ip_forward 1")
        before = snmp_ip(g)

        def through(ttl, size, df):
            near, there = wire.mark(), far.mark()
            p = IP(src=netns.HOST, dst=station, ttl=ttl, flags="DF" if df else 0, id=0x500 + ttl + size) / \
                UDP(sport=HOST_PORT, dport=9) / Raw(pattern(ttl, size))
            wire.send(p)
            back = [e for e in from_guest(wire.since(near), proto=1) if e.haslayer(ICMP)]
            # eth1 is the second board, port 2 of the PROM's addresses.
            on = [Ether(f) for f in far.since(there) if f[6:12] == bytes([2, 0x52, 0x55, 0x5a, 0, 2]) and
                  f[12:14] == b"\x08\x00" and Ether(f)[IP].dst == station]
            return p, back, on

        _, back, on = through(1, 100, False)
        peer.check(not on and [(e[ICMP].type, e[ICMP].code) for e in back] == [(11, 0)],
                   "TTL 1: time exceeded in transit, nothing forwarded")
        _, back, on = through(2, 100, False)
        ok = on and on[0].dst == station_mac and on[0][IP].ttl == 1
        if ok:
            raw = bytes(on[0][IP])
            ok = checksum(raw[:20]) == 0
        peer.check(ok and not back, "TTL 2: forwarded to the station with TTL 1 and a good header sum")
        _, back, on = through(3, 1400, True)
        peer.check(not on and len(back) == 1 and (back[0][ICMP].type, back[0][ICMP].code) == (3, 4) and
                   back[0][ICMP].nexthopmtu == 1000, "DF over the 1000-byte link: 3/4 naming 1000: %r" %
                   [e[ICMP].summary() for e in back])
        sent, back, on = through(4, 1400, False)
        whole = defragment([e[IP] for e in on])
        peer.check(len(on) == 2 and all(e[IP].len <= 1000 for e in on) and len(whole) == 1 and
                   bytes(whole[0][UDP].payload) == pattern(4, 1400),
                   "without DF: fragments of at most 1000 bytes that scapy puts together: %s" %
                   [e[IP].len for e in on])
        after = snmp_ip(g)
        if before and after:
            peer.check(after["ForwDatagrams"] - before["ForwDatagrams"] == 2 and
                       after["FragFails"] - before["FragFails"] == 1,
                       "ForwDatagrams +%d, FragFails +%d" % (after["ForwDatagrams"] - before["ForwDatagrams"],
                                                           after["FragFails"] - before["FragFails"]))

    def crossing(g, wire, p):
        """What p sent to the guest brings back on eth0 (ICMP) and sends on eth1."""
        near, there = wire.mark(), far.mark()
        wire.send(p)
        back = [e for e in from_guest(wire.since(near), proto=1) if e.haslayer(ICMP)]
        on = [Ether(f) for f in far.since(there) if f[6:12] == bytes([2, 0x52, 0x55, 0x5a, 0, 2]) and
              f[12:14] == b"\x08\x00"]
        return [(e[ICMP].type, e[ICMP].code, e[ICMP].ptr if e[ICMP].type == 12 else None) for e in back], on

    def source_routes(g, wire, _):
        """Loose and strict routes through the guest go on to their next hop with the guest's
        outgoing address recorded; a strict route that cannot be kept is refused; with
        accept_source_route off they are dropped, logged only with log_martians."""
        from scapy.all import IPOption_LSRR, IPOption_SSRR
        g.must("route add 203.0.113.0 255.255.255.0 %s eth1" % station)
        # Off by default for all devices.
        g.must("write /proc/sys/net/ipv4/conf/all/accept_source_route 1")

        def routed(option, dst=GUEST, n=0):
            return IP(src=netns.HOST, dst=dst, id=0x600 + n, options=[option]) / UDP(sport=HOST_PORT, dport=9) / \
                Raw(pattern(n, 64))

        for n, kind in enumerate((IPOption_LSRR, IPOption_SSRR)):
            back, on = crossing(g, wire, routed(kind(routers=[station]), n=n))
            ok = len(on) == 1 and on[0][IP].dst == station and on[0].dst == station_mac and \
                on[0][IP].options[0].routers == ["198.51.100.1"] and on[0][IP].options[0].pointer == 8 and \
                checksum(bytes(on[0][IP])[:on[0][IP].ihl * 4]) == 0 and bytes(on[0][UDP].payload) == pattern(n, 64)
            peer.check(ok and not back, "%s: forwarded to the station, the guest's eth1 address recorded: %r %r" %
                       (kind.__name__, [e[IP].options for e in on], back))
        back, on = crossing(g, wire, routed(IPOption_SSRR(routers=["203.0.113.5"]), n=2))
        peer.check(not on and back == [(3, 5, None)], "a strict next hop behind a gateway: 3/5: %r" % back)
        back, on = crossing(g, wire, routed(IPOption_SSRR(routers=["203.0.113.5"]), dst=station, n=3))
        peer.check(not on and back == [(12, 0, 16)],
                   "a strict route not addressed to the guest: parameter problem at 16: %r" % back)
        g.must("write /proc/sys/net/ipv4/conf/all/accept_source_route 0")
        for n, log in ((4, False), (5, True)):
            if log:
                g.must("write /proc/sys/net/ipv4/conf/all/log_martians 1")
            since = len(g.text)
            back, on = crossing(g, wire, routed(IPOption_LSRR(routers=[station]), n=n))
            time.sleep(0.2)
            logged = "source route option %s -> %s" % (netns.HOST, GUEST) in g.text[since:]
            peer.check(not on and not back and logged == log, "accept_source_route off: dropped, %s" %
                       ("logged with log_martians" if log else "not logged"), g.text[since:])
        g.must("write /proc/sys/net/ipv4/conf/all/log_martians 0")

    def router_alert(g, wire, _):
        """A router-alert datagram crossing the guest goes to the raw socket listening for its
        protocol instead of on; other protocols, and all once the socket closes, go on."""
        from scapy.all import IPOption_Router_Alert
        alerted = lambda proto, n: IP(src=netns.HOST, dst=station, proto=proto, id=0x700 + n,
                                      options=[IPOption_Router_Alert()]) / Raw(pattern(n, 40))
        since = g.start("alert 253 1500")
        if not peer.check(g.wait_for(r"alert: listening", 30, since), "the guest's alert socket opens"):
            return
        _, taken = crossing(g, wire, alerted(253, 0))
        _, passed = crossing(g, wire, alerted(254, 1))
        r, out = g.end(since, 30)
        peer.check(r == 0 and re.findall(r"alert: (\d+) bytes to (\S+)", out) == [("64", station)] and not taken,
                   "the alert listener takes its protocol's datagram, not forwarded", out)
        peer.check(len(passed) == 1 and passed[0][IP].proto == 254, "another protocol's alert is forwarded")
        _, on = crossing(g, wire, alerted(253, 2))
        peer.check(len(on) == 1 and on[0][IP].proto == 253 and on[0][IP].ttl == 63,
                   "with nobody listening it is forwarded")

    try:
        session(a, work, (forwarding, source_routes, router_alert), bins=("nbr",),
                more=("-net", "ariadne2,tap=tap1"))
    finally:
        far.stop.set()


main({"wire": case_wire, "forward": case_forward}, "ip-wire-")
