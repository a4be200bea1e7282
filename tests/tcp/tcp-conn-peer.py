#!/usr/bin/python3
"""TCP connections between the guest (the tcpconn-peer program on an Ariadne II) and the host's
own stack, in a network namespace of the test's own, in paced time. The host plays its part
with socat, ss and scapy, and tcpdump records the wire for tshark.

    tcp-conn-peer.py --ruze R --kernel K --userland U --case NAME

Cases: "open" (passive and active opens with transfers checked on both ends, a backlog of 1
serving 20 clients, a refused connect, what ss sees negotiated against the guest's
/proc/net/tcp, ISNs and ephemeral ports), "timewait" (the guest closing first), "cookies"
(a SYN flood from scapy against a listener with SYN cookies on), "loss" (a transfer each way
through wirefilter's delay and loss).
"""
import argparse, hashlib, os, re, shutil, socket, subprocess, sys, tempfile, threading, time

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


def proc_net_tcp(log):
    """The rows of the last /proc/net/tcp the guest printed: (local, remote, state) as
    ("A.B.C.D", port) pairs and the state number."""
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
            rows.append((endpoint(f[1]), endpoint(f[2]), int(f[3], 16)))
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


CASES = {"open": case_open}


def main():
    ap = argparse.ArgumentParser()
    for n in ("--ruze", "--kernel", "--userland"):
        ap.add_argument(n, required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    a = ap.parse_args()
    netns.isolate()
    work = tempfile.mkdtemp(prefix="tcp-conn-")
    try:
        CASES[a.case](a, work)
    finally:
        netns.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
