"""A guest program driven over its console while the host watches the TAP: a command loop
such as tests/route/guest/route-wire.c's (each command ends with "PROGRAM: end N") and a capture
of every frame with the host time it was seen."""
import os, re, socket, subprocess, threading, time

import netns, peer
from scapy.all import IP, Ether, wrpcap

GUEST_MAC = bytes([0x02, 0x52, 0x55, 0x5a, 0x00, 0x01])   # the X-Surf's PROM, port 1
GUEST = netns.GUEST


class Guest:
    """The emulator with a command loop on its console (route-wire unless named): commands in,
    each one's output and result out."""

    def __init__(self, cmd, program="route-wire"):
        self.program = program
        self.text = ""
        self.lock = threading.Lock()
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            chunk = self.p.stdout.read1(4096)
            if not chunk:
                return
            with self.lock:
                self.text += chunk.decode("latin-1").replace("\r", "")

    def wait_for(self, pattern, timeout, since=0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                m = re.compile(pattern).search(self.text, since)
            if m:
                return m
            if self.p.poll() is not None:
                time.sleep(0.2)
                with self.lock:
                    return re.compile(pattern).search(self.text, since)
            time.sleep(0.02)
        return None

    def start(self, line):
        """Sends a command; the mark its end is looked for after."""
        with self.lock:
            since = len(self.text)
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()
        return since

    def end(self, since, timeout=60):
        """(result, output) of the command started at since; result None when it never ended."""
        m = self.wait_for(re.escape(self.program) + r": end (-?\d+)\n", timeout, since)
        if not m:
            return None, self.text[since:]
        return int(m.group(1)), self.text[since:m.start()]

    def do(self, line, timeout=60):
        return self.end(self.start(line), timeout)

    def must(self, line, want=0, timeout=60):
        r, out = self.do(line, timeout)
        peer.check(r == want, "%r gives %s, not %s" % (line, want, r), out)
        return out

    def finish(self):
        try:
            self.p.stdin.write(b"quit\n")
            self.p.stdin.flush()
        except OSError:
            pass
        try:
            self.p.wait(120)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        time.sleep(0.2)
        return self.p.returncode, self.text


class Wire:
    """Every frame on the TAP, with the host time it was seen."""

    def __init__(self, dev):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
        self.sock.bind((dev, 0))
        self.sock.settimeout(0.1)
        self.mac = self.sock.getsockname()[4]
        self.frames, self.sent, self.stop = [], [], threading.Event()
        self.t = threading.Thread(target=self._catch, daemon=True)
        self.t.start()

    def _catch(self):
        while not self.stop.is_set():
            try:
                self.frames.append((time.monotonic(), self.sock.recv(65536)))
            except socket.timeout:
                pass

    def mark(self):
        return len(self.frames)

    def since(self, mark):
        time.sleep(0.3)
        return [f for _, f in self.frames[mark:]]

    def send(self, packet, dst=GUEST_MAC):
        """A frame from the host's link address; kept in sent (the capture never sees it)."""
        frame = dst + self.mac + b"\x08\x00" + bytes(packet)
        self.sent.append(frame)
        self.sock.send(frame)


def from_guest(frames, proto=None, dst=None):
    """The guest's IPv4 frames, as scapy Ether packets."""
    out = []
    for f in frames:
        if f[6:12] != GUEST_MAC or f[12:14] != b"\x08\x00":
            continue
        e = Ether(f)
        if (proto is None or e[IP].proto == proto) and (dst is None or e[IP].dst == dst):
            out.append(e)
    return out


def tcpdump(frames, work, name, *flags):
    """tcpdump's reading of frames, written to a pcap file first."""
    path = os.path.join(work, name + ".pcap")
    wrpcap(path, [Ether(f) for f in frames])
    r = subprocess.run(["tcpdump", "-r", path, "-nn", "-e"] + list(flags), capture_output=True, text=True)
    peer.check(r.returncode == 0, "tcpdump reads %s" % name, r.stderr)
    return r.stdout




def boot(a, work, bins=("routeq", "nbr"), address="%s/%d" % (netns.HOST, netns.PREFIX), more=()):
    """The TAP with the host's address, its capture, and the guest up as 192.0.2.2/24 on eth0;
    more: further emulator arguments (a second board)."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0", address)
    wire = Wire("tap0")
    image = peer.make_initrd(work, peer.programs(a.userland, "route-wire", bins=bins), size_kb=2048)
    g = Guest([a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-initrd", image, "-serial", "stdio",
               "-nographic", "-timeout-virtual", "600", "-net", "xsurf,tap=tap0"] + list(more) +
              ["-append", "console=ttyS0 root=/dev/ram0 route-wire"])
    if peer.check(g.wait_for(r"route-wire: ready", 120) is not None, "the guest starts"):
        g.must("addr eth0 %s" % GUEST)
    return g, wire


def close(g, wire):
    status, log = g.finish()
    wire.stop.set()
    wire.t.join(2)
    peer.no_faults(log)
    peer.check(status == 0 and re.search(r"[1-9][0-9]* passed, 0 failed", log), "the guest's checks", log)


def session(a, work, steps, bins=("routeq", "nbr"), more=()):
    """Boots, runs each step (guest, wire, work) while the guest lives, and closes."""
    g, wire = boot(a, work, bins, more=more)
    try:
        for step in steps:
            if g.p.poll() is not None:
                break
            step(g, wire, work)
    finally:
        close(g, wire)


def main(cases, prefix):
    ap = peer.arguments("--ruze", "--kernel", "--userland")
    ap.add_argument("--case", required=True, choices=sorted(cases))
    a = ap.parse_args()
    netns.isolate()
    import shutil, sys, tempfile
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        cases[a.case](a, work)
    finally:
        netns.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


def boot_program(a, work, program, board="xsurf", net_options="", files=(), bins=(), more=(),
                 size_kb=2048, address=None, machine="a4000", words=""):
    """A TAP (with the host's address when given, IPv6 off so the host's stack stays quiet),
    its capture, and the guest running program's command loop over -net BOARD,tap=tap0;
    words go on the kernel's command line."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0", address)
    wire = Wire("tap0")
    image = peer.make_initrd(work, peer.programs(a.userland, program, bins=bins), size_kb=size_kb,
                             files=files)
    g = Guest([a.ruze, "-machine", machine, "-kernel", a.kernel, "-initrd", image, "-serial", "stdio",
               "-nographic", "-timeout-virtual", "600", "-net", board + ",tap=tap0" + net_options] +
              list(more) + ["-append", "console=ttyS0 root=/dev/ram0 " + (words + " " if words else "") + program], program)
    peer.check(g.wait_for(program + r": ready", 120) is not None, "the guest starts")
    return g, wire
