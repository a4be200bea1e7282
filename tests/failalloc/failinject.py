#!/usr/bin/env python3
"""Allocation-failure sweep: boots the test image with the workload failwork and makes the N-th
allocation of a round fail, for every N of the round (or a spread of them), checking each.

usage: failinject.py --ruze R --kernel K-TEST --userland DIR [--kind page|slab|vmalloc|all]
                     [--mode once|from] [--points N|A-B|all] [--every E] [--part K/M]
                     [--per-boot P] [--steps LETTERS] [--raw-option TEXT]

A first boot counts the allocations of one round (N_total). The points are then 1..N_total,
or E points spread over them when there are more than E; --part K/M takes the K-th of M equal
slices. Several points run per boot; a boot that ends early resumes after the point it was at.

A point fails on: an oops, a "BUG" line or a panic; no output for --stall seconds (a hang);
the round not ending or not reporting; fewer free pages or more objects in a cache after the
round's clean-up than before it (the guest's failwork.c states the small allowance for what
cached data keeps: pages and buffer heads). Each failure names its N and the kernel routines
on the road to the failed allocation. Bad input for the tool (a bad N, a bad kind): exit
status 2.

"once" finds the error paths; "from" (every allocation from N on) soon leaves nothing able to
run, for the retry loops that wait for memory and the out-of-memory killer take over: it is
for looking at one point by hand, not for a sweep.
"""
import argparse, bisect, os, re, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "lib"))
sys.path.insert(0, os.path.join(here, "..", "fuzz"))
import peer  # noqa: E402
import fuzz  # noqa: E402

KINDS = ("page", "slab", "vmalloc", "all")
POINT = re.compile(r"failwork: point (\d+): counted (\d+) failed_at (\d+) errors (\d+) (ok|LEAK)")
COUNT = re.compile(r"failwork: count page (\d+) slab (\d+) vmalloc (\d+) counted (\d+)")
FAILING = re.compile(r"failalloc: failing (\w+) allocation (\d+) [^:]*:((?: [0-9a-f]{8})*)")


def bad_input(message):
    print("failinject: " + message)
    sys.exit(2)


def parse_points(text):
    """None for "all", else (first, last)."""
    if text == "all":
        return None
    m = re.fullmatch(r"([1-9]\d{0,8})(?:-([1-9]\d{0,8}))?", text)
    if not m:
        bad_input("the points %r are not N, A-B (1 <= A <= B < 10^9) or all" % text)
    first = int(m.group(1))
    last = int(m.group(2) or first)
    if last < first:
        bad_input("the points %r run backwards" % text)
    return first, last


def parse_part(text):
    m = re.fullmatch(r"(\d+)/(\d+)", text)
    if not m or not 1 <= int(m.group(1)) <= int(m.group(2)):
        bad_input("the part %r is not K/M with 1 <= K <= M" % text)
    return int(m.group(1)), int(m.group(2))


class Symbols:
    """Kernel addresses as routine+offset, from the image's symbol table."""

    def __init__(self, nm, kernel):
        self.addrs, self.names = [], []
        if not nm:
            return
        try:
            out = subprocess.run([nm, "-n", "-C", kernel], capture_output=True, text=True).stdout
        except OSError:
            return
        for line in out.split("\n"):
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "tTwW":
                self.addrs.append(int(parts[0], 16))
                self.names.append(parts[2])

    def name(self, addr):
        i = bisect.bisect_right(self.addrs, addr) - 1
        if i < 0 or addr >= 0xd0000000:
            return "%08x" % addr
        return "%s+0x%x" % (self.names[i].split("(")[0], addr - self.addrs[i])

    def road(self, trace):
        return " < ".join(self.name(int(a, 16)) for a in trace.split())


def boot(a, initrd, disk, option, stall):
    append = "failalloc=%s failwork_steps=%s failwork" % (option, a.steps)
    cmd = fuzz.emulator(a, initrd, append, ["-hda", disk])
    return fuzz.watch(cmd, None, stall, a.wall, "failwork: done", beats=("failwork:",))


def count(a, initrd, disk):
    failure, log = boot(a, initrd, disk, "0," + a.kind, a.stall)
    m = COUNT.search(log)
    if failure or not m:
        print("FAIL counting: %s" % (failure or "the workload gave no count"))
        print(log[-4000:])
        sys.exit(1)
    seen = dict(zip(("page", "slab", "vmalloc", "all"), map(int, m.groups())))
    return seen


def sweep(a, initrd, disk, points, symbols):
    """Runs the points (a list of ascending N), several per boot; the failures as text."""
    failures = []
    at = 0
    while at < len(points):
        chunk = points[at:at + a.per_boot]
        # The boot takes A-B/S when the points are evenly spaced, which the callers keep.
        step = chunk[1] - chunk[0] if len(chunk) > 1 else 1
        if any(chunk[i + 1] - chunk[i] != step for i in range(len(chunk) - 1)):
            chunk, step = chunk[:1], 1
        option = "%d-%d/%d,%s,%s" % (chunk[0], chunk[-1], step, a.kind, a.mode)
        failure, log = boot(a, initrd, disk, option, a.stall)
        done = {}
        for m in POINT.finditer(log):
            done[int(m.group(1))] = m
        current = None
        for n in chunk:
            if n not in done:
                current = n
                break
        # The failed allocation's road, by point: the line comes before the point's report.
        roads, last = {}, None
        for line in log.split("\n"):
            m = FAILING.search(line)
            if m:
                roads[int(m.group(2))] = "%s allocation: %s" % (m.group(1), symbols.road(m.group(3)))
            m = POINT.search(line)
            if m:
                last = int(m.group(1))
        for n in chunk:
            if n in done and done[n].group(5) == "LEAK":
                leaks = [l for l in log.split("\n") if l.startswith("failwork: point %d: " % n)]
                failures.append("point %d leaked (%s):\n  %s" % (n, roads.get(n, "no failure"),
                                                                 "\n  ".join(leaks)))
        if failure or current is not None:
            n = current if current is not None else (last or chunk[-1])
            why = failure or "the workload stopped before the point reported"
            context = [l for l in log.split("\n")
                       if fuzz.FAULT.search(l) or l.startswith(("failwork: point %d:" % n, "failalloc:",
                                                               "VM:", "Call backtrace"))]
            failures.append("point %d: %s (%s)\n  %s" % (n, why, roads.get(n, "no failure"),
                                                        "\n  ".join(context[-12:])))
            print(log[-3000:])
            skip = chunk.index(n) + 1 if n in chunk else len(chunk)
            at += skip
        else:
            at += len(chunk)
        print("failinject: boot %s: %d points reported" % (option, len(done)))
        sys.stdout.flush()
    return failures


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland")
    ap.add_argument("--kind", default="all")
    ap.add_argument("--mode", default="once")
    ap.add_argument("--points", default="all")
    ap.add_argument("--every", type=int, default=400)
    ap.add_argument("--part", default="1/1")
    ap.add_argument("--per-boot", type=int, default=100)
    ap.add_argument("--steps", default="pxrtemv")
    ap.add_argument("--raw-option", help="boot once with failalloc=TEXT, unchecked here, so that "
                    "the kernel's own parser judges it")
    ap.add_argument("--nm")
    ap.add_argument("--stall", type=int, default=60)
    ap.add_argument("--wall", type=int, default=600)
    ap.add_argument("--virtual", type=int, default=3000)
    a = ap.parse_args()
    if a.kind not in KINDS:
        bad_input("the kind %r is none of %s" % (a.kind, ", ".join(KINDS)))
    if a.mode not in ("once", "from"):
        bad_input("the mode %r is neither once nor from" % a.mode)
    if not re.fullmatch(r"[pxrtemv]+", a.steps):
        bad_input("the steps %r are not letters of pxrtemv" % a.steps)
    if a.every < 1 or a.per_boot < 1:
        bad_input("--every and --per-boot take a positive number")
    wanted = parse_points(a.points)
    part, parts = parse_part(a.part)

    with tempfile.TemporaryDirectory() as tmp:
        initrd = peer.make_initrd(tmp, peer.programs(a.userland, "failwork"),
                                  (peer.block("hda", 3, 0),), 1024,
                                  dirs=peer.DIRS + ("mnt/t", "mnt/e"))
        disk = os.path.join(tmp, "disk.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0",
                        disk, "2048"], check=True, capture_output=True)
        if a.raw_option is not None:
            failure, log = boot(a, initrd, disk, a.raw_option, a.stall)
            refused = [l for l in log.split("\n") if "failalloc: bad option" in l or
                       "refused the option" in l]
            print("\n".join(refused) or log[-3000:])
            if failure and not refused:
                print("FAIL: " + failure)
                return 1
            return 2 if refused else 0
        seen = count(a, initrd, disk)
        total = seen[a.kind]
        print("failinject: one round makes %d page, %d slab and %d vmalloc allocations; "
              "N_total for %s is %d" % (seen["page"], seen["slab"], seen["vmalloc"], a.kind, total))
        if wanted:
            first, last = wanted
            if first > total:
                bad_input("the first point %d lies past the round's %d allocations" % (first, total))
            last = min(last, total)
        else:
            first, last = 1, total
        span = last - first + 1
        step = 1 if span <= a.every else -(-span // a.every)
        points = list(range(first, last + 1, step))
        size = -(-len(points) // parts)
        points = points[(part - 1) * size:part * size]
        failures = sweep(a, initrd, disk, points, Symbols(a.nm, a.kernel)) if points else []
    for f in failures:
        print("FAIL " + f)
    print("failinject: kind=%s mode=%s total=%d swept=%d failures=%d" %
          (a.kind, a.mode, total, len(points), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
