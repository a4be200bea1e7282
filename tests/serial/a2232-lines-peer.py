#!/usr/bin/env python3
"""The host side of the A2232 line test: boots a small initrd whose program
(tests/serial/guest/a2232lines.c) drives the seven ports of a turbo-crystal A2232 at 38400 bit/s
(one also through its call-out device) and one IOBlix port, each on a pty of the emulator,
with -trace board showing the board's RTS and the settings it gives its ACIAs. The line
changes come from -port-event at emulated times; the console carries the handshakes.

usage: a2232-lines-peer.py --ruze R --kernel K --userland DIR
"""
import re, sys
from board_initrd import board_arguments, board_command, make_initrd
from board_peer import Peer

PORTS = [f"a2232.0.{p}" for p in range(7)] + ["ioblix.0.0"]
EVENTS = ["20:a2232.0.1:cts=0", "70:a2232.0.1:cts=1",
          "75:a2232.0.1:cts=0", "85:a2232.0.1:cts=1",
          "90:a2232.0.1:cts=0", "135:a2232.0.1:cts=1",
          "140:a2232.0.2:cd=0", "145:a2232.0.2:cd=1",
          "140:ioblix.0.0:cd=0", "145:ioblix.0.0:cd=1",
          "150:a2232.0.3:break", "150:ioblix.0.0:break"]

# tests/serial/guest/a2232lines.c's formats: what the ACIA's control and command registers hold
# (38400 is code 15 on this crystal, the board adds the internal clock, 0x10; RTS is on,
# 0x08) and the mask of the word.
FORMATS = [  # port, control, command, mask (the IOBlix has no trace)
    ("a2232.0.4", 0x1f, 0x0b, 0xff),   # 8N1
    ("a2232.0.4", 0x3f, 0x6b, 0x7f),   # 7E1
    ("a2232.0.4", 0x5f, 0x2b, 0x3f),   # 6O1
    ("a2232.0.4", 0x7f, 0x0b, 0x1f),   # 5N1
    ("a2232.0.4", 0x1f, 0x2b, 0xff),   # 8O2: one stop bit, and a message
    ("ioblix.0.0", None, None, 0x1f),  # 5N1
    ("ioblix.0.0", None, None, 0x3f),  # 6E1
]
FLOOD_BYTES = 20000


def flood(line):
    return bytes((i * 7 + (line + 1) * 13) % 251 for i in range(FLOOD_BYTES))


def main():
    a = board_arguments()
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        image = make_initrd(a.userland, tmp, "a2232lines",
                            [(f"ttyY{n}", 224, n) for n in range(7)] + [("cuy5", 225, 5), ("ttyS1", 4, 65)])
        cmd = board_command(a, image, ["-a2232", "crystal=turbo", "-ioblix", "-trace", "board"], PORTS, EVENTS,
                            "a2232lines")
        p = Peer(cmd, PORTS)

        # Timed phases: output held by CTS came out whole; of the two closes with output
        # left, the one whose CTS returned in time sent it all, the other's was dropped; the
        # break brought nothing.
        p.wait_console(rb"CTS HELD", timeout=240)
        if p.got["a2232.0.1"]:
            p.fail(f"a2232.0.1 sent {p.got['a2232.0.1'][:40]!r} while CTS was down")
        timed = p.wait_console(rb"BREAK SENT\?", timeout=240)
        p.send("a2232.0.3", b"Z")
        p.send("ioblix.0.0", b"Z")
        timed = p.wait_console(rb"TIMED PHASES DONE", timeout=240, start=timed.end())
        p.drain(0.5)
        if p.got["a2232.0.1"] != b"C" * 100 + b"A" * 300:
            p.fail(f"a2232.0.1 got {p.got['a2232.0.1'][:80]!r}... ({len(p.got['a2232.0.1'])} bytes),"
                   " not 100 C then 300 A and none of the dropped B")
        for port in ("a2232.0.3", "ioblix.0.0"):
            if p.got[port]:
                p.fail(f"{port} sent {p.got[port]!r}")

        at = timed.end()
        for k, (port, control, command, mask) in enumerate(FORMATS):
            m = p.wait_console(rb"FORMAT %d\?" % k, start=at)
            at = m.end()
            p.wait_port(port, rb".{32}")
            want = bytes((0xe0 + i) & mask for i in range(32))
            if p.got[port] != want:
                p.fail(f"format {k}: the host got {p.got[port]!r}, not {want!r}")
            p.got[port] = b""
            if control is not None:
                settings = re.findall(rb"a2232\.0: port 4 control 0x([0-9a-f]{2}) command 0x([0-9a-f]{2})", p.trace)
                if not settings or (int(settings[-1][0], 16), int(settings[-1][1], 16)) != (control, command):
                    p.fail(f"format {k}: the ACIA holds {settings[-1:]!r}, not control {control:#x} command {command:#x}")
                p.trace = b""
            p.send(port, bytes(0xa0 + i for i in range(32)))
        if b"a2232: Board 0 Port 4 2 stop bits unsupported. Using 1 stop bit." not in p.console:
            p.fail("no message for two stop bits")

        for k, port in enumerate(["a2232.0.5", "a2232.0.6"]):
            m = p.wait_console(rb"XOFF %d\?" % k, start=at)
            p.send(port, b"\x13M")
            p.drain(0.3)
            p.say("sent")
            m = p.wait_console(rb"XON %d\?" % k, start=m.end())
            at = m.end()
            mark = len(p.got[port])
            p.drain(1.0)
            if b"H" in p.got[port]:
                p.fail(f"{port}: output went out after XOFF")
            p.send(port, b"\x11")
            p.wait_port(port, rb"H{20}", start=mark)
        p.wait_port("a2232.0.5", rb"DIALIN\nCALLOUT\n")

        # Floods: nothing lost, the board dropped RTS while the reader waited and raised it
        # again, and no XOFF (or anything else) came back: the board's RTS is the A2232's
        # input flow control.
        p.trace = b""
        m = p.wait_console(rb"FLOOD 0 of 1\?", start=at)
        p.got["a2232.0.0"] = b""
        p.send("a2232.0.0", flood(0))
        m = p.wait_console(rb"FLOOD 0 of 7\?", timeout=120, start=m.end())
        if not re.search(rb"port 0 dtr 1 rts 0.*port 0 dtr 1 rts 1", p.trace, re.S):
            p.fail("the board never dropped and raised RTS on port 0 during the flood")
        if p.got["a2232.0.0"]:
            p.fail(f"a2232.0.0 sent {p.got['a2232.0.0'][:40]!r} during the flood")
        at = m.start()
        for line in range(7):
            p.wait_console(rb"FLOOD %d of 7\?" % line, start=at)
            p.send(f"a2232.0.{line}", flood(line))
        m = p.wait_console(rb"FLOOD -1 of 1\?", timeout=120, start=at)
        p.send("ioblix.0.0", flood(-1))

        p.finish(timeout=180)


if __name__ == "__main__":
    main()
