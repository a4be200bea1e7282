#!/usr/bin/env python3
"""PPP over an IOBlix port against the host: the guest's pppup (tests/serialip/guest/ppp-link.c)
on /dev/ttyS1, this script on the port's pty as the peer. The script frames and deframes
RFC 1662 itself, answers LCP and IPCP, and relays IPv4 between the line and a TUN device in
a network namespace of its own, so that the guest's ping and TCP transfer cross the host's
own stack, which checks every IP and TCP checksum. Every frame from the guest must carry a
good FCS and follow what was negotiated: the ACCM the peer asked for, address and protocol
compression, the MRU.

usage: ppp-peer.py --ruze R --kernel K --userland DIR [--case NAME]
"""
import fcntl, os, random, re, socket, struct, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "serial"))
sys.path.insert(0, os.path.join(HERE, "..", "slip"))
sys.path.insert(0, HERE)
import ccp_codec  # noqa: E402
import ccp_relay  # noqa: E402
import netns  # noqa: E402
import peer  # noqa: E402
import serial_record  # noqa: E402
import slip_line  # noqa: E402
from board_peer import Peer  # noqa: E402

PORT = "ioblix.0.0"
HOST, GUEST = "192.0.2.1", "192.0.2.2"
TCP_PORT = 5001
RATE = os.environ.get("PPP_RATE", "-s 460800").split()

# name: (bytes to send over TCP, the peer's MRU, the peer's ACCM, the peer asks PFC/ACFC,
#        pppup's options); "-v" among the options negotiates VJ both ways
CASES = {
    "mru1500-accm0-comp": (1 << 20, 1500, 0x00000000, True, ["-a", "0"]),
    "mru296-accmff-nocomp": (32768, 296, 0xffffffff, False, ["-m", "296", "-a", "ffffffff", "-n"]),
    "mru296-accm0-comp": (32768, 296, 0x00000000, True, ["-m", "296", "-a", "0"]),
    "mru1500-accmff-comp": (32768, 1500, 0xffffffff, True, ["-a", "ffffffff"]),
    "vj16-mru1500-accm0-comp": (1 << 20, 1500, 0x00000000, True, ["-a", "0", "-v", "16"]),
    # Once the link is up the peer also sends the frames of SPOILED: each must be dropped
    # (the framing ones counted) and the link go on.
    "badinput": (32768, 1500, 0x00000000, True, ["-a", "0"]),
}
# CCP: pppup asks to receive one method, the relay asks for its own ("ask"); TCP both ways
# carries a file of noise then text, so that packets go compressed and uncompressed. "lost"
# loses a compressed frame each way; "hostile" sends packets the guest must refuse.
MB = 1 << 20
CCP_CASES = {
    "ccp-deflate8": (256 * 1024, ["-D", "8"], ("deflate", 8), None),
    "ccp-deflate12": (256 * 1024, ["-D", "12"], ("deflate", 12), None),
    "ccp-deflate15": (MB, ["-D", "15"], ("deflate", 15), None),
    "ccp-deflate24": (256 * 1024, ["-O", "15"], ("deflate24", 12), None),
    "ccp-bsd9": (256 * 1024, ["-B", "9"], ("bsd", 9), None),
    "ccp-bsd12": (256 * 1024, ["-B", "12"], ("bsd", 12), None),
    "ccp-bsd15": (MB, ["-B", "15"], ("bsd", 15), None),
    "ccp-deflate15-lost": (256 * 1024, ["-D", "15"], ("deflate", 15), "lost"),
    "ccp-bsd12-lost": (256 * 1024, ["-B", "12"], ("bsd", 12), "lost"),
    "ccp-deflate15-hostile": (256 * 1024, ["-D", "15"], ("deflate", 15), "hostile"),
    "ccp-bsd12-hostile": (256 * 1024, ["-B", "12"], ("bsd", 12), "hostile"),
}
for _n, (_b, _o, _a, _x) in CCP_CASES.items():
    # At 460800 the guest's UART loses a frame now and then, which makes its decompressor ask
    # for resets; the "lost" cases do that on purpose, the others count frames exactly.
    CASES[_n] = ("/test/%s.bin" % _n, 1500, 0x00000000, True, ["-a", "0"] + _o, "115200")


# bench/ppp-comp: 4 MB of text (the pattern) or of noise from the guest, with no
# compression, Deflate 15 or BSD-Compress 15; one boot each.
BENCH_CCP = {}
for _m, _o, _a in (("none", [], None), ("deflate15", ["-D", "15"], ("deflate", 15)),
                   ("bsd15", ["-B", "15"], ("bsd", 15))):
    for _d in ("text", "noise"):
        _n = "bench-ccp-%s-%s" % (_m, _d)
        BENCH_CCP[_n] = (4 * MB, _o, _a, "bench-" + _d)


def ccp_payload(name):
    """What each side sends in a CCP case: 32 KB of noise, then text; a benchmark's text or
    noise only."""
    nbytes, _, _, mode = CCP_CASES.get(name) or BENCH_CCP[name]
    rnd = random.Random(name)
    if mode == "bench-text":
        return bytes(i % 251 for i in range(nbytes))
    noise = bytes(rnd.getrandbits(8) for _ in range(nbytes if mode == "bench-noise" else 32768))
    return noise + bytes(i % 251 for i in range(nbytes - len(noise)))


# The benchmark's cases (bench/serial-ip-ppp): a megabyte at two line rates.
BENCH = {
    "bench-115200": (1 << 20, 1500, 0x00000000, True, ["-a", "0"], "115200"),
    "bench-460800": (1 << 20, 1500, 0x00000000, True, ["-a", "0"], "460800"),
    "bench-vj-115200": (1 << 20, 1500, 0x00000000, True, ["-a", "0", "-v", "16"], "115200"),
    "bench-vj-460800": (1 << 20, 1500, 0x00000000, True, ["-a", "0", "-v", "16"], "460800"),
}
for _n, (_b, _o, _a, _x) in BENCH_CCP.items():
    BENCH[_n] = ("/test/%s.bin" % _n if _x == "bench-noise" else _b, 1500, 0x00000000, True,
                 ["-a", "0"] + _o, "460800")


def fcs16(data, fcs=0xffff):
    for b in data:
        fcs ^= b
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs


class Line:
    """RFC 1662 on the pty: what the guest sent, deframed and checked, and frames to send."""

    def __init__(self, p, port=PORT):
        self.p = p
        self.port = port
        self.buf = b""
        self.bad_fcs = 0
        self.bad_escape = 0
        self.frames = []
        self.tx_accm = 0xffffffff   # what the guest asked us to escape
        self.tx_pfc = self.tx_acfc = False
        self.rx_accm = 0xffffffff   # what we asked the guest to escape

    def send(self, frame, lcp=False):
        proto = frame[0] << 8 | frame[1]
        if not lcp and self.tx_pfc and frame[0] == 0 and proto < 0x8000 and frame[1] & 1:
            frame = frame[1:]
        if lcp or not self.tx_acfc:
            frame = b"\xff\x03" + frame
        fcs = fcs16(frame) ^ 0xffff
        frame += bytes([fcs & 0xff, fcs >> 8])
        out = bytearray(b"\x7e")
        for c in frame:
            if c in (0x7d, 0x7e) or (c < 0x20 and ((self.tx_accm >> c) & 1 or lcp)):
                out += bytes([0x7d, c ^ 0x20])
            else:
                out.append(c)
        out.append(0x7e)
        self.p.send(self.port, bytes(out))

    def take(self):
        data = self.p.got[self.port]
        self.p.got[self.port] = b""
        if data and os.environ.get("PPP_PEER_DEBUG"):
            print("line:", data.hex(), flush=True)
        self.buf += data
        while b"\x7e" in self.buf:
            raw, self.buf = self.buf.split(b"\x7e", 1)
            if not raw:
                continue
            out = bytearray()
            esc = False
            bare = 0  # control bytes sent as they are, as a map of their values
            for c in raw:
                if esc:
                    out.append(c ^ 0x20)
                    esc = False
                elif c == 0x7d:
                    esc = True
                else:
                    if c < 0x20:
                        bare |= 1 << c
                    out.append(c)
            if len(out) < 4 or fcs16(out) != 0xf0b8:
                self.bad_fcs += 1
                continue
            out = bytes(out[:-2])
            full = out[:2] == b"\xff\x03"
            if full:
                out = out[2:]
            pfc = bool(out[0] & 1)
            if pfc:
                out = b"\x00" + out
            self.frames.append((out, full, pfc, bare))


def spoiled(line):
    """Frames a broken or hostile peer sends, on the line as they are, with how many of them
    pppdump's check of the FCS flags and how many the guest's unit counts as receive errors."""
    ip = bytes.fromhex("4500001c000100004001") + b"\0\0" + socket.inet_aton(HOST) + socket.inet_aton(GUEST)
    ip += bytes(8)

    def framed(body, spoil_fcs=False):
        fcs = fcs16(body) ^ 0xffff ^ (0x0100 if spoil_fcs else 0)
        out = bytearray(b"\x7e")
        for c in body + bytes([fcs & 0xff, fcs >> 8]):
            out += bytes([0x7d, c ^ 0x20]) if c < 0x20 or c in (0x7d, 0x7e) else bytes([c])
        return bytes(out) + b"\x7e"
    frames = [
        framed(b"\xff\x03\x00\x21" + ip, spoil_fcs=True),        # a bad FCS
        b"\x7e\xff\x7d\x23\x00\x21" + ip[:12] + b"\x7d\x7e",    # an escape ends the frame
        framed(b"\xff\x03\x00\x21" + ip + bytes(1600)),           # over the MRU of 1500
        # an LCP Configure-Request whose MRU option runs past the packet (pppup drops it)
        framed(b"\xff\x03" + control(1, 0x77, b"\x01\x0a\x05\xdc", 0xc021)),
        # a Configure-Ack whose length runs past the frame (the discipline's snoop ignores it)
        framed(b"\xff\x03\xc0\x21\x02\x01\x00\x40\x01\x04\x00\x40"),
    ]
    return b"".join(frames), 2, 2


def tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, 0x400454ca, struct.pack("16sH", name.encode(), 0x0001 | 0x1000))
    netns.ip("addr", "add", HOST, "peer", GUEST, "dev", name)
    netns.up(name)
    return fd


def control(code, ident, data, proto):
    return struct.pack(">HBBH", proto, code, ident, len(data) + 4) + data


def options(data):
    i, out = 0, []
    while i + 2 <= len(data) and data[i + 1] >= 2:
        out.append((data[i], data[i + 2:i + data[i + 1]]))
        i += data[i + 1]
    return out


def send_to_guest(p, sink, name, nbytes):
    """The host's transfer to the guest's tcpsink, a step at a time between line pumps."""
    if sink["sock"] is None:
        if (sink["shut"] or sink["tries"] >= 20 or time.time() < sink["retry"] or
                not p.wait_console_nowait(rb"PPP SINK " + name.encode())):
            return
        sink["sock"] = socket.socket()
        sink["sock"].setblocking(False)
        sink["sock"].connect_ex((GUEST, 5002))
        sink["tries"] += 1
    s = sink["sock"]
    try:
        while sink["sent"] < nbytes:
            if sink.get("data") is not None:
                part = sink["data"][sink["sent"]:sink["sent"] + 8192]
            else:
                part = bytes((sink["sent"] + i) % 251 for i in range(min(8192, nbytes - sink["sent"])))
            sink["sent"] += s.send(part)
        if not sink["shut"]:
            s.shutdown(socket.SHUT_WR)
            sink["shut"] = True
    except BlockingIOError:
        pass
    except OSError:
        # refused before the sink listened: start again
        s.close()
        sink.update(sock=None, sent=0, retry=time.time() + 0.3)


def run_case(p, line, tunfd, name, spec):
    nbytes, mru, accm, comp, up_opts = spec[:5]
    rate = ["-s", spec[5]] if len(spec) > 5 else RATE
    line.tx_accm, line.tx_pfc, line.tx_acfc, line.rx_accm = 0xffffffff, False, False, 0xffffffff
    line.frames.clear()
    line.bad_fcs = line.bad_escape = 0
    netns.ip("link", "set", "ppptun0", "mtu", str(mru))
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((HOST, TCP_PORT))
    lsock.listen(1)
    lsock.setblocking(False)
    conn, received = None, bytearray()
    t_first = t_last = None
    start = p.wait_console(rb"PPP CASE\?", start=p.case_mark)
    case_from = p.case_mark
    p.say(" ".join([name, str(nbytes)] + rate + up_opts))
    ccp = CCP_CASES.get(name) or BENCH_CCP.get(name)
    relay = hostile = payload = None
    if ccp:
        payload = ccp_payload(name)
        nbytes = len(payload)
    if ccp and ccp[2]:
        relay = ccp_relay.Relay(line.send, ccp_codec.option_bytes(*ccp[2]), drop=ccp[3] == "lost")
        if ccp[3] == "hostile":
            hostile = ccp_relay.Hostile(relay, ccp[2][0].rstrip("24"))
    relay_at_stats = None
    lcp_opts = b""
    if mru != 1500:
        lcp_opts += struct.pack(">BBH", 1, 4, mru)
    lcp_opts += struct.pack(">BBI", 2, 6, accm) + struct.pack(">BBI", 5, 6, 0x5a5a1234)
    if comp:
        lcp_opts += b"\x07\x02\x08\x02"
    ipcp_opts = struct.pack(">BB4s", 3, 6, socket.inet_aton(HOST))
    vj = "-v" in up_opts
    # the "vj" cases take a transfer from the host too
    to_guest = vj and name.startswith("vj")
    # The host's timestamps change its TCP options on every segment, which no compressor
    # may squeeze; without them its acknowledgements compress.
    with open("/proc/sys/net/ipv4/tcp_timestamps", "w") as ts:
        ts.write("0" if vj else "1")
    if vj:
        # 16 slots, and the guest may leave the connection number out
        ipcp_opts += struct.pack(">BBHBB", 2, 6, 0x002d, 15, 1)
    unvj, comp_vj = slip_line.Receiver(16), slip_line.Compressor(16)
    vj_frames = {0x2d: 0, 0x2f: 0}
    vj_bad = []
    sink = {"sock": None, "sent": 0, "retry": 0.0, "tries": 0, "shut": False, "data": payload}
    state = {"lcp_acked": False, "ipcp_acked": False, "lcp_up": False}
    ip_frames = []
    next_req = 0
    done_rx = None
    deadline = time.time() + 120 + nbytes / 5000
    while time.time() < deadline:
        p.pump(0.02)
        line.take()
        for frame, full, pfc, bare in line.frames:
            # Judged in order: the map changes with the guest's ack of our request.
            if bare & line.rx_accm:
                line.bad_escape += 1
            proto = frame[0] << 8 | frame[1]
            body = frame[2:]
            if relay and proto == 0x80fd:
                relay.control(body)
                continue
            if relay:
                rebuilt = proto == 0x00fd
                frame = relay.from_guest(frame)
                if frame is None:
                    continue
                proto = frame[0] << 8 | frame[1]
                body = frame[2:]
                # What the relay rebuilt must be the packet the guest sent: its checksums say so.
                if rebuilt and proto == 0x0021 and len(body) >= 20:
                    ihl = (body[0] & 15) * 4
                    if slip_line.ip_checksum(body[:ihl]) or (body[9] == 6 and not slip_line.tcp_checksum_ok(body)):
                        relay.bad.append("rebuilt packet %d fails its checksum" % relay.n["rx_comp"])
            if proto in (0xc021, 0x8021) and len(body) >= 4:
                code, ident = body[0], body[1]
                data = body[4:body[2] << 8 | body[3]]
                if code == 1:
                    p.frames_seen.append((proto, "req", full, pfc))
                    line.send(control(2, ident, data, proto), lcp=(proto == 0xc021))
                    if proto == 0xc021:
                        for t, v in options(data):
                            if t == 2:
                                line.tx_accm = struct.unpack(">I", v)[0]
                            if t == 7:
                                line.tx_pfc = True
                            if t == 8:
                                line.tx_acfc = True
                        state["lcp_up"] = True
                elif code == 2:
                    state["lcp_acked" if proto == 0xc021 else "ipcp_acked"] = True
                    if proto == 0xc021:
                        line.rx_accm = accm
                elif code == 9 and proto == 0xc021:
                    line.send(control(10, ident, struct.pack(">I", 0x5a5a1234) + data[4:], proto))
            elif proto in (0x0021, 0x002d, 0x002f):
                ip_frames.append((len(body), full, pfc))
                if proto != 0x0021:
                    vj_frames[proto] += 1
                    body = unvj.uncompress(body) if proto == 0x002d else unvj.remember(body)
                    if body is None:
                        vj_bad.append("refused")
                        continue
                    ihl = (body[0] & 15) * 4
                    if slip_line.ip_checksum(body[:ihl]) or not slip_line.tcp_checksum_ok(body):
                        vj_bad.append(body[:40].hex())
                try:
                    os.write(tunfd, body)
                except OSError:
                    pass
            else:
                p.frames_seen.append((proto, "other", full, pfc))
        line.frames.clear()
        if name == "badinput" and state["ipcp_acked"] and not state.get("spoiled"):
            data, state["spoiled_fcs"], state["spoiled_errors"] = spoiled(line)
            p.send(PORT, data)
            state["spoiled"] = True
        if time.time() >= next_req:
            if not state["lcp_acked"]:
                line.send(control(1, 1, lcp_opts, 0xc021), lcp=True)
            elif not state["ipcp_acked"] and state["lcp_up"]:
                line.send(control(1, 1, ipcp_opts, 0x8021))
            if relay and state["lcp_up"]:
                relay.request()
            next_req = time.time() + 1.0
        if hostile and p.wait_console_nowait(rb"PPP SINK " + name.encode()):
            hostile.poll()
        if relay and relay_at_stats is None and p.wait_console_nowait(rb"PPP COMPSTATS " + name.encode()):
            relay_at_stats = dict(relay.n)
        try:
            while True:
                pkt = os.read(tunfd, 65536)
                if pkt and pkt[0] >> 4 == 4:
                    out = comp_vj.give(pkt) if vj and state["ipcp_acked"] else None
                    if os.environ.get("PPP_PEER_DEBUG"): print("tun:", pkt[:60].hex(), flush=True)
                    if out is None:
                        f = relay.to_guest(b"\x00\x21" + pkt) if relay else b"\x00\x21" + pkt
                        if f:
                            line.send(f)
                    else:
                        line.send((b"\x00\x2d" if out[0] else b"\x00\x2f") + out[1])
        except BlockingIOError:
            pass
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
        if to_guest or relay:
            send_to_guest(p, sink, name, nbytes)
        m = p.wait_console_nowait(rb"PPP CASE DONE " + name.encode())
        if m:
            done_rx = m
            break
    lsock.close()
    if conn:
        conn.close()
    if sink["sock"]:
        sink["sock"].close()
    p.case_mark = done_rx.end() if done_rx else len(p.console)
    pre = name + ": "
    peer.check(done_rx is not None, pre + "the case ran to its end", p.console.decode("latin-1"))
    peer.check(line.bad_fcs == 0, pre + "every frame from the guest has a good FCS (%d bad)" % line.bad_fcs)
    peer.check(line.bad_escape == 0,
               pre + "control bytes of the ACCM are escaped (%d frames with them bare)" % line.bad_escape)
    peer.check(len(ip_frames) > 10, pre + "IPv4 frames crossed (%d)" % len(ip_frames))
    peer.check(all(n <= mru for n, _, _ in ip_frames),
               pre + "no IPv4 frame over the MRU %d (largest %d)" % (mru, max([n for n, _, _ in ip_frames] or [0])))
    peer.check(all(full != comp and pfc == comp for _, full, pfc in ip_frames),
               pre + "address and protocol compression as negotiated")
    peer.check(all(full and not pfc for proto, _, full, pfc in p.frames_seen if proto == 0xc021),
               pre + "LCP always carries address, control and both protocol bytes")
    if vj:
        peer.check(vj_frames[0x2d] > 0 and vj_frames[0x2f] > 0,
                   pre + "the guest sent compressed and uncompressed TCP (%d, %d)" %
                   (vj_frames[0x2d], vj_frames[0x2f]))
        peer.check(not vj_bad, pre + "every rebuilt packet has good IP and TCP checksums (%s)" %
                   vj_bad[:3])
        peer.check(comp_vj.compressed > 0 and comp_vj.uncompressed > 0,
                   pre + "the host sent compressed and uncompressed TCP (%d, %d)" %
                   (comp_vj.compressed, comp_vj.uncompressed))
        got = re.compile(rb"received (\d+)").search(p.console, case_from)
        peer.check(not to_guest or (got is not None and int(got.group(1)) == nbytes),
                   pre + "the guest received the %d bytes the host sent (%s)" %
                   (nbytes, got.group(1).decode() if got else "nothing"))
        print("%s: VJ from the guest %d compressed, %d uncompressed; to it %d, %d" %
              (name, vj_frames[0x2d], vj_frames[0x2f], comp_vj.compressed, comp_vj.uncompressed))
    if name == "badinput":
        stats = re.compile(rb"PPP STATS\s*ppp0:\s*(\d+)\s+(\d+)\s+(\d+)").search(p.console, case_from)
        errs = int(stats.group(3)) if stats else -1
        peer.check(state.get("spoiled") and errs >= state["spoiled_errors"],
                   pre + "the unit counted the spoiled frames as receive errors (%d)" % errs)
        p.spoiled_fcs += state.get("spoiled_fcs", 0)
    if relay and name in CCP_CASES:
        check_ccp(p, name, relay, hostile, relay_at_stats, case_from, nbytes)
    if name in BENCH_CCP:
        st = re.compile(rb"PPP COMPSTATS " + name.encode() + rb" tx \d+ \d+ \d+ (\d+) (\d+) (\d+)").search(
            p.console, case_from)
        if st and int(st.group(2)) + int(st.group(3)):
            unc, comp, inc = (int(x) for x in st.groups())
            p.figures.append("%s: compression ratio %.2f (%d bytes into %d on the line, %d of them sent "
                             "as they were)" % (name, unc / (comp + inc), unc, comp + inc, inc))
    want = payload if payload else bytes(i % 251 for i in range(nbytes))
    peer.check(bytes(received) == want, pre + "the host received the %d bytes sent (%d)" % (nbytes, len(received)))
    print("%s: %d IPv4 frames from the guest, %d bytes received over TCP" % (name, len(ip_frames), len(received)))
    if t_first and t_last and t_last > t_first:
        secs = t_last - t_first
        p.figures.append("%s: %d bytes in %.2f s wall (paced: about as much emulated), %.0f frames/s, "
                         "%.1f KB/s" % (name, len(received), secs, len(ip_frames) / secs,
                                        len(received) / 1024 / secs))
    p.frames_seen.clear()


def check_record(path, spoiled):
    """The emulator's record of the line, read by decoders of its own: pppdump re-frames both
    directions and checks every FCS, tshark decodes the negotiation."""
    out, packets, bad = serial_record.pppdump(path)
    peer.check(packets["sent"] > 10 and packets["rcvd"] > 10,
               "pppdump finds frames both ways in the record (%s)" % packets, out[-2000:])
    peer.check(bad == {"sent": 0, "rcvd": spoiled}, "pppdump finds no bad FCS in either direction but "
               "the %d spoiled on purpose (%s)" % (spoiled, bad), out[-2000:])
    rc, summary, err = serial_record.tshark(path, "frame.p2p_dir", "ppp.protocol", "ppp.code")
    seen = set()
    for line in summary.splitlines():
        f = line.split("\t")
        if len(f) == 3 and f[1] in ("0xc021", "0x8021"):
            seen.add((f[0], "lcp" if f[1] == "0xc021" else "ipcp", f[2]))
    # Direction 0 is what the machine sent, 1 what it received; codes 1 request, 2 ack.
    want = {(d, proto, c) for d in ("0", "1") for proto in ("lcp", "ipcp") for c in ("1", "2")}
    # tshark reads every frame but says the file is cut short when a direction ends inside a
    # frame: the run's end (or the line leaving PPP) may cut off the last one, even right after
    # its opening flag (the stream then ends in two flags).
    ends = [serial_record.stream(path, d) for d in ("sent", "rcvd")]
    cut = any(not e.endswith(b"\x7e") or e.endswith(b"\x7e\x7e") for e in ends)
    ok = rc == 0 or (cut and "cut short in the middle of a packet" in err)
    peer.check(ok and want <= seen, "tshark sees LCP and IPCP requested and acknowledged both "
               "ways (missing: %s)" % sorted(want - seen), err[-2000:])


def unregistered_module(p):
    """A method nothing registered: the kernel asks the module loader for "ppp-compress-99"
    (the logging modprobe shows the request) and refuses it."""
    p.wait_console(rb"PPP CASE\?", start=p.case_mark)
    p.say("ccp-module 0")
    m = p.wait_console(rb"PPP MODPROBE ([^\n]*)\n[\s\S]*?PPP CASE DONE ccp-module", start=p.case_mark)
    p.case_mark = m.end()
    peer.check(b"ppp-compress-99" in m.group(1), "ccp-module: the module loader was asked for "
               "ppp-compress-99 (%s)" % m.group(1)[:200])


def check_ccp(p, name, relay, hostile, at_stats, case_from, nbytes):
    """What the relay saw of CCP, against the guest's own statistics."""
    pre = name + ": "
    n = relay.n
    kind, bits = CCP_CASES[name][2]
    peer.check(relay.acked and relay.peer_acked,
               pre + "CCP acknowledged both ways (ours %s, the guest's %s: %s)" %
               (relay.acked, relay.peer_acked, relay.guest_asked))
    up = re.compile(rb"pppup: ppp\d+ up.* ccp (\d+)/(\d+)").search(p.console, case_from)
    peer.check(up is not None and up.group(1) != b"0", pre + "pppup ran CCP (%s)" % (up.group(0) if up else None))
    peer.check(n["rx_comp"] > 10 and n["rx_incomp"] > 0,
               pre + "the guest sent compressed and uncompressed packets (%d, %d)" % (n["rx_comp"], n["rx_incomp"]))
    peer.check(n["tx_comp"] > 10 and n["tx_incomp"] > 0,
               pre + "the host sent compressed and uncompressed packets (%d, %d)" % (n["tx_comp"], n["tx_incomp"]))
    got = re.compile(rb"received (\d+)").search(p.console, case_from)
    peer.check(got is not None and int(got.group(1)) == nbytes,
               pre + "the guest received the %d bytes the host sent (%s)" %
               (nbytes, got.group(1).decode() if got else "nothing"))
    mode = CCP_CASES[name][3]
    if mode is None:
        peer.check(not relay.bad, pre + "every compressed packet of the guest rebuilt (%s)" % relay.bad[:3])
        st = re.compile(rb"PPP COMPSTATS " + name.encode() + rb" tx (\d+) (\d+) (\d+) \d+ \d+ \d+ "
                        rb"rx (\d+) (\d+) (\d+)").search(p.console, case_from)
        peer.check(st is not None and at_stats is not None, pre + "the guest's compression statistics")
        if st and at_stats:
            v = [int(x) for x in st.groups()]
            # Frames still on the line when the guest read its counters may differ by a few.
            pairs = [("compressed from the guest", v[1], at_stats["rx_comp"]),
                     ("uncompressed from the guest", v[2], at_stats["rx_incomp"]),
                     ("compressed to the guest", v[4], at_stats["tx_comp"]),
                     ("uncompressed to the guest", v[5], at_stats["tx_incomp"])]
            for what, guest, host in pairs:
                peer.check(abs(guest - host) <= 2, pre + "%s: the guest counted %d, the relay %d" % (what, guest, host))
            print("%s: guest tx %d packets (%d compressed, %d not), rx %d (%d, %d)" % tuple([name] + v))
    elif mode == "lost":
        peer.check(n["tx_dropped"] == 1 and n["rx_dropped"] == 1, pre + "a compressed frame lost each way")
        peer.check(n["reset_req_from_guest"] >= 1,
                   pre + "the guest asked for a reset after the lost frame (%d)" % n["reset_req_from_guest"])
        peer.check(n["reset_req_to_guest"] >= 1 and n["reset_ack_from_guest"] >= 1,
                   pre + "the guest acknowledged the relay's reset (%d, %d)" %
                   (n["reset_req_to_guest"], n["reset_ack_from_guest"]))
    else:
        peer.check(hostile.done(), pre + "the guest recovered from each hostile packet (%s)" % hostile.sent)
        peer.check(n["reset_req_from_guest"] >= 1, pre + "a wrong sequence number brought a reset request")
        peer.check(n["confreq_from_guest"] >= 3,
                   pre + "fatal packets brought new negotiations (%d requests)" % n["confreq_from_guest"])
        if kind == "bsd":
            peer.check(any(r[:3] == b"\x15\x03\x30" for r in relay.rejected),
                       pre + "16-bit codes refused (%s)" % relay.rejected)
        faults = re.findall(rb"Oops|kernel BUG|skb_over_panic|skb_under_panic", p.console[case_from:])
        peer.check(not faults, pre + "no fault (%s)" % faults[:2])
    print("%s: relay %s" % (name, n))


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland")
    ap.add_argument("--case", action="append")
    ap.add_argument("--bench", action="store_true", help="run the benchmark's cases and print figures")
    a = ap.parse_args()
    netns.isolate()
    tunfd = tun("ppptun0")
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "line.rec")
        names = a.case or list(BENCH if a.bench else CASES)
        files = [("test/%s.bin" % n, ccp_payload(n)) for n in names
                 if n in CCP_CASES or BENCH_CCP.get(n, (0, 0, 0, ""))[3] == "bench-noise"]
        size_kb = 1024 + sum(len(d) for _, d in files) // 1024 * 11 // 10
        image = peer.make_initrd(
            tmp, peer.programs(a.userland, "ppp-link", bins=("pppup", "echoreq", "tcpsource", "tcpsink")) +
            [(os.path.join(a.userland, "modprobe-log"), "sbin/modprobe")],
            [peer.char("ttyS1", 4, 65, 0o660), peer.char("ppp", 108, 0, 0o600)],
            dirs=("sbin", "bin", "test", "dev", "proc", "tmp"), files=files,
            size_kb=size_kb)
        cmd = [a.ruze, "-kernel", a.kernel, "-initrd", image, "-serial", "stdio", "-nographic",
               "-timeout-virtual", "900", "-ioblix", "-port", PORT + "=pty,record=" + record,
               "-append", "console=ttyS0 root=/dev/ram0 ramdisk_size=%d ppp-link" % max(4096, size_kb)]
        if a.bench:
            cmd.insert(1, "-stats")
        p = Peer(cmd, [PORT])
        p.case_mark = 0
        p.frames_seen = []
        p.figures = []
        p.spoiled_fcs = 0

        def wait_console_nowait(pattern):
            return re.compile(pattern).search(p.console, p.case_mark)
        p.wait_console_nowait = wait_console_nowait
        line = Line(p)
        cases = BENCH if a.bench else CASES
        for name in a.case or list(cases):
            if name == "ccp-module":
                unregistered_module(p)
                continue
            run_case(p, line, tunfd, name, cases[name])
        p.wait_console(rb"PPP CASE\?", start=p.case_mark)
        p.say("done")
        result = p.wait_console(rb"(\d+) passed, (\d+) failed", start=p.case_mark)
        p.proc.wait(timeout=60)
        if a.bench:
            try:
                p.trace += p.proc.stderr.read() or b""
            except (BlockingIOError, TypeError):
                pass
            m = re.search(rb"ruze: (\d+) instructions", p.trace)
            total = sum(len(ccp_payload(n)) if n in BENCH_CCP else cases[n][0] for n in (a.case or cases)) / 1024
            for f in p.figures:
                print("figure: " + f)
            if m:
                print("figure: %.0f guest instructions per KB (the whole run, boot included, over "
                      "%d KB)" % (int(m.group(1)) / total, total))
        log = p.console.decode("latin-1")
        peer.check(result.group(2) == b"0", "the guest's checks passed", log)
        peer.no_faults(log, more=("kfree_skb on hard IRQ",))
        if any(n != "ccp-module" for n in names):
            check_record(record, p.spoiled_fcs)
    print(log[log.find("PPP CASE?"):])
    if peer.FAILURES:
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
