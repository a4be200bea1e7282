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
import os, re, shutil, struct, subprocess, sys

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
    directory two deep, protection words, a hard link and soft links. Returns {path: bytes}."""
    D = v.data_size
    files = {}
    sub = v.mkdir(v.root, "Sub")
    deep = v.mkdir(sub, "Deeper", prot=0x8800)
    for n, size in enumerate([0, 1, D - 1, D, D + 1, 3 * D + 17, big]):
        files["size-%d.bin" % size] = (v.root, pattern(size, n))
    files["Sub/inner.dat"] = (sub, pattern(5000, 3))
    files["Sub/Deeper/bottom.txt"] = (deep, b"at the bottom\n")
    files["Sub/\xe4pfel.txt"] = (sub, b"international\n")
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
             peer.block("fd1", 2, 1)] + [peer.block("hda%d" % n, 3, n) for n in range(1, 10)]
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
            with open(os.path.join(dest.encode(), p.encode("latin-1")), "rb") as f:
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
    (6, 2048, OFS_INTL, "-"),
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
                   "stat %s/size-1.bin" % m, "stat %s/Sub/hard-link" % m, "cat %s/SUB/%%C4PFEL.TXT" % m,
                   "cat %s/sub/%%e4pfel.txt" % m, "exec %s/size-0.bin" % m, "umount " + m,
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
        # size-0.bin has mode 0700: only an OFS volume forbids running it.
        ofs = dostype in (OFS, OFS_INTL)
        check(results(mine[0]).get("exec /mnt/a/size-0.bin") == (-13 if ofs else -8),
              "%s: execution %s (%s)" % (what, "forbidden on OFS" if ofs else "tried",
                                         results(mine[0]).get("exec /mnt/a/size-0.bin")))
        intl = dostype in (FFS_INTL, OFS_INTL)
        folded = re.search(r"^affs: cat /mnt/a/SUB/\xc4PFEL.TXT (\d+)", mine[0], re.M)
        check(bool(folded) == intl and
              re.search(r"^affs: cat /mnt/a/sub/\xe4pfel.txt 14 ", mine[0], re.M) is not None,
              "%s: names fold %s (%s)" % (what, "internationally" if intl else "in ASCII only", bool(folded)))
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
    # The writer first, against unadf alone: both sizes, OFS and FFS, international and not.
    for blocks, dostype in [(1760, FFS), (3520, OFS_INTL), (1760, FFS_INTL), (3520, OFS)]:
        v = aw.Volume(blocks, 512, dostype, name=b"Check")
        files = source_tree(v, big=40000)
        path = os.path.join(tmp, "check.adf")
        with open(path, "wb") as f:
            f.write(v.image())
        unadf_check(path, files, "the writer's %d-block ADF, DOS type %08x" % (blocks, dostype))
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




# --- options, states and damaged volumes -----------------------------------------------------

def word(img, bs, blk, k):
    return struct.unpack_from(">I", img, blk * bs + 4 * k)[0]


def set_word(img, bs, blk, k, value, fix=5):
    """Stores one word of a block; fix names the checksum word to recompute (None: leave it)."""
    struct.pack_into(">I", img, blk * bs + 4 * k, value & 0xffffffff)
    if fix is not None:
        struct.pack_into(">I", img, blk * bs + 4 * fix, 0)
        total = sum(struct.unpack_from(">%dI" % (bs // 4), img, blk * bs))
        struct.pack_into(">I", img, blk * bs + 4 * fix, (-total) & 0xffffffff)


def tail_index(bs, off):
    return bs // 4 + off // 4


def kernel_messages(log):
    return log.split("affs: kernel messages", 1)[-1]


def one_volume_disk(tmp, volumes):
    """A parted disk whose partitions hold the given images (bytes, block size)."""
    disk, parts = rdb_disk(tmp, [max(1, (len(img) + (1 << 20) - 1) >> 20) for img in volumes])
    for img, (start, count) in zip(volumes, parts):
        splice(disk, img, start)
    return disk, parts


def small_volume(dostype=FFS, bs=512, name=b"Work", mib=1, big=20000, **kw):
    v = aw.Volume((mib << 20) // bs, bs, dostype, name=name, **kw)
    files = source_tree(v, big=big)
    return v, files


def case_options(a, tmp):
    """Every mount option with its refusals, checked through what the guest sees."""
    v, files = small_volume(mib=2)
    disk, parts = one_volume_disk(tmp, [v.image()])
    m = "/mnt/a"
    dev = "/dev/hda1"
    tries = [  # (options, mount result)
        ("bs=1024", -22), ("bs=1000", -22), ("bs=512", 0), ("bs", -22), ("root=%d" % v.rootblk, 0),
        ("root=7", -22), ("reserved=2", 0), ("reserved=2x", -22), ("setuid", 0), ("setuid=", -22),
        ("setuid=12x", -22), ("protect=1", -22), ("prefix", -22), ("prefix=", -22), ("volume=", -22),
        ("mode=", -22), ("bogus", -22), ("quota,usrquota,grpquota,noquota", 0), ("verbose", 0),
    ]
    script = []
    for opts, _ in tries:
        script += ["mount %s %s affs %s" % (dev, m, opts), "umount " + m]
    script += [
        "mount %s %s affs setuid=500,setgid=600" % (dev, m), "stat %s/size-1.bin" % m,
        "chown %s/size-1.bin 7" % m, "umount " + m,
        "mount %s %s affs mode=0640" % (dev, m), "stat %s/size-1.bin" % m, "stat %s/Sub" % m,
        "chmod %s/size-1.bin 0600" % m, "umount " + m,
        "mount %s %s affs protect" % (dev, m), "chmod %s/size-1.bin 0600" % m, "umount " + m,
        "mount %s %s affs -" % (dev, m), "chmod %s/size-1.bin 0640" % m, "stat %s/size-1.bin" % m,
        "umount " + m,
        "mount %s %s affs volume=%s" % (dev, m, "V" * 40), "symlink /abs/path %s/abs-link" % m,
        "umount " + m,
        "mount %s %s affs mufs" % (dev, m), "write %s/by-root 10 1" % m, "stat %s/by-root" % m,
        "umount " + m,
        "mount %s %s affs -" % (dev, m), "stat %s/by-root" % m, "umount " + m,
    ]
    log = boot(a, tmp, script, ["-hda", disk])
    got = results(log)
    for opts, want in tries:
        check(got.get("mount %s %s affs %s" % (dev, m, opts)) == want,
              "mount with %s gives %d (got %s)" % (opts, want, got.get("mount %s %s affs %s" % (dev, m, opts))))
    msgs = kernel_messages(log)
    for text in ["AFFS: Invalid blocksize (512, 1024, 2048, 4096 allowed)", "AFFS: The bs option requires an argument",
                 "AFFS: Argument for setuid option missing", "AFFS: Bad setuid argument",
                 "AFFS: Option protect does not take an argument", "AFFS: The prefix option requires an argument",
                 "AFFS: The volume option requires an argument", "AFFS: The mode option requires an argument",
                 "AFFS: Unrecognized mount option bogus", "AFFS: Error parsing options",
                 "AFFS: No valid root block on device",
                 'AFFS: Mounting volume "Work": Type=DOS\\1, Blocksize=512']:
        check(text in msgs, "kernel message: " + text, msgs[-4000:])

    def stat(path, nth=0):
        found = re.findall(r"^affs: stat %s mode=(\d+) uid=(\d+) gid=(\d+)" % re.escape(path), log, re.M)
        return found[nth] if len(found) > nth else None
    check(stat(m + "/size-1.bin", 0)[1:] == ("500", "600"), "setuid and setgid own every inode: %s" % (stat(m + "/size-1.bin"),))
    check(got.get("chown %s/size-1.bin 7" % m) == -1, "chown under setuid is refused")
    check(stat(m + "/size-1.bin", 1)[0] == "100640", "mode=0640 gives files 0640: %s" % (stat(m + "/size-1.bin", 1),))
    check(stat(m + "/Sub")[0] == "40750", "mode=0640 gives directories 0750: %s" % (stat(m + "/Sub"),))
    chmods = re.findall(r"^affs: chmod %s/size-1.bin (\d+) -> (-?\d+)$" % re.escape(m), log, re.M)
    check(chmods == [("0600", "-1"), ("0600", "-1"), ("0640", "0")], "chmod refused under mode= and protect: %s" % chmods)
    check(stat(m + "/size-1.bin", 2)[0] == "100640", "chmod maps to protection and back: %s" % (stat(m + "/size-1.bin", 2),))
    check(stat(m + "/by-root", 0)[1] == "0" and stat(m + "/by-root", 1)[1] == "65535",
          "a file made by root on a multi-user mount reads as root there, as 65535 elsewhere: %s %s" % (stat(m + "/by-root", 0), stat(m + "/by-root", 1)))
    image = cut(disk, *parts[0])
    tree = reader_check(image, 512, "options volume")
    if tree:
        check(tree["by-root"]["uid"] == 0xffff, "multi-user stores root as 65535 (%d)" % tree["by-root"]["uid"])
        check(tree["abs-link"]["target"] == "V" * 30 + "abs/path",
              "an absolute link takes the volume name, cut to 30 characters (%s)" % tree["abs-link"]["target"])


def case_states(a, tmp):
    """A directory-cache volume, an invalid bitmap flag and a volume found damaged all stay
    read-only, and a damaged one cannot be remounted read-write."""
    dc, _ = small_volume(FFS_DC, big=120000)
    flag0, _ = small_volume(bm_flag=0, big=120000)
    bad, _ = small_volume(big=120000)
    img = bytearray(bad.image())
    target = [n for n in bad.root.children if n.name == b"size-120000.bin"][0]
    H = bad.H
    # The table's first data block points past the partition.
    set_word(img, 512, target.block, 6 + H - 1, bad.blocks + 10)
    fine, _ = small_volume(big=120000)
    disk, parts = one_volume_disk(tmp, [dc.image(), flag0.image(), bytes(img), fine.image()])
    m = "/mnt/a"
    script = []
    for k in range(1, 4):
        dev = "/dev/hda%d" % k
        script += ["mount %s %s affs -" % (dev, m), "cat %s/size-120000.bin" % m, "create %s/new" % m,
                   "remount %s %s affs -" % (dev, m), "create %s/new2" % m, "umount " + m]
    dev = "/dev/hda4"
    script += ["mount %s %s affs -" % (dev, m), "statfs " + m, "create %s/new" % m, "remount-ro %s %s affs -" % (dev, m),
               "create %s/new2" % m, "remount %s %s affs -" % (dev, m), "create %s/new3" % m, "umount " + m]
    disk_log = os.path.join(tmp, "disk.log")
    log = boot(a, tmp, script, ["-hda", disk], disk_log=disk_log)
    writes_inside(disk_log, [(s, s + n) for s, n in parts], "the partitions")
    sections = re.split(r"affs: mount /dev/hda", log)[1:]
    msgs = kernel_messages(log)
    check("AFFS: Dircache FS - mounting %s read only" % "03:01" in msgs or "AFFS: Dircache FS - mounting" in msgs,
          "directory-cache message", msgs[-3000:])
    check("AFFS: Bitmap invalid - mounting" in msgs, "invalid-bitmap message", msgs[-3000:])
    check("AFFS error (device" in msgs and "get_block()" in msgs and "AFFS: Remounting filesystem read-only" in msgs,
          "the damaged table is reported and the volume made read-only", msgs[-3000:])
    check("Cannot remount fs read/write because of errors" in msgs, "the refused remount warns", msgs[-3000:])
    for k, (cat, remount) in enumerate([(0, -22), (0, -22), (-5, -22)]):
        s = results(sections[k])
        check(s.get("create %s/new" % m) == -30 and s.get("create %s/new2" % m) == -30,
              "volume %d stays read-only: %s" % (k + 1, s))
        check(s.get("remount /dev/hda%d %s affs" % (k + 1, m)) == remount, "volume %d: remount read-write refused (%s)" %
              (k + 1, s.get("remount /dev/hda%d %s affs" % (k + 1, m))))
        want_cat = cat
        got_cat = s.get("cat %s/size-120000.bin" % m)
        check((got_cat is None and want_cat == 0) or got_cat == want_cat,
              "volume %d: reading the file gives %s (%s)" % (k + 1, want_cat, got_cat))
    s = results(sections[3])
    check(s.get("create %s/new" % m) == 0 and s.get("create %s/new2" % m) == -30 and s.get("create %s/new3" % m) == 0,
          "a sound volume goes read-only and back: %s" % s)
    free = len(aw.Reader(fine.image(), 512).bitmap()[0])
    st = re.search(r"affs: statfs /mnt/a type=adff bsize=512 blocks=(\d+) bfree=(\d+)", sections[3])
    check(st is not None and int(st.group(1)) == fine.blocks - 2 and int(st.group(2)) == free,
          "statfs: blocks past the reserved ones and the bitmap's free count (%s, want %d)" %
          (st.groups() if st else None, free))
    tree = reader_check(cut(disk, *parts[3]), 512, "the sound volume")
    if tree:
        check("new" in tree and "new3" in tree and "new2" not in tree, "its new files are on the disk")


def case_damaged(a, tmp):
    """Damaged volumes, one fault each: the read fails with -EIO or the volume turns read-only
    with a report; nothing hangs, nothing is written outside the partitions."""
    vols, faults = [], []

    def make(name, patch, script):
        v, files = small_volume(big=120000)
        img = bytearray(v.image())
        patch(v, img, {n.name.decode("latin-1"): n for n in v._walk(v.root)})
        vols.append(bytes(img))
        faults.append((name, script))

    H = 512 // 4 - 56
    TAIL = lambda off: tail_index(512, off)

    def bad_header(v, img, n):
        set_word(img, 512, n["size-1.bin"].block, TAIL(-188), 7, fix=None)
    make("header checksum", bad_header, ["cat {m}/size-1.bin", "unlink {m}/size-1.bin",
                                         "rename {m}/size-1.bin {m}/elsewhere", "create {m}/still-writable"])

    def bad_bitmap(v, img, n):
        set_word(img, 512, v.bitmap_blocks[0], 3, 0x12345678, fix=None)
    make("bitmap checksum", bad_bitmap, ["cat {m}/size-0.bin", "create {m}/refused"])

    slot = aw.name_hash(b"size-1.bin", H, False)
    probe = next("probe%d" % k for k in range(100000) if aw.name_hash(b"probe%d" % k, H, False) == slot)

    def hash_loop(v, img, n):
        # A header whose chain names itself, in the slot of the name looked up.
        b = n["size-1.bin"].block
        set_word(img, 512, b, TAIL(-16), b)
    make("hash chain loop", hash_loop, ["exists {m}/size-1.bin", "exists {m}/" + probe, "create {m}/refused"])

    def hash_past(v, img, n):
        set_word(img, 512, n["size-1.bin"].block, TAIL(-16), v.blocks + 100)
    make("hash chain past the partition", hash_past, ["exists {m}/size-1.bin", "exists {m}/" + probe])

    def link_loop(v, img, n):
        # The object's chain runs into a link header that names itself.
        obj = n["size-120000.bin"]
        link = n["hard-link"]
        set_word(img, 512, link.block, TAIL(-40), link.block)
    make("link chain loop", link_loop, ["unlink {m}/size-120000.bin", "create {m}/refused"])

    def ext_loop(v, img, n):
        obj = n["size-120000.bin"]
        first_ext = word(img, 512, obj.block, TAIL(-8))
        set_word(img, 512, first_ext, TAIL(-8), first_ext)
    make("extension chain loop", ext_loop, ["cat {m}/size-120000.bin", "truncate {m}/size-120000.bin 0",
                                             "create {m}/after"])

    def table_reserved(v, img, n):
        obj = n["size-120000.bin"]
        set_word(img, 512, obj.block, 6 + H - 1 - 3, 1)
    make("table into the reserved area", table_reserved, ["cat {m}/size-120000.bin", "pwrite {m}/size-120000.bin 0 20000 9"])

    def long_name(v, img, n):
        b = n["size-1.bin"].block
        base = (512 - 80)
        img[b * 512 + base] = 200
        set_word(img, 512, b, 0, 2)
    make("name length above 30", long_name, ["list {m}"])

    def root_free(v, img, n):
        # The bitmap calls the root and the bitmap block free: a new file in the root must
        # not be given either of them.
        bm = v.bitmap_blocks[0]
        for b in (v.rootblk, bm):
            rel = b - v.reserved
            k = rel // 32 + 1
            set_word(img, 512, bm, k, word(img, 512, bm, k) | (1 << (rel % 32)), fix=0)
    make("bitmap calls the root free", root_free,
         ["create {m}/fresh", "write {m}/fresh2 3000 4", "umount {m}", "mount /dev/hda{d} {m} affs -",
          "exists {m}/size-1.bin", "exists {m}/fresh", "cat {m}/fresh2"])

    disk, parts = one_volume_disk(tmp, vols)
    m = "/mnt/a"
    script = []
    for k, (name, lines) in enumerate(faults):
        script += ["mount /dev/hda%d %s affs -" % (k + 1, m)] + [l.format(m=m, d=k + 1) for l in lines] + ["umount " + m]
    disk_log = os.path.join(tmp, "disk.log")
    log = boot(a, tmp, script, ["-hda", disk], disk_log=disk_log)
    writes_inside(disk_log, [(s, s + n) for s, n in parts], "the partitions")
    sections = re.split(r"affs: mount /dev/hda", log)[1:]
    msgs = kernel_messages(log)
    r = [results(s) for s in sections]
    c = lambda k, cmd: r[k].get(cmd.format(m=m)) if k < len(r) else None
    check(c(0, "cat {m}/size-1.bin") == -5 and c(0, "unlink {m}/size-1.bin") == -5 and
          c(0, "rename {m}/size-1.bin {m}/elsewhere") == -5 and c(0, "create {m}/still-writable") == 0,
          "a header with a bad checksum is a bad inode; the volume stays writable (%s)" % (r[0] if r else None))
    check("Checksum or type (ptype=2) error on inode" in msgs, "the checksum warning", msgs[-3000:])
    check(c(1, "create {m}/refused") == -30 and "AFFS: Bitmap" in msgs and "invalid - mounting" in msgs,
          "a bad bitmap checksum mounts read-only with its message (%s)" % (r[1] if len(r) > 1 else None))
    check(c(2, "exists {m}/size-1.bin") == 0 and c(2, "exists {m}/" + probe) == -5 and c(2, "create {m}/refused") == -30,
          "a looping hash chain ends (%s)" % (r[2] if len(r) > 2 else None))
    check(c(3, "exists {m}/" + probe) == -5, "a chain past the partition ends (%s)" % (r[3] if len(r) > 3 else None))
    check(c(4, "unlink {m}/size-120000.bin") in (-5, 0) and c(4, "create {m}/refused") in (-30, 0),
          "a looping link chain ends (%s)" % (r[4] if len(r) > 4 else None))
    check(c(5, "truncate {m}/size-120000.bin 0") == 0 and "runs into a free block" in msgs, "truncate through a looping extension chain ends (%s)" %
          (r[5] if len(r) > 5 else None))
    check(c(6, "cat {m}/size-120000.bin") == -5 and c(6, "pwrite {m}/size-120000.bin 0 20000 9") in (-5, -30),
          "a table entry in the reserved area is refused (%s)" % (r[6] if len(r) > 6 else None))
    check(len(sections) > 7 and "affs: entry /mnt/a/size-0.bin" in sections[7], "a name length above 30 lists",
          sections[7][-2000:] if len(sections) > 7 else log[-2000:])
    root_free_log = "".join(sections[8:10])
    r8 = results(root_free_log)
    check(r8.get("create %s/fresh" % m) == 0 and r8.get("exists %s/size-1.bin" % m) == 0 and
          r8.get("exists %s/fresh" % m) == 0 and "Bitmap calls block" in msgs and
          re.search(r"^affs: cat /mnt/a/fresh2 3000 %08x$" % fnv(pattern(3000, 4)), root_free_log, re.M),
          "a bitmap that calls the root free does not give it away (%s)" % r8)


def case_extcache(a, tmp):
    """A file of more than 512 extension blocks (512-byte blocks, 72 entries each), so the
    linear extension cache must raise its shift: written, read back, cut in the middle and
    read again, then walked by the reader."""
    size = 72 * 520 * 512 + 1000
    v = aw.Volume((24 << 20) // 512, 512, FFS, name=b"Big")
    disk, parts = rdb_disk(tmp, [24])
    splice(disk, v.image(), parts[0][0])
    m = "/mnt/a"
    cut_at = 72 * 300 * 512 + 77
    script = ["mount /dev/hda1 %s affs -" % m, "write %s/big %d 7" % (m, size), "umount " + m,
              "mount /dev/hda1 %s affs -" % m, "cat %s/big" % m, "pwrite %s/big %d 5000 8" % (m, 72 * 515 * 512),
              "truncate %s/big %d" % (m, cut_at), "cat %s/big" % m, "umount " + m]
    log = boot(a, tmp, script, ["-hda", disk])
    data = pattern(size, 7)
    cats = re.findall(r"^affs: cat /mnt/a/big (\d+) ([0-9a-f]+)$", log, re.M)
    check(results(log).get("write %s/big %d 7" % (m, size)) == 0, "the big file is written", log[-3000:])
    check(len(cats) == 2 and cats[0] == (str(size), "%08x" % fnv(data)), "read back whole: %s" % cats)
    check(len(cats) == 2 and cats[1] == (str(cut_at), "%08x" % fnv(data[:cut_at])), "read back cut: %s" % cats)
    tree = reader_check(cut(disk, *parts[0]), 512, "the extension-cache volume")
    if tree:
        check(tree["big"]["data"] == data[:cut_at], "the reader finds the cut file's bytes")


CASES = {"partitions": case_partitions, "floppy": case_floppy, "options": case_options, "states": case_states,
         "damaged": case_damaged, "extcache": case_extcache}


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
