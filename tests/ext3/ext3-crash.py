#!/usr/bin/env python3
"""ext3 cut short at many points of a run, recovered by the kernel, checked by e2fsck.

usage: ext3-crash.py --ruze R --kernel K --userland DIR --replay TOOL [--block-size 1024|2048|4096] [--wrap]

A disk with three ext3 volumes (their free blocks filled with a marker text first) is driven
by the guest program ext3crash in the three data modes, with the emulator's write log on.
From the log the host picks cut points (before and after every commit block of each volume's
log, and points between), rebuilds the disk at each with ruze-disk-replay, and puts the cut
volumes on the partitions of a check disk; one boot mounts and unmounts them all (recovery,
orphan clean-up). Each is then checked on the host: e2fsck -fn clean, no recovery left, every
file the guest had made durable before the cut present with its bytes, no file showing
another's old blocks in the ordered and journal modes, and the same files as e2fsck -fy gives
when it replays the cut volume itself. With --wrap the journal mode goes on rewriting two
files until its log has wrapped several times, and the cuts cover those commits too.
"""
import argparse, concurrent.futures, importlib.util, os, re, shutil, struct, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import peer  # noqa: E402
spec = importlib.util.spec_from_file_location("ext2peer", os.path.join(HERE, "..", "ext2", "ext2-peer.py"))
ext2peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ext2peer)
check, run, FAILURES = ext2peer.check, ext2peer.run, ext2peer.FAILURES

SECTORS = 65536
PART_START, PART_SECTORS = 2048, 12288
MARK_SECTOR = 61000
MODES = ("ordered", "journal", "writeback")
BLOCK = {"size": 1024}
MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext3", "-I", "128",
          "-O", "none,has_journal,filetype,sparse_super,large_file"]
JOURNAL_MAGIC = 0xC03B3998
STALE = b"STALE-BLOCK!"
PER_BOOT = 24
PER_MODE = 24


def byte_at(seed, off):
    return (off * 7 + (off >> 10) * 13 + seed * 29 + 1) & 0xff


def pattern(seed, length):
    return bytes(byte_at(seed, i) for i in range(length))


# What each marker step guarantees: name -> (seed, smallest size, largest size), or None for
# a name that must be gone. A marker's promises hold from then on, except for the names the
# next step is changing when the cut comes.
PROMISES = {
    1: {"a": ("a", 8192, None)},
    2: {"a": ("a", 28192, 28192)},
    3: {"c": ("b", 30000, 30000), "b": None},
    4: {"d": ("d", 40960, None)},
    5: {"d": None},
    7: {"e": ("e", 300000, 300000)},
    8: {"e": ("e", 5000, 5000)},
    9: {"f": ("f", 60000, 60000)},
    10: {"dir/g": ("g", 2000, 2000)},
    11: {"a": None},
    12: {"w": ("w", 204800, 204800)},
    13: {"x": ("x", 204800, 204800)},
}
SEEDS = {"a": "a", "b": "b", "c": "b", "d": "d", "e": "e", "f": "f", "dir/g": "g", "w": "w", "x": "x"}
# Cutting e to 5000 bytes clears the rest of its last block before the new size commits: a
# cut in between shows those bytes as zeros under the old size.
CLEARED = {"e": 5000}


def expected(name, got):
    want = pattern(ord(SEEDS[name]), len(got))
    lo = CLEARED.get(name, 0)
    hi = -(-lo // BLOCK["size"]) * BLOCK["size"]
    if got[lo:hi] == bytes(len(got[lo:hi])):
        want = want[:lo] + got[lo:hi] + want[hi:]
    return want


def promised(step):
    out = {}
    for s in sorted(PROMISES):
        if s <= step:
            out.update(PROMISES[s])
    for name in PROMISES.get(step + 1, {}):
        out.pop(name, None)
    return out


def part_offset(k):
    return (PART_START + k * PART_SECTORS) * 512


def make_work_disk(path, tmp):
    with open(path, "wb") as f:
        f.truncate(SECTORS * 512)
    table = "label: dos\n" + "".join("start=%d, size=%d, type=83\n" % (PART_START + k * PART_SECTORS, PART_SECTORS)
                                     for k in range(3))
    run(["sfdisk", "-q", path], input=table, check=True)
    for k in range(3):
        vol = os.path.join(tmp, "vol.img")
        if os.path.exists(vol):
            os.unlink(vol)
        r = run(MKE2FS + ["-b", str(BLOCK["size"]), vol, "%dK" % (PART_SECTORS // 2)])
        check(r.returncode == 0, "mke2fs: " + r.stderr)
        fill_free_blocks(vol)
        with open(vol, "rb") as src, open(path, "r+b") as dst:
            dst.seek(part_offset(k))
            dst.write(src.read())


def fill_free_blocks(vol):
    """Old contents a file must never show: every free block holds the marker text."""
    text = run(["dumpe2fs", vol]).stdout
    size = BLOCK["size"]
    junk = (STALE * (size // len(STALE) + 1))[:size]
    with open(vol, "r+b") as f:
        for line in re.findall(r"^\s+Free blocks: (.*)$", text, re.M):
            for r in filter(None, (x.strip() for x in line.split(","))):
                lo, _, hi = r.partition("-")
                for b in range(int(lo), int(hi or lo) + 1):
                    f.seek(b * size)
                    f.write(junk)


def make_initrd(a, tmp, nodes):
    disks = [peer.block("hda", 3, 0)] + [peer.block("hda%d" % n, 3, n) for n in nodes]
    return peer.make_initrd(tmp, peer.programs(a.userland, "ext3crash"), disks,
                            dirs=("sbin", "test", "dev", "proc", "mnt", "tmp"))


def boot(a, tmp, disk, nodes, append, disk_log=None):
    cmd = [a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-serial", "stdio", "-nographic",
           "-timeout-virtual", "3000", "-initrd", make_initrd(a, tmp, nodes), "-drive", "file=" + disk]
    if disk_log:
        cmd += ["-disk-log", disk_log]
    cmd += ["-append", "console=ttyS0 root=/dev/ram0 ramdisk_size=2048 %s ext3crash" % append]
    t0 = time.time()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=600)
    log = p.stdout.decode("latin-1").replace("\r", "")
    print("boot %s: %.1f s" % (append[:40], time.time() - t0))
    if os.environ.get("EXT3_CRASH_LOG"):
        print(log)
    check(p.returncode == 0 and "init: all programs passed" in log, "guest program passed: " + append, log)
    for bad in ("Oops", "kernel BUG", "Kernel panic", "EXT3-fs error", "Assertion failure",
                "aborting transaction", "JBD: "):
        check(bad not in log, "'%s' in the log of %s" % (bad, append), log)
    return log


def writes_of(path):
    """The sector writes of the log, in order: (lba, first bytes of the data)."""
    data = open(path, "rb").read()
    out, at = [], 8
    while at < len(data):
        kind, namelen = data[at], data[at + 1]
        at += 2 + namelen
        lba = struct.unpack_from("<Q", data, at + 8)[0]
        at += 16
        if kind == 1:
            out.append((lba, data[at:at + 512]))
            at += 512
    return out


def pick_cuts(writes):
    """For each mode: the cut points (numbers of writes applied) and the marker step reported
    durable at each."""
    marks = []  # (write index, mode, step)
    for i, (lba, data) in enumerate(writes):
        if lba == MARK_SECTOR:
            m = re.match(rb"XMARK (\d+) (\d+)", data)
            if m:
                marks.append((i, int(m.group(1)), int(m.group(2))))
    cuts = {}
    begin = 0
    for mode in range(3):
        ends = [i for i, m, s in marks if m == mode and s == 99]
        if not check(ends, "marker of the end of mode %s in the log" % MODES[mode]):
            return {}
        end = ends[0] + 1
        lo = (PART_START + mode * PART_SECTORS)
        commits = [i for i in range(begin, end) if lo <= writes[i][0] < lo + PART_SECTORS and
                   (writes[i][0] - lo) % (BLOCK["size"] // 512) == 0 and writes[i][1][:8] == struct.pack(">II", JOURNAL_MAGIC, 2)]
        check(len(commits) >= 8, "%s: only %d commit blocks in the log" % (MODES[mode], len(commits)))
        points = {begin, end}
        for k, c in enumerate(commits):
            points |= {c, c + 1}
            if k + 1 < len(commits):
                points.add((c + commits[k + 1]) // 2)
        # Every cut just after a commit block; the others spread over what is left.
        after = sorted(c + 1 for c in commits)
        rest = sorted(points - set(after))
        room = max(0, PER_MODE - len(after))
        if len(rest) > room:
            rest = [rest[k * len(rest) // room] for k in range(room)] if room else []
        chosen = []
        for n in sorted(set(after) | set(rest)):
            step = max([s for i, m, s in marks if m == mode and i < n], default=-1)
            chosen.append((n, step))
        cuts[mode] = chosen
        print("%s: %d writes, %d commit blocks, %d cut points" % (MODES[mode], end - begin, len(commits), len(chosen)))
        begin = end
    return cuts


def log_wraps(writes):
    """How often the journal mode's log came back to its first block: a write to the block
    after the log's super block that follows writes further on."""
    lo = PART_START + PART_SECTORS
    per = BLOCK["size"] // 512
    journal = []
    for lba, data in writes:
        if (lo <= lba < lo + PART_SECTORS and (lba - lo) % per == 0 and data[:4] == struct.pack(">I", JOURNAL_MAGIC)
                and struct.unpack_from(">I", data, 4)[0] in (1, 2, 5)):   # descriptor, commit, revoke
            journal.append((lba - lo) // per)
    wraps, last = 0, None
    for b in journal:
        if last is not None and b < last - 64:
            wraps += 1
        last = b
    return wraps


def tree(image, out):
    """The volume's files as debugfs reads them: relative name -> bytes."""
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    run(["debugfs", "-R", "rdump / %s" % out, image])
    files = {}
    for root, dirs, names in os.walk(out):
        for n in names:
            p = os.path.join(root, n)
            files[os.path.relpath(p, out)] = open(p, "rb").read()
    return files


def data_from_log(after, cut):
    """Whether a file's blocks after recovery hold bytes their home blocks did not at the cut."""
    size = BLOCK["size"]
    with open(after, "rb") as f1, open(cut, "rb") as f2:
        for name in SEEDS:
            out = run(["debugfs", "-R", "blocks " + name, after]).stdout.split()
            for b in (int(x) for x in out if x.isdigit()):
                f1.seek(b * size)
                f2.seek(b * size)
                if f1.read(size) != f2.read(size):
                    return True
    return False


def check_cut(label, mode, step, after, fsck_copy, tmp):
    r = run(["e2fsck", "-fn", after])
    check(r.returncode == 0, "%s: e2fsck -fn exit %d:\n%s%s" % (label, r.returncode, r.stdout, r.stderr))
    state = run(["dumpe2fs", "-h", after]).stdout
    check("needs_recovery" not in state, label + ": still needs recovery after the mount")
    files = tree(after, os.path.join(tmp, "t-kernel"))
    for name, want in promised(step).items():
        got = files.get(name)
        if want is None:
            check(got is None, "%s: %s is still there after its removal was durable" % (label, name))
            continue
        seed, least, most = want
        if not check(got is not None, "%s: %s missing (durable at step %d)" % (label, name, step)):
            continue
        check(len(got) >= least and (most is None or len(got) <= most),
              "%s: %s has %d bytes, durable %d..%s" % (label, name, len(got), least, most))
        check(got == pattern(ord(seed), len(got)), "%s: durable %s has the wrong bytes" % (label, name))
    if MODES[mode] != "writeback":
        for name, got in files.items():
            if name in SEEDS:
                check(STALE not in got, "%s: %s shows stale data" % (label, name))
                check(got == expected(name, got), "%s: %s has bytes it never had" % (label, name))
    # e2fsck replaying the cut volume itself gives the same files.
    run(["e2fsck", "-fy", fsck_copy])
    theirs = tree(fsck_copy, os.path.join(tmp, "t-fsck"))
    check(sorted(theirs) == sorted(files), "%s: kernel %s, e2fsck %s" % (label, sorted(files), sorted(theirs)))
    for name in set(files) & set(theirs):
        check(files[name] == theirs[name], "%s: %s differs from e2fsck's replay" % (label, name))
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--userland", required=True)
    ap.add_argument("--replay", required=True)
    ap.add_argument("--block-size", type=int, default=1024, choices=(1024, 2048, 4096))
    ap.add_argument("--wrap", action="store_true")
    a = ap.parse_args()
    BLOCK["size"] = a.block_size
    tmp = tempfile.mkdtemp(prefix="ext3-crash-")
    try:
        crash(a, tmp)
    finally:
        if os.environ.get("EXT3_CRASH_KEEP"):
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


def check_disk_of(tmp, name, vols):
    """A disk whose partitions (1-3, then logical ones from 5) hold the given volumes."""
    disk = os.path.join(tmp, name)
    size = PART_SECTORS + 2048
    starts = [PART_START + k * size + (2048 if k >= 3 else 0) for k in range(len(vols))]
    table = "label: dos\n"
    for k in range(len(vols)):
        if k == 3:
            table += "start=%d, type=5\n" % (PART_START + 3 * size)
        table += "start=%d, size=%d, type=83\n" % (starts[k], PART_SECTORS)
    with open(disk, "wb") as f:
        f.truncate((PART_START + (len(vols) + 1) * size + 4096) * 512)
    r = run(["sfdisk", "-q", disk], input=table)
    check(r.returncode == 0, "sfdisk: " + r.stderr + table)
    with open(disk, "r+b") as f:
        for k, vol in enumerate(vols):
            f.seek(starts[k] * 512)
            f.write(open(vol, "rb").read())
    return disk, starts, [1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                          22, 23, 24, 25][:len(vols)]


def crash(a, tmp):
    before = os.path.join(tmp, "before.img")
    make_work_disk(before, tmp)
    disk = os.path.join(tmp, "work.img")
    shutil.copyfile(before, disk)
    disk_log = os.path.join(tmp, "disk.log")
    boot(a, tmp, disk, (1, 2, 3), "xrole=work" + (" xwrap=1" if a.wrap else ""), disk_log)
    writes = writes_of(disk_log)
    if a.wrap:
        check(log_wraps(writes) >= 3, "the journal mode's log wrapped %d times, not 3" % log_wraps(writes))
    cuts = pick_cuts(writes)
    jobs = [(mode, n, step) for mode in sorted(cuts) for n, step in cuts[mode]]
    # Each cut volume as it stood, kept for e2fsck's own replay.
    cut_vols = []
    for k, (mode, n, step) in enumerate(jobs):
        cut = os.path.join(tmp, "cut.img")
        r = run([a.replay, "-writes", str(n), disk_log, before, cut])
        check(r.returncode == 0, "ruze-disk-replay: " + r.stderr)
        vol = os.path.join(tmp, "cut-%d.img" % k)
        with open(cut, "rb") as src, open(vol, "wb") as dst:
            src.seek(part_offset(mode))
            dst.write(src.read(PART_SECTORS * 512))
        cut_vols.append(vol)
    batches = [range(first, min(first + PER_BOOT, len(jobs))) for first in range(0, len(jobs), PER_BOOT)]
    disks = [check_disk_of(tmp, "check-%d.img" % b, [cut_vols[k] for k in batch]) for b, batch in enumerate(batches)]

    def check_boot(b):
        sub = os.path.join(tmp, "boot-%d" % b)
        os.makedirs(sub)
        parts = disks[b][2]
        return boot(a, sub, disks[b][0], parts, "xrole=check xparts=" + ",".join(map(str, parts)))

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        logs = list(pool.map(check_boot, range(len(batches))))
    seen = {"recovered": 0, "truncates": 0}
    seen.update(("orphans " + m, 0) for m in MODES)
    seen["replayed journal"] = 0
    for b, batch in enumerate(batches):
        disk, starts, parts = disks[b]
        for slot, k in enumerate(batch):
            mode, n, step = jobs[k]
            label = "%s cut at write %d (step %d)" % (MODES[mode], n, step)
            m = re.search(r"xcheck %d begin\n(.*?)xcheck %d end" % (parts[slot], parts[slot]), logs[b], re.S)
            if not check(m, label + ": no messages", logs[b]):
                continue
            messages = m.group(1)
            after = os.path.join(tmp, "after.img")
            with open(disk, "rb") as src, open(after, "wb") as dst:
                src.seek(starts[slot] * 512)
                dst.write(src.read(PART_SECTORS * 512))
            if "needs_recovery" in run(["dumpe2fs", "-h", cut_vols[k]]).stdout:
                seen["recovered"] += check("EXT3-fs: recovery complete." in messages,
                                           label + ": no recovery message", messages)
            seen["orphans " + MODES[mode]] += bool(re.search(r"orphan inodes? deleted", messages))
            seen["truncates"] += bool(re.search(r"truncates? cleaned up", messages))
            if MODES[mode] == "journal":
                # Blocks of file data that were only in the log at the cut.
                seen["replayed journal"] += data_from_log(after, cut_vols[k])
            check_cut(label, mode, step, after, cut_vols[k], tmp)
    print("cuts %d: %s" % (len(jobs), seen))
    check(seen["recovered"] > 0, "no cut needed recovery")
    for m in MODES:
        check(seen["orphans " + m] > 0, "no %s cut left an orphan for the clean-up" % m)
    check(seen["replayed journal"] > 0, "no journal-mode cut had file data only in the log")


if __name__ == "__main__":
    sys.exit(main())
