#!/usr/bin/env python3
"""One guest test program of the fault regressions, booted from its own small initrd with the
device nodes it names: it must pass, and the kernel must log no fault.

usage: guest_case.py --ruze R --kernel K --userland DIR --program NAME [--node NAME:b|c:MAJOR:MINOR]...
                     [--disk-kb N] [-- EMULATOR ARGUMENTS...]
"""
import os, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402


def main():
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--program")
    ap.add_argument("--node", action="append", default=[])
    ap.add_argument("--disk-kb", type=int, default=0, help="an empty IDE disk of that size as hda")
    a = ap.parse_args(argv)
    nodes = []
    for n in a.node:
        name, kind, major, minor = n.split(":")
        nodes.append((name, kind, int(major), int(minor), 0o666))
    with tempfile.TemporaryDirectory() as tmp:
        image = peer.make_initrd(tmp, peer.programs(a.userland, a.program), nodes)
        if a.disk_kb:
            disk = os.path.join(tmp, "hda.img")
            with open(disk, "wb") as f:
                f.truncate(a.disk_kb * 1024)
            extra = ["-drive", "file=" + disk] + extra
        rc, log = peer.run(peer.emulator(a, "a4000", 300, ["-initrd", image] + extra,
                                         "console=ttyS0 root=/dev/ram0 " + a.program), 280)
    peer.no_faults(log)
    peer.check(rc == 0 and "init: all programs passed" in log, "the guest program passed", log)
    return 1 if peer.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
