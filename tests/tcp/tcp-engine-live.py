#!/usr/bin/python3
"""The TCP engine's harness against the host's own stack, in a network namespace of its own.

The guest (the tcp_live suite of the test image) opens connections over the Ariadne II and the
emulator's TAP to python3 listeners here, in paced time; tcpdump records the guest's side of
the TAP, tshark decodes it, `ss -tin` gives the host's view of each connection.

    tcp-engine-live.py --ruze R --kernel K --case NAME

Loss is placed where it is loss for its sender: the guest's frames are dropped at the TAP's
netdev ingress, the host's after they left its stack (a veth hop bridged to the TAP); marks and
duplicates are made on the same hooks.

Runs under the system interpreter (tshark's and nft's tools, no scapy needed).
"""
import hashlib, os, re, shutil, socket, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns, peer  # noqa: E402
from peer import check  # noqa: E402

HOST, GUEST, PORT = netns.HOST, netns.GUEST, 6000
STATS = re.compile(r"ruze: (\d+) instructions, ([0-9.]+) s emulated, ([0-9.]+) s host")


def pattern(start, n):
    """The guest's stream: byte i is (i + 7 (i >> 8) + 13 (i >> 16)) mod 256."""
    return bytes((i + (i >> 8) * 7 + (i >> 16) * 13) & 0xff for i in range(start, start + n))


class Guest:
    """The emulator in the background, its console kept line by line."""

    def __init__(self, a, words, work):
        self.lines = []
        cmd = [a.ruze, "-cpu", "750", "-kernel", a.kernel, "-m", "64", "-serial", "stdio", "-nographic",
               "-timeout-virtual", str(a.virtual), "-stats", "-net", "ariadne2,tap=tap0",
               "-append", "debug=ser ktest=tcp_live " + words]
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.p.stdout:
            self.lines.append(raw.decode("latin-1").replace("\r", "").rstrip("\n"))

    def log(self):
        return "\n".join(self.lines)

    def wait_for(self, pattern_, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = re.search(pattern_, self.log())
            if m:
                return m
            if self.p.poll() is not None and not self.reader.is_alive():
                return re.search(pattern_, self.log())
            time.sleep(0.05)
        return None

    def finish(self, timeout):
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.reader.join(5)
        log = self.log()
        peer.no_faults(log, ("KERNEL: assertion",))
        check(re.search(r"ktest: 1 passed, 0 failed", log), "the guest's checks passed", log)
        m = STATS.search(log)
        if m:
            print("guest: %s instructions, %s s emulated, %s s host" % m.groups())
        return log


class Capture:
    """tcpdump on the TAP (the guest's side of every drop), headers only."""

    def __init__(self, work, dev="tap0"):
        self.path = os.path.join(work, "tap.pcap")
        self.p = subprocess.Popen(["tcpdump", "-i", dev, "-s", "128", "-B", "16384", "-U", "-w", self.path, "tcp"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)

    def stop(self):
        time.sleep(1)
        self.p.send_signal(2)
        err = self.p.communicate(timeout=20)[1]
        m = re.search(r"(\d+) packets? dropped by kernel", err)
        check(m is not None and m.group(1) == "0", "tcpdump kept every segment: %s" % err.strip()[-200:])

    def fields(self, fields, display=None):
        cmd = ["tshark", "-r", self.path, "-o", "tcp.relative_sequence_numbers:TRUE", "-T", "fields",
               "-E", "separator=|"]
        if display:
            cmd += ["-Y", display]
        for f in fields:
            cmd += ["-e", f]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, "tshark ran: " + r.stderr[-300:])
        return [line.split("|") for line in r.stdout.splitlines()]


def network(a, drops=None):
    """The TAP with the host's address, or with drops the host behind a veth hop so that its
    own frames can be lost after they left its stack."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    if drops:
        netns.tap("tap0")
        netns.host_via_veth("tap0")
    else:
        netns.tap("tap0", "%s/%d" % (HOST, netns.PREFIX))


def host_sysctl(name, value):
    with open("/proc/sys/net/ipv4/" + name, "w") as f:
        f.write(str(value))


def listener(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, port))
    s.listen(1)
    s.settimeout(60)
    return s


def ss_info(port, conn):
    """The host's view of its connection on `port`: `ss -tin` as a dict of its fields. This ss
    leaves out the option flags, so those come from the same record read through TCP_INFO
    (its sixth byte)."""
    r = subprocess.run(["ss", "-tinH", "sport", "= :%d" % port], capture_output=True, text=True)
    text = r.stdout
    info = {"raw": text.strip()}
    options = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)[5]
    for key, bit in (("ts", 1), ("sack", 2), ("ecn", 8)):
        info[key] = bool(options & bit)
    m = re.search(r"wscale:(\d+),(\d+)", text)
    info["wscale"] = (int(m.group(1)), int(m.group(2))) if m else None
    for key in ("mss", "snd_mss", "rcv_mss", "retrans", "cwnd", "unacked"):
        m = re.search(r"(?:^|\s)%s:(\d+)(?:/(\d+))?" % key, text)
        info[key] = int(m.group(2) or m.group(1)) if m else None
    m = re.search(r"\brtt:([0-9.]+)/", text)
    info["rtt"] = float(m.group(1)) if m else None
    return info


def read_all(c, limit=1 << 30):
    got, h = 0, hashlib.sha256()
    while got < limit:
        chunk = c.recv(65536)
        if not chunk:
            break
        h.update(chunk)
        got += len(chunk)
    return got, h.hexdigest()


def record(log, name):
    m = re.search(r"tcp-live: %s state (\d+) mss (\d+) peer_mss (\d+) ts (-?\d+) sack (-?\d+) wscale (-?\d+) "
                  r"snd_wscale (\d+) rcv_wscale (\d+) ecn (\d+) rto (\d+) srtt (\d+) cwnd (\d+) ssthresh (\d+) "
                  r"reordering (\d+)" % name, log)
    if not m:
        return None
    keys = ("state", "mss", "peer_mss", "ts", "sack", "wscale", "snd_wscale", "rcv_wscale", "ecn", "rto", "srtt",
            "cwnd", "ssthresh", "reordering")
    return dict(zip(keys, map(int, m.groups())))


def counters(log, name):
    m = re.search(r"tcp-live: %s counters (.*)" % name, log)
    if not m:
        return {}
    words = m.group(1).split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}


# ---- SYN options against the tunables and the host's sysctls ----

# (the engine's tunables: 1 timestamps, 2 window scaling, 4 SACK; the host's (ts, ws, sack))
OPTIONS = [
    (7, (1, 1, 1)), (0, (1, 1, 1)), (7, (0, 0, 0)),
    (6, (1, 1, 1)), (5, (1, 1, 1)), (3, (1, 1, 1)),
    (7, (0, 1, 1)), (7, (1, 0, 1)), (7, (1, 1, 0)), (4, (1, 1, 1)),
]


def syn_header(bits):
    """The length of the engine's SYN header for its tunables: MSS, then timestamps (with SACK
    permitted in their padding) or SACK permitted alone, then the window scale."""
    ts, ws, sack = bits & 1, bits & 2, bits & 4
    return 20 + 4 + (12 if ts else 4 if sack else 0) + (4 if ws else 0)


def case_options(a, work):
    network(a)
    cap = Capture(work)
    guest = Guest(a, "tcplive=options tcplive.steps=" + "".join(str(e) for e, _ in OPTIONS), work)
    views = []
    for i, (engine, (ts, ws, sack)) in enumerate(OPTIONS):
        host_sysctl("tcp_timestamps", ts)
        host_sysctl("tcp_window_scaling", ws)
        host_sysctl("tcp_sack", sack)
        s = listener(PORT + i)
        try:
            c, _ = s.accept()
        except socket.timeout:
            check(False, "step %d: the guest connects" % i, guest.log())
            views.append(None)
            break
        s.close()
        views.append(ss_info(PORT + i, c))
        c.shutdown(socket.SHUT_WR)
        c.settimeout(30)
        check(c.recv(10) == b"", "step %d: the guest's FIN follows the host's" % i)
        c.close()
    log = guest.finish(120)
    cap.stop()
    syns = {int(r[0]): r for r in cap.fields(
        ["tcp.dstport", "tcp.hdr_len", "tcp.options.mss_val", "tcp.options.timestamp.tsval", "tcp.options.sack_perm",
         "tcp.options.wscale.shift"], "ip.src == %s && tcp.flags.syn == 1 && tcp.flags.ack == 0" % GUEST)}
    for i, (engine, host) in enumerate(OPTIONS):
        ts_on, ws_on, sack_on = engine & 1 and host[0], engine & 2 and host[1], engine & 4 and host[2]
        syn = syns.get(PORT + i)
        if check(syn is not None, "step %d: the engine's SYN was seen" % i):
            check(int(syn[1]) == syn_header(engine), "step %d: SYN header of %s bytes, want %d" %
                  (i, syn[1], syn_header(engine)))
            check(syn[2] == "1460", "step %d: SYN's MSS 1460 (%s)" % (i, syn[2]))
            check((syn[3] != "") == bool(engine & 1) and (syn[4] != "") == bool(engine & 4) and
                  (syn[5] != "") == bool(engine & 2), "step %d: the SYN's options follow the tunables %d: %s" %
                  (i, engine, syn))
        rec = record(log, "step %d" % i)
        if not check(rec is not None, "step %d: the record was printed" % i, log):
            continue
        check(rec["state"] == 1, "step %d: established" % i)
        check(bool(rec["ts"]) == bool(ts_on) and bool(rec["sack"]) == bool(sack_on) and
              bool(rec["wscale"]) == bool(ws_on), "step %d: negotiated ts %d sack %d ws %d: %s" %
              (i, bool(ts_on), bool(sack_on), bool(ws_on), rec))
        check(rec["mss"] == 1460 - (12 if ts_on else 0), "step %d: MSS %d with timestamps %d" %
              (i, rec["mss"], bool(ts_on)))
        if not ws_on:
            check(rec["snd_wscale"] == 0 and rec["rcv_wscale"] == 0, "step %d: no scales: %s" % (i, rec))
        view = views[i] if i < len(views) else None
        if check(view is not None, "step %d: ss saw the connection" % i):
            check(view["ts"] == bool(ts_on) and view["sack"] == bool(sack_on), "step %d: ss agrees on ts and "
                  "SACK: %s" % (i, view["raw"]))
            if ws_on:
                check(view["wscale"] == (rec["rcv_wscale"], rec["snd_wscale"]),
                      "step %d: ss's wscale %s is the engine's (%d, %d)" %
                      (i, view["wscale"], rec["rcv_wscale"], rec["snd_wscale"]))
            else:
                check(view["wscale"] is None, "step %d: ss shows no scale: %s" % (i, view["raw"]))
            check(view["mss"] == rec["mss"] or view["snd_mss"] == rec["mss"],
                  "step %d: ss's MSS matches the engine's %d: %s" % (i, rec["mss"], view["raw"]))
        check("tcp-live: step %d closed state 7" % i in log, "step %d: LAST_ACK to CLOSE" % i)


# ---- bulk transfers each way, under loss, marks and duplicates ----

def bulk(a, work, size, tunables=15, host_ts=1, host_sack=1, host_ecn=0, setup=None, observe=None):
    """size bytes from the guest (its FIN first), then size bytes back and the host's FIN; the
    host checks the sha256 of what it got, the guest every byte. Returns (log, capture, ss view,
    transfer times)."""
    network(a, drops=setup is not None)
    host_sysctl("tcp_timestamps", host_ts)
    host_sysctl("tcp_sack", host_sack)
    host_sysctl("tcp_ecn", host_ecn)
    if setup:
        setup()
    cap = Capture(work)
    s = listener(PORT)
    guest = Guest(a, "tcplive=bulk tcplive.size=%d tcplive.tunables=%d" % (size, tunables), work)
    view, times = None, {}
    try:
        c, _ = s.accept()
        c.settimeout(120)
        began = time.monotonic()
        got, digest = read_all(c)
        times["to host"] = time.monotonic() - began
        view = ss_info(PORT, c)
        check(got == size and digest == hashlib.sha256(pattern(0, size)).hexdigest(),
              "the host got the guest's %d bytes intact (%d, sha256 %s)" % (size, got, digest[:16]))
        began = time.monotonic()
        c.sendall(pattern(0, size))
        c.shutdown(socket.SHUT_WR)
        c.recv(10)
        times["to guest"] = time.monotonic() - began
        c.close()
    except (socket.timeout, OSError) as e:
        check(False, "the transfer ran: %s" % e, guest.log())
    s.close()
    log = guest.finish(a.virtual)
    cap.stop()
    check("tcp-live: received %d bytes" % size in log, "the guest got the host's bytes intact", log)
    check("tcp-live: time-wait 6 " in log, "the host's FIN after ours hands TIME-WAIT to the double", log)
    for way, t in times.items():
        print("%s: %d bytes in %.2f s" % (way, size, t))
    print("ss: %s" % (view or {}).get("raw"))
    return log, cap, view


def case_bulk(a, work):
    log, cap, view = bulk(a, work, a.size)
    rec = record(log, "established")
    if check(rec is not None, "the record after the handshake", log):
        check(rec["ts"] and rec["sack"] and rec["wscale"], "timestamps, SACK and scaling on: %s" % rec)
    if check(view is not None, "ss saw the connection"):
        check(view["ts"] and view["sack"] and view["wscale"], "ss: ts, sack, wscale: %s" % view["raw"])
    fins = cap.fields(["ip.src", "tcp.seq"], "tcp.flags.fin == 1")
    check([f[0] for f in fins][:2] == [GUEST, HOST], "the guest's FIN went first, then the host's: %s" % fins)
    bad = cap.fields(["frame.number"], "tcp.analysis.ack_lost_segment && ip.src == %s" % GUEST)
    check(not bad, "the engine acknowledged nothing it did not see: %s" % bad[:5])


def host_drops(rule):
    return lambda: netns.drop_host_frames(rule)


def case_sack(a, work):
    """Every 100th data segment of the host's lost after its stack: the engine's ACKs name the
    holes with SACK blocks; each 40th of the host's segments also arrives twice, and the
    engine's answer to a copy leads with a D-SACK block."""
    data = "tcp sport %d tcp flags & (syn | fin | rst) == 0 ip length > 100" % PORT
    rules = ["%s numgen inc mod 100 == 50 drop" % data, "%s numgen inc mod 40 == 7 dup to vwire" % data]

    def setup():
        netns.sh("nft", "-f", "-", input="table netdev hostdrop {\n chain in {\n  type filter hook ingress device "
                 "vwire priority 0;\n  %s\n }\n}\n" % "\n  ".join(r.replace("dup to vwire", "dup to tap0")
                                                            for r in rules))
    log, cap, view = bulk(a, work, a.size, setup=setup)
    sacks = cap.fields(["tcp.options.sack_le", "tcp.options.sack_re", "tcp.ack"],
                       "ip.src == %s && tcp.options.sack_le" % GUEST)
    check(sacks, "the engine's ACKs carried SACK blocks (%d)" % len(sacks))
    dsack = cap.fields(["tcp.options.sack.dsack_le"], "ip.src == %s && tcp.options.sack.dsack" % GUEST)
    check(dsack, "the engine's answer to a duplicate led with a D-SACK block (%d)" % len(dsack))
    after = counters(log, "after")
    check(after.get("DSACKOldSent", 0) > 0 or after.get("DSACKOfoSent", 0) > 0,
          "the engine counted the D-SACKs it sent: %s" % after)
    host_rexmit = cap.fields(["frame.number"], "ip.src == %s && tcp.analysis.retransmission" % HOST)
    print("host retransmissions: %d, engine SACK ACKs: %d, D-SACKs: %d" % (len(host_rexmit), len(sacks), len(dsack)))


CASES = {"options": case_options, "bulk": case_bulk, "sack": case_sack}


def main():
    ap = peer.arguments("--ruze", "--kernel")
    ap.add_argument("--case", choices=sorted(CASES), required=True)
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--virtual", type=int, default=400)
    a = ap.parse_args()
    netns.isolate()
    work = tempfile.mkdtemp(prefix="tcp-engine-live-")
    try:
        CASES[a.case](a, work)
    finally:
        netns.cleanup()
        if not os.environ.get("TCPLIVE_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept " + work)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


main()
