#!/usr/bin/python3
"""The IPv4 route cache on the wire: the guest program route-wire takes commands on its console
while the host watches the TAP and crafts packets with scapy.

    route-peer.py --ruze R --kernel K --userland U --case NAME
"""
import os, re, socket, struct, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns, peer
from wire_session import GUEST, GUEST_MAC, from_guest, tcpdump, main, session

from scapy.all import ICMP, IP, UDP, Ether, Raw
from scapy.utils import checksum

MAC_A, MAC_B = "02:00:00:00:00:0a", "02:00:00:00:00:0b"
GW_A, GW_B, GW_DEAD = "192.0.2.3", "192.0.2.4", "192.0.2.5"


def icmp_error(kind, code, sender, quoted, word=0):
    """An ICMP error to the guest from sender, quoting the first 28 bytes of quoted."""
    body = struct.pack("!BBHI", kind, code, 0, word) + bytes(quoted)[:28]
    body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
    return IP(src=sender, dst=GUEST, proto=1) / Raw(body)


def cache_stat(g):
    out = g.must("cat /proc/net/rt_cache_stat")
    m = re.search(r"^((?:[0-9a-f]{8} +){15})$", out, re.M)
    return [int(x, 16) for x in m.group(1).split()] if m else None


def hexaddr(a):
    """An address as /proc/net/rt_cache prints it: the 32-bit word in network order."""
    return "%08X" % struct.unpack("!I", socket.inet_aton(a))[0]


def cache_rows(g, dest):
    """The rt_cache rows (as lists of fields) for the destination."""
    want = hexaddr(dest)
    out = g.must("cat /proc/net/rt_cache")
    return [l.split("\t") for l in out.splitlines() if l.count("\t") >= 14 and l.split("\t")[1] == want]


def neighbours(g):
    """Two gateways with fixed link addresses nobody else holds; the host watches for them."""
    for gw, mac in ((GW_A, MAC_A), (GW_B, MAC_B)):
        g.must("run /bin/nbr add %s dev eth0 lladdr %s state permanent" % (gw, mac))


def gateways(g):
    g.must("route add 198.51.100.0 255.255.255.0 %s eth0" % GW_A)
    g.must("route add 0.0.0.0 0.0.0.0 %s eth0" % GW_B)


def output_routes(g, wire, work):
    """On-link, gatewayed and default-routed destinations leave for the right link address with
    the device's source; a socket bound to the device reaches a destination with no route."""
    mark = wire.mark()
    g.must("send 203.0.113.50 9000 20 1 bind eth0")
    gateways(g)
    for dest in (netns.HOST, "198.51.100.9", "203.0.113.9"):
        g.must("send %s 9000 20 1" % dest)
    frames = wire.since(mark)
    text = tcpdump(frames, work, "output")
    host_mac = ":".join("%02x" % b for b in wire.mac)
    for dest, mac in ((netns.HOST, host_mac), ("198.51.100.9", MAC_A), ("203.0.113.9", MAC_B)):
        peer.check(re.search(r"02:52:55:5a:00:01 > %s, ethertype IPv4.*: %s\.\d+ > %s\.9000: UDP, length 20"
                             % (mac, re.escape(GUEST), re.escape(dest)), text) is not None,
                   "tcpdump: the datagram to %s leaves from %s for %s" % (dest, GUEST, mac), text)
    peer.check(re.search(r"Request who-has 203\.0\.113\.50 tell %s" % re.escape(GUEST), text) is not None,
               "the device-bound socket asks for 203.0.113.50 on the link", text)
    out = g.must("run /bin/routeq get 0.0.0.0")
    peer.check(re.search(r"dev lo src 127\.0\.0\.1", out) is not None, "output to 0.0.0.0 goes through lo from 127.0.0.1",
               out)
    # A multicast output route is local only while the device is a member of the group.
    group = "239.1.2.3"
    flags = lambda o: set(re.findall(r"flags 0x[0-9a-f]+((?: [a-z-]+)*)", o)[0].split()) if "flags" in o else set()
    out = g.must("run /bin/routeq get %s oif eth0" % group)
    peer.check("multicast" in flags(out) and "local" not in flags(out), "a group not joined: multicast, not local", out)
    g.must("join %s %s" % (group, GUEST))
    g.must("run /bin/routeq flush 0")
    out = g.must("run /bin/routeq get %s oif eth0" % group)
    peer.check({"multicast", "local"} <= flags(out), "with eth0 a member it is local as well", out)
    g.must("leave")


def identification(g, wire, work):
    """Datagrams without DF take consecutive identifications from a counter per peer, which
    outlives a flush of the route cache."""
    mark = wire.mark()
    g.must("send %s 9001 30 5 pmtu 0" % netns.HOST)
    g.must("send 198.51.100.9 9001 30 5 pmtu 0")
    g.must("run /bin/routeq flush 0")
    g.must("send %s 9001 30 5 pmtu 0" % netns.HOST)
    text = tcpdump(wire.since(mark), work, "ident", "-v", "udp port 9001")
    ids = {}
    for m in re.finditer(r"\(tos 0x0, ttl \d+, id (\d+), offset 0, flags \[none\].*\n\s+%s\.\d+ > (\S+)\.9001:"
                         % re.escape(GUEST), text):
        ids.setdefault(m.group(2), []).append(int(m.group(1)))
    here, there = ids.get(netns.HOST, []), ids.get("198.51.100.9", [])
    peer.check(len(here) == 10 and all((b - a) & 0xffff == 1 for a, b in zip(here, here[1:])),
               "ten consecutive ids to the host across the flush: %s" % here, text)
    peer.check(len(there) == 5 and all((b - a) & 0xffff == 1 for a, b in zip(there, there[1:])),
               "five consecutive ids to the second peer: %s" % there, text)


MARTIANS = [  # (source, destination): none is answered, none makes a cache row
    ("127.0.0.1", GUEST), ("127.0.0.1", "255.255.255.255"), ("0.1.2.3", GUEST), ("224.1.1.1", GUEST),
    ("240.1.1.1", GUEST), (netns.HOST, "0.1.2.3"), (netns.HOST, "127.0.0.1"), (netns.HOST, "240.1.1.1")]


def martians(g, wire):
    before = cache_stat(g)
    mark = wire.mark()
    for src, dst in MARTIANS:
        wire.send(IP(src=src, dst=dst) / UDP(sport=4000, dport=9999) / Raw(b"martian"))
    time.sleep(0.5)
    after = cache_stat(g)
    answers = from_guest(wire.since(mark), proto=1)
    peer.check(not answers, "no answer to a martian: %r" % [a.summary() for a in answers])
    if peer.check(before and after, "rt_cache_stat read"):
        peer.check(after[6] - before[6] == 3, "three martian destinations counted: %d" % (after[6] - before[6]))
        peer.check(after[7] - before[7] == 5, "five martian sources counted: %d" % (after[7] - before[7]))
    for _, dst in MARTIANS:
        if dst != GUEST:
            peer.check(not cache_rows(g, dst), "no cache row for %s" % dst)
    # The control: a datagram from the host to a closed port is answered.
    mark = wire.mark()
    wire.send(IP(src=netns.HOST, dst=GUEST) / UDP(sport=4000, dport=9999) / Raw(b"plain"))
    answers = [p for p in from_guest(wire.since(mark), proto=1) if p[ICMP].type == 3 and p[ICMP].code == 3]
    peer.check(len(answers) == 1, "the plain datagram gets its port unreachable")
    # Input routes: local with directsrc for an on-link source, one entry for TOS values that
    # differ outside 0x1c, broadcast routes for both broadcast addresses.
    for src, dst, tos in (("192.0.2.77", GUEST, 0), ("192.0.2.77", GUEST, 0xe1), ("192.0.2.77", GUEST, 0x10),
                          ("192.0.2.78", "255.255.255.255", 0), ("192.0.2.78", "192.0.2.255", 0)):
        wire.send(IP(src=src, dst=dst, tos=tos) / UDP(sport=4000, dport=9999), dst=b"\xff" * 6 if dst != GUEST else GUEST_MAC)
    time.sleep(0.3)
    rows = [r for r in cache_rows(g, GUEST) if r[7] == hexaddr("192.0.2.77")]
    tos = sorted(int(r[11], 16) for r in rows)
    peer.check(tos == [0, 0x10] and all(int(r[3], 16) & 0x84000000 == 0x84000000 for r in rows),
               "two local directsrc input routes from 192.0.2.77, TOS 0 and 0x10: %r" % rows)
    for dst in ("255.255.255.255", "192.0.2.255"):
        rows = [r for r in cache_rows(g, dst) if r[7] == hexaddr("192.0.2.78")]
        peer.check(len(rows) == 1 and int(rows[0][3], 16) & 0x10000000, "a broadcast input route to %s: %r" % (dst, rows))


def redirects_received(g, wire):
    """A host redirect from the current gateway moves the destination to the named gateway; the
    others leave the cache as it was."""
    host_mac = wire.mac

    def leaves_for(dest):
        mark = wire.mark()
        g.must("send %s 9002 10 1" % dest)
        macs = [p.dst for p in from_guest(wire.since(mark), proto=17, dst=dest)]
        return macs[0] if macs else None

    def redirect(dest, sender, gateway):
        quoted = IP(src=GUEST, dst=dest, proto=17) / UDP(sport=1234, dport=9002)
        wire.send(icmp_error(5, 1, sender, quoted, struct.unpack("!I", socket.inet_aton(gateway))[0]))
        time.sleep(0.3)

    refused = [("198.51.100.11", netns.HOST, GW_B, "from a host that is not the gateway"),
               ("198.51.100.12", GW_A, GW_A, "naming the same gateway"),
               ("198.51.100.13", GW_A, "224.0.0.9", "naming a multicast gateway"),
               ("198.51.100.14", GW_A, "0.0.0.7", "naming a 0.x gateway"),
               ("198.51.100.15", GW_A, "10.9.9.9", "naming a gateway off the link")]
    for dest, sender, gateway, why in refused:
        peer.check(leaves_for(dest) == MAC_A, "%s first leaves by gateway A" % dest)
        redirect(dest, sender, gateway)
        peer.check(leaves_for(dest) == MAC_A, "a redirect %s is refused" % why)
        rows = cache_rows(g, dest)
        peer.check(rows and not int(rows[0][3], 16) & 0x00040000, "%s: the row is not redirected" % dest)
    dest = "198.51.100.9"
    peer.check(leaves_for(dest) == MAC_A, "198.51.100.9 leaves by gateway A")
    redirect(dest, GW_A, GW_B)
    peer.check(leaves_for(dest) == MAC_B, "after the gateway's redirect it leaves by gateway B")
    rows = cache_rows(g, dest)
    peer.check(rows and int(rows[0][3], 16) & 0x00040000 and rows[0][2] == hexaddr(GW_B), "the row is redirected to B: %r" % rows)
    # Switched off, redirects are refused whatever their sender.
    g.must("write /proc/sys/net/ipv4/conf/all/accept_redirects 0")
    g.must("write /proc/sys/net/ipv4/conf/eth0/accept_redirects 0")
    dest = "198.51.100.16"
    peer.check(leaves_for(dest) == MAC_A, "198.51.100.16 leaves by gateway A")
    redirect(dest, GW_A, GW_B)
    peer.check(leaves_for(dest) == MAC_A, "with accept_redirects off the redirect is refused")
    g.must("write /proc/sys/net/ipv4/conf/all/accept_redirects 1")
    g.must("write /proc/sys/net/ipv4/conf/eth0/accept_redirects 1")


def path_mtu(g, wire, work):
    """Fragmentation-needed reports lower the cached route's path MTU, down to the floor with
    its lock, and expire."""
    dest = "198.51.100.20"

    def probe(size=1400):
        mark = wire.mark()
        g.must("send %s 9003 %d 1 pmtu 2" % (dest, size))
        sent = from_guest(wire.since(mark), proto=17, dst=dest)
        return sent[0][IP] if sent else None

    def report(mtu, quoted):
        wire.send(icmp_error(3, 4, GW_A, quoted, mtu))
        time.sleep(0.3)

    def metrics():
        out = g.must("run /bin/routeq get %s" % dest)
        mtu = re.search(r" mtu (\d+)", out)
        lock = re.search(r" lock (\d+)", out)
        exp = re.search(r" expires (\d+)", out)
        return (int(mtu.group(1)) if mtu else None, int(lock.group(1)) if lock else 0,
                int(exp.group(1)) if exp else None, out)

    first = probe()
    if not peer.check(first is not None and first.flags.DF, "the probe leaves with DF"):
        return
    report(1000, first)
    mtu, lock, expires, out = metrics()
    peer.check(mtu == 1000 and expires, "route get shows path MTU 1000 with an expiry", out)
    r, _ = g.do("send %s 9003 1400 1 pmtu 2" % dest)
    peer.check(r == -90, "a DF datagram over it fails with EMSGSIZE: %s" % r)
    mark = wire.mark()
    g.must("send %s 9003 1400 1 pmtu 0" % dest)
    pieces = from_guest(wire.since(mark), proto=17, dst=dest)
    peer.check(len(pieces) == 2 and all(p[IP].len <= 1000 for p in pieces),
               "without DF it leaves in fragments of at most 1000 bytes: %s" % [p[IP].len for p in pieces])
    # A report naming an MTU not below the quoted length: the plateau below it.
    g.must("run /bin/routeq flush 0")
    first = probe(1472)
    if first is not None:
        report(1500, first)
        mtu, _, _, out = metrics()
        peer.check(mtu == 1492, "a report of 1500 for a 1500-byte datagram gives the plateau 1492", out)
    g.must("write /proc/sys/net/ipv4/route/mtu_expires 2")
    report(300, first or probe())
    mtu, lock, expires, out = metrics()
    peer.check(mtu == 552 and lock & (1 << 2), "a report of 300 gives 552 with the lock", out)
    report(100, first or probe())
    mtu, _, _, out = metrics()
    peer.check(mtu == 552, "a later report changes nothing", out)
    time.sleep(2.5)
    # The expired route goes at the collector's next run: a new route made meanwhile runs it.
    g.must("write /proc/sys/net/ipv4/route/gc_thresh 1")
    g.must("send 198.51.100.21 9003 10 1")
    mtu, lock, _, out = metrics()
    peer.check(mtu in (None, 1500) and not lock & (1 << 2), "after the expiry the device's MTU again", out)
    g.must("write /proc/sys/net/ipv4/route/gc_thresh 512")
    g.must("write /proc/sys/net/ipv4/route/mtu_expires 600")


def link_failure(g, wire):
    """A neighbour that never answers: host unreachable to the local sender, which a connected
    socket sees, and the route expires."""
    mark = wire.mark()
    r, out = g.do("send 192.0.2.99 9004 10 1 connect recverr wait 5000", 90)
    peer.check(r == -113, "the connected socket sees EHOSTUNREACH: %s" % r, out)
    asked = [f for f in wire.since(mark) if f[12:14] == b"\x08\x06" and f[38:42] == socket.inet_aton("192.0.2.99")]
    peer.check(len(asked) >= 1, "the guest asked for 192.0.2.99: %d requests" % len(asked))
    out = g.must("run /bin/routeq cache")
    m = re.search(r"192\.0\.2\.99 from %s .*\n\s+cache refs \d+ used \d+ expires (\d+)" % re.escape(GUEST), out)
    # The time left is printed unsigned: past expiries come out above 2^31.
    peer.check(m is not None and int(m.group(1)) >= 1 << 31, "the failed route has expired", out)


def default_liveness(g, wire):
    """Of two default routes the first whose gateway's neighbour is alive is taken: a gateway
    that never answered ARP is passed over, and taken once it answers."""
    g.must("route add 0.0.0.0 0.0.0.0 %s eth0" % GW_DEAD)
    table = g.must("cat /proc/net/route")
    defaults = [l.split("\t")[2] for l in table.splitlines() if l.startswith("eth0\t00000000\t")]
    peer.check(defaults[:2] == [hexaddr(GW_DEAD), hexaddr(GW_B)],
               "the new default route is listed first: %s" % defaults, table)

    def leaves_for(dest):
        g.must("run /bin/routeq flush 0")
        mark = wire.mark()
        g.must("send %s 9005 10 1" % dest)
        macs = [p.dst for p in from_guest(wire.since(mark), proto=17, dst=dest)]
        return macs

    # The gateway's neighbour fails: three unanswered requests.
    r, out = g.do("send %s 9005 10 1 wait 4000" % GW_DEAD, 60)
    peer.check(r == 0, "a datagram to the silent gateway is queued", out)
    listed = g.must("run /bin/nbr list")
    peer.check(re.search(r"%s dev eth0 failed" % re.escape(GW_DEAD), listed) is not None,
               "the silent gateway's neighbour failed", listed)
    macs = leaves_for("203.0.113.60")
    peer.check(macs == [MAC_B], "the dead gateway is passed over for B: %s" % macs)
    # It answers now: once its neighbour is reachable the first default route is taken again.
    netns.ip("addr", "add", GW_DEAD + "/24", "dev", "tap0")
    r, out = g.do("send %s 9005 10 1 wait 1000" % GW_DEAD, 60)
    listed = g.must("run /bin/nbr list")
    peer.check(re.search(r"%s dev eth0 lladdr \S+ reachable" % re.escape(GW_DEAD), listed) is not None,
               "the gateway's neighbour is reachable", listed)
    host_mac = ":".join("%02x" % b for b in wire.mac)
    macs = leaves_for("203.0.113.61")
    peer.check(macs == [host_mac], "the answering gateway is taken again: %s" % macs)


def redirects_sent(g, wire):
    """Forwarding back out by the arrival device towards an on-link source: host redirects to
    the sender, their gaps doubling from 2 ticks, at most redirect_number of them."""
    g.must("write /proc/sys/net/ipv4/ip_forward 1")

    def burst(dest, count, gap):
        mark = wire.mark()
        for n in range(count):
            wire.send(IP(src=netns.HOST, dst=dest, ttl=9) / UDP(sport=4001, dport=9006) / Raw(b"%d" % n))
            time.sleep(gap)
        time.sleep(0.3)
        seen = [(t, Ether(f)) for t, f in wire.frames[mark:] if f[6:12] == GUEST_MAC and f[12:14] == b"\x08\x00"]
        sent_on = [e for _, e in seen if e[IP].dst == dest and e.haslayer(UDP)]
        told = [(t, e) for t, e in seen if e[IP].proto == 1 and e[ICMP].type == 5]
        return sent_on, told

    sent_on, told = burst("198.51.100.30", 40, 0.025)
    peer.check(len(sent_on) == 40 and all(e.dst == MAC_A and e[IP].ttl == 8 for e in sent_on),
               "the 40 datagrams are forwarded to gateway A with TTL 8: %d" % len(sent_on))
    if peer.check(told, "the sender is told of the better gateway"):
        t0, first = told[0]
        peer.check(first[ICMP].code == 1 and first[ICMP].gw == GW_A and first[IP].dst == netns.HOST and
                   first[IP].src == GUEST, "a host redirect naming gateway A: %s" % first.summary())
    gaps = [round(b[0] - a[0], 3) for a, b in zip(told, told[1:])]
    print("redirects %d, %s s apart" % (len(told), gaps))
    # After the k-th redirect the next waits more than 2 << k ticks of 10 ms (4, 8, 16 ...);
    # the host sees the guest's clock within a tick or two, and the burst's own 25 ms steps.
    want = [0.01 * (2 << (i + 1)) for i in range(len(gaps))]
    peer.check(4 <= len(told) <= 9 and all(w - 0.015 <= g <= 3 * w + 0.1 for w, g in zip(want, gaps)),
               "the redirects' gaps double: %s, want above %s" % (gaps, want))
    g.must("write /proc/sys/net/ipv4/route/redirect_number 3")
    _, told = burst("198.51.100.31", 40, 0.025)
    peer.check(len(told) == 3, "with redirect_number 3, three redirects: %d" % len(told))
    # The count starts again only after redirect_silence ticks with no packet at all: each packet
    # while the sender is ignored restarts the wait. 100 ticks stand in for the default 2048.
    out = g.must("cat /proc/sys/net/ipv4/route/redirect_silence")
    peer.check(out.split()[-1:] == ["2048"], "redirect_silence is 2048 ticks by default: %r" % out)
    g.must("write /proc/sys/net/ipv4/route/redirect_silence 100")
    _, told = burst("198.51.100.31", 8, 0.3)
    peer.check(not told, "packets under a second apart keep the sender ignored: %d redirects" % len(told))
    time.sleep(1.3)
    _, told = burst("198.51.100.31", 1, 0)
    peer.check(len(told) == 1, "after a second of silence the next packet is redirected: %d" % len(told))
    g.must("write /proc/sys/net/ipv4/route/redirect_silence 2048")
    # A source-routed packet is forwarded on its route without a redirect, though it leaves by
    # the device it came in on.
    from scapy.all import IPOption_LSRR
    g.must("write /proc/sys/net/ipv4/conf/all/accept_source_route 1")
    mark = wire.mark()
    for n in range(3):
        wire.send(IP(src=netns.HOST, dst=GUEST, ttl=9, options=[IPOption_LSRR(routers=["198.51.100.32"])]) /
                  UDP(sport=4001, dport=9006) / Raw(b"sr%d" % n))
        time.sleep(0.1)
    seen = from_guest(wire.since(mark))
    on = [e for e in seen if e[IP].dst == "198.51.100.32" and e.haslayer(UDP)]
    peer.check(len(on) == 3 and all(e.dst == MAC_A for e in on), "the source-routed packets go on to gateway A: %d" % len(on))
    told = [e for e in seen if e[IP].proto == 1]
    peer.check(not told, "and none is redirected: %r" % [e.summary() for e in told])
    g.must("write /proc/sys/net/ipv4/conf/all/accept_source_route 0")
    g.must("write /proc/sys/net/ipv4/route/redirect_number 9")
    g.must("write /proc/sys/net/ipv4/ip_forward 0")


def tcp_sum_good(raw):
    ihl, total = (raw[0] & 15) * 4, struct.unpack("!H", raw[2:4])[0]
    seg = raw[ihl:total]
    return checksum(raw[12:20] + struct.pack("!BBH", 0, 6, len(seg)) + seg) == 0


def tcp_options(g, wire):
    """IP options set on a connected stream socket: its segments shrink by their length so that
    each still fits the path, and every segment's checksum holds."""
    from scapy.all import TCP
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind((netns.HOST, 9010))
    srv.listen(1)
    got = []

    def take():
        c, _ = srv.accept()
        c.settimeout(10)
        while True:
            try:
                d = c.recv(65536)
            except socket.timeout:
                break
            if not d:
                break
            got.append(d)
        c.close()

    t = threading.Thread(target=take, daemon=True)
    t.start()
    mark = wire.mark()
    g.must("tcp %s 9010 40000 8" % netns.HOST, 0, 90)
    t.join(15)
    srv.close()
    data = b"".join(got)
    peer.check(data == bytes(i & 255 for i in range(40000)), "the host gets the 40000 bytes: %d" % len(data))
    segs = [e for e in from_guest(wire.since(mark), proto=6) if e[TCP].dport == 9010]
    plain = [len(e[TCP].payload) for e in segs if e[IP].ihl == 5 and len(e[TCP].payload)]
    opted = [len(e[TCP].payload) for e in segs if e[IP].ihl == 7 and len(e[TCP].payload)]
    sizes = [e[IP].len for e in segs]
    bad = [e.summary() for e in segs if not tcp_sum_good(bytes(e[IP]))]
    peer.check(not bad, "every segment's checksum is good, those without data too: %s" % bad[:5])
    peer.check(plain and opted and max(opted) == max(plain) - 8,
               "segments with the 8 option bytes carry 8 bytes less: %s, %s" %
               (max(plain) if plain else None, max(opted) if opted else None))
    peer.check(max(sizes) <= 1500 and not [e for e in segs if e[IP].flags.MF or e[IP].frag],
               "every segment fits the 1500-byte link unfragmented: %d" % max(sizes))


def case_wire(a, work):
    session(a, work, (lambda g, w, _: neighbours(g), output_routes, identification, lambda g, w, _: martians(g, w),
                      lambda g, w, _: redirects_received(g, w), lambda g, w, _: redirects_sent(g, w)))


def case_feedback(a, work):
    session(a, work, (lambda g, w, _: neighbours(g), lambda g, w, _: gateways(g), path_mtu, lambda g, w, _: link_failure(g, w),
                      lambda g, w, _: default_liveness(g, w), lambda g, w, _: tcp_options(g, w)))


main({"wire": case_wire, "feedback": case_feedback}, "route-peer-")
