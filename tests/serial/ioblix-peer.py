#!/usr/bin/env python3
"""The host side of the IOBlix peer test: boots a small initrd whose program
(tests/serial/guest/serialboards.c) drives the ports of two IOBlix boards (the second with two
UARTs fitted), each port on a pty of the emulator. Transport only: the ptys carry the bytes
and the console the handshakes; the line changes come from -port-event at emulated times.

usage: ioblix-peer.py --ruze R --kernel K --userland DIR
"""
import tempfile
from board_initrd import board_arguments, board_command, make_initrd
from board_peer import Peer

PORTS = ["ioblix.0.0", "ioblix.0.1", "ioblix.0.2", "ioblix.0.3", "ioblix.1.0", "ioblix.1.1"]
EVENTS = ["40:ioblix.0.2:cts=0", "43:ioblix.0.2:cts=1", "50:ioblix.0.3:cd=0", "55:ioblix.0.3:cd=1",
          "60:ioblix.1.0:break"]


def main():
    a = board_arguments()
    with tempfile.TemporaryDirectory() as tmp:
        image = make_initrd(a.userland, tmp, "serialboards", [(f"ttyS{n}", 4, 64 + n) for n in range(1, 9)])
        cmd = board_command(a, image, ["-ioblix", "-ioblix", "uarts=2"], PORTS, EVENTS, "serialboards")
        p = Peer(cmd, PORTS)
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

        p.finish()


if __name__ == "__main__":
    main()
