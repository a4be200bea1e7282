#!/usr/bin/env python3
"""/proc/net/netlink parsed on the host from its format string.

usage: netlink-proc.py --ruze R --kernel K --plain-kernel P --userland DIR

The guest program netlinkproc (on the test image, whose netlink test service owns protocol
31) leaves sockets in known states: a listener of groups 1 and 3, a socket on port 7777 with
an unread message, one with a dump running, one on protocol 30 listening to every group, and
80 more on protocol 30 so that the text spans several pages. It prints the file whole and
checks that reads of other sizes give the same bytes; then it closes them and prints it again.
The plain image P (without the test service) booted with no netlink socket shows the header
line only.
"""
import os, re, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer

HEADER = "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks"
LINE_FORMAT = "%p %-3d %-6d %08x %-8d %-8d %p %d"
FIELDS = ("sk", "eth", "pid", "groups", "rmem", "wmem", "dump", "locks")


def format_regex(fmt):
    """A regex with one group per conversion of a printk-style format: %p (8 hex digits),
    %[-]Nd (an int, left- or right-justified to at least N), %0Nx (at least N hex digits)."""
    out, widths, pos = "", [], 0
    for m in re.finditer(r"%(-?)(0?)(\d*)([pdx])", fmt):
        out += re.escape(fmt[pos:m.start()])
        left, zero, width, conv = m.groups()
        width = int(width) if width else 0
        if conv == "p":
            out += "([0-9a-f]{8})"
        elif conv == "x":
            out += "([0-9a-f]{%d,})" % max(width, 1)
        elif left:
            out += "(-?[0-9]+ *)"
        else:
            out += "( *-?[0-9]+)"
        widths.append(width if conv == "d" else 0)
        pos = m.end()
    return re.compile(out + re.escape(fmt[pos:]) + "$"), widths


LINE_RE, WIDTHS = format_regex(LINE_FORMAT)


def parse(text, what):
    lines = text.split("\n")
    peer.check(lines[0] == HEADER, "%s: header line %r" % (what, lines[0]))
    peer.check(lines[-1] == "", "%s: text ends with a newline" % what)
    rows = []
    for line in lines[1:-1]:
        m = LINE_RE.match(line)
        if not peer.check(m is not None, "%s: line %r matches the format" % (what, line)):
            continue
        for value, width in zip(m.groups(), WIDTHS):
            peer.check(len(value) >= width, "%s: field %r at least %d wide" % (what, value, width))
        v = [g.strip() for g in m.groups()]
        rows.append(dict(zip(FIELDS, [v[0], int(v[1]), int(v[2]), int(v[3], 16), int(v[4]),
                                      int(v[5]), v[6], int(v[7])])))
    return rows


def section(log, what):
    m = re.search(r"--- netlink %s begin ---\n(.*?)--- netlink %s end ---" % (what, what), log, re.S)
    peer.check(m is not None, "the guest printed the %s file" % what, log)
    return m.group(1) if m else ""


def main():
    ap = peer.arguments("--ruze", "--kernel", "--plain-kernel", "--userland")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        image = peer.make_initrd(tmp, peer.programs(a.userland, "netlinkproc"))
        cmd = peer.emulator(a, "a4000", 300, ["-initrd", image],
                            "console=ttyS0 root=/dev/ram0 netlinkproc")
        status, log = peer.run(cmd, 600)
        a.kernel = a.plain_kernel
        cmd = peer.emulator(a, "a4000", 300, ["-initrd", image],
                            "console=ttyS0 root=/dev/ram0 NETLINKPROC=bare netlinkproc")
        bare_status, bare_log = peer.run(cmd, 600)
    peer.check(bare_status == 0 and "init: all programs passed" in bare_log, "plain image run", bare_log)
    peer.no_faults(bare_log)
    # The kernel sockets of routing netlink (protocol 0) and TCP diagnostics (4) are always there.
    bare = [(r["eth"], r["pid"]) for r in parse(section(bare_log, "bare"), "bare")]
    peer.check(bare == [(0, 0), (4, 0)],
               "only the kernel's own sockets without the test service: %s" % bare)
    peer.check(status == 0 and "init: all programs passed" in log, "guest program ran", log)
    peer.no_faults(log, ("KERNEL: assertion", "Freeing alive netlink socket"))
    ports = re.search(r"ports a=(-?\d+) b=(-?\d+) c=(-?\d+) d=(-?\d+)", log)
    if not peer.check(ports is not None, "the guest printed its ports", log):
        sys.exit(1)
    pa, pb, pc, pd = (int(p) for p in ports.groups())
    for size in (1, 7, 100, 1000):
        peer.check("reads of %d bytes agree" % size in log, "reads of %d bytes give the same text" % size, log)

    rows = parse(section(log, "open"), "open")
    by = {(r["eth"], r["pid"]): r for r in rows}
    kernel = by.get((31, 0))
    if peer.check(kernel is not None, "the test service's kernel socket is listed", log):
        peer.check(kernel["groups"] == 0 and kernel["dump"] == "00000000", "kernel socket: no groups, no dump")
    want = {(31, pa): 0x5, (31, pb): 0, (31, pc): 0, (30, pd): 0xffffffff}
    for key, groups in want.items():
        r = by.get(key)
        if peer.check(r is not None, "socket %s listed" % (key,), log):
            peer.check(r["groups"] == groups, "socket %s groups %08x" % (key, r["groups"]))
            peer.check(r["locks"] >= 1, "socket %s holds references" % (key,))
            peer.check(r["wmem"] == 0, "socket %s has nothing in flight" % (key,))
    if (31, pb) in by:
        peer.check(by[(31, pb)]["rmem"] > 0, "the unread message is charged")
    # Any user reads this file: no kernel address in it, a running dump included.
    shown = [(r["eth"], r["pid"]) for r in rows if r["sk"] != "00000000" or r["dump"] != "00000000"]
    peer.check(not shown, "no kernel address shown: %d lines show one, first %s" % (len(shown), shown[:3]))
    if (31, pc) in by:
        peer.check(by[(31, pc)]["rmem"] > 0, "the dump's first part is charged")
    if (31, pa) in by:
        peer.check(by[(31, pa)]["rmem"] == 0, "the idle socket")
    fillers = sorted(r["pid"] for r in rows if r["eth"] == 30 and r["pid"] != pd)
    peer.check(fillers == list(range(20000, 20080)), "all 80 filler sockets listed once")
    protos = [r["eth"] for r in rows]
    peer.check(protos == sorted(protos), "protocols in order")
    # Each protocol's list is newest first.
    peer.check([r["pid"] for r in rows if r["eth"] == 30][:3] == [20079, 20078, 20077],
               "a protocol's newest socket first")

    closed = parse(section(log, "closed"), "closed")
    peer.check([(r["eth"], r["pid"]) for r in closed] == [(0, 0), (4, 0), (31, 0)],
               "after the closes only the kernel sockets are left: %s" % closed)
    peer.check(all(r["sk"] == "00000000" for r in closed), "no kernel address after the closes")
    sys.exit(1 if peer.FAILURES else 0)


if __name__ == "__main__":
    main()
