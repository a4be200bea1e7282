"""Ethernet ports against the host's stack, each case in a network namespace of its own:
paced time while a TAP is attached, what the port records, and exact runs without a cable.

    ether-peer.py --ruze R --kernel K --initrd I --case NAME
"""
import argparse, os, re, shutil, socket, struct, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns, peer

STATS = re.compile(r"ruze: (\d+) instructions, ([0-9.]+) s emulated, ([0-9.]+) s host")


class Run:
    """The emulator in the background, its console read line by line with the host time of
    each line."""

    def __init__(self, cmd):
        self.lines = []
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.p.stdout:
            self.lines.append((time.monotonic(), raw.decode("latin-1").replace("\r", "").rstrip("\n")))

    def wait_for(self, pattern, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for t, l in list(self.lines):
                if re.search(pattern, l):
                    return t
            if self.p.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.02)
        return None

    def finish(self, timeout):
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.reader.join(5)
        return self.p.returncode, "\n".join(l for _, l in self.lines)


def command(a, net, more=()):
    return peer.emulator(a, "a4000", 120, ["-initrd", a.initrd, "-stats"] + net + list(more),
                         "console=ttyS0 root=/dev/ram0 ether-paced")


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, = struct.unpack_from("<I", data)
    peer.check(magic == 0xa1b2c3d4 and struct.unpack_from("<I", data, 20)[0] == 1,
               "the pcap file has the header of an Ethernet capture")
    frames, at = [], 24
    while at + 16 <= len(data):
        _, _, incl, orig = struct.unpack_from("<IIII", data, at)
        frames.append(data[at + 16:at + 16 + incl])
        at += 16 + incl
    return frames


def arp_request(src_mac):
    """A 42-byte ARP request from the host, as its stack sends one before padding."""
    return (b"\xff" * 6 + src_mac + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + src_mac +
            socket.inet_aton(netns.HOST) + b"\x00" * 6 + socket.inet_aton(netns.GUEST))


def case_paced_sleep(a, work):
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    pcap = os.path.join(work, "port.pcap")
    run = Run(command(a, ["-net", "ariadne2,tap=tap0,pcap=" + pcap]))
    began = run.wait_for(r"ether-paced: sleeping", 120)
    if peer.check(began is not None, "the guest starts its sleep"):
        # Frames from the host while the guest sleeps: a 42-byte ARP request and a 54-byte frame.
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        s.bind(("tap0", 0))
        host_mac = s.getsockname()[4]
        s.send(arp_request(host_mac))
        s.send(b"\xff" * 6 + host_mac + b"\x88\xb5" + bytes(range(40)))
        s.close()
    ended = run.wait_for(r"ether-paced: slept", 60)
    status, log = run.finish(60)
    peer.no_faults(log)
    peer.check(status == 0 and re.search(r"[1-9][0-9]* passed, 0 failed", log), "the guest ran", log)
    if began is not None and ended is not None:
        peer.check(ended - began >= 3.0, "a 3 s guest sleep takes %.2f s of host time with a TAP attached"
                   % (ended - began), log)
    m = STATS.search(log)
    if peer.check(m is not None, "-stats line", log):
        peer.check(float(m.group(2)) <= float(m.group(3)) + 0.05,
                   "emulated time %s s does not pass host time %s s" % (m.group(2), m.group(3)), log)
    peer.check("ruze: time paced to the host clock" in log, "-stats says the run was paced", log)
    frames = read_pcap(pcap)
    arp = [f for f in frames if f[12:14] == b"\x08\x06"]
    short = [f for f in frames if f[12:14] == b"\x88\xb5"]
    peer.check(len(arp) >= 1 and all(len(f) == 60 for f in arp) and arp[0][:42] == arp_request(arp[0][6:12]),
               "the 42-byte ARP request was padded to 60: %s" % [len(f) for f in arp])
    peer.check(len(short) == 1 and len(short[0]) == 60 and short[0][14:54] == bytes(range(40)),
               "the 54-byte frame was padded to 60 with its bytes intact")

    # Asked not to pace, a TAP run is not paced.
    status, log = peer.run(command(a, ["-net", "ariadne2,tap=tap0", "-pace", "off"]), 120)
    peer.check(status == 0 and "ruze: time not paced" in log, "-pace off overrides the TAP", log)


def case_unplugged_replay(a, work):
    """Without a cable nothing is paced or polled: two runs give the same console and count."""
    results = []
    for _ in range(2):
        status, log = peer.run(command(a, ["-net", "ariadne2", "-net", "xsurf"]), 120)
        peer.no_faults(log)
        m = STATS.search(log)
        peer.check(status == 0 and m is not None and "ruze: time not paced" in log and
                   re.search(r"[1-9][0-9]* passed, 0 failed", log), "an unplugged run", log)
        console = [l for l in log.splitlines() if not l.startswith("ruze:")]
        results.append((m.group(1) if m else None, console))
    peer.check(results[0][0] is not None and results[0][0] == results[1][0],
               "the same instruction count twice: %s, %s" % (results[0][0], results[1][0]))
    peer.check(results[0][1] == results[1][1], "the same console twice")


CASES = {"paced-sleep": case_paced_sleep, "unplugged-replay": case_unplugged_replay}


def main():
    ap = argparse.ArgumentParser()
    for n in ("--ruze", "--kernel", "--initrd"):
        ap.add_argument(n, required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    a = ap.parse_args()
    netns.isolate()
    work = tempfile.mkdtemp(prefix="ether-peer-")
    try:
        CASES[a.case](a, work)
    finally:
        netns.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


main()
