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

from scapy.all import ICMP, IP, UDP, Ether, Raw, fragment, wrpcap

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
        state["before"], state["t0"], state["mark"] = snmp_ip(g), time.monotonic(), wire.mark()
        incomplete(wire)

    def timed_out(g, wire, _):
        """After the 30 s reassembly time: 11/1 for the datagram whose first piece came, none
        for the other."""
        time.sleep(max(0, state["t0"] + 33 - time.monotonic()))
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

    session(a, work, (start, lambda g, w, _: host_pings(g, w), echoes, lambda g, w, _: options(g, w), timed_out),
            bins=("udpio",))


main({"wire": case_wire}, "ip-wire-")
