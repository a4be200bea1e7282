#!/usr/bin/env python3
"""AFFS volumes made by the test's own writer (affs_writer.py), mounted by the kernel on IDE
partitions of an Amiga partition table made by parted and on the floppy drive, read, written,
and checked afterwards by unadf and by the writer's reader.

usage: affs-peer.py --ruze R --kernel K --userland DIR --case NAME

The guest is the FAT peer's script runner under the name affs-peer: it runs /test/affs-script
and prints "affs: " lines, which are compared here with what the writer put on the volume and,
after the guest wrote, with what unadf and the reader find there: the same names and bytes,
a bitmap whose free blocks are exactly the blocks nothing uses, the bitmap flag of a clean
unmount, and no sector written outside the partitions.
"""
import os, re, shutil, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
import peer  # noqa: E402
from peer import check  # noqa: E402
import affs_writer as aw  # noqa: E402

FAULTS = ("Oops", "kernel BUG", "Kernel panic", "Unable to handle")
WHEN = 1262304000  # 2010-01-01 00:00:00
FFS, OFS, FFS_INTL, OFS_INTL, FFS_DC, MU_FFS = 0x444f5301, 0x444f5300, 0x444f5303, 0x444f5302, 0x444f5305, 0x6d754601


def sh(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, **kw)


def fnv(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def pattern(n, salt, at=0):
    return bytes(((at + i) * 7 + salt * 13 + ((at + i) >> 9)) & 0xff for i in range(n))


# Protection words and the modes they stand for on a file.
PROTS = [(0, 0o700), (0x6, 0o400), (0x8800, 0o744), (0x5, 0o500), (0xee00 | 0x2, 0o677)]


def source_tree(v, big=70000):
    """The tree every volume starts with: sizes around the block size, names that fold, a
    directory two deep, protection words, a hard link and soft links. Returns {path: spec}."""
    D = v.data_size
    files = {}
    sub = v.mkdir(v.root, "Sub")
    deep = v.mkdir(sub, "Deeper", prot=0x8800)
    for n, size in enumerate([0, 1, D - 1, D, D + 1, 3 * D + 17, big]):
        files["size-%d.bin" % size] = (v.root, pattern(size, n))
    files["Sub/inner.dat"] = (sub, pattern(5000, 3))
    files["Sub/Deeper/bottom.txt"] = (deep, b"at the bottom\n")
    files["A Name Of Exactly Thirty Chars"[:30]] = (v.root, b"thirty\n")
    nodes = {}
    for k, (path, (parent, data)) in enumerate(sorted(files.items())):
        prot, _ = PROTS[k % len(PROTS)]
        nodes[path] = v.add_file(parent, os.path.basename(path), data, prot=prot, uid=1000 + k, gid=100,
                                 when=WHEN + 3607 * k)
    v.hardlink(sub, "hard-link", nodes["size-%d.bin" % big])
    v.softlink(v.root, "to-inner", "Sub/inner.dat")
    v.softlink(v.root, "to-volume", "Work:Sub/inner.dat")
    v.softlink(v.root, "to-parent", "/size-1.bin")
    out = {p: d for p, (_, d) in files.items()}
    for k in range(30):
        v.add_file(deep, "wide-%02d" % k, b"%d" % k, prot=PROTS[0][0])
        out["Sub/Deeper/wide-%02d" % k] = b"%d" % k
    return out


def listing(log, prefix):
    """The guest's entry lines under prefix: path -> fields."""
    out = {}
    for line in log.splitlines():
        if line.startswith("affs: entry " + prefix + "/"):
            f = line[len("affs: entry " + prefix + "/"):].split("|")
            out[f[0]] = f[1:]
    return out


def results(log):
    return dict((m.group(1), int(m.group(2))) for m in re.finditer(r"^affs: (.*) -> (-?\d+)$", log, re.M))


def expect(log, wanted, what):
    got = results(log)
    for cmd, want in wanted:
        check(got.get(cmd) == want, "%s: %s gives %s (got %s)" % (what, cmd, want, got.get(cmd)), log)


def initrd(a, tmp, script, size_kb=3072):
    copies = [(os.path.join(a.userland, "init"), "sbin/init"),
              (os.path.join(a.userland, "fat-peer"), "test/affs-peer")]
    disks = [peer.block("hda", 3, 0), peer.block("hdb", 3, 64), peer.block("fd0", 2, 0),
             peer.block("fd1", 2, 1)] + [peer.block("hda%d" % n, 3, n) for n in range(1, 8)]
    return peer.make_initrd(tmp, copies, tuple(disks), size_kb=size_kb,
                            dirs=peer.DIRS + ("mnt/a", "mnt/b"),
                            files=[("test/affs-script", "\n".join(script).encode() + b"\n")])


def boot(a, tmp, script, drives, disk_log=None):
    image = initrd(a, tmp, script)
    args = ["-initrd", image] + drives
    if disk_log:
        args += ["-disk-log", disk_log]
    _, log = peer.run(peer.emulator(a, "a4000", 3000, args,
                                    "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 affs-peer"), 900)
    if os.environ.get("AFFS_LOG"):
        with open(os.environ["AFFS_LOG"], "a") as f:
            f.write(log)
    check("affs: done" in log and "init: all programs passed" in log, "guest script ran", log)
    peer.no_faults(log, FAULTS)
    return log


def rdb_disk(tmp, sizes_mib):
    """A disk with an Amiga partition table by parted: [(start sector, sectors)]."""
    disk = os.path.join(tmp, "disk.img")
    total = 1 + sum(sizes_mib) + 1
    with open(disk, "wb") as f:
        f.truncate(total << 20)
    cmd = ["parted", "-s", disk, "mklabel", "amiga"]
    at = 1
    for k, s in enumerate(sizes_mib):
        cmd += ["mkpart", "p%d" % k, "%dMiB" % at, "%dMiB" % (at + s)]
        at += s
    r = sh(cmd)
    check(r.returncode == 0, "parted mklabel amiga", (r.stdout + r.stderr).decode())
    r = sh(["parted", "-s", disk, "unit", "s", "print"])
    parts = [(int(m.group(1)), int(m.group(2))) for m in
             re.finditer(r"^\s*\d+\s+(\d+)s\s+\d+s\s+(\d+)s", r.stdout.decode(), re.M)]
    check(len(parts) == len(sizes_mib), "parted made the partitions", r.stdout.decode())
    return disk, parts


def splice(disk, image, start):
    with open(disk, "r+b") as f:
        f.seek(start * 512)
        f.write(image)


def cut(disk, start, count):
    with open(disk, "rb") as f:
        f.seek(start * 512)
        return f.read(count * 512)


def writes_inside(log_path, ranges, what):
    r = subprocess.run([peer_replay(), "-list", log_path], capture_output=True, text=True)
    bad, count = [], 0
    for line in r.stdout.splitlines():
        f = line.split()
        if len(f) == 5 and f[3] == "write":
            count += 1
            if not any(lo <= int(f[4]) < hi for lo, hi in ranges):
                bad.append(int(f[4]))
    check(r.returncode == 0 and not bad, "no sector written outside %s (%d writes, outside: %s)" %
          (what, count, bad[:10]), r.stderr)
    return count


def peer_replay():
    return os.path.join(os.path.dirname(A.ruze), "ruze-disk-replay")


def compare_listing(got, files, what, tz_minutes):
    for path, data in files.items():
        e = got.get(path)
        if not check(e is not None and e[0] == "file", "%s: the guest lists %s" % (what, path)):
            continue
        check(int(e[3]) == len(data) and e[4] == "%08x" % fnv(data) and e[5] == "0",
              "%s: %s has the writer's %d bytes (%s)" % (what, path, len(data), e))


def reader_check(image, bsize, what, reserved=2):
    """The reader's tree of a volume the kernel left, with the bitmap matching what is used."""
    r = aw.Reader(image, bsize, reserved)
    try:
        tree = r.tree()
        free, flag = r.bitmap()
    except ValueError as e:
        check(False, "%s: the reader walks the volume: %s" % (what, e))
        return None
    every = set(range(reserved, r.blocks))
    check(free == every - r.used, "%s: bitmap free blocks are the unused ones (free but used %s, neither %s)" %
          (what, sorted(free & r.used)[:8], sorted(every - r.used - free)[:8]))
    check(flag == 1, "%s: bitmap flag 1 after unmount (%d)" % (what, flag))
    return tree


def unadf_check(adf, files, what):
    # unadf shows no hard links: their objects stand for them.
    files = {p: d for p, d in files.items() if p != "Sub/hard-link"}
    r = sh(["unadf", "-l", "-r", adf])
    out = r.stdout.decode("latin-1")
    check(r.returncode == 0, "%s: unadf lists the volume" % what, out + r.stderr.decode("latin-1"))
    listed = set(m.group(1).rstrip("/") for m in
                 re.finditer(r"^\s*\d*\s+\d{4}/\d\d/\d\d\s+\d+:\d\d:\d\d\s+(.*)$", out, re.M))
    missing = [p for p in files if p not in listed]
    check(not missing, "%s: unadf lists every file (missing %s)" % (what, missing[:5]), out)
    dest = adf + ".x"
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    sh(["unadf", adf, "-d", dest])
    wrong = []
    for p, data in files.items():
        try:
            with open(os.path.join(dest, p), "rb") as f:
                if f.read() != data:
                    wrong.append(p)
        except OSError:
            wrong.append(p)
    check(not wrong, "%s: unadf extracts the same bytes (%s)" % (what, wrong[:5]))


WRITES = [
    "write {m}/new-file.bin 200000 3",
    "append {m}/size-1.bin 3000 4",
    "truncate {m}/size-70000.bin 1000",
    "truncate {m}/Sub/inner.dat 12000",
    "mkdir {m}/made",
    "write {m}/made/guest.dat 70000 5",
    "rename {m}/size-0.bin {m}/made/renamed.bin",
    "rename {m}/Sub/Deeper {m}/made/moved",
    "link {m}/made/guest.dat {m}/Sub/guest-link",
    "unlink {m}/made/guest.dat",
    "symlink ../made/renamed.bin {m}/Sub/new-soft",
    "mkdir {m}/gone",
    "rmdir {m}/gone",
    "rmdir {m}/made",
    "many {m}/made/moved 600",
    "unmany {m}/made/moved 300",
    "statfs {m}",
]


def after_writes(files, D):
    after = dict(files)
    after["new-file.bin"] = pattern(200000, 3)
    after["size-1.bin"] = files["size-1.bin"] + pattern(3000, 4, 1)
    after["size-70000.bin"] = after["Sub/hard-link"] = files["size-70000.bin"][:1000]
    after["Sub/inner.dat"] = files["Sub/inner.dat"] + bytes(7000)
    after["made/renamed.bin"] = after.pop("size-0.bin")
    after["Sub/guest-link"] = pattern(70000, 5)
    for n in [n for n in after if n.startswith("Sub/Deeper/")]:
        after["made/moved/" + n[len("Sub/Deeper/"):]] = after.pop(n)
    for k in range(300, 600):
        after["made/moved/f%04d" % k] = pattern(k % 50, k)
    return after


VOLUMES = [  # (MiB, block size, DOS type, options)
    (3, 512, FFS_INTL, "-"),
    (8, 1024, OFS, "prefix=/amiga/"),
    (26, 4096, MU_FFS, "-"),
]


def case_partitions(a, tmp):
    """Three partitions of a parted Amiga table: FFS international with 512-byte blocks, OFS
    with 1024-byte blocks and multi-user FFS with 4096-byte blocks. Each is listed as the
    writer made it, then written by the guest, then walked by the reader."""
    disk, parts = rdb_disk(tmp, [v[0] for v in VOLUMES])
    trees = []
    for (mib, bs, dostype, _), (start, count) in zip(VOLUMES, parts):
        v = aw.Volume(count * 512 // bs, bs, dostype, name=b"Work")
        files = source_tree(v)
        splice(disk, v.image(), start)
        trees.append((v, files))
    m = "/mnt/a"
    script = ["settz 60"]
    for k, (_, _, _, opts) in enumerate(VOLUMES):
        dev = "/dev/hda%d" % (k + 1)
        script += ["mount %s %s affs %s" % (dev, m, opts), "list " + m,
                   "stat %s/size-1.bin" % m, "stat %s/Sub/hard-link" % m, "umount " + m,
                   "mount %s %s affs %s" % (dev, m, opts)] + [w.format(m=m) for w in WRITES] + \
                  ["umount " + m, "mount-ro %s %s affs %s" % (dev, m, opts), "list " + m, "umount " + m]
    disk_log = os.path.join(tmp, "disk.log")
    log = boot(a, tmp, script, ["-hda", disk], disk_log=disk_log)
    writes_inside(disk_log, [(s, s + n) for s, n in parts], "the partitions")
    sections = re.split(r"affs: mount(?:-ro)? /dev/hda", log)[1:]
    for k, ((mib, bs, dostype, opts), (start, count)) in enumerate(zip(VOLUMES, parts)):
        v, files = trees[k]
        what = "partition %d (%d-byte blocks, %08x)" % (k + 1, bs, dostype)
        mine = [s for s in sections if s.startswith("%d " % (k + 1))]
        if not check(len(mine) == 3, what + ": mounted three times", log):
            continue
        first = listing(mine[0], m)
        compare_listing(first, files, what + " as written", 60)
        # Protection to mode, the dates through sys_tz (60 minutes west).
        for idx, path in enumerate(sorted(p for p in files if "/wide-" not in p)):
            e = first.get(path)
            if e:
                check(int(e[1], 8) == PROTS[idx % len(PROTS)][1], "%s: %s mode %s for protection %#x" %
                      (what, path, e[1], PROTS[idx % len(PROTS)][0]))
                check(int(e[2]) == WHEN + 3607 * idx + 3600, "%s: %s date through sys_tz" % (what, path))
        check(first.get("Sub/Deeper", [""])[0] == "dir" and first["Sub/Deeper"][1] == "755",
              "%s: a directory's read bits give search (%s)" % (what, first.get("Sub/Deeper")))
        prefix = "/amiga/" if "prefix" in opts else "/"
        links = {"to-inner": "Sub/inner.dat", "to-volume": prefix + "Work/Sub/inner.dat", "to-parent": "/size-1.bin"}
        for name, target in links.items():
            check(first.get(name, [""])[0] == "link" and first[name][3] == target,
                  "%s: soft link %s reads %s (%s)" % (what, name, target, first.get(name)))
        check(first.get("Sub/hard-link", [""] * 5)[4] == "%08x" % fnv(files["size-70000.bin"]),
              "%s: the hard link reads its object's bytes" % what)
        stat = re.search(r"affs: stat /mnt/a/size-1.bin mode=(\d+) uid=(\d+) gid=(\d+)", mine[0])
        check(stat is not None and stat.group(3) == "100", "%s: owner ids from the header" % what, mine[0][-3000:])
        expect(mine[1], [(w.format(m=m), -39 if w == "rmdir {m}/made" else 0) for w in WRITES[:-1]], what)
        after = after_writes(files, v.data_size)
        again = listing(mine[2], m)
        compare_listing(again, after, what + " after the writes, read back by the kernel", 60)
        image = cut(disk, start, count)
        tree = reader_check(image, bs, what)
        if tree is None:
            continue
        got = {p: e["data"] for p, e in tree.items() if e["kind"] == aw.ST_FILE}
        for p, e in tree.items():
            if e["kind"] == aw.ST_LINKFILE:
                target = [q for q, f in tree.items() if f["block"] == e["link"]]
                if target:
                    got[p] = tree[target[0]]["data"]
        wrong = [p for p in after if got.get(p) != after[p]]
        extra = [p for p in got if p not in after]
        check(not wrong and not extra, "%s: the reader finds what the guest left (wrong %s, extra %s)" %
              (what, wrong[:5], extra[:5]))
        soft = tree.get("Sub/new-soft")
        check(soft is not None and soft["target"] == "/made/renamed.bin",
              "%s: '../made/renamed.bin' is stored as '/made/renamed.bin' (%s)" % (what, soft))


def case_floppy(a, tmp):
    """DD and HD ADFs on the floppy drives, OFS and FFS international, written by the guest;
    unadf lists and extracts what the emulator wrote back into the files."""
    adfs = []
    for n, (blocks, dostype) in enumerate([(1760, OFS), (3520, FFS_INTL)]):
        v = aw.Volume(blocks, 512, dostype, name=b"Work")
        files = source_tree(v, big=40000)
        path = os.path.join(tmp, "fd%d.adf" % n)
        with open(path, "wb") as f:
            f.write(v.image())
        unadf_check(path, {p: d for p, d in files.items()}, "the writer's ADF %d" % n)
        adfs.append((path, files, v))
    m = "/mnt/a"
    writes = ["write {m}/new-file.bin 60000 3", "truncate {m}/size-40000.bin 1000", "mkdir {m}/made",
              "rename {m}/Sub/inner.dat {m}/made/inner.dat", "unlink {m}/size-1.bin",
              "link {m}/Sub/Deeper/bottom.txt {m}/made/hl", "unlink {m}/Sub/Deeper/bottom.txt"]
    script = ["settz 0"]
    for n in range(2):
        script += ["mount /dev/fd%d %s affs -" % (n, m)] + [w.format(m=m) for w in writes] + ["umount " + m]
    log = boot(a, tmp, script, ["-floppy", "0:" + adfs[0][0], "-floppy", "1:" + adfs[1][0]])
    for n, (path, files, v) in enumerate(adfs):
        what = "floppy %d" % n
        after = dict(files)
        after["new-file.bin"] = pattern(60000, 3)
        after["size-40000.bin"] = after["Sub/hard-link"] = files["size-40000.bin"][:1000]
        after["made/inner.dat"] = after.pop("Sub/inner.dat")
        after.pop("size-1.bin")
        after["made/hl"] = after.pop("Sub/Deeper/bottom.txt")
        expect(log.split("affs: mount /dev/fd%d" % n)[1].split("affs: umount")[0] if n == 0 else
               log.split("affs: mount /dev/fd1")[1].split("affs: umount")[0],
               [(w.format(m=m), 0) for w in writes], what)
        with open(path, "rb") as f:
            image = f.read()
        reader_check(image, 512, what)
        unadf_check(path, after, what + " after the guest wrote")
    check(results(log).get("mount /dev/fd0 /mnt/a affs") == 0, "the DD floppy mounts", log)


def corrupt_volume(tmp, patch):
    v = aw.Volume(1760, 512, FFS, name=b"Bad")
    files = source_tree(v, big=40000)
    img = bytearray(v.image())
    patch(v, img)
    return img, v


CASES = {"partitions": case_partitions, "floppy": case_floppy}


def main():
    global A
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--case")
    A = ap.parse_args()
    tmp = __import__("tempfile").mkdtemp(prefix="affs-")
    try:
        CASES[A.case](A, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
