"""The host end of a serial-board peer test: runs the emulator with its board ports on ptys,
opens them raw, and pumps the console, the ports and the emulator's messages (where the
board trace goes) while the test waits for what it expects."""
import os, re, select, subprocess, sys, time, tty


class Peer:
    def __init__(self, cmd, ports):
        print("+ " + " ".join(cmd), flush=True)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.ports = ports
        self.ptys = {}
        self.console = b""
        self.trace = b""
        self.got = {p: b"" for p in ports}
        self.pending = {p: b"" for p in ports}
        deadline = time.time() + 30
        while time.time() < deadline and len(self.ptys) < len(ports):
            line = self.proc.stderr.readline().decode("latin-1")
            if not line:
                break
            m = re.search(r"ruze: (\w+\.\d\.\d) on (\S+)", line)
            if m:
                fd = os.open(m.group(2), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                tty.setraw(fd)
                self.ptys[m.group(1)] = fd
        os.set_blocking(self.proc.stderr.fileno(), False)
        if len(self.ptys) < len(ports):
            self.fail("the emulator named only %d ptys" % len(self.ptys))

    def fail(self, why):
        print(self.console.decode("latin-1"))
        for p in self.ports:
            print(f"{p}: {self.got[p][:200]!r}")
        print("emulator messages, the last of them:")
        print(self.trace[-3000:].decode("latin-1"))
        print("---- FAIL: " + why)
        self.proc.kill()
        sys.exit(1)

    def pump(self, timeout):
        out, err = self.proc.stdout.fileno(), self.proc.stderr.fileno()
        wfds = [self.ptys[p] for p in self.ports if self.pending[p]]
        r, w, _ = select.select([out, err] + list(self.ptys.values()), wfds, [], timeout)
        # Everything ready is taken in one go, so what the emulator wrote earlier on one
        # stream is in hand when a later line on another is looked at.
        if err in r:
            try:
                self.trace += os.read(err, 1 << 20)
            except BlockingIOError:
                pass
        for p, fd in self.ptys.items():
            if fd in r:
                try:
                    self.got[p] += os.read(fd, 65536)
                except OSError:
                    pass
            if fd in w:
                try:
                    n = os.write(fd, self.pending[p][:4096])
                    self.pending[p] = self.pending[p][n:]
                except BlockingIOError:
                    pass
        if out in r:
            data = os.read(out, 65536)
            if not data and self.proc.poll() is not None:
                self.fail("the emulator ended early (status %s)" % self.proc.returncode)
            self.console += data

    def wait_console(self, pattern, timeout=120, start=0):
        deadline = time.time() + timeout
        rx = re.compile(pattern)
        while time.time() < deadline:
            m = rx.search(self.console, start)
            if m:
                return m
            self.pump(0.05)
        self.fail(f"waited in vain for {pattern!r} on the console")

    def wait_port(self, port, pattern, timeout=60, start=0):
        deadline = time.time() + timeout
        rx = re.compile(pattern, re.S)
        while time.time() < deadline:
            m = rx.search(self.got[port], start)
            if m:
                return m
            self.pump(0.05)
        self.fail(f"waited in vain for {pattern!r} on {port}")

    def send(self, port, data):
        self.pending[port] += data

    def say(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def drain(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            self.pump(0.05)

    def finish(self, timeout=120):
        """Waits for the guest's summary and the emulator's end; fails unless all passed."""
        result = self.wait_console(rb"(\d+) passed, (\d+) failed", timeout=timeout)
        status = self.proc.wait(timeout=120)
        print(self.console.decode("latin-1"))
        if result.group(2) != b"0" or status != 0:
            self.fail(f"guest reported {result.group(0)!r}, emulator exit status {status}")
        print("PASS")
