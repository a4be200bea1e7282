#!/usr/bin/python3
"""TCP connections between the guest (the tcpconn-peer program on an Ariadne II) and the host's
own stack, in a network namespace of the test's own, in paced time. The host plays its part
with socat, ss and scapy, and tcpdump records the wire for tshark.

    tcp-conn-peer.py --ruze R --kernel K --userland U --case NAME

Cases: "open" (passive and active opens with transfers checked on both ends, a backlog of 1
serving 20 clients, a refused connect, what ss sees negotiated against the guest's
/proc/net/tcp, ISNs and ephemeral ports), "timers" (SYN retries, the retransmission back-off
to tcp_retries2, keepalive probes), "timewait" (the guest closing first, a new SYN in
TIME-WAIT), "cookies" (a SYN flood from scapy against a listener with SYN cookies on),
"loss" (a transfer each way through wirefilter's delay and loss), "recovery" (every 100th
segment lost: SACK and Reno recovery), "dsack" (duplicates: D-SACKs both ways), "ecn" (CE
marks both ways), "edges" (a lost SYN-ACK, a host without options, a zero window, a used-up
port range), "diag" (the guest's diagnostics client against its /proc/net/tcp: filters,
request lengths, refused programs), "bad" (malformed and out-of-window segments from scapy),
"icmp" (ICMP errors from scapy for the guest's connections, SO_ERROR after them), "reuse"
(a bound port's connect out of TIME-WAIT), "twexpiry" (a TIME-WAIT bucket watched until it
dies), "hostopts" (the host's timestamps, SACK and window scaling off one at a time),
"silent" (connects to addresses that never answer).
"""
import atexit, hashlib, os, re, socket, struct, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import console, netns, peer  # noqa: E402

HOST, GUEST = netns.HOST, netns.GUEST


def pattern(n):
    """Byte i is i mod 251, as the guest's."""
    block = bytes(i % 251 for i in range(251 * 64))
    return (block * (n // len(block) + 1))[:n]


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Net:
    """The namespace's wire: the emulator's TAP (tap0) and the host's address, directly or
    behind wirefilter, with tcpdump recording what the host's side sees."""

    def __init__(self, work, delay_ms=0, extra=()):
        with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
            f.write("1")   # no chatter of the host's own on the wire
        self.work = work
        if delay_ms or extra:
            netns.tap("tap0")
            self.dev = netns.delay("tap0", delay_ms, extra)
        else:
            self.dev = netns.tap("tap0", "%s/%d" % (HOST, netns.PREFIX))
        self.pcap = os.path.join(work, "wire.pcap")
        self.dump = subprocess.Popen(["tcpdump", "--immediate-mode", "-U", "-n", "-s", "128", "-i", self.dev, "-w", self.pcap, "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says "listening" on stderr once its capture is open.
        self.dump.stderr.readline()

    def stop(self):
        time.sleep(0.3)
        self.dump.terminate()
        self.dump.wait(10)

    def fields(self, display, *names):
        cmd = ["tshark", "-r", self.pcap, "-o", "tcp.relative_sequence_numbers:FALSE", "-o",
               "tcp.check_checksum:TRUE", "-T", "fields", "-E", "separator=|", "-Y", display]
        for n in names:
            cmd += ["-e", n]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        peer.check(r.returncode == 0, "tshark reads the capture: " + r.stderr[-300:])
        return [l.split("|") for l in r.stdout.splitlines()]


def boot(a, work, steps, virtual=300):
    image = peer.make_initrd(work, peer.programs(a.userland, "tcpconn-peer"), size_kb=2048,
                             files=(("test/script", ("\n".join(steps) + "\n").encode()),))
    return console.Run([a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-initrd", image, "-serial", "stdio",
                        "-nographic", "-timeout-virtual", str(virtual), "-stats", "-net", "ariadne2,tap=tap0",
                        "-append", "console=ttyS0 root=/dev/ram0 tcpconn-peer"])


def finish(run, timeout=60):
    run.wait_for(r"tcpconn: done", timeout)
    status, log = run.finish(60)
    peer.no_faults(log)
    peer.check(status == 0 and re.search(r"\n[1-9]\d* passed, 0 failed", log) and "step failed" not in log,
               "the guest's steps all succeed", log)
    return log


def socat_client(port, data, timeout=60):
    """socat connects to the guest's port, sends data, half-closes and keeps what comes back."""
    r = subprocess.run(["socat", "-t", "30", "-T", "30", "TCP:%s:%d" % (GUEST, port), "-"], input=data,
                       capture_output=True, timeout=timeout)
    return r.returncode, r.stdout


def socat_server(work, port, send=None):
    """A socat listener on the host: keeps what the guest sends in a file and, given send
    (bytes), sends that instead."""
    path = os.path.join(work, "got-%d" % port)
    if send is None:
        cmd = ["socat", "-u", "TCP-LISTEN:%d,bind=%s,reuseaddr" % (port, HOST), "CREATE:" + path]
    else:
        with open(path + ".send", "wb") as f:
            f.write(send)
        cmd = ["socat", "-u", "OPEN:" + path + ".send", "TCP-LISTEN:%d,bind=%s,reuseaddr" % (port, HOST)]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(100):
        if subprocess.run(["ss", "-Htln", "sport = :%d" % port], capture_output=True, text=True).stdout.strip():
            break
        time.sleep(0.05)
    return p, path


def both_ways_intact(log, sink, path, source, size, how):
    """The guest's bytes in the host's sink file and the host's in the guest's report."""
    for p in (sink, source):
        p.wait(30)
    with open(path, "rb") as f:
        got = f.read()
    peer.check(sha(got) == sha(pattern(size)), "the guest's %d bytes intact %s: %d, sha256 %s" %
               (size, how, len(got), sha(got)[:16]))
    peer.check("tcpconn: got %d bad 0 error 0" % size in log, "the host's %d bytes intact %s" % (size, how), log)


def proc_net_tcp(log, inodes=False):
    """The rows of the last /proc/net/tcp the guest printed: (local, remote, state) as
    ("A.B.C.D", port) pairs and the state number, and with inodes the inode number."""
    dumps = re.findall(r"--- /proc/net/tcp\n(.*?)--- end", log, re.S)
    rows = []
    if not dumps:
        return rows

    def endpoint(text):
        addr, port = text.split(":")
        return (socket.inet_ntoa(int(addr, 16).to_bytes(4, "big")), int(port, 16))
    for line in dumps[-1].splitlines()[1:]:
        f = line.split()
        if len(f) > 4:
            rows.append((endpoint(f[1]), endpoint(f[2]), int(f[3], 16)) + ((int(f[9]),) if inodes else ()))
    return rows


def case_open(a, work):
    net = Net(work)
    to_host = pattern(300000)
    sink, sink_path = socat_server(work, 6001)
    source, _ = socat_server(work, 6002, send=pattern(200000))
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind((HOST, 6003))
    holder.listen(1)
    steps = ["recv 5001 5 1 0", "recv 5002 5 1 100000", "recv 5003 1 20 1",
             "send %s 6001 %d" % (HOST, len(to_host)), "get %s 6002 200000" % HOST,
             "send %s 6999 1 111" % HOST,
             "bg send %s 6003 1" % HOST, "nap 1500", "cat /proc/net/tcp", "wait"]
    run = boot(a, work, steps)

    if peer.check(run.wait_for(r"tcpconn: listening on 5001", 120), "the guest listens on 5001", run.log()):
        code, back = socat_client(5001, pattern(1))
        peer.check(code == 0 and back == b"", "socat sends 1 byte to the guest and sees it close")
    if peer.check(run.wait_for(r"tcpconn: listening on 5002", 60), "the guest listens on 5002", run.log()):
        code, back = socat_client(5002, pattern(200000))
        peer.check(code == 0 and back == pattern(100000),
                   "200000 bytes to the guest, 100000 back intact (%d bytes, %s)" % (len(back), sha(back)[:16]))
    if peer.check(run.wait_for(r"tcpconn: listening on 5003", 60), "the guest listens on 5003", run.log()):
        results = [None] * 20

        def client(i):
            results[i] = socat_client(5003, pattern(1000), 120)
        threads = [threading.Thread(target=client, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peer.check(all(r == (0, b"\x00") for r in results),
                   "a listener with backlog 1 serves 20 clients at once: %s" % [r and r[0] for r in results])
    # While the host holds the guest's connection to 6003, its view of it.
    holder.settimeout(120)
    try:
        held, _ = holder.accept()
    except socket.timeout:
        held = None
    peer.check(held is not None, "the guest connects to 6003", run.log())
    time.sleep(0.5)
    ss = subprocess.run(["ss", "-tinH", "dst", GUEST], capture_output=True, text=True).stdout
    peer_ss = subprocess.run(["ss", "-tnH", "dst", GUEST], capture_output=True, text=True).stdout
    shown = run.wait_for(r"--- /proc/net/tcp", 60)
    run.wait_for(r"--- end", 30, after=shown or 0)
    if held:
        time.sleep(0.5)
        # Read first: a close with the byte unread would reset the connection.
        held.settimeout(5)
        peer.check(held.recv(10) == pattern(1), "the guest's byte on the held connection")
        held.close()
    log = finish(run, 120)
    net.stop()
    for p in (sink, source):
        p.wait(30)

    with open(sink_path, "rb") as f:
        got = f.read()
    peer.check(sha(got) == sha(to_host), "the guest's 300000 bytes reach socat intact: %d bytes, sha256 %s" %
               (len(got), sha(got)[:16]))
    peer.check("tcpconn: got 200000 bad 0 error 0" in log, "socat's 200000 bytes reach the guest intact", log)
    peer.check("tcpconn: connect %s:6999 error 111" % HOST in log, "a closed host port: ECONNREFUSED", log)
    print("ss -tin:", ss.strip())
    # This host's ss shows no timestamp or SACK flags even between its own sockets: those
    # are read from the handshake; ss shows the scales and an MSS less the timestamps.
    peer.check("wscale:0,10 " in ss and "mss:1448 " in ss,
               "ss: the guest's window scale 0, the MSS of 1460 less 12 bytes of timestamps", ss)
    for (display, what) in (("ip.src == %s" % GUEST, "the guest's SYN"), ("ip.dst == %s" % GUEST, "the SYN-ACK")):
        opts = net.fields("tcp.port == 6003 && tcp.flags.syn == 1 && " + display, "tcp.options.mss_val",
                          "tcp.options.sack_perm", "tcp.options.timestamp.tsval", "tcp.options.wscale.shift")
        peer.check(len(opts) == 1 and opts[0][0] == "1460" and all(opts[0]),
                   "%s carries MSS 1460, SACK permitted, a timestamp and a window scale: %s" % (what, opts))
    rows = proc_net_tcp(log)
    mine = [r for r in rows if r[1] == (HOST, 6003)]
    # The guest has sent its FIN: the host waits to close, the guest for the host's FIN.
    seen = re.search(r"CLOSE-WAIT\s+\d+\s+\d+\s+%s:6003\s+%s:(\d+)" % (re.escape(HOST), re.escape(GUEST)),
                     peer_ss)
    if peer.check(len(mine) == 1 and seen, "the connection in /proc/net/tcp and in ss: %s / %s" % (rows, peer_ss)):
        peer.check(mine[0][2] == 5 and mine[0][0] == (GUEST, int(seen.group(1))),
                   "/proc/net/tcp shows it in FIN_WAIT2 from the port ss sees: %s" % (mine,))

    syns = net.fields("tcp.flags.syn == 1 && tcp.flags.ack == 0 && ip.src == %s" % GUEST, "tcp.srcport", "tcp.seq")
    synacks = net.fields("tcp.flags.syn == 1 && tcp.flags.ack == 1 && ip.src == %s" % GUEST, "tcp.seq")
    ports = [int(s[0]) for s in syns]
    # Whatever range the kernel picked for its memory lies within these bounds.
    peer.check(len(ports) >= 4 and all(1024 <= p <= 61000 for p in ports) and len(set(ports)) == len(ports),
               "the guest's connects take distinct ephemeral ports: %s" % ports)
    isns = [s[1] for s in syns] + [s[0] for s in synacks]
    peer.check(len(synacks) >= 22 and len(set(isns)) == len(isns), "the guest's ISNs differ: %s" % isns)
    bad = net.fields("tcp.checksum.status == 0 && ip.src == %s" % GUEST, "frame.number")
    peer.check(not bad, "tshark finds no bad checksum in the guest's segments: %s" % bad)


def holder(port):
    """A host listener whose accepted connection the test holds and closes itself."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, port))
    s.listen(4)
    s.settimeout(120)
    return s


def times(rows):
    return [float(r[0]) for r in rows]


def gaps(ts):
    return [round(b - a, 2) for a, b in zip(ts, ts[1:])]


def case_timers(a, work):
    """SYN retries to a port whose SYNs are lost, the retransmission back-off of data that is
    lost until tcp_retries2 gives up, and keepalive probes until the host stops answering."""
    net = Net(work)
    netns.drop_guest_frames("tap0", "tcp dport 6100")
    # Data (longer than a bare header with timestamps) to 6101 is lost from the first byte.
    netns.drop_guest_frames("tap0", "tcp dport 6101 tcp flags & syn == 0 ip length > 52", table="datadrop")
    lost = holder(6101)
    alive = holder(6102)
    steps = ["write /proc/sys/net/ipv4/tcp_syn_retries 1", "write /proc/sys/net/ipv4/tcp_retries2 3",
             "send %s 6100 1 110" % HOST, "send %s 6101 3000 110" % HOST, "keepalive %s 6102 1" % HOST]
    run = boot(a, work, steps)
    try:
        c1, _ = lost.accept()
        c2, _ = alive.accept()
    except socket.timeout:
        c1 = c2 = None
    if peer.check(c2 is not None, "the guest connects to 6101 and 6102", run.log()):
        # Three probes answered, then the host's answers are lost as the probes are.
        time.sleep(4.5)
        netns.drop_guest_frames("tap0", "tcp dport 6102", table="probedrop")
    log = finish(run, 60)
    net.stop()

    syns = times(net.fields("tcp.dstport == 6100 && tcp.flags.syn == 1", "frame.time_relative"))
    peer.check(len(syns) == 2 and 2.5 < syns[1] - syns[0] < 3.6,
               "tcp_syn_retries 1: the SYN and one retry 3 s later: %s" % gaps(syns))
    m = re.search(r"step send %s 6100.*\ntcpconn: connect %s:6100 error 110" % (HOST, HOST), log)
    peer.check(m is not None, "the connect times out with ETIMEDOUT", log)

    data = net.fields("tcp.dstport == 6101 && tcp.len > 0", "frame.time_relative", "tcp.seq")
    first = [float(t) for t, seq in data if data and seq == min((d[1] for d in data), key=int)]
    g = gaps(first)
    peer.check(len(first) == 4 and all(1.6 < b / a < 2.5 for a, b in zip(g, g[1:])),
               "tcp_retries2 3: the first segment sent once and retried 3 times, each wait twice the last: %s" % g)
    peer.check("tcpconn: sent 3000 error 0, 0 back, read error 110" in log,
               "the connection is given up with ETIMEDOUT", log)

    probes = times(net.fields("tcp.dstport == 6102 && ip.src == %s && tcp.flags.syn == 0 && tcp.flags.fin == 0"
                              " && tcp.len <= 1 && tcp.analysis.keep_alive" % GUEST, "frame.time_relative"))
    g = gaps(probes)
    peer.check(len(probes) >= 5 and all(0.8 < x < 1.5 for x in g),
               "keepalive probes a second apart, answered and then not: %s" % g)
    m = re.search(r"tcpconn: keepalive ended -1 error 110 after (\d+) ms", log)
    peer.check(m is not None, "three unanswered probes end the connection with ETIMEDOUT", log)
    for c in (c1, c2):
        if c:
            c.close()


def case_timewait(a, work):
    """The guest closing first keeps a TIME-WAIT bucket; a new SYN for the same four values
    with a higher sequence is taken as a new connection."""
    net = Net(work)
    steps = ["closefirst 5100", "nap 1000", "cat /proc/net/tcp", "closefirst 5100", "nap 1000", "cat /proc/net/tcp"]
    run = boot(a, work, steps)
    results = []
    for n in range(2):
        if peer.check(run.wait_for(r"tcpconn: step closefirst", 120, after=results[-1][2] if results else 0),
                      "the guest listens on 5100 (%d)" % n, run.log()):
            time.sleep(0.3)
            # One way, so that socat closes only after the guest's FIN.
            r = subprocess.run(["socat", "-u", "TCP:%s:5100,sourceport=40100,reuseaddr" % GUEST, "-"],
                               capture_output=True, timeout=30)
            results.append((r.returncode, r.stdout, time.monotonic()))
            run.wait_for(r"--- end", 30, after=results[-1][2])
    log = finish(run, 60)
    net.stop()
    peer.check(len(results) == 2 and all(r[:2] == (0, b"bye") for r in results),
               "socat from port 40100 reads the guest's bye twice: %s" % results)
    dumps = re.findall(r"--- /proc/net/tcp\n(.*?)--- end", log, re.S)
    for n, dump in enumerate(dumps):
        tw = [l.split() for l in dump.splitlines()
              if "C0000201:9CA4" in l and l.split()[3] == "06"]
        if peer.check(len(tw) == 1, "/proc/net/tcp %d shows the TIME-WAIT bucket: %s" % (n, dump)):
            timer, left = tw[0][5].split(":")
            # One minute on the TIME-WAIT wheel, of which a little has passed.
            peer.check(timer == "03" and 5000 <= int(left, 16) <= 6000,
                       "the bucket's timer runs with %s ticks left" % left)
    syns = net.fields("tcp.dstport == 5100 && tcp.flags.syn == 1 && tcp.flags.ack == 0", "tcp.seq")
    peer.check(len(syns) == 2 and (int(syns[1][0]) - int(syns[0][0])) % (1 << 32) < (1 << 31),
               "the second SYN came with a higher sequence: %s" % syns)


def closer(*ports):
    """Host servers that read each connection to its end and then close it."""
    socks = []
    for port in ports:
        l = socket.socket()
        l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        l.bind((HOST, port))
        l.listen(8)
        socks.append(l)

        def loop(l=l):
            while True:
                try:
                    c, _ = l.accept()
                except OSError:
                    return
                c.settimeout(30)
                try:
                    while c.recv(65536):
                        pass
                except OSError:
                    pass
                c.close()
        threading.Thread(target=loop, daemon=True).start()
    return socks


def case_reuse(a, work):
    """A connect from an explicitly bound port whose last connection to the same host port is
    in TIME-WAIT: with timestamps the bucket is taken over and the new SYN starts 65537 past
    the old connection's end; without them the connect gets EADDRNOTAVAIL, while the same port
    still reaches another host port."""
    net = Net(work)
    servers = closer(6301, 6302)
    steps = ["sendfrom 7100 %s 6301 1" % HOST, "nap 500", "cat /proc/net/tcp", "sendfrom 7100 %s 6301 1" % HOST,
             "nap 500", "cat /proc/net/netstat", "write /proc/sys/net/ipv4/tcp_timestamps 0",
             "sendfrom 7101 %s 6301 1" % HOST, "nap 500", "sendfrom 7101 %s 6301 1 99" % HOST,
             "sendfrom 7101 %s 6302 1" % HOST, "cat /proc/net/tcp"]
    run = boot(a, work, steps)
    log = finish(run, 120)
    net.stop()
    for l in servers:
        l.close()
    first = log[:log.index("--- end") + 8] if "--- end" in log else ""
    tw = [r for r in proc_net_tcp(first) if r[0] == (GUEST, 7100) and r[2] == 6]
    peer.check(len(tw) == 1, "the first connection from 7100 waits in TIME-WAIT", log)
    sent = re.findall(r"tcpconn: sent 1 error 0, 0 back, read error 0", log)
    peer.check(len(sent) == 4, "four connections carried their byte, the second through the bucket taken over", log)
    syns = net.fields("ip.src == %s && tcp.srcport == 7100 && tcp.flags.syn == 1" % GUEST, "tcp.seq")
    fins = net.fields("ip.src == %s && tcp.srcport == 7100 && tcp.flags.fin == 1" % GUEST, "tcp.seq")
    if peer.check(len(syns) == 2 and len(fins) >= 1, "two SYNs and a FIN from 7100: %s %s" % (syns, fins)):
        end = (int(fins[0][0]) + 1) % (1 << 32)
        peer.check(int(syns[1][0]) == (end + 65537) % (1 << 32),
                   "the new SYN starts 65537 past the old connection's end %d: %s" % (end, syns[1][0]))
    c = netstat(log, "TWRecycled")
    peer.check(c.get("TWRecycled") == 1, "the take-over counted in TWRecycled: %s" % c, log)
    peer.check("tcpconn: connect %s:6301 error 99" % HOST in log,
               "without timestamps the bucket cannot be taken over: EADDRNOTAVAIL", log)
    syns = net.fields("ip.src == %s && tcp.srcport == 7101 && tcp.flags.syn == 1" % GUEST, "tcp.dstport")
    peer.check([r[0] for r in syns] == ["6301", "6302"], "the refused connect sent no SYN; 6302 was reached: %s" % syns)


def case_twexpiry(a, work):
    """The guest closes first; its TIME-WAIT bucket, watched in /proc/net/tcp every 2 s, dies
    on the slow wheel after its minute (seven slots of 7.5 s ahead, so 52.5 to 60 s), counted
    in TW."""
    net = Net(work)
    steps = ["closefirst 5120", "cat /proc/net/netstat"] + ["nap 2000", "cat /proc/net/tcp"] * 36 + \
            ["cat /proc/net/netstat"]
    run = boot(a, work, steps, virtual=400)
    if peer.check(run.wait_for(r"tcpconn: listening on 5120", 120), "the guest listens on 5120", run.log()):
        time.sleep(0.3)
        r = subprocess.run(["socat", "-u", "TCP:%s:5120,sourceport=40120,reuseaddr" % GUEST, "-"],
                           capture_output=True, timeout=30)
        peer.check(r.returncode == 0 and r.stdout == b"bye", "socat reads the guest's bye")
    run.wait_for(r"tcpconn: done", 150)
    status, log = run.finish(60)
    net.stop()
    peer.no_faults(log)
    peer.check(status == 0 and "step failed" not in log, "the guest's steps all succeed", log)
    closed = [t for t, l in run.lines if "tcpconn: closed first" in l]
    seen, gone = [], []
    at, dump = None, None
    for t, l in run.lines:
        if l == "--- /proc/net/tcp":
            at, dump = t, []
        elif l == "--- end" and dump is not None:
            rows = [x.split() for x in dump]
            mine = [r for r in rows if len(r) > 3 and r[2].endswith(":%04X" % 40120) and r[3] == "06"]
            (seen if mine else gone).append(at)
            dump = None
        elif dump is not None:
            dump.append(l)
    if peer.check(closed and seen and gone, "the bucket seen and then gone: %d / %d" % (len(seen), len(gone)), log):
        last, first_gone = max(seen) - closed[0], min(gone) - closed[0]
        print("TIME-WAIT last seen %.1f s after the close, gone at %.1f s" % (last, first_gone))
        peer.check(min(gone) > max(seen), "once gone, the bucket stays gone")
        peer.check(last >= 50 and 52 <= first_gone <= 64,
                   "the bucket lives its minute on the slow wheel: seen at %.1f s, gone at %.1f s" % (last, first_gone))
    dumps = re.findall(r"--- /proc/net/netstat\n(.*?)--- end", log, re.S)
    if peer.check(len(dumps) == 2, "two netstat dumps", log):
        def tw(d):
            lines = [l.split() for l in d.splitlines() if l.startswith("TcpExt:")]
            return dict(zip(lines[0][1:], lines[1][1:])).get("TW")
        peer.check(tw(dumps[0]) is not None and int(tw(dumps[1])) == int(tw(dumps[0])) + 1,
                   "the slow wheel counts the bucket in TW: %s -> %s" % (tw(dumps[0]), tw(dumps[1])))


# The host's TCP settings, one at a time off: the record bit of what is then not agreed.
HOST_OPTIONS = [("tcp_timestamps", 1), ("tcp_sack", 2), ("tcp_window_scaling", 4)]


def case_hostopts(a, work):
    """The host's timestamps, SACK and window scaling switched off one at a time: each time
    the guest's SYN-ACK to the host leaves out that option and keeps the others, and the
    guest's own connect to the host agrees to all but that one (its connection record)."""
    net = Net(work)
    servers = closer(*[6311 + n for n in range(len(HOST_OPTIONS) + 1)])
    rounds = [(None, 0)] + HOST_OPTIONS
    steps = []
    for n in range(len(rounds)):
        steps += ["recv %d 5 1 0" % (5311 + n), "send %s %d 1" % (HOST, 6311 + n)]
    run = boot(a, work, steps)
    after = 0
    for n, (name, _) in enumerate(rounds):
        if not peer.check(run.wait_for(r"tcpconn: listening on %d" % (5311 + n), 120, after), "the guest listens on %d" %
                          (5311 + n), run.log()):
            break
        if name:
            host_sysctl(name, "0")
        peer.check(socat_client(5311 + n, pattern(1)) == (0, b""), "socat connects to %d" % (5311 + n))
        after = run.wait_for(r"tcpconn: sent 1 error", 60, run.wait_for(r"tcpconn: step send %s %d" % (HOST, 6311 + n), 60,
                                                                        after) or after) or after
        if name:
            host_sysctl(name, "1")
    log = finish(run, 60)
    net.stop()
    for l in servers:
        l.close()
    agreed = [int(x) for x in re.findall(r"tcpconn: options (\d+) wscales", log)]
    print("guest records per round:", re.findall(r"tcpconn: options .*", log))
    for n, (name, bit) in enumerate(rounds):
        what = name or "nothing"
        synack = net.fields("tcp.srcport == %d && tcp.flags.syn == 1" % (5311 + n), "tcp.options.mss_val",
                            "tcp.options.timestamp.tsval", "tcp.options.sack_perm", "tcp.options.wscale.shift")
        offered = synack and [bool(x) for x in synack[0][1:]]
        want = [not bit & 1, not bit & 2, not bit & 4]
        peer.check(len(synack) == 1 and synack[0][0] == "1460" and offered == want,
                   "with %s off on the host the guest's SYN-ACK offers timestamps/SACK/scaling %s: %s" %
                   (what, want, synack))
        peer.check(len(agreed) > n and agreed[n] == 7 & ~bit,
                   "with %s off the guest's connect agrees to %d: %s" % (what, 7 & ~bit, agreed[n:n + 1]))
    scales = re.findall(r"tcpconn: options \d+ wscales (\d+)/(\d+) mss (\d+)", log)
    if peer.check(len(scales) == len(rounds), "a record per round: %s" % scales):
        peer.check(scales[3][:2] == ("0", "0") and scales[0][0] != "0",
                   "without window scaling both scales are 0: %s" % (scales,))
        peer.check(scales[1][2] == "1460" and scales[0][2] == "1448",
                   "without timestamps the segments carry 12 more bytes: %s" % (scales,))


def case_silent(a, work):
    """A connect to an address that never answers: one with a permanent ARP entry whose owner
    is not there times out with ETIMEDOUT after the SYN and the one retry of tcp_syn_retries 1
    (3 s and 6 s); one that ARP cannot resolve ends with EHOSTUNREACH once its resolution
    fails ("lo" up, as the host unreachable goes to the guest's own address)."""
    net = Net(work)
    steps = ["lo", "write /proc/sys/net/ipv4/tcp_syn_retries 1", "arp 192.0.2.99 02:00:00:00:00:99",
             "send 192.0.2.99 7000 1 110", "send 192.0.2.98 7000 1 113"]
    run = boot(a, work, steps)
    log = finish(run, 120)
    net.stop()
    began = run.wait_for(r"tcpconn: step send 192.0.2.99", 1)
    ended = run.wait_for(r"tcpconn: connect 192.0.2.99:7000 error", 1)
    syns = times(net.fields("ip.dst == 192.0.2.99 && tcp.flags.syn == 1", "frame.time_relative"))
    peer.check("tcpconn: connect 192.0.2.99:7000 error 110" in log, "the connect to 192.0.2.99 ends with ETIMEDOUT",
               log)
    peer.check(len(syns) == 2 and 2.5 < syns[1] - syns[0] < 3.6, "the SYN and one retry 3 s later: %s" % gaps(syns))
    if peer.check(began and ended, "the connect's start and end on the console", log):
        peer.check(8 <= ended - began <= 11, "the connect gives up 3 + 6 s after it began: %.1f s" % (ended - began))
    # Three ARP requests a second apart go unanswered; the failed resolution reports the SYN
    # waiting for it as a host unreachable, which ends a connect in SYN_SENT.
    began = run.wait_for(r"tcpconn: step send 192.0.2.98", 1)
    ended = run.wait_for(r"tcpconn: connect 192.0.2.98:7000 error", 1)
    peer.check("tcpconn: connect 192.0.2.98:7000 error 113" in log,
               "a connect to an address ARP cannot resolve ends with EHOSTUNREACH", log)
    if began and ended:
        peer.check(2 <= ended - began <= 5, "when the resolution fails, %.1f s after the connect" % (ended - began))


def netstat(log, *names):
    """The TcpExt counters of the last /proc/net/netstat the guest printed."""
    dumps = re.findall(r"--- /proc/net/netstat\n(.*?)--- end", log, re.S)
    lines = [l.split() for l in dumps[-1].splitlines() if l.startswith("TcpExt:")] if dumps else []
    if len(lines) < 2:
        return {}
    table = dict(zip(lines[0][1:], (int(v) for v in lines[1][1:])))
    return {n: table.get(n) for n in names}


def case_cookies(a, work):
    """A bounded SYN flood from scapy against a listener of backlog 1 with tcp_syncookies on:
    the guest answers with cookies, socat's connect with an MSS of 1000 completes through one
    and the child sends with the cookie's MSS (536); a forged ACK is answered with a RST."""
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    from scapy.all import IP, TCP
    net = Net(work)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)

    def send(packets, verbose=0):
        # Through the host's own routing and ARP, as scapy's crafted bytes.
        for p in packets if isinstance(packets, list) else [packets]:
            raw.sendto(bytes(p), (GUEST, 0))
    # The host's own stack would reset the SYN-ACKs to scapy's SYNs and empty the SYN queue.
    netns.sh("nft", "-f", "-", input="table inet norst {\n chain out {\n  type filter hook output priority 0;\n"
             "  tcp sport 20000-20199 tcp flags & rst == rst drop\n }\n}\n")
    steps = ["write /proc/sys/net/ipv4/tcp_syncookies 1", "write /proc/sys/net/ipv4/tcp_max_syn_backlog 8",
             "recv 5200 1 1 5000", "cat /proc/net/netstat",
             "cat /proc/net/tcp"]
    run = boot(a, work, steps)
    if peer.check(run.wait_for(r"tcpconn: listening on 5200", 120), "the guest listens on 5200", run.log()):
        send([IP(src=HOST, dst=GUEST) / TCP(sport=20000 + i, dport=5200, flags="S", seq=1000 * i,
                                          options=[("MSS", 1460)]) for i in range(100)], verbose=0)
        time.sleep(0.5)
        send(IP(src=HOST, dst=GUEST) / TCP(sport=20150, dport=5200, flags="A", seq=77, ack=0x12345678), verbose=0)
        time.sleep(0.5)
        r = subprocess.run(["socat", "-t", "30", "TCP:%s:5200,mss=1000,sourceport=41200" % GUEST, "-"],
                           input=pattern(100), capture_output=True, timeout=60)
        peer.check(r.returncode == 0 and r.stdout == pattern(5000),
                   "socat's connect during the flood completes and reads 5000 bytes intact (%d)" % len(r.stdout))
    log = finish(run, 60)
    net.stop()
    c = netstat(log, "SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed")
    print("guest counters:", c)
    peer.check(c and c["SyncookiesSent"] and c["SyncookiesRecv"] == 1 and c["SyncookiesFailed"] >= 1,
               "cookies sent, socat's one taken, the forged one refused: %s" % c, log)
    peer.check("received 100 bad 0 error 0 from 192.0.2.1:41200" in log, "the child is socat's", log)
    sent = [int(x[0]) for x in net.fields("tcp.srcport == 5200 && tcp.dstport == 41200 && tcp.len > 0", "tcp.len")]
    peer.check(sent and max(sent) == 536, "the child sends with the cookie's MSS of 536: %s" % sorted(set(sent)))
    synack = net.fields("tcp.srcport == 5200 && tcp.dstport == 41200 && tcp.flags.syn == 1", "tcp.options.mss_val",
                        "tcp.options.timestamp.tsval", "tcp.options.sack_perm")
    peer.check(len(synack) == 1 and synack[0][1:] == ["", ""],
               "one SYN-ACK to socat, a cookie's: no timestamp, no SACK: %s" % synack)
    rst = net.fields("tcp.srcport == 5200 && tcp.dstport == 20150", "tcp.flags.reset", "tcp.seq")
    peer.check([r[0] for r in rst] == ["1"] and rst[0][1] == str(0x12345678),
               "the forged ACK is answered with one RST at its acknowledgement: %s" % rst)
    peer.check(not [r for r in proc_net_tcp(log) if r[1] == (HOST, 20150)], "the forged ACK made no child")


def case_loss(a, work):
    """Transfers both ways through wirefilter at 50 ms delay each way and 5% loss each way,
    intact; the retransmissions the host saw as spurious, as a figure."""
    size = 300000
    net = Net(work, 50, ("-l", "5"))
    sink, sink_path = socat_server(work, 6201)
    source, _ = socat_server(work, 6202, send=pattern(size))
    began = time.monotonic()
    run = boot(a, work, ["send %s 6201 %d" % (HOST, size), "get %s 6202 %d" % (HOST, size),
                         "cat /proc/net/netstat"], virtual=600)
    log = finish(run, 280)
    net.stop()
    both_ways_intact(log, sink, sink_path, source, size, "through loss and delay")
    print("both transfers took %.1f s of host time" % (time.monotonic() - began))
    for way, src in (("guest", GUEST), ("host", HOST)):
        retrans = len(net.fields("ip.src == %s && tcp.analysis.retransmission" % src, "frame.number"))
        spurious = len(net.fields("ip.src == %s && tcp.analysis.spurious_retransmission" % src, "frame.number"))
        print("%s: %d retransmissions, %d of them spurious" % (way, retrans, spurious))
    print("guest counters:", netstat(log, "TCPLostRetransmit", "TCPFastRetrans", "TCPTimeouts", "TCPSackRecovery",
                                     "TCPDSACKRecv", "TCPDSACKUndo", "TCPLossUndo"))


def snmp(log, name):
    """A Tcp counter of the last /proc/net/snmp the guest printed."""
    dumps = re.findall(r"--- /proc/net/snmp\n(.*?)--- end", log, re.S)
    rows = [l.split() for l in dumps[-1].splitlines() if l.startswith("Tcp:")] if dumps else []
    return int(dict(zip(rows[0], rows[1]))[name]) if len(rows) >= 2 else None


def host_sysctl(name, value):
    with open("/proc/sys/net/ipv4/" + name, "w") as f:
        f.write(value)


def veth_net(work):
    """The host on a veth hop bridged with the TAP, so that its frames can be lost after they
    left its stack; tcpdump on the TAP sees the guest's frames before their drops."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0")
    netns.host_via_veth("tap0")
    net = Net.__new__(Net)
    net.work, net.dev, net.pcap = work, "tap0", os.path.join(work, "wire.pcap")
    net.dump = subprocess.Popen(["tcpdump", "--immediate-mode", "-U", "-n", "-s", "128", "-i", "tap0", "-w", net.pcap,
                                 "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    net.dump.stderr.readline()
    return net


RECOVERY = 2000000
EVERY_100TH = "tcp flags & (syn | fin | rst) == 0 ip length > 52 numgen inc mod 100 == 50"


def case_recovery(a, work):
    """Every 100th data segment lost, of the guest's and then of the host's: the guest recovers
    by fast retransmit with SACK, and as Reno with SACK off (the guest's, switched between
    connections without a race with the console); its retransmissions
    counted in /proc/net/snmp are those tshark sees; the host's losses are repaired with the
    guest's SACK blocks."""
    net = veth_net(work)
    netns.drop_guest_frames("tap0", "tcp dport { 6401, 6403 } " + EVERY_100TH)
    netns.drop_host_frames("tcp sport 6402 " + EVERY_100TH)
    sinks = [socat_server(work, p) for p in (6401, 6403)]
    source, _ = socat_server(work, 6402, send=pattern(RECOVERY))
    steps = ["send %s 6401 %d" % (HOST, RECOVERY), "cat /proc/net/netstat", "cat /proc/net/snmp",
             "get %s 6402 %d" % (HOST, RECOVERY), "write /proc/sys/net/ipv4/tcp_sack 0",
             "send %s 6403 %d" % (HOST, RECOVERY), "cat /proc/net/netstat"]
    run = boot(a, work, steps)
    log = finish(run, 180)
    net.stop()
    for p, path in sinks:
        p.wait(30)
        with open(path, "rb") as f:
            got = f.read()
        peer.check(sha(got) == sha(pattern(RECOVERY)), "%s: the guest's bytes intact through the drops (%d)" %
                   (os.path.basename(path), len(got)))
    source.wait(30)
    peer.check("tcpconn: got %d bad 0 error 0" % RECOVERY in log, "the host's bytes intact through its drops", log)
    dumps = re.findall(r"--- /proc/net/netstat\n(.*?)--- end", log, re.S)
    names = ("TCPSackRecovery", "TCPRenoRecovery", "TCPFastRetrans", "TCPTimeouts")
    first, last = netstat(log[:log.index(dumps[0]) + len(dumps[0]) + 8], *names), netstat(log, *names)
    print("guest after SACK recovery:", first, "after Reno:", last)
    peer.check(first.get("TCPSackRecovery") and first.get("TCPFastRetrans") and not first.get("TCPRenoRecovery"),
               "SACK recovery by fast retransmit: %s" % first)
    peer.check(last.get("TCPRenoRecovery") and last["TCPRenoRecovery"] > 0,
               "with SACK off, Reno recovery: %s" % last)
    rows = net.fields("ip.src == %s && tcp.dstport == 6401 && tcp.analysis.retransmission" % GUEST, "frame.number")
    peer.check(len(rows) == snmp(log, "RetransSegs"),
               "the guest's RetransSegs %s are the retransmissions tshark sees: %d" % (snmp(log, "RetransSegs"),
                                                                                      len(rows)))
    sacks = net.fields("ip.src == %s && tcp.dstport == 6402 && tcp.options.sack_le" % GUEST, "tcp.options.sack_le")
    peer.check(len(sacks) >= RECOVERY // 1448 // 100, "the guest's ACKs name the host's losses with SACK: %d" %
               len(sacks))


def case_dsack(a, work):
    """wirefilter duplicates 5% of the frames: the host's D-SACKs reach the guest, which counts
    them (TCPDSACKRecv), and the guest sends D-SACKs for the host's duplicates."""
    net = Net(work, 5, ("-D", "5"))
    sink, path = socat_server(work, 6501)
    source, _ = socat_server(work, 6502, send=pattern(RECOVERY))
    run = boot(a, work, ["send %s 6501 %d" % (HOST, RECOVERY), "get %s 6502 %d" % (HOST, RECOVERY),
                         "cat /proc/net/netstat"])
    log = finish(run, 180)
    net.stop()
    both_ways_intact(log, sink, path, source, RECOVERY, "through duplication")
    c = netstat(log, "TCPDSACKRecv", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKUndo")
    print("guest:", c)
    # tshark sees D-SACKs as SACK blocks below the acknowledgement.
    host_dsacks = net.fields("ip.src == %s && tcp.srcport == 6501 && tcp.analysis.duplicate_ack && tcp.options.sack_le"
                             % HOST, "tcp.options.sack_le", "tcp.ack")
    below = [r for r in host_dsacks if int(r[0].split(",")[0]) < int(r[1])]
    peer.check(c.get("TCPDSACKRecv") and c["TCPDSACKRecv"] >= 1 and below,
               "the host's D-SACKs (%d on the wire) counted by the guest: %s" % (len(below), c))
    guest_dsacks = net.fields("ip.src == %s && tcp.dstport == 6502 && tcp.options.sack_le" % GUEST,
                              "tcp.options.sack_le", "tcp.ack")
    below = [r for r in guest_dsacks if int(r[0].split(",")[0]) < int(r[1])]
    peer.check(below and c.get("TCPDSACKOldSent"), "the guest's D-SACKs for the host's duplicates: %d, %s" %
               (len(below), c))


def case_ecn(a, work):
    """ECN both ways, with tcp_ecn on at both ends: the guest's segments marked CE at the TAP
    make the host echo ECE and the guest answer with CWR; the host's marked CE after they
    left its stack make the guest echo ECE and the host answer with CWR."""
    net = veth_net(work)
    host_sysctl("tcp_ecn", "1")
    netns.mark_ce("tap0", "tcp dport 6601 ip length > 52 numgen inc mod 50 == 10", table="markguest")
    netns.mark_ce("vwire", "tcp sport 6602 ip length > 52 numgen inc mod 50 == 10", table="markhost")
    sink, path = socat_server(work, 6601)
    source, _ = socat_server(work, 6602, send=pattern(RECOVERY))
    run = boot(a, work, ["write /proc/sys/net/ipv4/tcp_ecn 1", "send %s 6601 %d" % (HOST, RECOVERY),
                         "get %s 6602 %d" % (HOST, RECOVERY)])
    log = finish(run, 180)
    net.stop()
    both_ways_intact(log, sink, path, source, RECOVERY, "with ECN")
    for port, what in ((6601, "guest's"), (6602, "host's")):
        syn = net.fields("tcp.port == %d && tcp.flags.syn == 1" % port, "tcp.flags.ece", "tcp.flags.cwr")
        peer.check([r for r in syn] == [["1", "1"], ["1", "0"]], "ECN negotiated on %d: %s" % (port, syn))
    # The capture on the TAP sees the guest's frames before they are marked.
    ece = net.fields("ip.src == %s && tcp.srcport == 6601 && tcp.flags.ece == 1 && tcp.flags.syn == 0" % HOST,
                     "frame.number")
    cwr = net.fields("ip.src == %s && tcp.dstport == 6601 && tcp.flags.cwr == 1 && tcp.flags.syn == 0" % GUEST,
                     "frame.number")
    peer.check(ece and cwr, "the guest's CE marks echoed by the host (%d), answered by CWR (%d)" % (len(ece), len(cwr)))
    ce = net.fields("tcp.srcport == 6602 && ip.dsfield.ecn == 3", "frame.number")
    ece = net.fields("ip.src == %s && tcp.dstport == 6602 && tcp.flags.ece == 1 && tcp.flags.syn == 0" % GUEST,
                     "frame.number")
    cwr = net.fields("ip.src == %s && tcp.srcport == 6602 && tcp.flags.cwr == 1 && tcp.flags.syn == 0" % HOST,
                     "frame.number")
    peer.check(ce and ece and cwr, "the host's CE marks (%d) echoed by the guest (%d), answered by CWR (%d)" %
               (len(ce), len(ece), len(cwr)))


def case_edges(a, work):
    """A lost SYN-ACK sent again by the guest's listener; the host's timestamps, SACK and
    window scaling off, and none of them in the guest's answer; zero-window probes while the
    host's reader stands still; EADDRNOTAVAIL once a narrowed port range is used up."""
    net = Net(work)
    netns.drop_guest_frames("tap0", "tcp sport 5300 tcp flags & (syn | ack) == syn | ack numgen inc mod 1000 == 0")
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.bind((HOST, 6702))
    slow.listen(1)
    slow.settimeout(120)
    held = holder(6701)
    steps = ["recv 5300 5 1 0", "recv 5301 5 1 0", "send %s 6702 200000" % HOST,
             "write /proc/sys/net/ipv4/ip_local_port_range 5000 5001",
             "bg send %s 6701 1" % HOST, "bg send %s 6701 1" % HOST, "nap 1000", "send %s 6701 1 99" % HOST, "wait"]
    run = boot(a, work, steps)
    if peer.check(run.wait_for(r"listening on 5300", 120), "the guest listens on 5300", run.log()):
        peer.check(socat_client(5300, pattern(1)) == (0, b""), "socat connects through the lost SYN-ACK")
    if peer.check(run.wait_for(r"listening on 5301", 60), "the guest listens on 5301", run.log()):
        for name in ("tcp_timestamps", "tcp_sack", "tcp_window_scaling"):
            host_sysctl(name, "0")
        peer.check(socat_client(5301, pattern(1)) == (0, b""), "socat connects with its options off")
        for name in ("tcp_timestamps", "tcp_sack", "tcp_window_scaling"):
            host_sysctl(name, "1")
    got = b""
    try:
        c, _ = slow.accept()
        time.sleep(3)
        c.settimeout(30)
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
        c.close()
    except socket.timeout:
        pass
    peer.check(got == pattern(200000), "the bytes behind the zero window arrive intact: %d" % len(got))
    conns = []
    try:
        for _ in range(2):
            conns.append(held.accept()[0])
    except socket.timeout:
        pass
    run.wait_for(r"tcpconn: connect %s:6701 error" % HOST, 30)
    for c in conns:
        c.recv(10)
        c.close()
    log = finish(run, 60)
    net.stop()
    synacks = net.fields("tcp.srcport == 5300 && tcp.flags.syn == 1 && tcp.flags.ack == 1", "frame.time_relative")
    peer.check(len(synacks) == 2, "the guest sends its SYN-ACK again after the first was lost: %s" % synacks)
    opts = net.fields("tcp.srcport == 5301 && tcp.flags.syn == 1", "tcp.options.mss_val", "tcp.options.sack_perm",
                      "tcp.options.timestamp.tsval", "tcp.options.wscale.shift")
    peer.check(len(opts) == 1 and opts[0] == ["1460", "", "", ""],
               "the SYN-ACK to a host without options carries only the MSS: %s" % opts)
    # The probes are bare segments one below the unacknowledged point (tshark's "keep-alive"),
    # backed off as retransmissions are.
    probes = times(net.fields("ip.src == %s && tcp.dstport == 6702 && tcp.analysis.keep_alive" % GUEST,
                              "frame.time_relative"))
    zero = net.fields("ip.src == %s && tcp.srcport == 6702 && tcp.analysis.zero_window" % HOST, "frame.number")
    g = gaps(probes)
    peer.check(zero and len(probes) >= 2 and all(1.6 < b / a < 2.5 for a, b in zip(g, g[1:])),
               "the host's zero window (%d) probed by the guest with a doubling wait: %s" % (len(zero), g))
    peer.check(len(conns) == 2 and "tcpconn: connect %s:6701 error 99" % HOST in log,
               "two connections use up ports 5000-5001; a third connect gives EADDRNOTAVAIL", log)


def diag_rows(log, n):
    """The sockets of the guest's nth diagnostics answer: (local, remote, state, line), and
    its error."""
    answers = re.findall(r"tcpconn: step diag [^\n]*\n((?:diag: state [^\n]*\n)*)diag: end error (\d+)", log)
    if len(answers) <= n:
        return None, None
    rows = []
    for line in answers[n][0].splitlines():
        m = re.match(r"diag: state (\d+) timer \d+ ([\d.]+):(\d+) ([\d.]+):(\d+) .* inode (\d+)", line)
        rows.append(((m.group(2), int(m.group(3))), (m.group(4), int(m.group(5))), int(m.group(1)),
                     int(m.group(6)), line))
    return rows, int(answers[n][1])


# Filter bytecode: instructions of code, yes offset and no offset (4 bytes, big-endian), the
# port operand in the no field of the next word, host conditions after their instruction.
NOP, JMP, S_GE, S_LE, D_GE, D_LE, AUTO, S_COND, D_COND = range(9)


def port_operand(port):
    return struct.pack(">BBH", 0, 0, port)


def host_cond(prefix, addr, port=-1):
    return struct.pack(">BBHi", 2, prefix, 0, port) + (socket.inet_aton(addr) if prefix else b"")


def assemble(*items):
    """A program from (label, code, operand, yes, no) items, the targets "next", "accept" (the
    program's end), "reject" (one word past it) or an item's label."""
    sizes = [4 + len(i[2]) for i in items]
    where = [sum(sizes[:n]) for n in range(len(items))]
    total = sum(sizes)
    labels = {i[0]: where[n] for n, i in enumerate(items) if i[0]}

    def offset(n, target):
        at = {"next": where[n] + sizes[n], "accept": total, "reject": total + 4}.get(target)
        return (labels[target] if at is None else at) - where[n]
    return b"".join(struct.pack(">BBH", i[1], offset(n, i[3]), offset(n, i[4])) + i[2] for n, i in enumerate(items))


def one(code, operand=b""):
    return assemble((None, code, operand, "next", "reject"))


# The guest's sockets in the diagnostics case, by name: (local, remote).
DIAG_SOCKETS = {"L5398": ((GUEST, 5398), ("0.0.0.0", 0)), "L5399": (("0.0.0.0", 5399), ("0.0.0.0", 0)),
                "L5400": (("0.0.0.0", 5400), ("0.0.0.0", 0)), "C6801": ((GUEST, 1024), (HOST, 6801)),
                "C6802": ((GUEST, 1025), (HOST, 6802))}

DIAG_FILTERS = [
    ("source in 192.0.2.0/24", one(S_COND, host_cond(24, "192.0.2.0")), {"L5398", "C6801", "C6802"}),
    ("source in 0.0.0.0/8 (bound to any address)", one(S_COND, host_cond(8, "0.0.0.0")), {"L5399", "L5400"}),
    ("destination 192.0.2.1 port 6802", one(D_COND, host_cond(32, HOST, 6802)), {"C6802"}),
    ("source in 192.0.2.0/24 and destination port >= 6802",
     assemble((None, S_COND, host_cond(24, "192.0.2.0"), "next", "reject"),
              (None, D_GE, port_operand(6802), "next", "reject")), {"C6802"}),
    ("source in 192.0.2.3/31 (a part of a word)", one(S_COND, host_cond(31, "192.0.2.3")), {"L5398", "C6801", "C6802"}),
    ("source in 192.0.2.0/31", one(S_COND, host_cond(31, "192.0.2.0")), set()),
    ("any source address with port 5399", one(S_COND, host_cond(0, "", 5399)), {"L5399"}),
    ("source port 5400 or destination 192.0.2.1:6801 or source 192.0.2.2:5398",
     assemble((None, S_GE, port_operand(5400), "next", "b"), (None, S_LE, port_operand(5400), "next", "b"),
              (None, JMP, b"", "next", "accept"),
              ("b", D_COND, host_cond(32, HOST, 6801), "next", "c"), (None, JMP, b"", "next", "accept"),
              ("c", S_COND, host_cond(32, GUEST, 5398), "next", "reject")), {"L5400", "C6801", "L5398"}),
    ("ports the user did not choose", one(AUTO), {"C6801", "C6802"}),
    ("destination port <= 0", one(D_LE, port_operand(0)), {"L5398", "L5399", "L5400"}),
]

DIAG_BAD_FILTERS = [
    ("a jump to offset 0", struct.pack(">BBH", S_GE, 8, 0) + port_operand(5400)),
    ("a step of 0", struct.pack(">BBH", NOP, 0, 0)),
    ("a jump into an operand", struct.pack(">BBH", S_GE, 8, 6) + port_operand(1) + struct.pack(">BBH", NOP, 4, 0)),
    ("a condition whose address is missing", struct.pack(">BBH", D_COND, 16, 20) + struct.pack(">BBHi", 2, 32, 0, -1)),
    ("a prefix of 33 bits", one(S_COND, host_cond(33, HOST))),
    ("a jump two words past the end", struct.pack(">BBH", S_GE, 8, 16) + port_operand(1)),
    ("an unknown code", struct.pack(">BBH", 9, 4, 8)),
]

# Requests by their length (the netlink header and the 60-byte request are 76 bytes): the
# error, or 0 for a dump of every socket, or 11 for no answer at all.
DIAG_LENGTHS = [("16", 22), ("40", 22), ("75", 22), ("76", 0), ("16 noreq", 11)]


def case_diag(a, work):
    """The guest's diagnostics client over netlink protocol 4 against the guest's own
    /proc/net/tcp: a dump of every socket, with the memory and information attributes,
    filtered dumps (ports, address conditions, chains of jumps), one socket by its four values,
    and the requests and programs the kernel must refuse."""
    net = Net(work)
    held = holder(6801)
    held2 = holder(6802)
    steps = ["bg recv 5400 5 1 0", "listen %s 5398" % GUEST, "listen 0.0.0.0 5399", "bg send %s 6801 1" % HOST,
             "nap 500", "bg send %s 6802 1" % HOST, "nap 1000", "cat /proc/net/tcp", "diag dump 0",
             "diag dump 3", "diag sport 5400", "diag one 1024 %s 6801" % HOST]
    steps += ["diag len " + n for n, _ in DIAG_LENGTHS]
    steps += ["diag filter " + bc.hex() for _, bc, _ in DIAG_FILTERS]
    steps += ["diag filter " + bc.hex() for _, bc in DIAG_BAD_FILTERS]
    steps += ["diag badjump 0", "wait"]
    run = boot(a, work, steps)
    conns = []
    for h in (held, held2):
        try:
            conns.append(h.accept())
        except socket.timeout:
            conns.append((None, None))
    last = run.wait_for(r"tcpconn: step diag badjump", 120)
    run.wait_for(r"diag: end", 30, after=last or 0)
    socat_client(5400, pattern(1))
    for c, _ in conns:
        if c:
            c.recv(10)
            c.close()
    log = finish(run, 90)
    net.stop()
    peer.check([p and p[1] for _, p in conns] == [1024, 1025],
               "the guest's connects come from ports 1024 and 1025: %s" % [p for _, p in conns])
    proc = sorted(proc_net_tcp(log, inodes=True))
    named = {v: k for k, v in DIAG_SOCKETS.items()}
    peer.check(sorted(named.get(r[:2], "?") for r in proc) == sorted(DIAG_SOCKETS),
               "/proc/net/tcp holds the case's sockets: %s" % proc, log)
    dump, err = diag_rows(log, 0)
    peer.check(err == 0 and dump is not None and sorted(r[:4] for r in dump) == proc and all(p[3] for p in proc),
               "the dump names the sockets and inodes of /proc/net/tcp: %s / %s" % (dump, proc), log)
    ext, err = diag_rows(log, 1)
    if peer.check(err == 0 and ext, "the dump with both extensions", log):
        for r in ext:
            m = re.search(r"mem (\d+) info (\d+) (-?\d+)", r[4])
            peer.check(m.groups()[:2] == ("20", "96") and int(m.group(3)) == r[2],
                       "each full sock with a 20-byte memory and a 96-byte information attribute: %s" % r[4])
    some, err = diag_rows(log, 2)
    peer.check(err == 0 and some is not None and [r[:3] for r in some] == [(("0.0.0.0", 5400), ("0.0.0.0", 0), 10)],
               "the filter keeps the sockets whose source port is 5400 or more: %s" % some, log)
    got, err = diag_rows(log, 3)
    # The guest has sent its FIN and waits for the host's.
    peer.check(err == 0 and got is not None and len(got) == 1 and got[0][:3] == ((GUEST, 1024), (HOST, 6801), 5) and
               re.search(r"info 96 5 7$", got[0][4]),
               "one socket by its four values, in FIN_WAIT2 with timestamps, SACK and window scaling: %s" % got, log)
    n = 4
    for length, want in DIAG_LENGTHS:
        rows, err = diag_rows(log, n)
        n += 1
        if want == 0:
            peer.check(err == 0 and rows is not None and sorted(r[:4] for r in rows) == proc,
                       "a request of %s bytes dumps every socket: %s" % (length, rows))
        else:
            peer.check((rows, err) == ([], want), "a request of %s bytes: error %d (%s, %s)" % (length, want, rows, err))
    for what, _, want in DIAG_FILTERS:
        rows, err = diag_rows(log, n)
        n += 1
        names = sorted(named.get(r[:2], "?") for r in rows or [])
        peer.check(err == 0 and names == sorted(want) and all(r[:4] in proc for r in rows),
                   "the filter \"%s\" keeps %s: %s (error %s)" % (what, sorted(want), names, err))
    for what, _ in DIAG_BAD_FILTERS + [("a jump past the end", b"")]:
        rows, err = diag_rows(log, n)
        n += 1
        peer.check((rows, err) == ([], 22), "a filter with %s is refused with EINVAL: %s, %s" % (what, rows, err))


def sockstat_tcp(log, n):
    """The TCP line of the guest's nth /proc/net/sockstat."""
    dumps = re.findall(r"--- /proc/net/sockstat\n(.*?)--- end", log, re.S)
    lines = [l for l in dumps[n].splitlines() if l.startswith("TCP:")] if len(dumps) > n else []
    return lines[0] if lines else None


def case_bad(a, work):
    """Malformed and out-of-window segments from scapy against a guest listener and its
    established connections: each dropped or answered with a RST as it should be, no oops,
    the connection still taking data after the drops, and sockstat back at its start."""
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    from scapy.all import IP, TCP, Raw
    net = Net(work)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    # A raw TCP socket sees a copy of every segment the host receives.
    heard = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    heard.settimeout(10)

    def sr1(p):
        """Sends p and gives the guest's next segment to its port, or None."""
        heard.setblocking(False)
        while True:
            try:
                heard.recv(65536)
            except BlockingIOError:
                break
        heard.settimeout(10)
        raw.sendto(bytes(p), (GUEST, 0))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                r = IP(heard.recv(65536))
            except socket.timeout:
                return None
            if r.src == GUEST and TCP in r and r[TCP].dport == p[TCP].sport:
                return r
        return None

    def send(*packets):
        for p in packets:
            raw.sendto(bytes(p), (GUEST, 0))
        time.sleep(0.2)

    def bad_sum(p):
        good = IP(bytes(p))[TCP].chksum
        p[TCP].chksum = good ^ 0x5555
        return p
    # The host's own stack would reset the guest's answers to scapy's ports; scapy's own
    # segments go out with a TTL of 65.
    netns.sh("nft", "-f", "-", input="table inet norst {\n chain out {\n  type filter hook output priority 0;\n"
             "  tcp sport 20000-20199 tcp flags & rst == rst ip ttl != 65 drop\n }\n}\n")
    # Freed buffer heads go straight back to their cache, so that its count is the heads in use.
    steps = ["write /proc/sys/net/core/hot_list_length 0", "nap 500", "cat /proc/net/snmp", "cat /proc/net/sockstat",
             "cat /proc/slabinfo", "bg recv 5500 4 1 0", "recv 5501 4 2 0",
             "wait", "nap 1500", "cat /proc/net/snmp", "cat /proc/net/sockstat", "cat /proc/slabinfo"]
    run = boot(a, work, steps)

    def opened(port, sport):
        """scapy's handshake with the guest's listener: the header to build on and the guest's ISN."""
        synack = sr1(IP(src=HOST, dst=GUEST, ttl=65) / TCP(sport=sport, dport=port, flags="S", seq=1000))
        if not peer.check(synack is not None and synack[TCP].flags == "SA" and synack[TCP].ack == 1001,
                          "the guest answers scapy's SYN from %d" % sport):
            return None
        isn = synack[TCP].seq
        send(IP(src=HOST, dst=GUEST, ttl=65) / TCP(sport=sport, dport=port, flags="A", seq=1001, ack=isn + 1))
        return lambda **kw: IP(src=HOST, dst=GUEST, ttl=65) / TCP(sport=sport, dport=port, seq=kw.pop("seq", 1001),
                                                           ack=isn + 1, window=8192, **kw), isn

    junk = Raw(b"\xff\xff")
    if peer.check(run.wait_for(r"listening on 5500", 120), "the guest listens on 5500", run.log()):
        base = lambda **kw: IP(src=HOST, dst=GUEST, ttl=65) / TCP(sport=20150, dport=5500, **kw)
        # To the listener: a bad checksum, a short data offset, a stray ACK (the one answered).
        send(bad_sum(base(flags="S", seq=5)), base(flags="S", seq=5, dataofs=4),
             base(flags="A", seq=77, ack=0x23456789))
        got = opened(5500, 20170)
        if got:
            seg, isn = got
            opts = [b"\x02\x00\x00\x00", b"\x08\x01\x00\x00", b"\x01\x01\x08\x0a"]
            send(bad_sum(seg(flags="PA") / junk), seg(flags="PA", dataofs=4) / junk,
                 seg(flags="PA", dataofs=15) / junk,
                 *[seg(flags="A", dataofs=6) / Raw(o) for o in opts],
                 seg(flags="R", seq=1001 + 1000000), seg(flags="S", seq=1001 + 1000000))
            ack = sr1(seg(flags="PA") / Raw(pattern(5)))
            peer.check(ack is not None and ack[TCP].ack == 1006,
                       "after the bad segments the guest takes 5 bytes: %s" % (ack and ack[TCP].ack))
            send(seg(flags="FA", seq=1006))
            run.wait_for(r"received 5 bad", 30)
            time.sleep(0.5)
            # While the guest closes: junk past the FIN, a bad checksum, an old RST; then the
            # last ACK ends it.
            send(seg(flags="PA", seq=1007) / junk, bad_sum(seg(flags="PA", seq=1007) / junk),
                 seg(flags="R", seq=1007 + 1000000), IP(src=HOST, dst=GUEST, ttl=65) /
                 TCP(sport=20170, dport=5500, flags="A", seq=1007, ack=isn + 2))
    if peer.check(run.wait_for(r"listening on 5501", 60), "the guest listens on 5501", run.log()):
        for sport, flags, what in ((20171, "S", "SYN"), (20172, "R", "RST")):
            got = opened(5501, sport)
            if got:
                seg, _ = got
                send(seg(flags="A", seq=1001 + 1000000) / junk)
                send(seg(flags=flags, seq=1001))
                run.wait_for(r"received \d+ bad \d+ error \d+ from 192.0.2.1:%d" % sport, 20)
    run.wait_for(r"tcpconn: done", 60)
    status, log = run.finish(60)
    net.stop()
    peer.no_faults(log)
    peer.check(status == 0 and "received 5 bad 0 error 0 from 192.0.2.1:20170" in log,
               "the guest reads exactly the 5 good bytes on 20170, none of the junk", log)
    for sport in (20171, 20172):
        peer.check("received 0 bad 0 error 104 from 192.0.2.1:%d" % sport in log,
                   "an in-window %s resets the connection from %d: ECONNRESET" %
                   ("SYN" if sport == 20171 else "RST", sport), log)
    rst = net.fields("ip.src == %s && tcp.dstport == 20150" % GUEST, "tcp.flags.reset", "tcp.seq", "tcp.flags.ack")
    peer.check(rst == [["1", str(0x23456789), "0"]],
               "the stray ACK to the listener alone gets an answer: a RST at its acknowledgement: %s" % rst)
    synacks = net.fields("ip.src == %s && tcp.srcport == 5500 && tcp.flags.syn == 1" % GUEST, "tcp.dstport")
    peer.check(synacks == [["20170"]], "only the good SYN gets a SYN-ACK: %s" % synacks)
    answers = net.fields("ip.src == %s && tcp.dstport == 20170 && tcp.flags.reset == 1" % GUEST, "frame.number")
    peer.check(not answers, "nothing on the established connection is answered with a RST: %s" % answers)
    first = re.search(r"--- /proc/net/snmp\n.*?--- end", log, re.S)
    start = first.group(0) if first else ""
    before, after = snmp(start, "InErrs"), snmp(log, "InErrs")
    rsts = None if None in (snmp(start, "OutRsts"), snmp(log, "OutRsts")) else \
        snmp(log, "OutRsts") - snmp(start, "OutRsts")
    print("guest InErrs %s -> %s, OutRsts +%s" % (before, after, rsts))
    peer.check(rsts is not None and rsts >= 1, "the listener's RST counted in OutRsts: +%s" % rsts)
    # Bad checksums (3) and short data offsets (2) are counted; the offset past the segment
    # is dropped before the checksum is looked at.
    peer.check(before is not None and after is not None and after - before >= 5,
               "InErrs rises by the bad checksums and short offsets: %s -> %s" % (before, after), log)
    heads = [int(m) for m in re.findall(r"\nskbuff_head_cache +(\d+)", log)]
    peer.check(len(heads) == 2 and heads[1] <= heads[0],
               "socket buffers in use back at their start: %s" % heads, log)
    peer.check(sockstat_tcp(log, 0) is not None and sockstat_tcp(log, 0) == sockstat_tcp(log, 1),
               "sockstat's TCP counts back at their start: %s / %s" % (sockstat_tcp(log, 0), sockstat_tcp(log, 1)), log)


# The MTU each fragmentation-needed gives, by the quoted destination port.
NEXT_HOP_MTU = {6901: 1000, 6902: 800, 6903: 400}


def case_icmp(a, work):
    """ICMP errors from scapy quoting the guest's own segments: a port unreachable for its SYN
    ends the connect with ECONNREFUSED at once; a fragmentation-needed for its data segments
    (which the wire loses) makes it send smaller ones, and the transfer completes intact."""
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    from scapy.all import IP, ICMP, TCP, AsyncSniffer
    net = Net(work)
    netns.drop_guest_frames("tap0", "tcp dport 6900")
    netns.drop_guest_frames("tap0", "tcp dport 6901 ip length > 1000", table="bigdrop")
    # Data to 6902 is never acknowledged, so that no ACK clears the soft error.
    netns.drop_guest_frames("tap0", "tcp dport { 6902, 6903 } tcp flags & syn == 0 ip length > 52", table="datadrop")
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    quoted = []

    def answer(p):
        # The quoted IP header and the first 8 bytes of the TCP header.
        ip = p[IP]
        head = bytes(ip)[:ip.ihl * 4 + 8]
        if ip[TCP].dport == 6900:
            error = ICMP(type=3, code=3)
        else:
            error = ICMP(type=3, code=4, nexthopmtu=NEXT_HOP_MTU[ip[TCP].dport])
        quoted.append(ip[TCP].dport)
        raw.sendto(bytes(IP(src=HOST, dst=GUEST, ttl=65) / error / head), (GUEST, 0))
    sniffer = AsyncSniffer(iface="tap0", prn=answer, store=False,
                           filter="src host %s and ((tcp dst port 6900 and tcp[13] & 2 != 0) or "
                                  "(tcp dst port 6901 and greater 1015) or (tcp dst port 6902 and greater 815) or "
                                  "(tcp dst port 6903 and greater 615))" % GUEST)
    sniffer.start()
    time.sleep(1)
    sink, path = socat_server(work, 6901)
    held = holder(6902), holder(6903)
    run = boot(a, work, ["send %s 6900 1 111" % HOST, "send %s 6901 100000" % HOST, "soft %s 6902 3000 1000" % HOST,
                         "soft %s 6903 3000 1000 2" % HOST, "cat /proc/net/snmp"])
    log = finish(run, 120)
    sniffer.stop()
    net.stop()
    sink.wait(30)
    peer.check(re.search(r"tcpconn: connect %s:6900 error 111" % HOST, log) is not None,
               "a port unreachable quoting the SYN: ECONNREFUSED", log)
    syns = net.fields("ip.src == %s && tcp.dstport == 6900" % GUEST, "frame.number")
    peer.check(len(syns) == 1, "the connect ends at the first SYN's error, without a retry: %s" % syns)
    with open(path, "rb") as f:
        got = f.read()
    peer.check(got == pattern(100000), "the bytes behind the lowered path MTU arrive intact: %d" % len(got))
    sizes = [int(r[0]) for r in net.fields("ip.src == %s && tcp.dstport == 6901 && tcp.len > 0" % GUEST, "tcp.len")]
    big = [i for i, n in enumerate(sizes) if n > 960]
    print("errors sent for ports %s; the guest's segment sizes %s" % (quoted, sorted(set(sizes))))
    m = re.search(r"step send %s 6901 .*?\ntcpconn: so_error (-?\d+) then (-?\d+)" % HOST, log, re.S)
    # Every acknowledgement clears the soft error: none is left once the transfer is done.
    peer.check(m is not None and m.groups() == ("0", "0"),
               "SO_ERROR after the acknowledged transfer: 0: %s" % (m and m.groups(),), log)
    # No ACK comes on 6902 and 6903. A path lowered to the MTU given leaves no soft error; one
    # that cannot go as low (the floor of 552 is taken and locked) leaves EMSGSIZE, reported
    # once, on a sock that insists on discovery (mode 2).
    for port, want in ((6902, ("0", "0")), (6903, ("90", "0"))):
        m = re.search(r"step soft %s %d .*?\ntcpconn: so_error (-?\d+) then (-?\d+)" % (HOST, port), log, re.S)
        peer.check(port in quoted and m is not None and m.groups() == want,
                   "SO_ERROR after a fragmentation-needed of MTU %d: %s (%s)" % (NEXT_HOP_MTU[port], want,
                                                                              m and m.groups()), log)
    sizes = [int(r[0]) for r in net.fields("ip.src == %s && tcp.dstport == 6903 && tcp.len > 0" % GUEST, "tcp.len")]
    peer.check(sizes and sizes[-1] == 500, "6903's segments shrink to the floor's 500 bytes: %s" % sizes)
    peer.check(6901 in quoted and big and len(big) < 10 and max(sizes[big[-1] + 1:] or [0]) <= 960,
               "after the fragmentation-needed errors (%d) the guest's segments fit 1000 bytes: %s" %
               (quoted.count(6901), sorted(set(sizes))))


CASES = {"open": case_open, "timers": case_timers, "timewait": case_timewait, "cookies": case_cookies,
         "loss": case_loss, "recovery": case_recovery, "dsack": case_dsack, "ecn": case_ecn,
         "edges": case_edges, "diag": case_diag, "bad": case_bad, "icmp": case_icmp, "reuse": case_reuse,
         "twexpiry": case_twexpiry, "hostopts": case_hostopts, "silent": case_silent}


if __name__ == "__main__":
    netns.isolate()
    atexit.register(netns.cleanup)
    peer.case_main(CASES, "tcp-conn-")
