#!/usr/bin/python3
"""The TCP socket calls of the guest against the host's own stack, in a network namespace of the
test's own with the emulator's TAP (paced time). One guest program per area drives its steps;
the host plays the servers below, captures the TAP with tcpdump and reads the capture with
tshark afterwards.

    tcp-calls-peer.py --ruze R --kernel K --case AREA
"""
import os, re, socket, struct, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns, peer  # noqa: E402

LAST = {}
STATS = re.compile(r"ruze: (\d+) instructions, ([0-9.]+) s emulated, ([0-9.]+) s host")


def pattern(seed, start, n):
    return bytes(((i * 131 + seed * 7 + (i >> 9)) % 253) for i in range(start, start + n))


def read_exact(c, n):
    out = b""
    while len(out) < n:
        d = c.recv(n - len(out))
        if not d:
            break
        out += d
    return out


def matched(c, seed):
    """Reads to end of stream; the count of bytes that follow the pattern (stops at the first
    wrong one)."""
    at, good = 0, True
    while True:
        d = c.recv(1 << 16)
        if not d:
            return at
        if good and d == pattern(seed, at, len(d)):
            at += len(d)
        else:
            good = False


def request(c):
    return struct.unpack("!III", read_exact(c, 12))


# The servers of the send area, by port: each gets an accepted connection and what the test
# shares (a dict of events and findings).
def serve_sink(c, shared):
    seed, length, _ = request(c)
    c.sendall(struct.pack("!I", matched(c, seed)))


def serve_source(c, shared):
    seed, length, piece = request(c)
    piece = piece - (1 << 32) if piece >= 1 << 31 else piece
    # Negative sizes ask for paced writes: -100 pauses 50 ms between writes of 100, -400 sends
    # 100 and the rest half a second later, -40 sends 40-byte segments without delay.
    if piece == -40:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    at = 0
    while at < length:
        n = {-100: 100, -400: 100 if at == 0 else length - at, -40: 40}.get(piece, piece)
        n = min(n, length - at)
        c.sendall(pattern(seed, at, n))
        at += n
        if piece == -100:
            time.sleep(0.05)
        elif piece == -400:
            time.sleep(0.5)
        elif piece == -40 and at % 400 == 0:
            time.sleep(0.002)


def serve_count(c, shared):
    request(c)
    n = 0
    while True:
        d = c.recv(65536)
        if not d:
            break
        n += len(d)
    c.sendall(struct.pack("!I", n))


def serve_stopped(c, shared):
    seed, length, _ = request(c)
    time.sleep(3)
    c.sendall(struct.pack("!I", matched(c, seed)))


def serve_noread(c, shared):
    c.settimeout(60)
    try:
        while c.recv(1, socket.MSG_PEEK):
            time.sleep(0.2)
            # Once the guest closed, drain so that the close completes.
            if shared["run"].seen(r"tcpcalls: step reset"):
                while c.recv(65536):
                    pass
                return
    except OSError:
        pass


def serve_reset(c, shared):
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    time.sleep(0.3)


def serve_held_source(c, shared):
    """Sends the pattern asked for and keeps the connection open until the guest closes it."""
    seed, length, _ = request(c)
    c.sendall(pattern(seed, 0, length))
    c.settimeout(20)
    try:
        while c.recv(65536):
            pass
    except OSError:
        pass


SEND_SERVERS = {9001: serve_sink, 9002: serve_source, 9003: serve_count, 9004: serve_count,
                9005: serve_count, 9006: serve_stopped, 9007: serve_noread, 9008: serve_reset,
                9009: serve_count, 9051: serve_held_source}


def recv_outcome(c, timeout=10):
    """What the host's next reads find: "reset", "eof" or "data"."""
    c.settimeout(timeout)
    try:
        while True:
            d = c.recv(65536)
            if not d:
                return "eof"
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "data"


def serve_unread(c, shared):
    c.sendall(b"u" * 100)
    shared["unread"] = recv_outcome(c)


def serve_linger0(c, shared):
    shared["linger0"] = recv_outcome(c)


def serve_lingered(c, shared):
    seed, length, _ = request(c)
    time.sleep(1.5)
    shared.setdefault("lingered", []).append(matched(c, seed))


def serve_linger_out(c, shared):
    request(c)
    time.sleep(2.5)
    while c.recv(65536):
        pass


# A small window, so that the guest's lingering close waits for the reader and not only for
# the host's stack.
serve_lingered.rcvbuf = serve_linger_out.rcvbuf = 2048


def serve_half(c, shared):
    got = b""
    while True:
        d = c.recv(100)
        if not d:
            break
        got += d
    shared["half"] = got
    c.sendall(b"after")


def serve_fin_wait2(c, shared):
    outcome = recv_outcome(c)
    # The guest's FIN came; it then resets FIN-WAIT-2 at once, so a send here meets the RST.
    time.sleep(0.5)
    try:
        c.sendall(b"late")
        time.sleep(0.3)
        c.sendall(b"late")
        shared.setdefault("fin-wait2", []).append((outcome, "sent"))
    except (BrokenPipeError, ConnectionResetError):
        shared.setdefault("fin-wait2", []).append((outcome, "reset"))


def serve_orphan(c, shared):
    while not shared["run"].seen(r"tcpcalls: step orphans-closed"):
        time.sleep(0.2)
    shared.setdefault("orphans", []).append(recv_outcome(c, 5))


# The orphans keep their data queued, so that none of them finishes before the count.
serve_orphan.rcvbuf = 2048

CLOSE_SERVERS = {9010: serve_unread, 9011: serve_linger0, 9012: serve_lingered, 9013: serve_linger_out,
                 9014: serve_half, 9015: serve_fin_wait2, 9016: serve_orphan}


def serve_quiet(c, shared):
    c.settimeout(10)
    try:
        while c.recv(4096):
            pass
    except OSError:
        pass


def serve_clamped(c, shared):
    c.sendall(pattern(0, 0, 65536))


def serve_info(c, shared):
    c.settimeout(20)
    seen = 0
    while seen < 20001:
        d = c.recv(65536)
        if not d:
            return
        seen += len(d)
    port = c.getpeername()[1]
    r = subprocess.run(["ss", "-tin", "dst", "%s:%d" % (netns.GUEST, port)], capture_output=True, text=True)
    shared["ss"] = r.stdout
    c.sendall(b"k")


def serve_quick(c, shared):
    """Three 100-byte segments a second apart, then the guest's last byte."""
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for i in range(3):
        time.sleep(0.5 if i == 0 else 1.0)
        c.sendall(b"q" * 100)
    c.settimeout(10)
    read_exact(c, 1)


OPTS_SERVERS = {9020: serve_quiet, 9021: serve_clamped, 9022: serve_info, 9023: serve_quick}


def at_mark(c):
    import fcntl
    return struct.unpack("i", fcntl.ioctl(c, 0x8905, b"\0" * 4))[0]


def serve_oob_sink(c, shared):
    time.sleep(0.5)
    before = c.recv(100)
    mark = at_mark(c)
    oob = c.recv(1, socket.MSG_OOB)
    rest = read_exact(c, 3)
    shared["oob"] = (before, mark, oob, rest)
    c.sendall(b"k")


def serve_oob_source(c, shared):
    c.sendall(b"abc")
    c.send(b"Y", socket.MSG_OOB)
    c.sendall(b"def")
    recv_outcome(c)


def serve_dropped(c, shared):
    shared["dropped"] = recv_outcome(c)


def serve_again(c, shared):
    c.sendall(read_exact(c, 1))


URGENT_SERVERS = {9030: serve_oob_sink, 9031: serve_oob_source, 9041: serve_dropped, 9042: serve_again}


def client_once(shared, key):
    """One connection to the guest's listener, held a second."""
    try:
        with socket.create_connection((netns.GUEST, 9040), timeout=5):
            shared.setdefault(key, 0)
            shared[key] += 1
            time.sleep(1)
    except OSError as e:
        shared.setdefault("errors", []).append("client %s: %s" % (key, e))


URGENT_ACTIONS = [(r"tcpcalls: step accept-ready", lambda shared: client_once(shared, "accepted")),
                  (r"tcpcalls: step two-accept", lambda shared: client_once(shared, "two"))]


class Console:
    """The emulator in the background and its console, read as it comes."""

    def __init__(self, cmd):
        self.lines, self.lock, self.began = [], threading.Lock(), time.monotonic()
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        for raw in self.p.stdout:
            line = raw.decode("latin-1").replace("\r", "").rstrip("\n")
            with self.lock:
                self.lines.append(line)
            # The console as it comes, with the host's time, for the test's log.
            print("%8.2f %s" % (time.monotonic() - self.began, line), flush=True)

    def seen(self, regex):
        with self.lock:
            return any(re.search(regex, l) for l in self.lines)

    def wait(self, timeout):
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.t.join(5)
        return self.p.returncode, "\n".join(self.lines)


def listen_all(servers, shared):
    """A listener per port on the host's address, each accepted connection served in a thread."""
    socks = []
    for port, fn in servers.items():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if getattr(fn, "rcvbuf", None):
            # Set before the handshake, so that the window offered stays small.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, fn.rcvbuf)
        s.bind((netns.HOST, port))
        s.listen(16)
        socks.append(s)

        def loop(s=s, fn=fn):
            while True:
                try:
                    c, _ = s.accept()
                except OSError:
                    return

                def one(c=c):
                    try:
                        fn(c, shared)
                    except OSError as e:
                        shared.setdefault("errors", []).append("%s: %s" % (fn.__name__, e))
                    finally:
                        c.close()
                threading.Thread(target=one, daemon=True).start()
        threading.Thread(target=loop, daemon=True).start()
    return socks


def data_segments(pcap, port):
    """(payload length) of each guest segment with data to the host's port, in order."""
    r = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src==%s && tcp.dstport==%d && tcp.len>0" % (netns.GUEST, port),
                        "-T", "fields", "-e", "tcp.len"], capture_output=True, text=True)
    return [int(x) for x in r.stdout.split()]


def rows(pcap, display, *names):
    """tshark's fields of the segments matching display, one list per segment."""
    cmd = ["tshark", "-r", pcap, "-Y", display, "-T", "fields", "-E", "separator=|"]
    for n in names:
        cmd += ["-e", n]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    return [l.split("|") for l in out.splitlines()]


def spurious(pcap):
    r = subprocess.run(["tshark", "-r", pcap, "-Y", "tcp.analysis.spurious_retransmission && ip.src==%s" % netns.HOST,
                        "-T", "fields", "-e", "frame.number"], capture_output=True, text=True)
    return len(r.stdout.split())


def follow(run, actions, shared):
    """Runs each action once its console line has come, in order."""
    for regex, fn in actions:
        while not run.seen(regex):
            if run.p.poll() is not None:
                return
            time.sleep(0.05)
        fn(shared)


def boot(a, work, program, servers, virtual=900, actions=()):
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    pcap = os.path.join(work, "tap.pcap")
    dump = subprocess.Popen(["tcpdump", "-i", "tap0", "-s", "128", "-w", pcap, "-U", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    image = peer.make_initrd(work, peer.programs(userland, program), size_kb=2048)
    shared = {}
    socks = listen_all(servers, shared)
    run = Console(peer.emulator(a, "a4000", virtual, ["-initrd", image, "-stats", "-net", "ariadne2,tap=tap0"],
                                "console=ttyS0 root=/dev/ram0 rw " + program))
    shared["run"] = run
    threading.Thread(target=follow, args=(run, actions, shared), daemon=True).start()
    status, log = run.wait(virtual + 60)
    time.sleep(0.5)
    dump.terminate()
    dump.wait()
    for s in socks:
        s.close()
    peer.no_faults(log)
    peer.check(status == 0 and re.search(r"[1-9][0-9]* passed, 0 failed", log) and "init: all programs passed" in log,
               "the guest's checks of %s" % program, log)
    peer.check(not shared.get("errors"), "the host's servers ran without errors: %s" % shared.get("errors"))
    global LAST
    LAST = shared
    m = STATS.search(log)
    if m:
        print("guest %s instructions, %s s emulated, %s s host" % m.groups())
    print("spurious retransmissions by the host: %d" % spurious(pcap))
    return log, pcap


def case_send(a, work):
    log, pcap = boot(a, work, "tcpcalls-send", SEND_SERVERS)
    nagle, nodelay = data_segments(pcap, 9003), data_segments(pcap, 9004)
    cork, more = data_segments(pcap, 9005), data_segments(pcap, 9009)
    print("segments: nagle %s, no delay %s, cork %s, more %s" % (nagle, nodelay, cork, more))
    # The request (12 bytes) goes first on each; the writes follow it.
    # A write that finds the last one already acknowledged goes out alone, so how many small
    # segments lead depends on the host's ACK timing; some later writes must have been held.
    peer.check(sum(nagle[1:]) == 200 and len(nagle) >= 3 and nagle[1] == 10 and max(nagle[2:]) > 10,
               "Nagle sends the first small write and holds the rest while it is unacknowledged: %s" % nagle)
    # Without delay only the congestion window holds writes back: the first ones go out alone.
    peer.check(sum(nodelay[1:]) == 200 and nodelay[1:3] == [10, 10] and len(nodelay) > len(nagle),
               "no delay sends the small writes at once: %s" % nodelay)
    body = cork[1:]
    peer.check(sum(body) == 3500 and len(body) == 3 and body[0] == body[1] >= 1400 and body[2] == 3500 - 2 * body[0],
               "cork sends full segments only, then the rest at once when lifted: %s" % cork)
    peer.check(more[1:] == [400], "the more flag holds the data until a send without it: %s" % more)


def case_close(a, work):
    log, pcap = boot(a, work, "tcpcalls-close", CLOSE_SERVERS)
    shared = LAST
    peer.check(shared.get("unread") == "reset", "a close with unread data resets: %s" % shared.get("unread"))
    peer.check(shared.get("linger0") == "reset", "a zero linger resets: %s" % shared.get("linger0"))
    queued = [int(n) for n in re.findall(r"tcpcalls: (\d+) bytes queued before the lingering close", log)]
    peer.check(len(queued) == 2 and shared.get("lingered") == queued[:1],
               "the lingered data arrived whole: %s of %s" % (shared.get("lingered"), queued))
    peer.check(shared.get("half") == b"hello", "the half-closed side sent its bytes and FIN: %s" % shared.get("half"))
    peer.check(shared.get("fin-wait2") == [("eof", "reset")] * 2,
               "a negative FIN-WAIT-2 time resets after the FIN: %s" % (shared.get("fin-wait2"),))
    outcomes = shared.get("orphans", [])
    # Five at the close; the three kept may follow later, when their probes find the count
    # still above the limit.
    peer.check(outcomes.count("reset") >= 5 and len(outcomes) == 8,
               "the host sees the orphans past the limit reset: %s" % outcomes)
    peer.check("TCP: too many of orphaned sockets" in log, "the kernel says why it reset them", log)
    rsts = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src==%s && tcp.flags.reset==1" % netns.GUEST,
                           "-T", "fields", "-e", "tcp.srcport"], capture_output=True, text=True).stdout.split()
    print("resets sent by the guest: %d" % len(rsts))


def case_opts(a, work):
    log, pcap = boot(a, work, "tcpcalls-opts", OPTS_SERVERS)
    shared = LAST
    mss = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src==%s && tcp.dstport==9020 && tcp.flags.syn==1" % netns.GUEST,
                          "-T", "fields", "-e", "tcp.options.mss_val"], capture_output=True, text=True).stdout.split()
    sizes = [int(n) for n in subprocess.run(
        ["tshark", "-r", pcap, "-Y", "ip.src==%s && tcp.dstport==9020 && tcp.len>0" % netns.GUEST,
         "-T", "fields", "-e", "tcp.len"], capture_output=True, text=True).stdout.split()]
    # The limit caps the segments sent; the SYN still offers the route's segment size.
    peer.check(sum(sizes) == 30000 and max(sizes) <= 1000 and mss == ["1460"],
               "segments stay within the size set (largest %s), the SYN offers %s" % (max(sizes, default=None), mss))
    windows = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src==%s && tcp.srcport==9021 && tcp.flags.syn==0" % netns.HOST,
                              "-T", "fields", "-e", "tcp.len"], capture_output=True, text=True).stdout.split()
    offered = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src==%s && tcp.dstport==9021" % netns.GUEST,
                              "-T", "fields", "-e", "tcp.window_size"], capture_output=True, text=True).stdout.split()
    offered = [int(w) for w in offered]
    peer.check(offered and max(offered) <= 5000 and sum(int(n) for n in windows) == 65536,
               "the window the host is offered stays within the clamp: largest %s" % (max(offered) if offered else None))
    m = re.search(r"tcpcalls: info state (\d+) options (\d+) wscales (\d+)/(\d+) mss (\d+) rto (\d+) rtt (\d+) "
                  r"cwnd (\d+) ssthresh (\d+) retrans (\d+)", log)
    view = shared.get("ss", "")
    print("ss -tin:", view)
    if peer.check(m is not None and "ESTAB" in view, "the record and the host's view of one connection", log):
        state, options, snd_scale, rcv_scale = (int(x) for x in m.groups()[:4])
        w = re.search(r"wscale:(\d+),(\d+)", view)
        # The host's send scale is the guest's receive scale, and the other way round.
        peer.check(w is not None and (int(w.group(1)), int(w.group(2))) == (rcv_scale, snd_scale),
                   "window scales agree: guest %d/%d, host %s" % (snd_scale, rcv_scale, w.group(0) if w else None))
        # Both sides take 12 bytes of each segment for timestamps when the record says so.
        adv = re.search(r"advmss:(\d+)", view)
        peer.check(adv is not None and int(adv.group(1)) == int(m.group(5)) == (1448 if options & 1 else 1460),
                   "the send MSS %s agrees with the host's %s and the timestamps bit" % (m.group(5), adv.group(0) if adv else None))
        rcv = re.search(r"rcvmss:(\d+)", view)
        peer.check(rcv is not None and int(rcv.group(1)) <= int(m.group(5)),
                   "the host's receive MSS is at most the guest's send MSS %s: %s" % (m.group(5), rcv.group(0) if rcv else None))
    check_quick_ack(pcap)


def ack_delays(pcap, port):
    """For each of the host's data segments from port, the time until the guest acknowledged
    it."""
    data = [(float(t), int(n)) for t, n in rows(pcap, "ip.src==%s && tcp.srcport==%d && tcp.len>0" % (netns.HOST, port),
                                                "frame.time_relative", "tcp.nxtseq")]
    acks = [(float(t), int(n)) for t, n in rows(pcap, "ip.src==%s && tcp.dstport==%d && tcp.flags.ack==1" %
                                                (netns.GUEST, port), "frame.time_relative", "tcp.ack")]
    delays = []
    for t, end in data:
        later = [ta for ta, ack in acks if ta >= t and ack >= end]
        delays.append(round(later[0] - t, 4) if later else None)
    return delays


def check_quick_ack(pcap):
    delays = ack_delays(pcap, 9023)
    print("the guest's ACK delays for the three small segments: %s" % delays)
    # Delayed ACKs wait at least 4 ticks; the quick one goes out as the option is set, right
    # after the read.
    peer.check(len(delays) == 3 and None not in delays and delays[0] >= 0.025 and delays[2] >= 0.025,
               "with quick ACK off a read leaves the ACK to its timer: %s" % delays)
    peer.check(len(delays) == 3 and delays[1] is not None and delays[1] < 0.02,
               "turning quick ACK on sends the scheduled ACK at once: %s" % delays)


def case_urgent(a, work):
    boot(a, work, "tcpcalls-urgent", URGENT_SERVERS, actions=URGENT_ACTIONS)
    shared = LAST
    peer.check(shared.get("oob") == (b"abc", 1, b"X", b"def"),
               "the host reads the guest's urgent byte at its mark: %s" % (shared.get("oob"),))
    peer.check(shared.get("accepted") == 1 and shared.get("two") == 1, "the host's clients were accepted")
    peer.check(shared.get("dropped") == "reset", "family 0 resets the connection: %s" % shared.get("dropped"))


def case_recv(a, work):
    log, pcap = boot(a, work, "tcpcalls-recv", SEND_SERVERS)
    m = re.search(r"tcpcalls: tcp_rmem (\d+) (\d+) (\d+)", log)
    # The window the guest offers during the bulk receive (the 4 MB one), scaled.
    rows = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src==%s && tcp.dstport==9002" % netns.GUEST,
                           "-T", "fields", "-e", "tcp.stream", "-e", "tcp.window_size"], capture_output=True, text=True).stdout
    by_stream = {}
    for line in rows.splitlines():
        parts = line.split()
        if len(parts) == 2:
            by_stream.setdefault(parts[0], []).append(int(parts[1]))
    largest = max((max(w) for w in by_stream.values()), default=0)
    print("largest window offered: %d, tcp_rmem %s" % (largest, m.groups() if m else None))
    if peer.check(m is not None, "the guest printed tcp_rmem", log):
        peer.check(int(m.group(2)) // 2 < largest <= int(m.group(3)),
                   "the window grows towards the third tcp_rmem value and stays within it: %d" % largest)
    check_window_update(pcap)


def check_window_update(pcap):
    """The 50,000 bytes the host sent to 9051 sat unread for a second, shrinking the guest's
    window; the read that emptied the buffer must have sent a pure ACK with a window at least
    twice the smallest one at once, since nothing else would make the guest send it."""
    data = [float(t) for t, in rows(pcap, "ip.src==%s && tcp.srcport==9051 && tcp.len>0" % netns.HOST,
                                    "frame.time_relative")]
    acks = [(float(t), int(w)) for t, w in rows(pcap, "ip.src==%s && tcp.dstport==9051 && tcp.len==0 && "
                                                "tcp.flags.syn==0 && tcp.flags.fin==0" % netns.GUEST,
                                                "frame.time_relative", "tcp.window_size")]
    if not peer.check(data and acks, "segments on the held connection: %d data, %d ACKs" % (len(data), len(acks))):
        return
    last = max(data)
    before = [w for t, w in acks if t <= last + 0.5]
    after = [(round(t - last, 3), w) for t, w in acks if t > last + 0.5]
    small = min(before) if before else None
    print("windows offered while the data sat unread: %s; after: %s" % (before[-4:], after))
    peer.check(small is not None and small <= 32767, "the unread data shrank the window to %s" % small)
    update = [(dt, w) for dt, w in after if small is not None and w >= 2 * small]
    peer.check(update and 0.6 <= update[0][0] <= 1.8,
               "the read that empties the buffer sends the window update at once (about 1 s after the data): %s" %
               after)


CASES = {"send": case_send, "close": case_close, "opts": case_opts, "urgent": case_urgent, "recv": case_recv}


def in_namespace(case):
    def run(a, work):
        try:
            case(a, work)
        finally:
            netns.cleanup()
    return run


netns.isolate()
peer.case_main({name: in_namespace(case) for name, case in CASES.items()}, "tcp-calls-peer-")
