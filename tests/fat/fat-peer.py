#!/usr/bin/env python3
"""FAT volumes made by mkfs.fat and filled by mtools, mounted by the kernel as msdos or vfat.

usage: fat-peer.py --ruze R --kernel K --userland DIR --case NAME

Each case makes its volumes on the host (mkfs.fat, mcopy, mmd, sfdisk, dd over boot sectors),
boots a small RAM disk whose program fat-peer runs a script of file operations against them
and prints what it saw, then checks on the host: the guest's listing against the tree mtools
was given, fsck.fat -n after the guest wrote, what mtools reads back, the FAT copies equal,
the FSINFO free count, and from the emulator's disk log that no sector was written outside
the volume.
"""
import os, re, shutil, struct, subprocess, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import check  # noqa: E402

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8", TZ="UTC")
FAULTS = ("Oops", "kernel BUG", "Kernel panic", "Unable to handle")


def sh(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, env=ENV, **kw)


def fnv(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def pattern(n, salt, at=0):
    return bytes(((at + i) * 7 + salt * 13 + ((at + i) >> 9)) & 0xff for i in range(n))


def mkfs(path, kib, *opts):
    if os.path.exists(path):
        os.unlink(path)
    r = sh(["mkfs.fat", "--invariant", "-C", path, str(kib)] + list(opts))
    check(r.returncode == 0, "mkfs.fat %s" % " ".join(opts), (r.stdout + r.stderr).decode())


def fill(img, stage):
    """Copies the staging tree into the image with mtools, long names and all."""
    names = sorted(os.listdir(stage))
    if names:
        r = sh(["mcopy", "-s", "-m", "-i", img] + [os.path.join(stage, n) for n in names] + ["::"])
        check(r.returncode == 0, "mcopy into the image", (r.stdout + r.stderr).decode())


def make_tree(root, cluster=2048):
    """Names long, short and mixed in case, sizes around the cluster size, two levels of
    directories; the mtime of each file a whole even second, as DOS keeps it."""
    os.makedirs(root)
    files = {}
    sizes = [0, 1, 511, 512, cluster - 1, cluster, cluster + 1, 3 * cluster + 17, 70000]
    for n, size in enumerate(sizes):
        files["size-%d.bin" % size] = pattern(size, n)
    files["README.TXT"] = b"upper-case 8.3 name\n"
    files["lower.txt"] = b"lower-case 8.3 name\n"
    files["Mixed Case Name.Text"] = b"a long name with spaces\n"
    files["a.very.long.name.with.dots.tar.gz"] = pattern(4000, 9)
    files["sub/inner file.dat"] = pattern(5000, 3)
    files["sub/deeper/bottom.txt"] = b"at the bottom\n"
    files["sub/deeper/x" * 1 + "y" * 120] = b"a 121-character name\n"
    for k in range(40):
        files["wide/entry-%03d-long-name" % k] = (b"%d" % k) * k
    when = 1262304000  # 2010-01-01 00:00:00 UTC
    for n, (name, data) in enumerate(sorted(files.items())):
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, (when + 2 * 3607 * n, when + 2 * 3607 * n))
    return files


def listing(log, prefix):
    """The guest's "entry" lines under prefix: relative path -> (kind, mode, mtime, size, hash)."""
    out = {}
    for line in log.splitlines():
        if not line.startswith("fat: entry " + prefix + "/"):
            continue
        fields = line[len("fat: entry " + prefix + "/"):].split("|")
        if fields[1] == "dir":
            out[fields[0]] = ("dir", fields[2], int(fields[3]))
        else:
            out[fields[0]] = ("file", fields[2], int(fields[3]), int(fields[4]), fields[5], fields[6])
    return out


def results(log):
    """The result of every plain command line, in order: (command text, result)."""
    return [(m.group(1), int(m.group(2))) for m in re.finditer(r"^fat: (.*) -> (-?\d+)$", log, re.M)]


def expect_results(log, wanted):
    got = dict(results(log))
    for cmd, want in wanted:
        check(got.get(cmd) == want, "%s gives %s (got %s)" % (cmd, want, got.get(cmd)), log)


def initrd(a, tmp, script, nodes=(), modprobe="modprobe", extra=(), size_kb=2048):
    modules = os.path.join(os.path.dirname(a.userland), "modules")
    copies = peer.programs(a.userland, "fat-peer", ("sh",)) + [
        (os.path.join(a.userland, modprobe), "sbin/modprobe"),
        (os.path.join(a.userland, "insmod"), "sbin/insmod"),
        (os.path.join(a.userland, "rmmod"), "sbin/rmmod")]
    for m in ("nls_cp437", "nls_iso8859-1", "cvftest"):
        copies.append((os.path.join(modules, m + ".o"), "lib/modules/%s.o" % m))
    conf = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "modules",
                             "modules.conf"), "rb").read()
    files = [("test/fat-script", "\n".join(script).encode() + b"\n"), ("etc/modules.conf", conf)]
    disks = [peer.block("hda", 3, 0), peer.block("hdb", 3, 64), peer.block("fd0", 2, 4),
             peer.block("ram1", 1, 1), peer.block("loop0", 7, 0)]
    disks += [peer.block("hda%d" % n, 3, n) for n in range(1, 5)]
    return peer.make_initrd(tmp, copies, tuple(disks) + tuple(nodes), size_kb=size_kb,
                            dirs=peer.DIRS + ("etc", "lib", "lib/modules", "mnt/a", "mnt/b"),
                            files=list(files) + list(extra))


def boot(a, tmp, script, drives, append="", disk_log=None, **kw):
    image = initrd(a, tmp, script, **kw)
    args = ["-initrd", image] + drives
    if disk_log:
        args += ["-disk-log", disk_log]
    _, log = peer.run(peer.emulator(a, "a4000", 3000, args,
                                    "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 %s fat-peer" % append), 900)
    check("fat: done" in log and "init: all programs passed" in log, "guest script ran", log)
    peer.no_faults(log, FAULTS)
    return log


def fsck(img, what):
    r = sh(["fsck.fat", "-n", "-V", img])
    out = (r.stdout + r.stderr).decode()
    check(r.returncode == 0, "fsck.fat -n -V clean: " + what, out)
    return out


def boot_fields(img):
    with open(img, "rb") as f:
        b = f.read(512)
    bps, spc, res, nfats = struct.unpack_from("<HBHB", b, 11)
    root_entries, total16, _, spf16 = struct.unpack_from("<HHBH", b, 17)
    total32, spf32 = struct.unpack_from("<II", b, 32)
    spf = spf16 or spf32
    return dict(bps=bps, spc=spc, res=res, nfats=nfats, root=root_entries, spf=spf,
                total=total16 or total32, fat32=spf16 == 0, info=struct.unpack_from("<H", b, 48)[0])


def fat_checks(img, what):
    """Both FAT copies equal; on FAT32 the FSINFO free count equals the free entries."""
    g = boot_fields(img)
    with open(img, "rb") as f:
        data = f.read()
    size = g["spf"] * g["bps"]
    first = g["res"] * g["bps"]
    copies = [data[first + k * size:first + (k + 1) * size] for k in range(g["nfats"])]
    check(all(c == copies[0] for c in copies), "FAT copies equal: " + what)
    if g["fat32"]:
        data_start = g["res"] + g["nfats"] * g["spf"]
        clusters = (g["total"] - data_start) // g["spc"]
        fat = copies[0]
        free = sum(1 for n in range(2, clusters + 2)
                   if struct.unpack_from("<I", fat, 4 * n)[0] & 0x0fffffff == 0)
        info = data[g["info"] * g["bps"]:(g["info"] + 1) * g["bps"]]
        check(struct.unpack_from("<I", info, 488)[0] == free,
              "FSINFO free count %d matches the FAT: %s" % (struct.unpack_from("<I", info, 488)[0], what))


def mtype(img, path):
    r = sh(["mtype", "-i", img, "::" + path])
    return r.stdout if r.returncode == 0 else None


def mdir_names(img, path="/"):
    """Long names (or short ones) of a directory as mtools lists them."""
    r = sh(["mdir", "-b", "-a", "-i", img, "::" + path])
    return sorted(os.path.basename(l.rstrip("/")) for l in r.stdout.decode().splitlines() if l.strip())


def writes_inside(log_path, ranges, what):
    r = subprocess.run([peer_replay, "-list", log_path], capture_output=True, text=True)
    bad = []
    count = 0
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) == 5 and parts[3] == "write":
            count += 1
            lba = int(parts[4])
            if not any(lo <= lba < hi for lo, hi in ranges):
                bad.append(lba)
    check(r.returncode == 0 and not bad, "no sector written outside %s (%d writes, outside: %s)" %
          (what, count, bad[:10]), r.stderr)
    return count


def shown(name):
    """A name as a vfat mount shows it by default: an upper-case 8.3 name in lower case."""
    base = os.path.basename(name)
    if re.fullmatch(r"[A-Z0-9_]{1,8}(\.[A-Z0-9_]{1,3})?", base):
        return os.path.join(os.path.dirname(name), base.lower())
    return name


def compare_tree(files, got, what):
    files = {shown(n): d for n, d in files.items()}
    got = {n: v for n, v in got.items()}
    want_dirs = {os.path.dirname(n) for n in files if os.path.dirname(n)}
    for d in list(want_dirs):
        while os.path.dirname(d):
            d = os.path.dirname(d)
            want_dirs.add(d)
    missing = [n for n in files if n not in got]
    check(not missing, "%s: the guest lists every file (missing %s)" % (what, missing[:5]))
    extra = [n for n in got if n not in files and n not in want_dirs]
    check(not extra, "%s: and nothing else (extra %s)" % (what, extra[:5]))
    bad = [n for n, data in files.items() if n in got and
           (got[n][3] != len(data) or got[n][4] != "%08x" % fnv(data) or got[n][5] != "0")]
    check(not bad, "%s: sizes and bytes as written by mtools (wrong: %s)" % (what, bad[:5]))
    return want_dirs


# --- cases ---------------------------------------------------------------------------------

PARTS = [  # (start, sectors, mkfs options, cluster bytes)
    (2048, 4096, ["-F", "12", "-s", "4", "-f", "2"], 2048),
    (8192, 32768, ["-F", "16", "-S", "1024", "-s", "2", "-f", "1", "-r", "64"], 2048),
    (43008, 81920, ["-F", "32", "-s", "1"], 512),
    (126976, 32768, ["-F", "16", "-S", "4096", "-s", "1", "-r", "128"], 4096),
]


def write_script(mnt):
    return [
        "write %s/new-file.bin 10000 3" % mnt,
        "append %s/lower.txt 3000 4" % mnt,
        "truncate %s/size-70000.bin 1000" % mnt,
        "truncate %s/size-70000.bin 5000" % mnt,
        "rename %s/README.TXT %s/sub/Renamed%%20Readme.txt" % (mnt, mnt),
        "mkdir %s/made-by-guest" % mnt,
        "write %s/made-by-guest/Long%%20Guest%%20Name.dat 70000 5" % mnt,
        "mkdir %s/gone" % mnt,
        "rmdir %s/gone" % mnt,
        "unlink %s/size-1.bin" % mnt,
        "rename %s/sub/deeper %s/made-by-guest/moved" % (mnt, mnt),
        "rmdir %s/wide" % mnt,
        "statfs %s" % mnt,
    ]


def case_widths(a, tmp):
    """FAT12, FAT16 with 1024-byte sectors and one FAT, FAT32, and FAT16 with 4096-byte
    sectors, each in a partition made by sfdisk: read as mtools filled them, then written."""
    disk = os.path.join(tmp, "disk.img")
    total = PARTS[-1][0] + PARTS[-1][1] + 2048
    with open(disk, "wb") as f:
        f.truncate(total * 512)
    table = "label: dos\n" + "".join("start=%d, size=%d, type=6\n" % (s, n) for s, n, _, _ in PARTS)
    r = sh(["sfdisk", "-q", disk], input=table.encode())
    check(r.returncode == 0, "sfdisk", r.stderr.decode())
    trees = []
    for k, (start, count, opts, cluster) in enumerate(PARTS):
        img = os.path.join(tmp, "p%d.img" % k)
        mkfs(img, count // 2, *opts)
        stage = os.path.join(tmp, "stage%d" % k)
        files = make_tree(stage, cluster)
        fill(img, stage)
        trees.append(files)
        sh(["dd", "if=" + img, "of=" + disk, "bs=512", "seek=%d" % start, "conv=notrunc"])
    script = ["settz 60"]
    for k in range(len(PARTS)):
        mnt = "/mnt/a"
        script += ["mount /dev/hda%d %s vfat -" % (k + 1, mnt), "list " + mnt, "umount " + mnt,
                   "mount /dev/hda%d %s vfat -" % (k + 1, mnt)] + write_script(mnt) + \
                  ["list " + mnt, "umount " + mnt]
    disk_log = os.path.join(tmp, "disk.log")
    log = boot(a, tmp, script, ["-drive", "file=" + disk], disk_log=disk_log)
    writes_inside(disk_log, [(s, s + n) for s, n, _, _ in PARTS], "the partitions")
    blocks = log.split("fat: mount /dev/hda")
    for k, (start, count, opts, cluster) in enumerate(PARTS):
        what = "partition %d (%s)" % (k + 1, " ".join(opts))
        files = trees[k]
        sections = [b for b in blocks[1:] if b.startswith("%d " % (k + 1))]
        if not check(len(sections) == 2, what + ": mounted twice", log):
            continue
        got = listing("fat: mount /dev/hda" + sections[0], "/mnt/a")
        compare_tree(files, got, what + " before")
        # sys_tz is 60 minutes west: DOS local times are an hour behind UTC.
        wrong = [n for n in files if shown(n) in got and
                 got[shown(n)][2] != os.stat(os.path.join(tmp, "stage%d" % k, n)).st_mtime + 3600]
        check(not wrong, what + ": DOS times through sys_tz (%s)" % wrong[:3])
        want = {"truncate /mnt/a/size-70000.bin 5000": -1, "rmdir /mnt/a/wide": -39}
        expect_results("fat: mount /dev/hda" + sections[1],
                       [(c.replace("%20", " "), want.get(c, 0)) for c in write_script("/mnt/a")[:-1]])
        statfs = re.search(r"fat: statfs /mnt/a type=4d44 bsize=(\d+) blocks=(\d+) bfree=(\d+) namelen=260",
                           sections[1])
        check(statfs is not None and int(statfs.group(1)) == cluster, what + ": statfs", sections[1][-2000:])
        img = os.path.join(tmp, "out%d.img" % k)
        sh(["dd", "if=" + disk, "of=" + img, "bs=512", "skip=%d" % start, "count=%d" % count])
        fsck(img, what)
        fat_checks(img, what)
        after = dict(files)
        after["new-file.bin"] = pattern(10000, 3)
        after["lower.txt"] = files["lower.txt"] + pattern(3000, 4, len(files["lower.txt"]))
        # Files grow only by writing: the second truncate is refused.
        after["size-70000.bin"] = files["size-70000.bin"][:1000]
        after["sub/Renamed Readme.txt"] = after.pop("README.TXT")
        after["made-by-guest/Long Guest Name.dat"] = pattern(70000, 5)
        del after["size-1.bin"]
        for n in [n for n in after if n.startswith("sub/deeper/")]:
            after["made-by-guest/moved/" + n[len("sub/deeper/"):]] = after.pop(n)
        got = listing(sections[1].split("fat: umount")[0].split("fat: statfs")[1], "/mnt/a")
        compare_tree({n: d for n, d in after.items()}, got, what + " after")
        wrong = [n for n, d in after.items() if mtype(img, n) != d]
        check(not wrong, what + ": mtools reads back what the guest wrote (%s)" % wrong[:5])
        check("wide" in mdir_names(img), what + ": the full directory stays")


def case_msdos(a, tmp):
    """8.3 names on an msdos mount: the forms they take, the refusals, hidden dot names."""
    img = os.path.join(tmp, "dos.img")
    mkfs(img, 8192, "-F", "16", "-s", "2")
    stage = os.path.join(tmp, "stage")
    os.makedirs(stage)
    open(os.path.join(stage, "HELLO.TXT"), "wb").write(b"hello\n")
    os.makedirs(os.path.join(stage, "DIR"))
    open(os.path.join(stage, "DIR", "INNER.C"), "wb").write(b"int x;\n")
    fill(img, stage)
    m = "/mnt/a"
    script = [
        "mount /dev/hda %s msdos -" % m, "list " + m,
        "write %s/readme.txt 100 1" % m,
        "write %s/verylongname.c 200 2" % m,
        "create %s/con.txt" % m,
        "create %s/lpt1" % m,
        "create %s/com5" % m,
        "create %s/a%%20.txt" % m,
        "create %s/README.TXT" % m,
        "mkdir %s/dir" % m,
        "mkdir %s/newdir" % m,
        "write %s/newdir/f.dat 5000 3" % m,
        "rename %s/hello.txt %s/newdir/moved.txt" % (m, m),
        "rename %s/newdir %s/dir/nested" % (m, m),
        "create %s/.profile" % m,
        "statfs " + m,
        "umount " + m,
        "mount /dev/hda %s msdos check=s" % m,
        "create %s/Readme" % m,
        "create %s/verylongname.c" % m,
        "umount " + m,
        "mount /dev/hda %s msdos check=r" % m,
        "create %s/star*.c" % m,
        "exists %s/star*.c" % m,
        "unlink %s/star*.c" % m,
        "umount " + m,
        "mount /dev/hda %s msdos dots" % m,
        "create %s/.hidden" % m,
        "rename %s/com5 %s/.newname" % (m, m),
        "umount " + m,
        "mount /dev/hda %s msdos dots" % m,
        "exists %s/.newname" % m,
        "exists %s/newname" % m,
        "list " + m,
        "umount " + m,
    ]
    log = boot(a, tmp, script, ["-hda", img])
    expect_results(log, [
        ("mount /dev/hda %s msdos" % m, 0), ("write %s/readme.txt 100 1" % m, 0),
        ("write %s/verylongname.c 200 2" % m, 0), ("create %s/con.txt" % m, -22),
        ("create %s/lpt1" % m, -22), ("create %s/com5" % m, 0), ("create %s/a .txt" % m, -22),
        ("create %s/README.TXT" % m, -17), ("mkdir %s/dir" % m, -17), ("mkdir %s/newdir" % m, 0),
        ("rename %s/newdir %s/dir/nested" % (m, m), 0), ("create %s/.profile" % m, -22),
        ("create %s/Readme" % m, -22), ("create %s/verylongname.c" % m, -22),
        ("create %s/star*.c" % m, 0), ("exists %s/star*.c" % m, 0), ("unlink %s/star*.c" % m, 0),
        ("create %s/.hidden" % m, 0), ("rename %s/com5 %s/.newname" % (m, m), 0),
        ("exists %s/.newname" % m, 0), ("exists %s/newname" % m, -2),
    ])
    got = listing(log.split("fat: write")[0], m)
    check(set(got) == {"hello.txt", "dir", "dir/inner.c"}, "msdos lists lower-case 8.3 names: %s" % sorted(got))
    check(re.search(r"fat: statfs /mnt/a type=4d44 bsize=1024 .* namelen=12\n", log) is not None,
          "msdos statfs: magic and name length 12", log)
    fsck(img, "msdos")
    fat_checks(img, "msdos")
    names = mdir_names(img)
    for n in ("README.TXT", "VERYLONG.C", "NEWNAME", "HIDDEN", "DIR"):
        check(n in names, "mtools sees %s (%s)" % (n, names))
    check(mtype(img, "README.TXT") == pattern(100, 1), "README.TXT holds the guest's bytes")
    check(mtype(img, "VERYLONG.C") == pattern(200, 2), "verylongname.c was stored as VERYLONG.C")
    check(mtype(img, "DIR/NESTED/MOVED.TXT") == b"hello\n", "a moved file in a moved directory")
    check(mtype(img, "DIR/NESTED/F.DAT") == pattern(5000, 3), "a file in a moved directory")
    r = sh(["mattrib", "-i", img, "::HIDDEN", "::NEWNAME"])
    check(r.stdout.decode().count("H") >= 2, "dot names are hidden entries", r.stdout.decode())
    check(re.search(r"fat: entry /mnt/a/\.hidden\|", log) is not None, "dots lists .hidden", log)


CASES = {"widths": case_widths, "msdos": case_msdos}


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--case")
    a = ap.parse_args()
    global peer_replay
    peer_replay = os.path.join(os.path.dirname(a.ruze), "ruze-disk-replay")
    work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "fat-peer-%s-%d" % (a.case, os.getpid()))
    os.makedirs(work)
    try:
        CASES[a.case](a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


peer_replay = None
main()
