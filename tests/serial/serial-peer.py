#!/usr/bin/env python3
"""The host side of the serial-port peer test: boots the test image with the serial port on a
pty and its modem lines on a socket, and plays the other end of the guest's script in
tests/serial/ktest/serial_peer.cpp. Transport only: the pty carries bytes, the socket carries the
emulator's line reports ("dtr D rts R", "txbreak B") and our commands ("cd 1", "cts 0", "break").

usage: serial-peer.py --ruze R --kernel K
"""
import argparse, os, re, select, socket, subprocess, sys, termios, time, tty

class Peer:
    def __init__(self, ruze, kernel):
        self.lines, theirs = socket.socketpair()
        cmd = [ruze, "-kernel", kernel, "-serial", "pty", "-nographic",
               "-serial-lines", f"fd:{theirs.fileno()}",
               "-append", "console=ttyS0 ktest=serial_peer serial_peer=host"]
        print("+ " + " ".join(cmd), flush=True)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=[theirs.fileno()])
        theirs.close()
        path = None
        deadline = time.time() + 30
        while time.time() < deadline and path is None:
            line = self.proc.stderr.readline().decode("latin-1")
            if not line:
                break
            m = re.search(r"serial port on (\S+)", line)
            if m:
                path = m.group(1)
        if path is None:
            self.fail("the emulator named no pty")
        self.pty = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.pty)
        self.log = b""
        self.reports = b""

    def fail(self, why):
        print(self.log.decode("latin-1") if hasattr(self, "log") else "")
        print("---- FAIL: " + why)
        self.proc.kill()
        sys.exit(1)

    def pump(self, timeout):
        r, _, _ = select.select([self.pty, self.lines], [], [], timeout)
        if self.pty in r:
            try:
                self.log += os.read(self.pty, 4096)
            except OSError:
                pass
        if self.lines in r:
            self.reports += self.lines.recv(4096)

    def wait_log(self, pattern, timeout=60, start=0):
        deadline = time.time() + timeout
        rx = re.compile(pattern)
        while time.time() < deadline:
            m = rx.search(self.log, start)
            if m:
                return m
            self.pump(0.05)
        self.fail(f"waited in vain for {pattern!r} on the serial line")

    def wait_report(self, text, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.reports:
                return
            self.pump(0.05)
        self.fail(f"waited in vain for the line report {text!r}; got {self.reports!r}")

    def send(self, data):
        os.write(self.pty, data)

    def command(self, text):
        self.lines.sendall(text.encode() + b"\n")

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    a = ap.parse_args()
    p = Peer(a.ruze, a.kernel)
    p.command("cts 1")
    p.command("dsr 1")
    p.command("cd 1")

    ready = p.wait_log(rb"PEER READY\r?\n")
    p.wait_report(b"dtr 1 rts 1")
    data = bytes((ord("a") + i % 26) for i in range(96))
    p.send(data)
    echo = p.wait_log(rb"([A-Z]{96})\r?\nECHOED", start=ready.end())
    if echo.group(1) != data.upper():
        p.fail(f"echo {echo.group(1)!r} is not {data.upper()!r}")

    p.command("break")
    p.wait_report(b"txbreak 1")
    p.wait_report(b"txbreak 0")

    dropped = p.wait_log(rb"DTR DROPPED", start=echo.end())
    p.wait_report(b"dtr 0 rts 1")

    p.command("cts 0")
    p.send(b"c")
    # The guest's output must wait while CTS is down.
    held = re.compile(rb"HELD BACK")
    deadline = time.time() + 1.0
    while time.time() < deadline:
        p.pump(0.05)
    if held.search(p.log, dropped.end()):
        p.fail("output went out while CTS was down")
    p.command("cts 1")
    p.send(b"g")
    watching = p.wait_log(rb"WATCHING CARRIER", start=dropped.end())
    p.wait_log(rb"HELD BACK", start=dropped.end())
    p.command("cd 0")

    result = p.wait_log(rb"ktest: (\d+) passed, (\d+) failed", start=watching.end())
    status = p.proc.wait(timeout=60)
    if result.group(2) != b"0" or result.group(1) == b"0" or status != 0:
        p.fail(f"guest reported {result.group(0)!r}, emulator exit status {status}")
    print(p.log.decode("latin-1"))
    print("PASS")

if __name__ == "__main__":
    main()
