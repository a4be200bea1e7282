#!/usr/bin/env python3
"""The host side of the IOBlix peer test: boots a small initrd whose program
(userland/tests/serialboards.c) drives the ports of two IOBlix boards (the second with two
UARTs fitted), each port on a pty of the emulator. Transport only: the ptys carry the bytes
and the console the handshakes; the line changes come from -port-event at emulated times.

usage: ioblix-peer.py --ruze R --kernel K --userland DIR
"""
import argparse, os, re, select, subprocess, sys, tempfile, time, tty
from board_initrd import make_initrd

PORTS = ["ioblix.0.0", "ioblix.0.1", "ioblix.0.2", "ioblix.0.3", "ioblix.1.0", "ioblix.1.1"]
EVENTS = ["40:ioblix.0.2:cts=0", "43:ioblix.0.2:cts=1", "50:ioblix.0.3:cd=0", "55:ioblix.0.3:cd=1",
          "60:ioblix.1.0:break"]

class Peer:
    def __init__(self, a, image):
        cmd = [a.ruze, "-kernel", a.kernel, "-initrd", image, "-serial", "stdio", "-nographic",
               "-timeout-virtual", "600", "-ioblix", "-ioblix", "uarts=2"]
        for p in PORTS:
            cmd += ["-port", p + "=pty"]
        for e in EVENTS:
            cmd += ["-port-event", e]
        cmd += ["-append", "console=ttyS0 root=/dev/ram0 serialboards"]
        print("+ " + " ".join(cmd), flush=True)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.ptys = {}
        deadline = time.time() + 30
        while time.time() < deadline and len(self.ptys) < len(PORTS):
            line = self.proc.stderr.readline().decode("latin-1")
            if not line:
                break
            m = re.search(r"ruze: (ioblix\.\d\.\d) on (\S+)", line)
            if m:
                fd = os.open(m.group(2), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                tty.setraw(fd)
                self.ptys[m.group(1)] = fd
        self.console = b""
        self.got = {p: b"" for p in PORTS}
        self.pending = {p: b"" for p in PORTS}
        if len(self.ptys) < len(PORTS):
            self.fail("the emulator named only %d ptys" % len(self.ptys))

    def fail(self, why):
        print(self.console.decode("latin-1"))
        for p in PORTS:
            print(f"{p}: {self.got[p][:200]!r}")
        print("---- FAIL: " + why)
        self.proc.kill()
        sys.exit(1)

    def pump(self, timeout):
        fds = [self.proc.stdout.fileno()] + list(self.ptys.values())
        wfds = [self.ptys[p] for p in PORTS if self.pending[p]]
        r, w, _ = select.select(fds, wfds, [], timeout)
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
        if self.proc.stdout.fileno() in r:
            data = os.read(self.proc.stdout.fileno(), 65536)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--userland", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        p = Peer(a, make_initrd(a.userland, tmp, "serialboards", [(f"ttyS{n}", 4, 64 + n) for n in range(1, 9)]))
        timed = p.wait_console(rb"TIMED PHASES DONE", timeout=240)
        # Output held back by CTS came out once CTS returned.
        p.wait_port("ioblix.0.2", rb"C{100}")

        for n, port in enumerate(PORTS, start=1):
            m = p.wait_port(port, rb"PING%d:(.{200})\n" % n)
            want = bytes(0x21 + (i * 7 + n) % 94 for i in range(200))
            if m.group(1) != want:
                p.fail(f"{port} sent {m.group(1)!r}, not {want!r}")
            p.send(port, b"PONG%d:" % n + bytes(range(0xa1, 0xa1 + 32)) + b"\n")

        p.wait_console(rb"XOFF\?", start=timed.end())
        mark = len(p.got["ioblix.0.0"])
        p.send("ioblix.0.0", b"\x13M")
        p.drain(0.3)
        p.say("sent")
        xon = p.wait_console(rb"XON\?", start=timed.end())
        p.drain(1.0)
        if b"H" in p.got["ioblix.0.0"][mark:]:
            p.fail("output went out after XOFF")
        p.send("ioblix.0.0", b"\x11")
        p.wait_port("ioblix.0.0", rb"H{20}", start=mark)

        p.wait_console(rb"FLOOD\?", start=xon.end())
        flood_mark = len(p.got["ioblix.0.1"])
        p.send("ioblix.0.1", bytes(i % 251 for i in range(8000)))
        while p.pending["ioblix.0.1"]:
            p.pump(0.05)
        p.drain(0.5)
        p.say("flooded")
        p.wait_console(rb"flood: \d+ bytes came")
        if b"\x13" not in p.got["ioblix.0.1"][flood_mark:]:
            p.fail("no XOFF came while the port's input was full")

        p.wait_console(rb"SHELL ON ttyS6")
        prompt = p.wait_port("ioblix.1.1", rb"# ")
        p.send("ioblix.1.1", b"echo login-ok\n")
        p.wait_port("ioblix.1.1", rb"\r\nlogin-ok\r\n", start=prompt.end())
        p.send("ioblix.1.1", b"exit\n")

        result = p.wait_console(rb"(\d+) passed, (\d+) failed", timeout=120)
        status = p.proc.wait(timeout=120)
        print(p.console.decode("latin-1"))
        if result.group(2) != b"0" or status != 0:
            p.fail(f"guest reported {result.group(0)!r}, emulator exit status {status}")
        print("PASS")


if __name__ == "__main__":
    main()
