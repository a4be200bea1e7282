#!/usr/bin/env python3
"""PPP multilink over two IOBlix ports against the host: the guest's pppup bundles /dev/ttyS1
and /dev/ttyS2 (tests/serialip/guest/ppp-link.c), this script is the peer on both ports' ptys. It
runs LCP on each line (MRRU, short sequence numbers, endpoint discriminator), IPCP over the
bundle, takes the guest's fragments apart and puts them back together itself, and relays
IPv4 to a TUN device in a namespace of its own, so that TCP both ways crosses the host's
stack. Its own frames to the guest are split over both lines, some sent second fragment
first, so that the guest's reassembly sees fragments out of order between the links. tshark
decodes the multilink headers of both record files independently.

usage: ppp-multilink.py --ruze R --kernel K --userland DIR --case NAME
"""
import importlib.util, os, re, struct, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("ppp_peer", os.path.join(HERE, "ppp-peer.py"))
pp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pp)
netns, peer, serial_record = pp.netns, pp.peer, pp.serial_record

PORTS = ["ioblix.0.0", "ioblix.0.1"]
# At 460800 the guest's UARTs drop a frame now and then; at this rate every frame counts.
RATE = "115200"
MRRU = 1500
# A fragment's header and data fill at most the line's MTU of 1500 and the 2 protocol bytes.
FRAG_ROOM = 1502
MB = 1 << 20
B, E = 0x80, 0x40

# name: (bytes each way, short sequence numbers, what the peer does to the bundle)
#   lost:    ends the second line with an LCP Terminate-Request mid-transfer and goes on over
#            the first; the guest's bundle must do the same
#   hostile: sends a run of fragments that never ends and a fragment far ahead
#   refuse-short: the guest asks for short sequence numbers and the peer rejects the option
#            on both lines, so the guest must take long headers
CASES = {
    "multilink-long": (MB, False, None),
    "multilink-short": (MB, True, None),
    "multilink-lost": (512 * 1024, False, "lost"),
    "multilink-hostile": (256 * 1024, False, "hostile"),
    "multilink-short-refused": (256 * 1024, False, "refuse-short"),
}


class Bundle:
    """The peer's side of the bundle: fragments to the guest, reassembly of the guest's."""

    def __init__(self, lines, short):
        self.lines = lines
        self.short = short
        self.mask = 0xfff if short else 0xffffff
        self.hlen = 4 if short else 6
        self.tx_seq = 0
        self.tx_frames = 0
        self.deferred = []      # fragments held back a pump, to arrive out of order
        self.live = [True] * len(lines)      # lines we send over
        self.rx_live = [True] * len(lines)   # lines the guest may still send over
        # the guest's fragments: seq -> (bits, data, line); per line the last number
        self.frags = {}
        self.next = None
        self.top = None
        self.last = [None] * len(lines)
        self.bad = []
        self.per_line = [0] * len(lines)
        self.headers = [[] for _ in lines]    # (bits, 12- or 24-bit number) as parsed, per line
        self.split = 0          # frames of the guest that came in two or more fragments
        self.lost = 0

    def header(self, seq, bits):
        if self.short:
            return struct.pack(">HBB", 0x003d, bits | (seq >> 8 & 0x0f), seq & 0xff)
        return struct.pack(">HBBH", 0x003d, bits, seq >> 16 & 0xff, seq & 0xffff)

    def send(self, frame, out_of_order=False):
        """One frame to the guest, in two fragments over two lines when both are live. Out of
        order, the second fragment goes first and the first a pump later; each line still
        carries its own fragments in order."""
        self.flush()
        data = frame[1:] if frame[0] == 0 else frame
        lines = [i for i, up in enumerate(self.live) if up]
        self.tx_frames += 1
        n = 2 if len(lines) > 1 and len(data) > 64 else 1
        size = (len(data) + n - 1) // n
        parts = [data[i:i + size] for i in range(0, len(data), size)]
        frags = []
        for k, part in enumerate(parts):
            bits = (B if k == 0 else 0) | (E if k == len(parts) - 1 else 0)
            frags.append((lines[(self.tx_frames + k) % len(lines)], self.header(self.tx_seq & self.mask, bits) + part))
            self.tx_seq += 1
        if out_of_order and len(frags) == 2:
            self.lines[frags[1][0]].send(frags[1][1])
            self.deferred.append(frags[0])
        else:
            for i, f in frags:
                self.lines[i].send(f)

    def flush(self):
        for i, f in self.deferred:
            self.lines[i].send(f)
        self.deferred = []

    def widen(self, s):
        if self.top is None:
            return s
        w = (self.top & ~self.mask) | s
        if w - self.top > self.mask // 2:
            w -= self.mask + 1
        elif self.top - w > self.mask // 2:
            w += self.mask + 1
        return w

    def receive(self, line, frame):
        """A multilink frame from the guest on a line; returns the whole frames it completes."""
        h = self.hlen
        if len(frame) < h + 1:
            self.bad.append("a fragment of %d bytes" % len(frame))
            return []
        bits = frame[2] & 0xc0
        if self.short:
            raw = (frame[2] & 0x0f) << 8 | frame[3]
            if frame[2] & 0x30:
                self.bad.append("reserved bits set in a short header")
        else:
            raw = frame[3] << 16 | frame[4] << 8 | frame[5]
            if frame[2] & 0x3f:
                self.bad.append("reserved bits set in a long header")
        self.headers[line].append((bits, raw))
        s = self.widen(raw)
        if self.last[line] is not None and s <= self.last[line]:
            self.bad.append("line %d went back from %d to %d" % (line, self.last[line], s))
        self.last[line] = s
        self.top = s if self.top is None or s > self.top else self.top
        if self.next is None:
            self.next = s
        self.frags[s] = (bits, frame[h:], line)
        self.per_line[line] += 1
        return self.assemble()

    def assemble(self):
        out = []
        while True:
            if self.next not in self.frags:
                # A number below what every live line has passed will never come.
                known = [self.last[i] for i, up in enumerate(self.rx_live) if up and self.last[i] is not None]
                if not self.frags or not known or min(known) < self.next:
                    return out
                self.lost += 1
                self.next = min(s for s in self.frags if s > self.next)
                continue
            if not self.frags[self.next][0] & B:
                self.bad.append("fragment %d starts no frame" % self.next)
                del self.frags[self.next]
                self.next += 1
                continue
            run, s = [], self.next
            while s in self.frags:
                run.append(self.frags[s])
                if self.frags[s][0] & E:
                    break
                if s != self.next and self.frags[s][0] & B:
                    break
                s += 1
            if not run or not run[-1][0] & E:
                if run and len(run) > 1 and run[-1][0] & B:
                    self.bad.append("fragment %d begins a frame inside another" % s)
                return out
            data = b"".join(d for _, d, _ in run)
            sizes = [len(d) for _, d, _ in run]
            if len(run) > 1:
                self.split += 1
                # Over both lines the guest cuts a frame into equal parts, the last one the
                # remainder; on one line only where the line's MTU ends a fragment.
                on_one = len({ln for _, _, ln in run}) == 1
                want = FRAG_ROOM - self.hlen if on_one else (len(data) + len(run) - 1) // len(run)
                if any(n != want for n in sizes[:-1]) or sizes[-1] > want:
                    self.bad.append("frame of %d bytes cut as %s on %s" %
                                    (len(data), sizes, "one line" if on_one else "both"))
            for k in range(self.next, s + 1):
                del self.frags[k]
            self.next = s + 1
            if len(data) > MRRU + 2:
                self.bad.append("frame of %d bytes over the MRRU" % len(data))
            out.append(data if data[0] & 1 == 0 else b"\x00" + data)


def tshark_headers(path, short):
    """tshark's reading of the guest's multilink headers in one record: (bits, number)."""
    cmd = ["tshark", "-r", path, "-o", "mp.short_seqno:%s" % ("TRUE" if short else "FALSE"),
           "-Y", "mp && frame.p2p_dir == 0", "-T", "fields", "-e", "mp.first", "-e", "mp.last",
           "-e", "mp.sseq" if short else "mp.seq"]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    out = []
    for line in r.stdout.splitlines():
        f = line.split("\t")
        if len(f) == 3 and f[2]:
            first, last = (x in ("1", "True", "TRUE") for x in f[:2])
            out.append(((B if first else 0) | (E if last else 0), int(f[2], 0)))
    return out, r.stderr


def run_case(p, lines, tunfd, name, records):
    nbytes, short, mode = CASES[name]
    bundle = Bundle(lines, short)
    lsock = pp.socket.socket()
    lsock.setsockopt(pp.socket.SOL_SOCKET, pp.socket.SO_REUSEADDR, 1)
    lsock.bind((pp.HOST, pp.TCP_PORT))
    lsock.listen(1)
    lsock.setblocking(False)
    conn, received = None, bytearray()
    p.wait_console(rb"PPP CASE\?", start=p.case_mark)
    case_from = p.case_mark
    asks_short = short or mode == "refuse-short"
    up_opts = ["-s", RATE, "-a", "0", "-M", str(MRRU)] + (["-S"] if asks_short else []) + ["-L", "/dev/ttyS2"]
    p.say(" ".join([name, str(nbytes)] + up_opts))
    endpoint = b"\x01\x0a\x00\x02\x01"
    lcp_opts = (struct.pack(">BBH", 1, 4, 1500) + struct.pack(">BBI", 2, 6, 0) +
                struct.pack(">BBI", 5, 6, 0x5a5a1234) + struct.pack(">BBH", 17, 4, MRRU) +
                (b"\x12\x02" if short else b"") + bytes([19, 2 + len(endpoint)]) + endpoint)
    ipcp_opts = struct.pack(">BB4s", 3, 6, pp.socket.inet_aton(pp.HOST))
    lcp = [{"acked": False, "up": False, "asked": None} for _ in lines]
    ipcp = {"acked": False, "up": False}
    sink = {"sock": None, "sent": 0, "retry": 0.0, "tries": 0, "shut": False, "data": None}
    ended = {"term_sent": None, "term_acked": None, "after": 0}
    refused = [0, 0]  # requests of the guest with short sequence numbers rejected, per line
    hostile = {"sent": False}
    plain = 0     # frames of the guest that came without a multilink header after LCP
    next_req = 0
    done = None
    deadline = time.time() + 200 + nbytes / 4000
    while time.time() < deadline:
        p.pump(0.02)
        bundle.flush()
        for li, line in enumerate(lines):
            line.take()
            for frame, full, pfc, bare in line.frames:
                proto = frame[0] << 8 | frame[1]
                if ended["term_acked"] is not None and li == 1:
                    ended["after"] += 1
                    continue
                if proto == 0xc021 and len(frame) >= 6:
                    code, ident = frame[2], frame[3]
                    data = frame[6:2 + (frame[4] << 8 | frame[5])]
                    if code == 1:
                        lcp[li]["asked"] = pp.options(data)
                        if mode == "refuse-short" and 18 in dict(lcp[li]["asked"]):
                            line.send(pp.control(4, ident, b"\x12\x02", 0xc021), lcp=True)
                            refused[li] += 1
                            continue
                        line.send(pp.control(2, ident, data, 0xc021), lcp=True)
                        for t, v in pp.options(data):
                            if t == 7:
                                line.tx_pfc = True
                            if t == 8:
                                line.tx_acfc = True
                            if t == 2 and len(v) == 4:
                                line.tx_accm = struct.unpack(">I", v)[0]
                        lcp[li]["up"] = True
                    elif code == 2:
                        lcp[li]["acked"] = True
                        line.rx_accm = 0
                    elif code == 6 and li == 1 and ident == 0x42:
                        ended["term_acked"] = time.time()
                        bundle.rx_live[1] = False
                    elif code == 9:
                        line.send(pp.control(10, ident, struct.pack(">I", 0x5a5a1234) + data[4:], 0xc021))
                    continue
                if proto != 0x003d:
                    if all(x["acked"] for x in lcp):
                        plain += 1
                    continue
                for f in bundle.receive(li, frame):
                    fp = f[0] << 8 | f[1]
                    if fp == 0x8021 and len(f) >= 6:
                        code, ident = f[2], f[3]
                        data = f[6:2 + (f[4] << 8 | f[5])]
                        if code == 1:
                            bundle.send(pp.control(2, ident, data, 0x8021))
                            ipcp["up"] = True
                        elif code == 2:
                            ipcp["acked"] = True
                    elif fp == 0x0021:
                        try:
                            os.write(tunfd, f[2:])
                        except OSError:
                            pass
            line.frames.clear()
        if time.time() >= next_req:
            for li, line in enumerate(lines):
                if not lcp[li]["acked"]:
                    line.send(pp.control(1, 1, lcp_opts, 0xc021), lcp=True)
            if all(x["acked"] and x["up"] for x in lcp) and not ipcp["acked"]:
                bundle.send(pp.control(1, 1, ipcp_opts, 0x8021))
            next_req = time.time() + 1.0
        if mode == "lost" and ended["term_sent"] is None and len(received) > nbytes // 3:
            lines[1].send(pp.control(5, 0x42, b"", 0xc021), lcp=True)
            ended["term_sent"] = time.time()
            bundle.live[1] = False
        if mode == "hostile" and not hostile["sent"] and len(received) > nbytes // 3:
            hostile_fragments(bundle)
            hostile["sent"] = True
        try:
            while True:
                pkt = os.read(tunfd, 65536)
                if pkt and pkt[0] >> 4 == 4:
                    bundle.send(b"\x00\x21" + pkt, out_of_order=bundle.tx_frames % 3 == 0)
        except BlockingIOError:
            pass
        if conn is None:
            try:
                conn, _ = lsock.accept()
                conn.setblocking(False)
            except BlockingIOError:
                pass
        if conn is not None:
            try:
                while True:
                    d = conn.recv(65536)
                    if not d:
                        break
                    received += d
            except BlockingIOError:
                pass
        pp.send_to_guest(p, sink, name, nbytes)
        if os.environ.get("PPP_PEER_DEBUG") and time.time() >= p.__dict__.get("next_dbg", 0):
            p.next_dbg = time.time() + 5
            print("debug: lcp %s ipcp %s received %d sent %d per line %s console %r" % (
                lcp, ipcp, len(received), sink["sent"], bundle.per_line, p.console[-200:]), flush=True)
        m = p.wait_console_nowait(rb"PPP CASE DONE " + name.encode())
        if m:
            done = m
            break
    lsock.close()
    for s in (conn, sink["sock"]):
        if s:
            s.close()
    p.case_mark = done.end() if done else len(p.console)
    log = p.console[case_from:]
    pre = name + ": "
    peer.check(done is not None, pre + "the case ran to its end", p.console.decode("latin-1"))
    up = re.search(rb"pppup: ppp\d+ up.*multilink (\d+) lines, mrru (\d+), peer mrru (\d+), short (\d)/(\d)", log)
    peer.check(up is not None and up.groups() == (b"2", b"1500", b"1500", b"1" if short else b"0",
                                                  b"1" if short else b"0"),
               pre + "pppup bundled both lines (%s)" % (up.group(0) if up else None))
    for li in range(2):
        asked = dict(lcp[li]["asked"] or [])
        peer.check(asked.get(17) == struct.pack(">H", MRRU) and (18 in asked) == short and
                   asked.get(19, b"")[:1] == b"\x01",
                   pre + "line %d: the guest asked for MRRU, %ssequence numbers and an endpoint (%s)" %
                   (li, "short " if short else "long ", lcp[li]["asked"]))
    eps = [dict(x["asked"] or []).get(19) for x in lcp]
    peer.check(eps[0] is not None and eps[0] == eps[1], pre + "one endpoint on both lines (%s)" % eps)
    peer.check(not bundle.bad, pre + "the guest's fragments are sound (%s)" % bundle.bad[:4])
    peer.check(plain == 0, pre + "the guest sent nothing outside multilink over the bundle (%d)" % plain)
    peer.check(all(n > 50 for n in bundle.per_line),
               pre + "fragments came over both lines (%s)" % bundle.per_line)
    peer.check(bundle.split > 20, pre + "frames cut over both lines (%d)" % bundle.split)
    peer.check(bytes(received) == bytes(i % 251 for i in range(nbytes)),
               pre + "the host received the %d bytes sent (%d)" % (nbytes, len(received)))
    got = re.search(rb"received (\d+)", log)
    peer.check(got is not None and int(got.group(1)) == nbytes,
               pre + "the guest received the %d bytes the host sent (%s)" % (nbytes, got.group(1) if got else None))
    stats = re.search(rb"PPP STATS\s*ppp0:\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", log)
    if mode == "lost":
        peer.check(ended["term_acked"] is not None, pre + "the guest acknowledged the end of the second line")
        peer.check(ended["after"] == 0, pre + "nothing came over the second line after its end (%d frames)" %
                   ended["after"])
        peer.check(b"/dev/ttyS2 left the link, 1 line left" in log, pre + "pppup let the second line go")
    if mode == "refuse-short":
        peer.check(all(refused), pre + "the guest asked for short numbers on both lines (%s)" % refused)
    if mode in (None, "refuse-short"):
        peer.check(bundle.lost == 0, pre + "no fragment of the guest lost (%d)" % bundle.lost)
        # A third of the frames to the guest came second fragment first.
        peer.check(stats is not None and stats.group(3) == b"0" and stats.group(4) == b"0",
                   pre + "the guest put every reordered frame back together: no receive errors or "
                   "drops (%s)" % (stats.group(0) if stats else None))
    if mode == "hostile":
        peer.check(stats is not None and int(stats.group(3)) + int(stats.group(4)) >= 1,
                   pre + "the unit counted the broken run (%s)" % (stats.group(0) if stats else None))
    peer.no_faults(log.decode("latin-1"))
    # tshark's own decoding of each line's record must find what the relay parsed.
    for li, path in enumerate(records):
        seen, err = tshark_headers(path, short)
        peer.check(seen and seen == bundle.headers[li][:len(seen)] and len(seen) >= len(bundle.headers[li]) - 2,
                   pre + "tshark reads the guest's %d multilink headers on line %d as the relay did (%d; "
                   "first difference %s)" % (len(bundle.headers[li]), li, len(seen),
                                             next(((a, b) for a, b in zip(seen, bundle.headers[li]) if a != b), None)),
                   err[-1000:])
    print("%s: fragments per line %s, %d frames cut, %d lost; %d frames to the guest" %
          (name, bundle.per_line, bundle.split, bundle.lost, bundle.tx_frames))


def hostile_fragments(bundle):
    """A frame that is begun and never ended, longer than any reassembly queue should hold,
    then a fragment far ahead of the numbers in use; the real frames go on after both."""
    for k in range(300):
        bits = B if k == 0 else 0
        bundle.lines[k % 2].send(bundle.header(bundle.tx_seq & bundle.mask, bits) + bytes(8))
        bundle.tx_seq += 1
    far = (bundle.tx_seq + bundle.mask // 4) & bundle.mask
    bundle.lines[0].send(bundle.header(far, B | E) + b"\x21" + bytes(20))


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland")
    ap.add_argument("--case", action="append", required=True)
    a = ap.parse_args()
    netns.isolate()
    tunfd = pp.tun("ppptun0")
    with open("/proc/sys/net/ipv4/tcp_timestamps", "w") as ts:
        ts.write("1")
    with tempfile.TemporaryDirectory() as tmp:
        records = [os.path.join(tmp, "line%d.rec" % i) for i in range(2)]
        image = peer.make_initrd(
            tmp, peer.programs(a.userland, "ppp-link", bins=("pppup", "echoreq", "tcpsource", "tcpsink")),
            [peer.char("ttyS1", 4, 65, 0o660), peer.char("ttyS2", 4, 66, 0o660), peer.char("ppp", 108, 0, 0o600)],
            dirs=("sbin", "bin", "test", "dev", "proc", "tmp"), size_kb=1024)
        cmd = [a.ruze, "-kernel", a.kernel, "-initrd", image, "-serial", "stdio", "-nographic",
               "-timeout-virtual", "900", "-ioblix"]
        for port, rec in zip(PORTS, records):
            cmd += ["-port", port + "=pty,record=" + rec]
        cmd += ["-append", "console=ttyS0 root=/dev/ram0 ppp-link"]
        p = pp.Peer(cmd, PORTS)
        p.case_mark = 0

        def wait_console_nowait(pattern):
            return re.compile(pattern).search(p.console, p.case_mark)
        p.wait_console_nowait = wait_console_nowait
        lines = [pp.Line(p, port) for port in PORTS]
        for name in a.case:
            run_case(p, lines, tunfd, name, records)
        p.wait_console(rb"PPP CASE\?", start=p.case_mark)
        p.say("done")
        result = p.wait_console(rb"(\d+) passed, (\d+) failed", start=p.case_mark)
        p.proc.wait(timeout=60)
        log = p.console.decode("latin-1")
        peer.check(result.group(2) == b"0", "the guest's checks passed", log)
        peer.no_faults(log, more=("kfree_skb on hard IRQ",))
    print(log[log.find("PPP CASE?"):])
    if peer.FAILURES:
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
