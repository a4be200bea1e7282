#!/usr/bin/env python3
"""/proc/net/unix read by the host: the guest program sockets-unix-proc makes sockets in known
states, announces each ("expect INODE TYPE STATE FLAGS NAME") and prints the file; this script
parses the file from its format, "%08X: %08X %08X %08X %04X %02X %5lu" and an optional blank and
name after the header line, and compares.

usage: unix-proc.py --ruze R --kernel K --initrd ROOT-IMAGE
"""
import os, re, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import check, FAILURES  # noqa: E402

HEADER = "Num       RefCount Protocol Flags    Type St Inode Path"
LINE = re.compile(r"^([0-9a-f]{8}): ([0-9A-F]{8}) ([0-9A-F]{8}) ([0-9A-F]{8}) ([0-9A-F]{4}) "
                  r"([0-9A-F]{2}) ([ 0-9]{4}[0-9]|[0-9]{6,})(?: (.*))?$")


def parse(text):
    lines = text.split("\n")
    check(lines and lines[0] == HEADER, "the header line", text)
    rows = []
    for line in lines[1:]:
        if not line:
            continue
        m = LINE.match(line)
        if not check(m, "a line of the file's format: %r" % line, text):
            continue
        rows.append({"sock": m.group(1), "refs": int(m.group(2), 16),
                     "protocol": int(m.group(3), 16), "flags": int(m.group(4), 16),
                     "type": int(m.group(5), 16), "state": int(m.group(6), 16),
                     "inode": int(m.group(7)), "name": m.group(8) or "-"})
    return rows


def main():
    a = peer.arguments("--ruze", "--kernel", "--initrd").parse_args()
    cmd = peer.emulator(a, "a4000", 60, ["-initrd", a.initrd],
                        "console=ttyS0 root=/dev/ram0 sockets-unix-proc")
    status, log = peer.run(cmd, 120)
    peer.no_faults(log)
    m = re.search(r"--- /proc/net/unix\n(.*?)--- end\n", log, re.S)
    if not check(m, "the guest printed /proc/net/unix", log):
        sys.exit(1)
    rows = parse(m.group(1))
    expected = [l.split(" ", 5)[1:] for l in log.split("\n") if l.startswith("expect ")]
    check(len(expected) == 7, "the guest announced its sockets", log)
    check(len(rows) == len(expected), "one line per socket: %d lines" % len(rows), m.group(1))
    check(all(r["sock"] == "00000000" for r in rows), "no kernel address in the first column",
          m.group(1))
    for ino, typ, state, flags, name in expected:
        ino, typ, state, flags = int(ino), int(typ), int(state), int(flags, 16)
        want = "inode %d type %d state %d flags %x name %s" % (ino, typ, state, flags, name)
        found = [r for r in rows if r["type"] == typ and r["state"] == state and
                 r["flags"] == flags and r["name"] == name and (ino == 0 or r["inode"] == ino)]
        if check(found, "a line for " + want, m.group(1)):
            r = found[0]
            check(r["protocol"] == 0, "protocol 0 for " + want)
            check(r["refs"] >= 1, "a reference count for " + want)
            check((r["inode"] == 0) == (ino == 0), "the inode column for " + want)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        sys.exit(1)
    print("all checks passed")


main()
