#!/usr/bin/env python3
"""The host side of the A2232 peer test: boots a small initrd whose program
(tests/serial/guest/a2232ports.c) drives the ports of two A2232 boards (normal and turbo
crystal) on ptys of the emulator, beside a third board whose program never answers the
crystal test. Transport only: the ptys carry the bytes, the console the kernel's messages.

usage: a2232-peer.py --ruze R --kernel K --userland DIR
"""
import os, re, select, subprocess, sys, tempfile, time, tty
from board_initrd import board_arguments, board_command, make_initrd

PORTS = [f"a2232.{b}.{p}" for b in (0, 1) for p in range(7)]
EVENTS = ["30:a2232.0.2:cd=0"]


def main():
    a = board_arguments()
    with tempfile.TemporaryDirectory() as tmp:
        image = make_initrd(a.userland, tmp, "a2232ports", [(f"ttyY{n}", 224, n) for n in range(22)])
        cmd = board_command(a, image, ["-a2232", "-a2232", "crystal=turbo", "-a2232", "firmware-stall=on"],
                            PORTS, EVENTS, "a2232ports", "900")
        print("+ " + " ".join(cmd), flush=True)
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ptys = {}
        deadline = time.time() + 30
        while time.time() < deadline and len(ptys) < len(PORTS):
            line = proc.stderr.readline().decode("latin-1")
            if not line:
                break
            m = re.search(r"ruze: (a2232\.\d\.\d) on (\S+)", line)
            if m:
                fd = os.open(m.group(2), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                tty.setraw(fd)
                ptys[m.group(1)] = fd
        got = {p: b"" for p in PORTS}
        console = b""
        answered = set()

        def fail(why):
            print(console.decode("latin-1"))
            for p in PORTS:
                print(f"{p}: {got[p][:120]!r}")
            print("---- FAIL: " + why)
            proc.kill()
            sys.exit(1)

        if len(ptys) < len(PORTS):
            fail("the emulator named only %d ptys" % len(ptys))
        shell = None
        deadline = time.time() + 240
        while time.time() < deadline:
            r, _, _ = select.select([proc.stdout.fileno()] + list(ptys.values()), [], [], 0.05)
            for p, fd in ptys.items():
                if fd in r:
                    try:
                        got[p] += os.read(fd, 65536)
                    except OSError:
                        pass
                n = PORTS.index(p)
                m = re.search(rb"PING%d:(.{200})\n" % n, got[p], re.S)
                if m and p not in answered:
                    want = bytes(0x21 + (i * 5 + n) % 94 for i in range(200))
                    if m.group(1) != want:
                        fail(f"{p} sent {m.group(1)!r}, not {want!r}")
                    os.write(fd, b"PONG%d:0123456789abcdef\n" % n)
                    answered.add(p)
            if proc.stdout.fileno() in r:
                data = os.read(proc.stdout.fileno(), 65536)
                if not data:
                    break
                console += data
            if shell is None and b"SHELL ON ttyY9" in console:
                shell = ptys["a2232.1.2"]
                shell_state = 0
            if shell is not None:
                text = got["a2232.1.2"]
                if shell_state == 0 and text.rstrip().endswith(b"#"):
                    os.write(shell, b"echo login-ok\n")
                    shell_state = 1
                elif shell_state == 1 and b"\r\nlogin-ok\r\n" in text:
                    os.write(shell, b"exit\n")
                    shell_state = 2
            if re.search(rb"\d+ passed, \d+ failed", console):
                break
        status = proc.wait(timeout=120)
        console += proc.stdout.read()
        text = console.decode("latin-1")
        print(text)
        for want in ["Commodore A2232 driver initializing.", "Commodore A2232 found (#2).",
                     "A2232 oscillator crystal detected by 65EC02 software: Normal crystal.",
                     "A2232 oscillator crystal detected by 65EC02 software: Turbo crystal.",
                     "65EC02 software could not determine A2232 oscillator crystal: Unknown crystal.",
                     "Total: 3 A2232 boards initialized.",
                     "a2232: Board 0 Port 6 unsupported baud rate: 38400 baud. Using another."]:
            if want not in text:
                fail(f"the console lacks {want!r}")
        if "Board 1 Port 6 unsupported" in text:
            fail("the turbo board refused 38400")
        m = re.search(r"(\d+) passed, (\d+) failed", text)
        if not m or m.group(2) != "0" or status != 0:
            fail(f"guest reported {m.group(0) if m else 'nothing'}, emulator exit status {status}")
        if len(answered) != len(PORTS):
            fail(f"only {len(answered)} ports sent their line")
        print("PASS")


if __name__ == "__main__":
    main()
