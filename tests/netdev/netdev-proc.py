#!/usr/bin/env python3
"""Boots the root image with the guest program netdev-proc and parses the /proc/net texts
it prints, from their format strings: /proc/net/dev (two header lines, then
"%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu" or
"%6s: No statistics available." per device), /proc/net/softnet_stat (one line of nine
"%08x" fields) and /proc/net/dev_mcast (no header; "%-4d %-15s %-5d %-5d " and hex bytes)."""
import os, re, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer

HEADER = ["Inter-|   Receive                                                |  Transmit",
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets"
          " errs drop fifo colls carrier compressed"]
WIDTHS = [8, 7, 4, 4, 4, 5, 10, 9, 8, 7, 4, 4, 4, 5, 7, 10]


def section(log, path):
    m = re.search(r"--- begin %s\n(.*?)--- end %s\n" % (re.escape(path), re.escape(path)), log, re.S)
    peer.check(m is not None, "the log shows " + path, log)
    return m.group(1).split("\n")[:-1] if m else []


def device_row(line):
    """The name and the 16 counters of one row, or None when it breaks the format."""
    if len(line) < 7 or line[6] != ":":
        return None
    name, rest = line[:6].lstrip(), line[7:]
    if rest == " No statistics available.":
        return name, None
    values, pos = [], 0
    for i, w in enumerate(WIDTHS):
        if i:
            if rest[pos:pos + 1] != " ":
                return None
            pos += 1
        field = rest[pos:pos + w]
        # %Nlu: right-aligned in N columns, or longer when the number needs it.
        m = re.match(r" *\d+", rest[pos:])
        if not m or len(m.group(0)) < w or (len(m.group(0)) > w and field.startswith(" ")):
            return None
        values.append(int(m.group(0)))
        pos += len(m.group(0))
    return (name, values) if pos == len(rest) else None


def left(field, width, pattern):
    """A %-Ns or %-Nd field: the value, then blanks up to the width (none past it)."""
    m = re.fullmatch(r"(%s)( *)" % pattern, field)
    return bool(m) and (len(field) == width if m.group(2) else len(field) >= width)


def mcast_row(line):
    m = re.fullmatch(r"(\d+ *) (\S+ *) (\d+ *) (\d+ *) ((?:[0-9a-f]{2})+)", line)
    return bool(m) and left(m.group(1), 4, r"\d+") and left(m.group(2), 15, r"\S+") and \
        left(m.group(3), 5, r"\d+") and left(m.group(4), 5, r"\d+")


def main():
    a = peer.arguments("--ruze", "--kernel", "--initrd").parse_args()
    cmd = peer.emulator(a, "a4000", 300, ["-initrd", a.initrd],
                        "console=ttyS0 root=/dev/ram0 netdev-proc")
    status, log = peer.run(cmd, 300)
    peer.no_faults(log)
    peer.check(re.search(r"[1-9][0-9]* passed, 0 failed", log) is not None, "guest checks", log)

    dev = section(log, "/proc/net/dev")
    peer.check(dev[:2] == HEADER, "the two header lines of /proc/net/dev", "\n".join(dev))
    rows = [device_row(l) for l in dev[2:]]
    peer.check(all(rows), "every /proc/net/dev row has the format", "\n".join(dev))
    names = [r[0] for r in rows if r]
    peer.check(names[:1] == ["lo"], "loopback is the first device", "\n".join(dev))

    stat = section(log, "/proc/net/softnet_stat")
    peer.check(len(stat) == 1 and re.fullmatch(r"[0-9a-f]{8}( [0-9a-f]{8}){8}", stat[0] if stat else ""),
               "softnet_stat is one line of nine %08x fields", "\n".join(stat))
    mcast = section(log, "/proc/net/dev_mcast")
    for line in mcast:
        peer.check(mcast_row(line), "dev_mcast line format: " + line)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
