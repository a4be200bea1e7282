#!/usr/bin/env python3
"""PPP over Ethernet against the host: the guest's pppup runs discovery on the Ariadne II's
eth0 and then the session (tests/serialip/guest/ppp-link.c), over a TAP in a namespace of the
test's own. Two peers take part:
  - the host's pppoe-server, for discovery: it offers, gives a session and, since its session
    stage cannot start on this host, ends it with a PADT at once, which the guest must take as
    the hang-up;
  - an access concentrator written here with scapy's PPPoE layers, for the whole session: it
    answers discovery, LCP and IPCP, relays IPv4 to a TUN device so that the guest's ping and
    TCP transfer cross the host's own stack, pads short frames as every Ethernet peer does,
    and ends the session with a PADT. Its "hostile" case also sends broken discovery packets
    (a tag past the packet, a foreign Host-Uniq, an over-long cookie, a bad version, PADS
    without a usable id) and broken session frames (a length past the frame, a bad
    version/type byte, a foreign session, a PADT for another session), and leaves the MRU out
    of its LCP request.

usage: ppp-pppoe.py --ruze R --kernel K --userland DIR --case NAME
       ppp-pppoe.py --bench ... --case pppoe-bench-METHOD-DATA   (bench/ppp-comp's PPPoE half)
"""
import importlib.util, os, random, re, socket, struct, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("ppp_peer", os.path.join(HERE, "ppp-peer.py"))
pp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pp)
netns, peer = pp.netns, pp.peer
from scapy.layers.ppp import PPPoED, PPPoED_Tags, PPPoETag  # noqa: E402

DISC, SESS = 0x8863, 0x8864
PADI, PADO, PADR, PADS, PADT = 0x09, 0x07, 0x19, 0x65, 0xa7
SERVICE, AC_NAME, HOST_UNIQ, COOKIE = 0x0101, 0x0102, 0x0103, 0x0104
SID = 0x1234
AC = "tavek-test-ac"

# name: (bytes the guest sends over TCP, the peer)
CASES = {
    "pppoe-server-hangup": (0, "pppoe-server"),
    "pppoe-session": (256 * 1024, "scapy"),
    "pppoe-hostile": (128 * 1024, "scapy"),
}
# bench/ppp-comp over PPPoE: 4 MB of text or noise from the guest, with no compression,
# Deflate 15 or BSD-Compress 15 (the concentrator's CCP is the serial relay's).
BENCH = {}
for _m, _o, _a in (("none", [], None), ("deflate15", ["-D", "15"], ("deflate", 15)),
                   ("bsd15", ["-B", "15"], ("bsd", 15))):
    for _d in ("text", "noise"):
        BENCH["pppoe-bench-%s-%s" % (_m, _d)] = (4 << 20, _o, _a, _d)


def bench_payload(name):
    nbytes, _, _, data = BENCH[name]
    if data == "text":
        return bytes(i % 251 for i in range(nbytes))
    rnd = random.Random(name)
    return bytes(rnd.getrandbits(8) for _ in range(nbytes))


def tags_of(payload):
    """scapy's reading of a discovery packet's tags: {type: value}."""
    d = PPPoED(payload)
    out = {}
    if d.haslayer(PPPoED_Tags):
        for t in d[PPPoED_Tags].tag_list:
            out[t.tag_type] = bytes(t.tag_value or b"")
    return d, out


def discovery(code, sid, tags):
    return bytes(PPPoED(code=code, sessionid=sid) /
                 PPPoED_Tags(tag_list=[PPPoETag(tag_type=t, tag_value=v) for t, v in tags]))


class Concentrator:
    def __init__(self, sock, mac, tunfd, hostile, ccp=None):
        self.s, self.mac, self.tunfd, self.hostile = sock, mac, tunfd, hostile
        self.relay = pp.ccp_relay.Relay(self.session, pp.ccp_codec.option_bytes(*ccp)) if ccp else None
        self.guest = None
        self.cookie = bytes(random.Random(7).getrandbits(8) for _ in range(16))
        self.padr = []          # (cookie, host-uniq ok) of each PADR
        self.session_from = []  # session ids the guest's session frames carried
        self.bad = []
        self.lcp_asked = None
        self.lcp_acked = self.ipcp_acked = self.ipcp_up = False
        self.up = False
        self.hostile_sent = False
        self.padt_sent = False
        self.short_padded = 0
        self.echo_replies = []  # idents of the guest's LCP Echo-Replies

    def eth(self, to, etype, payload):
        frame = to + self.mac + struct.pack(">H", etype) + payload
        if len(frame) < 60:
            # what every Ethernet peer does; the guest must cut the padding off
            frame += b"\xa5" * (60 - len(frame))
            self.short_padded += 1
        self.s.send(frame)

    def session(self, ppp, sid=SID, length=None, vertype=0x11):
        n = len(ppp) if length is None else length
        self.eth(self.guest, SESS, struct.pack(">BBHH", vertype, 0, sid, n) + ppp)

    def control(self, proto, code, ident, data):
        self.session(pp.control(code, ident, data, proto))

    def frame(self, f):
        dst, src, etype = f[:6], f[6:12], struct.unpack(">H", f[12:14])[0]
        if src == self.mac or dst not in (self.mac, b"\xff" * 6):
            return
        if etype == DISC:
            self.disc(src, f[14:])
        elif etype == SESS:
            self.sess(src, f[14:])

    def disc(self, src, payload):
        d, tags = tags_of(payload)
        uniq = tags.get(HOST_UNIQ)
        if d.code == PADI:
            self.guest = src
            if self.hostile:
                self.bad_offers(src, uniq)
            self.eth(src, DISC, discovery(PADO, 0, [(AC_NAME, AC.encode()), (SERVICE, b""),
                                                  (HOST_UNIQ, uniq or b""), (COOKIE, self.cookie)]))
        elif d.code == PADR:
            self.padr.append((tags.get(COOKIE), uniq is not None))
            if self.hostile:
                # a PADS for someone else, one without a session id, one of a bad version
                self.eth(src, DISC, discovery(PADS, 0x0bad, [(SERVICE, b""), (HOST_UNIQ, b"\x00\x01\x02\x03")]))
                self.eth(src, DISC, discovery(PADS, 0, [(SERVICE, b""), (HOST_UNIQ, uniq or b"")]))
                bad = bytearray(discovery(PADS, 0x0bae, [(SERVICE, b""), (HOST_UNIQ, uniq or b"")]))
                bad[0] = 0x21
                self.eth(src, DISC, bytes(bad))
            self.eth(src, DISC, discovery(PADS, SID, [(SERVICE, b""), (HOST_UNIQ, uniq or b"")]))
        elif d.code == PADT:
            self.bad.append("the guest sent a PADT for %04x" % d.sessionid) if d.sessionid != SID else None
            self.guest_padt = d.sessionid

    def bad_offers(self, src, uniq):
        """Offers the guest must pass over: each would make it echo the wrong cookie."""
        wrong = b"BAD!"
        # a tag whose length runs past the packet
        p = bytearray(discovery(PADO, 0, [(AC_NAME, b"x"), (HOST_UNIQ, uniq or b""), (COOKIE, wrong)]))
        p[-len(wrong) - 2:-len(wrong)] = struct.pack(">H", 200)
        self.eth(src, DISC, bytes(p))
        # someone else's Host-Uniq
        self.eth(src, DISC, discovery(PADO, 0, [(HOST_UNIQ, b"\x01\x02\x03\x04"), (COOKIE, wrong)]))
        # a cookie too long to be echoed
        self.eth(src, DISC, discovery(PADO, 0, [(HOST_UNIQ, uniq or b""), (COOKIE, wrong * 250)]))
        # a bad version/type byte
        p = bytearray(discovery(PADO, 0, [(HOST_UNIQ, uniq or b""), (COOKIE, wrong)]))
        p[0] = 0x12
        self.eth(src, DISC, bytes(p))
        # a length field past the packet
        p = bytearray(discovery(PADO, 0, [(HOST_UNIQ, uniq or b""), (COOKIE, wrong)]))
        p[4:6] = struct.pack(">H", len(p) + 40)
        self.eth(src, DISC, bytes(p))

    def sess(self, src, payload):
        # 1500 bytes after the Ethernet header: the 6 of the session header and a PPP frame of
        # 1494 (its protocol and at most 1492).
        if len(payload) > 1500:
            self.bad.append("a session frame of %d bytes, more than Ethernet carries" % len(payload))
        if len(payload) < 8:
            self.bad.append("a session frame of %d bytes" % len(payload))
            return
        vt, code, sid, n = struct.unpack(">BBHH", payload[:6])
        self.session_from.append(sid)
        if vt != 0x11 or code != 0 or n > len(payload) - 6:
            self.bad.append("session header %s" % payload[:6].hex())
            return
        ppp = payload[6:6 + n]
        proto = ppp[0] << 8 | ppp[1]
        if self.relay and proto == 0x80fd:
            self.relay.control(ppp[2:])
            return
        if self.relay:
            ppp = self.relay.from_guest(ppp)
            if ppp is None:
                return
            proto = ppp[0] << 8 | ppp[1]
        if proto in (0xc021, 0x8021) and len(ppp) >= 6:
            code, ident = ppp[2], ppp[3]
            data = ppp[6:2 + (ppp[4] << 8 | ppp[5])]
            if code == 1:
                if proto == 0xc021:
                    self.lcp_asked = pp.options(data)
                else:
                    self.ipcp_up = True
                self.control(proto, 2, ident, data)
            elif code == 2:
                if proto == 0xc021:
                    self.lcp_acked = True
                else:
                    self.ipcp_acked = True
            elif code == 10 and proto == 0xc021:
                self.echo_replies.append(ident)
            elif code == 9 and proto == 0xc021:
                self.control(proto, 10, ident, struct.pack(">I", 0x5a5a1234) + data[4:])
        elif proto == 0x0021:
            try:
                os.write(self.tunfd, ppp[2:])
            except OSError:
                pass

    def request(self):
        if not self.guest:
            return
        if not self.lcp_acked:
            # The hostile one names no MRU, so LCP's default of 1500 stands, more than the
            # session carries: the guest must still send no more than 1492.
            mru = b"" if self.hostile else struct.pack(">BBH", 1, 4, 1492)
            self.control(0xc021, 1, 1, mru + struct.pack(">BBI", 5, 6, 0x5a5a1234))
        elif self.lcp_asked is not None and not self.ipcp_acked:
            self.control(0x8021, 1, 1, struct.pack(">BB4s", 3, 6, socket.inet_aton(pp.HOST)))
        if self.relay and self.lcp_acked and self.lcp_asked is not None:
            self.relay.request()

    def to_guest(self, pkt):
        f = b"\x00\x21" + pkt
        f = self.relay.to_guest(f) if self.relay else f
        if f:
            self.session(f)

    def hostile_frames(self):
        """Session frames the guest must drop, and a PADT that is not for its session."""
        echo = pp.control(9, 0x55, struct.pack(">I", 0x5a5a1234), 0xc021)
        self.session(echo, length=len(echo) + 300)       # a length past the frame
        self.session(echo, vertype=0x12)                  # a bad version/type byte
        self.session(echo, sid=0x4321)                    # a session nobody holds
        self.eth(self.guest, DISC, discovery(PADT, 0x4321, []))
        # and one sound echo request, which the guest answers
        self.session(pp.control(9, 0x56, struct.pack(">I", 0x5a5a1234), 0xc021))


def pppoe_server(tmp, pidfile):
    # Its pool and options are its own, in the test's directory; no pppd options file of the
    # host's is read.
    opts = os.path.join(tmp, "pppoe-server-options")
    with open(opts, "w") as f:
        f.write("noauth\n")
    r = subprocess.run(["pppoe-server", "-I", "tap0", "-C", AC, "-L", "192.0.2.1", "-R", "192.0.2.2",
                        "-N", "1", "-O", opts, "-X", pidfile], capture_output=True, text=True)
    peer.check(r.returncode == 0, "pppoe-server started (%s)" % r.stderr.strip())


def stop_pid(pidfile):
    try:
        with open(pidfile) as f:
            os.kill(int(f.read().split()[0]), 15)
    except (OSError, ValueError, IndexError):
        pass


def run_case(p, name, sock, mac, tunfd, tmp):
    bench = BENCH.get(name)
    nbytes, kind = CASES[name] if not bench else (bench[0], "scapy")
    want = bench_payload(name) if bench else bytes(i % 251 for i in range(nbytes))
    p.wait_console(rb"PPP CASE\?", start=p.case_mark)
    case_from = p.case_mark
    pidfile = os.path.join(tmp, "pppoe-server.pid")
    ac = None
    if kind == "pppoe-server":
        pppoe_server(tmp, pidfile)
    else:
        ac = Concentrator(sock, mac, tunfd, name == "pppoe-hostile", bench[2] if bench else None)
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((pp.HOST, pp.TCP_PORT))
    lsock.listen(1)
    lsock.setblocking(False)
    conn, received = None, bytearray()
    what = "/test/%s.bin" % name if bench and bench[3] == "noise" else str(nbytes)
    p.say(" ".join([name, what] + (bench[1] if bench else [])))
    t_first = t_last = None
    next_req = 0
    done = None
    deadline = time.time() + 150 + nbytes / 4000
    while time.time() < deadline:
        p.pump(0.02)
        try:
            while True:
                f = sock.recv(2048)
                if ac:
                    ac.frame(f)
        except BlockingIOError:
            pass
        if ac:
            if time.time() >= next_req:
                ac.request()
                next_req = time.time() + 1.0
            if ac.hostile and ac.ipcp_acked and ac.ipcp_up and not ac.hostile_sent:
                ac.hostile_frames()
                ac.hostile_sent = True
            try:
                while True:
                    pkt = os.read(tunfd, 65536)
                    if pkt and pkt[0] >> 4 == 4 and ac.guest:
                        ac.to_guest(pkt)
            except BlockingIOError:
                pass
            if not ac.padt_sent and p.wait_console_nowait(rb"PPP PADT " + name.encode()):
                ac.eth(ac.guest, DISC, discovery(PADT, SID, [(AC_NAME, AC.encode())]))
                ac.padt_sent = True
        if conn is None:
            try:
                conn, _ = lsock.accept()
                conn.setblocking(False)
                t_first = time.time()
            except BlockingIOError:
                pass
        if conn is not None:
            try:
                while True:
                    d = conn.recv(65536)
                    if not d:
                        break
                    received += d
                    t_last = time.time()
            except BlockingIOError:
                pass
        if os.environ.get("PPP_PEER_DEBUG") and time.time() >= p.__dict__.get("next_dbg", 0):
            p.next_dbg = time.time() + 5
            print("debug: received %d, relay %s, console %r" % (
                len(received), ac.relay.n if ac and ac.relay else None, p.console[-300:]), flush=True)
        done = p.wait_console_nowait(rb"PPP CASE DONE " + name.encode())
        if done:
            break
    lsock.close()
    if conn:
        conn.close()
    if kind == "pppoe-server":
        stop_pid(pidfile)
    p.case_mark = done.end() if done else len(p.console)
    log = p.console[case_from:]
    pre = name + ": "
    peer.check(done is not None, pre + "the case ran to its end", p.console.decode("latin-1"))
    offer = re.search(rb"pppup: offer from ([0-9a-f:]{17}) \(([^)]*)\)", log)
    peer.check(offer is not None and offer.group(1).decode() == mac.hex(":") and offer.group(2) == AC.encode(),
               pre + "the guest took the concentrator's offer (%s)" % (offer.group(0) if offer else None))
    sess = re.search(rb"pppup: session ([0-9a-f]{4})", log)
    peer.check(sess is not None, pre + "the guest was given a session")
    if kind == "pppoe-server":
        ended = re.search(rb"pppup: the concentrator ended session ([0-9a-f]{4})", log)
        peer.check(ended is not None and sess is not None and ended.group(1) == sess.group(1),
                   pre + "the server's PADT ended the guest's session (%s)" % (ended.group(0) if ended else None))
    else:
        peer.check(ac.padr and ac.padr[0] == (ac.cookie, True) and all(x == ac.padr[0] for x in ac.padr),
                   pre + "the guest's PADR echoes the good offer's cookie and its Host-Uniq (%s)" % ac.padr[:3])
        peer.check(sess is not None and int(sess.group(1), 16) == SID, pre + "the guest took session %04x" % SID)
        peer.check(ac.session_from and all(s == SID for s in ac.session_from),
                   pre + "every session frame of the guest carries its id (%s)" % sorted(set(ac.session_from)))
        peer.check(not ac.bad, pre + "every frame of the guest is sound (%s)" % ac.bad[:3])
        asked = dict(ac.lcp_asked or [])
        peer.check(ac.lcp_asked is not None and 2 not in asked and 7 not in asked and 8 not in asked and
                   asked.get(1, b"\x05\xd4") <= b"\x05\xd4",
                   pre + "LCP over Ethernet asks for no ACCM, no field compression and an MRU of 1492 "
                   "at most (%s)" % ac.lcp_asked)
        peer.check(ac.short_padded > 0, pre + "short frames went to the guest padded (%d)" % ac.short_padded)
        peer.check(bytes(received) == want,
                   pre + "the host received the %d bytes sent (%d)" % (nbytes, len(received)))
        table = re.search(rb"PPP PPPOE " + name.encode() + rb"\r?\n([\s\S]*?)PPP PPPOE END", log)
        want = ("%08X %s" % (SID, mac.hex(":").upper())).encode()
        peer.check(table is not None and want in table.group(1) and b"eth0" in table.group(1),
                   pre + "/proc/net/pppoe shows the session (%s)" % (table.group(1) if table else None))
        peer.check(ac.padt_sent and re.search(rb"pppup: the concentrator ended session 1234", log),
                   pre + "the concentrator's PADT ended the session in the guest")
        if ac.hostile:
            # The broken frames carried Echo-Requests numbered 0x55: an answer would mean one
            # of them got through.
            peer.check(ac.hostile_sent and 0x56 in ac.echo_replies and 0x55 not in ac.echo_replies,
                       pre + "the guest answered the sound echo request and none of the broken "
                       "frames (%s)" % ac.echo_replies)
    peer.no_faults(log.decode("latin-1"))
    if bench:
        st = re.search(rb"PPP COMPSTATS " + name.encode() + rb" tx \d+ \d+ \d+ (\d+) (\d+) (\d+)", log)
        if st and int(st.group(2)) + int(st.group(3)):
            unc, comp, inc = (int(x) for x in st.groups())
            p.figures.append("%s: compression ratio %.2f (%d bytes into %d on the wire, %d of them sent "
                             "as they were)" % (name, unc / (comp + inc), unc, comp + inc, inc))
        if t_first and t_last and t_last > t_first:
            p.figures.append("%s: %d bytes in %.2f s wall (paced), %.1f KB/s" %
                             (name, len(received), t_last - t_first, len(received) / 1024 / (t_last - t_first)))


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland")
    ap.add_argument("--case", action="append", required=True)
    ap.add_argument("--bench", action="store_true", help="print the benchmark's figures")
    a = ap.parse_args()
    netns.isolate()
    netns.tap("tap0")
    tunfd = pp.tun("ppptun0")
    with open("/proc/sys/net/ipv4/tcp_timestamps", "w") as ts:
        ts.write("1")
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    sock.bind(("tap0", 0))
    sock.setblocking(False)
    mac = sock.getsockname()[4]
    with tempfile.TemporaryDirectory() as tmp:
        files = [("test/%s.bin" % n, bench_payload(n)) for n in a.case if BENCH.get(n, "    ")[3] == "noise"]
        size_kb = 1024 + sum(len(d) for _, d in files) // 1024 * 11 // 10
        image = peer.make_initrd(
            tmp, peer.programs(a.userland, "ppp-link", bins=("pppup", "echoreq", "tcpsource", "tcpsink")),
            [peer.char("ppp", 108, 0, 0o600)], dirs=("sbin", "bin", "test", "dev", "proc", "tmp"),
            files=files, size_kb=size_kb)
        cmd = [a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-initrd", image, "-serial", "stdio",
               "-nographic", "-timeout-virtual", "900", "-net", "ariadne2,tap=tap0",
               "-append", "console=ttyS0 root=/dev/ram0 ramdisk_size=%d ppp-link" % max(4096, size_kb)]
        if a.bench:
            cmd.insert(1, "-stats")
        p = pp.Peer(cmd, [])
        p.case_mark = 0
        p.figures = []

        def wait_console_nowait(pattern):
            return re.compile(pattern).search(p.console, p.case_mark)
        p.wait_console_nowait = wait_console_nowait
        for name in a.case:
            run_case(p, name, sock, mac, tunfd, tmp)
        p.wait_console(rb"PPP CASE\?", start=p.case_mark)
        p.say("done")
        result = p.wait_console(rb"(\d+) passed, (\d+) failed", start=p.case_mark)
        p.proc.wait(timeout=60)
        log = p.console.decode("latin-1")
        if a.bench:
            try:
                p.trace += p.proc.stderr.read() or b""
            except (BlockingIOError, TypeError):
                pass
            m = re.search(rb"ruze: (\d+) instructions", p.trace)
            total = sum(BENCH[n][0] for n in a.case if n in BENCH) / 1024
            for f in p.figures:
                print("figure: " + f)
            if m and total:
                print("figure: %.0f guest instructions per KB (the whole run, boot included, over "
                      "%d KB)" % (int(m.group(1)) / total, total))
        peer.check(result.group(2) == b"0", "the guest's checks passed", log)
        peer.no_faults(log, more=("kfree_skb on hard IRQ",))
    print(log[log.find("PPP CASE?"):])
    if peer.FAILURES:
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
