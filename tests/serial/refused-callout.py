#!/usr/bin/env python3
"""A refused call-out open must leave the port to the dial-in device that has it: the guest
program ttyrefused tries the call-out devices of the console's port, an IOBlix port and an
A2232 port while their dial-in devices are open, then writes through each dial-in device.
The console must go on, the ports' host ends must get the text, and no close may find the
port's count wrong.

usage: refused-callout.py --ruze R --kernel K --userland DIR
"""
import os, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import char, check  # noqa: E402

NODES = [char(n, major, minor, 0o666) for n, major, minor in
         (("cua0", 5, 64), ("ttyS1", 4, 65), ("cua1", 5, 65), ("ttyY0", 224, 0), ("cuy0", 225, 0))]


def main():
    a = peer.arguments("--ruze", "--kernel", "--userland").parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        image = peer.make_initrd(tmp, peer.programs(a.userland, "ttyrefused"), NODES)
        ioblix, a2232 = os.path.join(tmp, "ioblix.out"), os.path.join(tmp, "a2232.out")
        rc, log = peer.run(peer.emulator(a, "a4000", 300, [
            "-initrd", image, "-ioblix", "-a2232", "-port", "ioblix.0.0=file:" + ioblix,
            "-port", "a2232.0.0=file:" + a2232], "console=ttyS0 root=/dev/ram0 ttyrefused"), 280)
        sent = {p: open(p, "rb").read() if os.path.exists(p) else b"" for p in (ioblix, a2232)}
    peer.no_faults(log, ("bad serial port count", "bad port count"))
    check("ttyrefused: the console still writes" in log, "the console goes on", log)
    check("init: all programs passed" in log and rc == 0, "the guest program passed", log)
    check(b"through the IOBlix port" in sent[ioblix], "the IOBlix port sent: %r" % sent[ioblix][:80])
    check(b"through the A2232 port" in sent[a2232], "the A2232 port sent: %r" % sent[a2232][:80])
    return 1 if peer.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
