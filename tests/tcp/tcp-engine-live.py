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


def network(a, drops=None, wire=None):
    """The TAP with the host's address, or with drops the host behind a veth hop so that its
    own frames can be lost after they left its stack, or with wire (delay in ms, wirefilter's
    options) the host behind wirefilter."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    if wire:
        netns.tap("tap0")
        netns.delay("tap0", wire[0], wire[1])
    elif drops:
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


def read_all(c, progress=None):
    """Reads to the end: the count and sha256; progress(count) after each piece."""
    got, h = 0, hashlib.sha256()
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        h.update(chunk)
        got += len(chunk)
        if progress:
            progress(got)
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

def bulk(a, work, size, tunables=15, host_ts=1, host_sack=1, host_ecn=0, setup=None, progress=None, wire=None,
         words=""):
    """size bytes from the guest (its FIN first), then size bytes back and the host's FIN; the
    host checks the sha256 of what it got, the guest every byte. Returns (log, capture, ss view,
    transfer times)."""
    network(a, drops=setup is not None, wire=wire)
    host_sysctl("tcp_timestamps", host_ts)
    host_sysctl("tcp_sack", host_sack)
    host_sysctl("tcp_ecn", host_ecn)
    if setup:
        setup()
    cap = Capture(work)
    s = listener(PORT)
    guest = Guest(a, "tcplive=bulk tcplive.size=%d tcplive.tunables=%d %s" % (size, tunables, words), work)
    view, times = None, {}
    try:
        c, _ = s.accept()
        c.settimeout(120)
        began = time.monotonic()
        got, digest = read_all(c, progress)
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
    # A figure, not a check: the host's timers run in host time, the guest's in paced ticks.
    spurious = cap.fields(["frame.number"], "ip.src == %s && tcp.analysis.spurious_retransmission" % HOST)
    print("host spurious retransmissions: %d" % len(spurious))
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


def netdev_rules(device, table, rules):
    """nft rules at the netdev ingress of `device`: vwire for the host's frames after they left
    its stack, tap0 for the guest's before the host's stack sees them."""
    if not rules:
        return
    netns.sh("nft", "-f", "-", input="table netdev %s {\n chain in {\n  type filter hook ingress device %s "
             "priority 0;\n  %s\n }\n}\n" % (table, device, "\n  ".join(rules)))


HOST_DATA = "tcp sport %d tcp flags & (syn | fin | rst) == 0 ip length > 100" % PORT
GUEST_DATA = "tcp dport %d tcp flags & (syn | fin | rst) == 0 ip length > 100" % PORT


def case_sack(a, work):
    """Every 100th data segment of the host's lost after its stack: the engine's ACKs name the
    holes with SACK blocks; each 40th of the host's segments also arrives twice, and the
    engine's answer to a copy leads with a D-SACK block."""
    log, cap, view = bulk(a, work, a.size, setup=lambda: netdev_rules("vwire", "hostdrop", [
        "%s numgen inc mod 100 == 50 drop" % HOST_DATA, "%s numgen inc mod 40 == 7 dup to tap0" % HOST_DATA]))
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


def recovery(a, work, rules, host_sack=1, tunables=15, progress=None):
    """The guest's segments lost before the host's stack: the engine's own recovery."""
    log, cap, view = bulk(a, work, a.size, tunables=tunables, host_sack=host_sack,
                          setup=lambda: netdev_rules("tap0", "guestdrop", rules), progress=progress)
    after = counters(log, "after")
    print("engine: %s" % after)
    resent = cap.fields(["frame.number"], "ip.src == %s && tcp.analysis.retransmission" % GUEST)
    check(resent, "tshark saw the engine resend (%d)" % len(resent))
    return after


def case_recovery(a, work):
    """Every 100th of the engine's data segments dropped: fast retransmit with SACK."""
    after = recovery(a, work, ["%s numgen inc mod 100 == 50 drop" % GUEST_DATA])
    check(after.get("SackRecovery", 0) > 0 and after.get("FastRetrans", 0) > 0,
          "SACK recovery by fast retransmit (TCPSackRecovery, TCPFastRetrans): %s" % after)


def case_reno(a, work):
    """The same with the host's SACK off: the engine recovers as Reno."""
    after = recovery(a, work, ["%s numgen inc mod 100 == 50 drop" % GUEST_DATA], host_sack=0)
    check(after.get("RenoRecovery", 0) > 0 and after.get("SackRecovery", 0) == 0,
          "Reno recovery without SACK (TCPRenoRecovery): %s" % after)


def case_timeout(a, work):
    """For 150 ms in the middle of the transfer every data segment of the engine's is lost,
    its whole window: nothing comes back to recover from, and the retransmission timer starts
    Loss recovery (the drop ends before the timer runs out)."""
    blackout = {"done": False}

    def progress(got):
        if got >= a.size // 3 and not blackout["done"]:
            blackout["done"] = True
            netdev_rules("tap0", "blackout", ["%s drop" % GUEST_DATA])
            threading.Timer(0.15, lambda: netns.sh("nft", "delete", "table", "netdev", "blackout")).start()
    after = recovery(a, work, [], progress=progress)
    check(blackout["done"], "the window was dropped mid-transfer")
    # The double's timer counts no time-outs of its own: Loss shows in the slow-start resends.
    check(after.get("SlowStartRetrans", 0) > 0 and after.get("FastRetrans", 0) == 0,
          "the time-out's Loss recovery resent in slow start, with no fast retransmit: %s" % after)


def case_ecn(a, work):
    """ECN on both sides. Each 50th of the host's ECT data segments marked CE after its stack: the
    engine echoes ECE until the host's CWR. Each 50th of the engine's marked before the host's
    stack: the host echoes ECE, and the engine reduces its window and sends CWR."""
    log, cap, view = bulk(a, work, a.size, host_ecn=1, setup=lambda: (
        netdev_rules("vwire", "hostmark", ["%s ip ecn ect0 numgen inc mod 50 == 20 ip ecn set ce" % HOST_DATA]),
        netdev_rules("tap0", "guestmark", ["%s ip ecn ect0 numgen inc mod 50 == 20 ip ecn set ce" % GUEST_DATA])))
    rec = record(log, "established")
    if check(rec is not None, "the record after the handshake", log):
        check(rec["ecn"] & 1, "ECN negotiated: %s" % rec)
    rows = cap.fields(["frame.number", "ip.src", "ip.dsfield.ecn", "tcp.flags.ece", "tcp.flags.cwr", "tcp.len",
                       "tcp.seq", "tcp.ack"])
    # From each CE mark of the host's, the engine's ACKs that take the marked segment in order
    # carry ECE until a CWR of the host's.
    pending, marks, spans, echoes, bad = None, 0, 0, 0, []
    for num, src, ecn, ece, cwr, length, seq, ack in rows:
        if src == HOST and ecn == "3":
            marks += 1
            if pending is None:
                pending = int(seq)
        elif src == HOST and cwr in ("1", "True") and pending is not None:
            pending = None
            spans += 1
        elif src == GUEST and length == "0" and pending is not None and int(ack) > pending:
            if ece in ("1", "True"):
                echoes += 1
            else:
                bad.append(num)
    check(marks > 0, "the host's segments were marked CE (%d)" % marks)
    check(echoes > 0 and spans > 0, "the engine echoed ECE (%d ACKs) and the host answered with CWR (%d times)" %
          (echoes, spans))
    check(not bad, "every ACK of the engine's past a CE mark until the host's CWR echoed ECE: %s" % bad[:5])
    host_ece = [r for r in rows if r[1] == HOST and r[3] in ("1", "True")]
    guest_cwr = [r for r in rows if r[1] == GUEST and r[4] in ("1", "True") and r[5] != "0"]
    check(host_ece, "the host echoed ECE for the engine's CE marks (%d)" % len(host_ece))
    check(guest_cwr, "the engine answered with CWR on its data (%d)" % len(guest_cwr))
    if host_ece and guest_cwr:
        check(int(guest_cwr[0][0]) > int(host_ece[0][0]), "the engine's CWR followed the host's ECE")


def undone(after):
    return sum(after.get(k, 0) for k in ("DSACKUndo", "FullUndo", "PartialUndo", "LossUndo"))


def case_reorder(a, work):
    """50 ms of round trip through wirefilter, and the harness's delay line holding one of the
    engine's data segments in 50 back behind four more: the host's SACKs make the engine resend
    early, the host's D-SACK shows the resend was needless, and the engine raises its
    reordering metric and undoes the reduction."""
    log, cap, view = bulk(a, work, a.size, wire=(25, ()), words="tcplive.reorder=50")
    after = counters(log, "after")
    print("engine: %s" % after)
    rec = record(log, "closed") or record(log, "sent")
    check(after.get("SACKReorder", 0) + after.get("TSReorder", 0) > 0,
          "the engine saw the reordering (TCPSACKReorder, TCPTSReorder): %s" % after)
    check(rec is not None and rec["reordering"] > 3, "the reordering metric rose past 3: %s" % rec)
    check(undone(after) > 0, "a reduction the reordering caused was undone: %s" % after)
    dsack = cap.fields(["frame.number"], "ip.src == %s && tcp.options.sack.dsack" % HOST)
    print("host D-SACKs: %d" % len(dsack))


def case_duplicate(a, work):
    """One data segment in 40 of each side arrives twice, a copy its sender's stack never
    made: the guest's from the harness's output line, the host's from the wire after it left
    the host's stack. The host's D-SACKs reach the engine, and the engine's own D-SACKs name
    the host's copies."""
    log, cap, view = bulk(a, work, a.size, words="tcplive.duplicate=40", setup=lambda: netdev_rules(
        "vwire", "hostdup", ["%s numgen inc mod 40 == 7 dup to tap0" % HOST_DATA]))
    after = counters(log, "after")
    print("engine: %s" % after)
    dsack = cap.fields(["frame.number"], "ip.src == %s && tcp.options.sack.dsack" % HOST)
    check(dsack, "the host sent D-SACKs for the engine's doubled segments (%d)" % len(dsack))
    check(after.get("DSACKRecv", 0) > 0, "the engine took the host's D-SACKs (TCPDSACKRecv): %s" % after)
    check(after.get("DSACKOldSent", 0) > 0, "the engine's D-SACKs for the host's copies: %s" % after)


def session(a, work, words, rcvbuf=None):
    """The plain network, a capture, a listener on PORT and the guest running `words`."""
    network(a)
    for name, value in (("tcp_timestamps", 1), ("tcp_sack", 1), ("tcp_ecn", 0)):
        host_sysctl(name, value)
    cap = Capture(work)
    s = listener(PORT)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    guest = Guest(a, words, work)
    try:
        c, _ = s.accept()
    except socket.timeout:
        c = None
        check(False, "the guest connects", guest.log())
    s.close()
    if c:
        c.settimeout(120)
    return guest, cap, c


def case_zero_window(a, work):
    """The host reads nothing for a while: its window closes and the engine probes it at
    rto, 2 rto, 4 rto ..., then finishes once the host reads again."""
    size = 300000
    guest, cap, c = session(a, work, "tcplive=zero-window tcplive.size=%d" % size, rcvbuf=4096)
    if c:
        # Read again only after three probes: a fixed pause is too short when the guest
        # runs behind wall time on a loaded machine.
        time.sleep(4)
        guest.wait_for(r"tcp-live: probe sent 3\b", 120)
        got, digest = read_all(c)
        check(got == size and digest == hashlib.sha256(pattern(0, size)).hexdigest(),
              "the host got all %d bytes after its pause (%d)" % (size, got))
        c.close()
    log = guest.finish(a.virtual)
    cap.stop()
    probes = [int(x) for x in re.findall(r"tcp-live: probe \d+ at (\d+)", log)]
    m = re.search(r"tcp-live: probes (\d+) rto (\d+)", log)
    check(len(probes) >= 3 and m, "the engine probed the closed window: %s" % probes, log)
    if len(probes) >= 3:
        gaps = [b - a_ for a_, b in zip(probes, probes[1:])]
        # Each wait twice the one before (a tick either way for the timer wheel), up to 12000.
        check(all(abs(g2 - min(2 * g1, 12000)) <= 2 for g1, g2 in zip(gaps, gaps[1:])),
              "the probes back off, each gap twice the last: %s" % gaps)
        check(abs(gaps[0] - 2 * int(m.group(2))) <= 2 or abs(gaps[0] - int(m.group(2))) <= 2,
              "the first gaps follow rto %s: %s" % (m.group(2), gaps))
    zero = cap.fields(["frame.number"], "ip.src == %s && tcp.analysis.zero_window" % HOST)
    check(zero, "the host closed its window (tshark: zero window, %d)" % len(zero))


def case_urgent(a, work):
    """The host's out-of-band byte between two runs of its stream."""
    guest, cap, c = session(a, work, "tcplive=urgent")
    if c:
        c.sendall(b"abc")
        time.sleep(0.2)
        c.send(b"!", socket.MSG_OOB)
        c.sendall(b"def")
        c.shutdown(socket.SHUT_WR)
        check(c.recv(10) == b"", "the guest closed after reading")
        c.close()
    log = guest.finish(a.virtual)
    cap.stop()
    check("tcp-live: urgent state %x " % (0x100 | ord("!")) in log, "the engine's urgent state holds the byte '!'",
          log)
    check("tcp-live: urgent read 1 byte 21" in log, "the out-of-band read gave '!'", log)
    check('tcp-live: stream read "abcdef" in 2 reads' in log,
          "the stream without the urgent byte, the first read stopping at the mark", log)
    urg = cap.fields(["tcp.urgent_pointer"], "ip.src == %s && tcp.flags.urg == 1" % HOST)
    check(urg, "tshark saw the host's urgent pointer")


def case_idle(a, work):
    """After more than an rto without sending, the engine's first burst is no larger than the
    initial window, whatever its window was before."""
    size = 300000
    guest, cap, c = session(a, work, "tcplive=idle")
    if c:
        got, digest = read_all(c)
        check(got == size and digest == hashlib.sha256(pattern(0, size)).hexdigest(),
              "the host got both transfers (%d bytes)" % got)
        c.close()
    log = guest.finish(a.virtual)
    cap.stop()
    rows = cap.fields(["frame.time_relative", "ip.src", "tcp.len", "tcp.ack", "tcp.seq"])
    data = [(float(t), int(seq)) for t, src, ln, ack, seq in rows if src == GUEST and ln != "0"]
    gap_at = next((i for i in range(1, len(data)) if data[i][0] - data[i - 1][0] > 0.5), None)
    if check(gap_at is not None, "the capture shows the idle gap"):
        start_time, start_seq = data[gap_at]
        # The burst: the engine's data segments after the gap up to the host's first ACK past them.
        first_ack = next((float(t) for t, src, ln, ack, seq in rows
                          if src == HOST and float(t) > start_time and ack and int(ack) > start_seq), None)
        burst = [d for d in data[gap_at:] if first_ack is None or d[0] < first_ack]
        before = record(log, "before idle")
        m = re.search(r"tcp-live: restart cwnd (\d+)", log)
        print("restart burst %d segments, window %s, cwnd before idle %s" %
              (len(burst), m and m.group(1), before and before["cwnd"]))
        if check(m is not None and before is not None, "the guest reported its windows", log):
            restart = int(m.group(1))
            check(1 <= restart <= 4 and len(burst) <= restart,
                  "the first burst after idling, %d segments, within a window of the initial size: %d" %
                  (len(burst), restart))
            check(before["cwnd"] > restart, "cwnd had grown past that before the gap: %d" % before["cwnd"])


CASES = {"options": case_options, "bulk": case_bulk, "sack": case_sack, "recovery": case_recovery,
         "reno": case_reno, "timeout": case_timeout, "ecn": case_ecn, "zero-window": case_zero_window,
         "urgent": case_urgent, "idle": case_idle, "reorder": case_reorder, "duplicate": case_duplicate}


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
