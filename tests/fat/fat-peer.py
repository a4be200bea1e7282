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


fnv = peer.fnv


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


def volume(tmp, name, kib, opts, files):
    """An image made by mkfs.fat with opts and filled by mtools with files (path: bytes)."""
    img = os.path.join(tmp, name + ".img")
    mkfs(img, kib, *opts)
    stage = os.path.join(tmp, "stage-" + name)
    for path, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(stage, path)), exist_ok=True)
        with open(os.path.join(stage, path), "wb") as f:
            f.write(data)
    os.makedirs(stage, exist_ok=True)
    fill(img, stage)
    return img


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

FAT16 = ["-F", "16", "-s", "2"]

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
    img = volume(tmp, "dos", 8192, FAT16, {"HELLO.TXT": b"hello\n", "DIR/INNER.C": b"int x;\n"})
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


def root_entries(img):
    """The fixed root of a FAT12/16 image: (offset, 32 raw bytes) of every used entry."""
    g = boot_fields(img)
    start = (g["res"] + g["nfats"] * g["spf"]) * g["bps"]
    with open(img, "rb") as f:
        f.seek(start)
        raw = f.read(g["root"] * 32)
    out = []
    for k in range(g["root"]):
        e = raw[32 * k:32 * k + 32]
        if e[0] == 0:
            break
        if e[0] != 0xe5:
            out.append((start + 32 * k, e))
    return out


def short_entries(img):
    """Short name (11 bytes as text) -> (case flags, slots in front of it) in the root."""
    out, slots = {}, 0
    for _, e in root_entries(img):
        if e[11] == 0x0f:
            slots += 1
            continue
        out[e[:11].decode("latin-1")] = (e[12], slots)
        slots = 0
    return out


def patch(img, offset, data):
    with open(img, "r+b") as f:
        f.seek(offset)
        f.write(data)


def entry_offset(img, name11):
    for off, e in root_entries(img):
        if e[:11] == name11.encode("latin-1") and e[11] != 0x0f:
            return off
    raise KeyError(name11)


def guest_names(log, utf8=False):
    names = [re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), l[len("fat: name "):])
             for l in log.splitlines() if l.startswith("fat: name ")]
    return [n.encode("latin-1").decode("utf-8", "replace") for n in names] if utf8 else names


def case_names(a, tmp):
    """vfat aliases with their tails, the shortname rules and case flags as stored, reserved and
    over-long names, nonumtail, and names that differ only in case."""
    img = os.path.join(tmp, "names.img")
    mkfs(img, 8192, "-F", "16", "-s", "2", "-r", "512")
    m = "/mnt/a"
    script = ["mount /dev/hda %s vfat -" % m]
    script += ["create %s/Long%%20File%%20Name%%20%d.txt" % (m, k) for k in range(1, 12)]
    script += ["create %s/README.TXT" % m, "create %s/readme2.txt" % m, "create %s/a+b.txt" % m,
               "create %s/aux.c" % m, "create %s/LPT3" % m, "create %s/com10" % m,
               "create %s/%s" % (m, "n" * 255), "create %s/%s" % (m, "n" * 256),
               "exists %s/LONG%%20FILE%%20NAME%%201.TXT" % m, "exists %s/long%%20file%%20name%%201.txt..." % m,
               "umount " + m,
               "mount /dev/hda %s vfat shortname=winnt" % m, "create %s/winnt.txt" % m, "create %s/WinNT2.txt" % m,
               "create %s/base.TXT" % m, "umount " + m,
               "mount /dev/hda %s vfat nonumtail" % m, "create %s/Another%%20Long%%20Name.txt" % m, "umount " + m,
               "mount /dev/hda %s vfat posix" % m, "create %s/CaseNameLong" % m, "create %s/casenamelong" % m,
               "exists %s/CASENAMELONG" % m, "umount " + m]
    for rule in ("lower", "win95", "winnt", "mixed"):
        script += ["mount /dev/hda %s vfat shortname=%s" % (m, rule), "readdir " + m, "umount " + m]
    script += ["mount /dev/hda %s vfat shortname=bogus" % m, "create %s/after-bad-option" % m, "umount " + m]
    log = boot(a, tmp, script, ["-hda", img])
    expect_results(log, [("create %s/aux.c" % m, -22), ("create %s/LPT3" % m, -22), ("create %s/com10" % m, 0),
                         ("create %s/%s" % (m, "n" * 255), 0), ("create %s/%s" % (m, "n" * 256), -22),
                         ("exists %s/LONG FILE NAME 1.TXT" % m, 0), ("exists %s/long file name 1.txt..." % m, 0),
                         ("create %s/CaseNameLong" % m, 0), ("create %s/casenamelong" % m, 0),
                         ("exists %s/CASENAMELONG" % m, -2), ("mount /dev/hda %s vfat shortname=bogus" % m, 0),
                         ("create %s/after-bad-option" % m, 0)])
    fsck(img, "names")
    fat_checks(img, "names")
    e = short_entries(img)
    for k in range(1, 10):
        check(e.get("LONGFI~%dTXT" % k, (0, 0))[1] == 2, "alias LONGFI~%d.TXT with 2 slots" % k)
    hashed = [n for n in e if re.fullmatch(r"LO[0-9A-F]{4}~[1-8]TXT", n)]
    check(len(hashed) == 2, "after ~9 the hashed form (%s)" % sorted(e))
    check(e.get("README  TXT") == (0, 0), "README.TXT alone, no slots")
    check(e.get("README2 TXT") == (0, 1), "readme2.txt: one slot, alias README2.TXT")
    check(e.get("A_B~1   TXT", (0, 0))[1] == 1, "a+b.txt: alias A_B~1.TXT with a slot")
    check(e.get("COM10      ") == (0, 1), "com10 accepted")
    check(e.get("WINNT   TXT") == (0x18, 0), "winnt: winnt.txt stored without slots, case flags 0x18")
    check(e.get("WINNT2  TXT", (0, 0))[1] == 1, "winnt: WinNT2.txt needs a slot")
    check(e.get("BASE    TXT") == (0x08, 0), "winnt: base.TXT gets 0x08 alone")
    check(e.get("ANOTHERLTXT", (0, 0))[1] == 2, "nonumtail: the first alias has no tail")
    check(any(v[1] == 20 for v in e.values()), "a 255-byte name takes 20 slots")
    mnames = mdir_names(img)
    check("n" * 255 in mnames and "Long File Name 11.txt" in mnames and "CaseNameLong" in mnames and
          "casenamelong" in mnames, "mtools reads the long names back", str(mnames))
    sections = log.split("fat: mount /dev/hda /mnt/a vfat shortname=")[1:]
    shown = {s.split(" ")[0]: guest_names(s) for s in sections}
    want = {"lower": ("winnt.txt", "readme.txt", "base.txt"), "win95": ("WINNT.TXT", "README.TXT", "BASE.TXT"),
            "winnt": ("winnt.txt", "README.TXT", "base.TXT"), "mixed": ("winnt.txt", "README.TXT", "base.TXT")}
    for rule, names in want.items():
        got = shown.get(rule, [])
        check(all(n in got for n in names), "shortname=%s shows %s (%s)" % (rule, names, got))


def case_options(a, tmp):
    """Owner, group and mode options, showexec, quiet, sys_immutable, nocase, and the options
    that fail the mount or only print."""
    img = volume(tmp, "opts", 8192, FAT16, {n: n.encode() for n in ("NOTES.TXT", "PROG.EXE", "RO.TXT", "SYS.DAT")})
    sh(["mattrib", "-i", img, "+r", "::RO.TXT"])
    sh(["mattrib", "-i", img, "+s", "::SYS.DAT"])
    m = "/mnt/a"
    script = ["mount /dev/hda %s vfat uid=12abc" % m, "mount /dev/hda %s vfat umask=" % m,
              "mount /dev/hda %s vfat fat=13" % m, "mount /dev/hda %s vfat quiet=1" % m,
              "mount /dev/hda %s vfat check,blocksize=512,uid=500,gid=0x258,umask=027" % m,
              "stat %s/notes.txt" % m, "stat %s" % m, "umount " + m,
              "mount /dev/hda %s vfat showexec,sys_immutable" % m,
              "stat %s/notes.txt" % m, "stat %s/prog.exe" % m, "stat %s/ro.txt" % m,
              "append %s/sys.dat 10 1" % m, "append %s/notes.txt 10 1" % m,
              "chmod %s/notes.txt 640" % m, "stat %s/notes.txt" % m,
              "chown %s/notes.txt 77" % m, "truncate %s/notes.txt 1000" % m, "umount " + m,
              "mount /dev/hda %s vfat quiet" % m, "chown %s/notes.txt 78" % m, "stat %s/notes.txt" % m, "umount " + m,
              "mount /dev/hda %s msdos nocase" % m, "readdir " + m, "umount " + m]
    log = boot(a, tmp, script, ["-hda", img])
    expect_results(log, [("mount /dev/hda %s vfat uid=12abc" % m, -22), ("mount /dev/hda %s vfat umask=" % m, -22),
                         ("mount /dev/hda %s vfat fat=13" % m, -22), ("mount /dev/hda %s vfat quiet=1" % m, -22),
                         ("mount /dev/hda %s vfat check,blocksize=512,uid=500,gid=0x258,umask=027" % m, 0),
                         ("append %s/sys.dat 10 1" % m, -13), ("append %s/notes.txt 10 1" % m, 0),
                         ("chmod %s/notes.txt 640" % m, 0), ("chown %s/notes.txt 77" % m, -1),
                         ("truncate %s/notes.txt 1000" % m, -1)])
    check("FAT: blocksize option is obsolete, not supported now" in log, "blocksize prints its message", log)
    stats = re.findall(r"fat: stat (\S+) mode=(\d+) uid=(\d+) gid=(\d+) size=(\d+)", log)
    want = [("/mnt/a/notes.txt", "100750", "500", "600"), ("/mnt/a", "40750", "500", "600"),
            ("/mnt/a/notes.txt", "100644", "0", "0"), ("/mnt/a/prog.exe", "100755", "0", "0"),
            ("/mnt/a/ro.txt", "100444", "0", "0"), ("/mnt/a/notes.txt", "100644", "0", "0"),
            ("/mnt/a/notes.txt", "100755", "0", "0")]
    check([s[:4] for s in stats] == want, "owners and modes (%s)" % stats, log)
    expect_results(log, [("chown %s/notes.txt 78" % m, 0)])
    check("NOTES.TXT" in guest_names(log), "msdos nocase shows names as stored", log)
    check(mtype(img, "SYS.DAT") == b"SYS.DAT", "the immutable file is unchanged")
    fsck(img, "options")


def case_codepages(a, tmp):
    """Latin-1 and other names written by mtools, read through the code-page modules the kernel
    asks modprobe for: iso8859-1, utf8, and the uni_xlate escapes of characters outside it."""
    # café.txt fits 8.3 in mtools' code page: a short entry alone, shown in lower case.
    img = volume(tmp, "cp", 8192, FAT16, {n: n.encode() for n in ("café.txt", "Ærø Ünïcödé.dat", "€uro sign.txt",
                                                                   "plain.txt")})
    m = "/mnt/a"
    script = ["mount /dev/hda %s vfat -" % m, "readdir " + m, "show /proc/modules",
              "create %s/%s" % (m, "na%efve.txt".replace("%ef", "%ef")), "umount " + m,
              "mount /dev/hda %s vfat utf8" % m, "readdir " + m, "create %s/%s" % (m, "%e2%98%ba%20smile.txt"),
              "umount " + m,
              "mount /dev/hda %s vfat uni_xlate" % m, "readdir " + m, "create %s/:263a%%20face.txt" % m,
              "create %s/:26zz.txt" % m, "umount " + m,
              "mount /dev/hda %s vfat codepage=850" % m, "mount /dev/hda %s vfat iocharset=koi8-r" % m,
              "mount /dev/hda %s msdos iocharset=iso8859-1" % m, "umount " + m]
    log = boot(a, tmp, script, ["-hda", img])
    expect_results(log, [("mount /dev/hda %s vfat codepage=850" % m, -22),
                         ("mount /dev/hda %s vfat iocharset=koi8-r" % m, -22),
                         ("mount /dev/hda %s msdos iocharset=iso8859-1" % m, 0),
                         ("create %s/:26zz.txt" % m, -22)])
    check("fat: show nls_iso8859-1 " in log and "fat: show nls_cp437 " in log,
          "the code pages were loaded as modules", log)
    check("MSDOS FS: IO charset iso8859-1" in log, "iocharset on msdos prints the charset line", log)
    sections = log.split("fat: mount /dev/hda /mnt/a vfat")[1:]
    plain, utf8, xlate = (guest_names(sections[0]), guest_names(sections[1], True), guest_names(sections[2]))
    for n in ("café.txt", "Ærø Ünïcödé.dat", "?uro sign.txt", "plain.txt"):
        check(n in plain, "iso8859-1 shows %s (%s)" % (n, plain))
    for n in ("café.txt", "Ærø Ünïcödé.dat", "€uro sign.txt", "naïve.txt"):
        check(n in utf8, "utf8 shows %s (%s)" % (n, utf8))
    check(":20acuro sign.txt" in xlate and "☺ smile.txt" not in xlate and ":263a smile.txt" in xlate,
          "uni_xlate escapes what iso8859-1 lacks (%s)" % xlate)
    names = mdir_names(img)
    for n in ("naïve.txt", "☺ smile.txt", "☺ face.txt"):
        check(n in names, "mtools reads %s back (%s)" % (n, names))
    fsck(img, "code pages")


def case_nls_missing(a, tmp):
    """No code-page module: the kernel asks for "nls_<name>" (the logging modprobe keeps the
    requests) and falls back to the built-in table; a named table it cannot get fails the mount."""
    img = volume(tmp, "cp", 8192, FAT16, {"Long Ascii Name.txt": b"x"})
    m = "/mnt/a"
    script = ["mount /dev/hda %s vfat -" % m, "readdir " + m, "umount " + m,
              "mount /dev/hda %s vfat iocharset=koi8-r" % m, "mount /dev/hda %s vfat iocharset=%s" % (m, "x" * 36),
              "show /tmp/modprobe.log"]
    log = boot(a, tmp, script, ["-hda", img], modprobe="modprobe-log")
    expect_results(log, [("mount /dev/hda %s vfat" % m, 0), ("mount /dev/hda %s vfat iocharset=koi8-r" % m, -22),
                         ("mount /dev/hda %s vfat iocharset=%s" % (m, "x" * 36), -22)])
    asked = re.findall(r"fat: show args: \S+ -s -k -- (\S+)", log)
    check(asked[:4] == ["nls_cp437", "nls_iso8859-1", "nls_iso8859-1", "nls_iso8859-1"] and "nls_koi8-r" in asked,
          "modprobe was asked for the tables by module name (%s)" % asked, log)
    check(("Unable to load NLS charset %s: name too long" % ("x" * 36)) in log, "a 36-character name refused", log)
    check("Long Ascii Name.txt" in guest_names(log), "the built-in table reads ASCII long names", log)


def case_ioctl(a, tmp):
    """The two directory ioctls on a directory mtools made: short and long names, one entry a
    call, and the end."""
    img = volume(tmp, "io", 8192, FAT16, {"Dir Made By Mtools/" + n: b"x"
                                          for n in ("Long Name One.txt", "SHORT.TXT", "Second Long Name.txt")})
    # 100 characters of 3 bytes each in UTF-8: more than a record's 255 bytes of name.
    sh(["mmd", "-i", img, "::Wide"])
    r = sh(["mcopy", "-i", img, os.path.join(tmp, "stage-io", "Dir Made By Mtools", "SHORT.TXT"),
            "::Wide/" + "\u20ac" * 100])
    check(r.returncode == 0, "mtools wrote the wide name", r.stderr.decode())
    m = "/mnt/a"
    d = m + "/Dir%20Made%20By%20Mtools"
    script = ["mount /dev/hda %s vfat -" % m, "ioctl-both " + d, "ioctl-short " + d, "umount " + m,
              "mount /dev/hda %s msdos -" % m, "ioctl-both %s/dirmad~1" % m, "umount " + m,
              "mount /dev/hda %s vfat utf8" % m, "ioctl-both %s/wide" % m, "umount " + m]
    log = boot(a, tmp, script, ["-hda", img])
    check(log.count("fat: ioctl-guard intact") == 4 and "fat: ioctl-guard broken" not in log,
          "the calls write their two records and nothing past them", log)
    wide = re.findall(r"fat: ioctl-entry ([^|]*)\|((?:\\xe2\\x82\\xac)+[^|]*)\|(\d+)\|(\d+)", log)
    check(len(wide) == 1 and wide[0][3] == "255", "the wide UTF-8 name is cut to a record's 255 bytes (%s)" % wide,
          log)
    log = log.split("vfat utf8")[0]
    both = re.findall(r"fat: ioctl-entry (.*)", log.split("fat: ioctl-short")[0])
    short = re.findall(r"fat: ioctl-entry (.*)", log.split("fat: ioctl-short")[1].split("fat: umount")[0])
    want_both = [".||1|0", "..||2|0", "longna~1.txt|Long Name One.txt|12|17", "short.txt||9|0",
                 "second~1.txt|Second Long Name.txt|12|20"]
    check(both == want_both, "both names, one entry a call (%s)" % both)
    check(short == [".||1|0", "..||2|0", "longna~1.txt||12|0", "short.txt||9|0", "second~1.txt||12|0"],
          "short names only (%s)" % short)
    dos = re.findall(r"fat: ioctl-entry (.*)", log.split("msdos")[-1])
    check("longna~1.txt||12|0" in dos, "msdos: short names (%s)" % dos)


def case_cvf(a, tmp):
    """The test format module: detected by its marker, refused with cvf_format=none, asked for
    with cvf_format=autoload or by name, and held while a volume uses it."""
    img = os.path.join(tmp, "cvf.img")
    mkfs(img, 4096, "-F", "12")
    patch(img, 3, b"CVFTEST ")
    m = "/mnt/a"
    script = ["insmod cvftest", "mount /dev/hda %s vfat -" % m, "rmmod cvftest", "umount " + m,
              "mount /dev/hda %s vfat cvf_format=none" % m, "umount " + m, "rmmod cvftest",
              "mount /dev/hda %s vfat cvf_format=autoload,cvf_options=hello" % m, "write %s/f.txt 3000 1" % m,
              "umount " + m, "rmmod cvftest",
              "mount /dev/hda %s vfat cvf_format=cvftest" % m, "umount " + m, "rmmod cvftest",
              "mount /dev/hda %s vfat cvf_format=nosuch" % m, "umount " + m,
              "mount /dev/hda %s vfat cvf_format" % m]
    log = boot(a, tmp, script, ["-hda", img])
    rm = [r for c, r in results(log) if c.startswith("rmmod")]
    check(len(rm) == 4 and rm[0] != 0 and rm[1:] == [0, 0, 0], "rmmod refused while mounted only (%s)" % rm, log)
    check(log.count("cvftest: mounted with options") == 3 and "cvftest: mounted with options 'hello'" in log,
          "the format's mount ran for detection, autoload and by name", log)
    check(log.count("cvftest: unmounted") == 3, "and its unmount", log)
    check("CVF format cvftest (version id 42) successfully registered." in log, "registered", log)
    check("CVF format nosuch unknown (module not loaded?)" in log, "an unknown format named", log)
    expect_results(log, [("mount /dev/hda %s vfat cvf_format=nosuch" % m, 0),
                         ("mount /dev/hda %s vfat cvf_format" % m, -22)])
    check(mtype(img, "f.txt") == pattern(3000, 1), "written through the format")
    fsck(img, "cvf")


def case_media(a, tmp):
    """The same kind of volume on a 1.44 MB floppy (MS-DOS layout), a 720 KB one, a RAM disk
    and a loop device over an image file."""
    hd = os.path.join(tmp, "hd.img")
    dd = os.path.join(tmp, "dd.img")
    loop = os.path.join(tmp, "loop.img")
    ram = os.path.join(tmp, "ram.img")
    # RAM disks and loop devices here have 1024-byte sectors: so must the volume. The loop
    # device's image is a file on the RAM disk's volume (the root is mounted read-only).
    for path, kib, opts in ((hd, 1440, []), (dd, 720, []), (loop, 1024, ["-S", "1024"]),
                            (ram, 2560, ["-S", "1024"])):
        mkfs(path, kib, *opts)
        stage = os.path.join(tmp, "stage-" + os.path.basename(path))
        os.makedirs(stage)
        open(os.path.join(stage, "From the host.txt"), "wb").write(pattern(3000, 2))
        if path == ram:
            shutil.copyfile(loop, os.path.join(stage, "loop.img"))
        fill(path, stage)
    m = "/mnt/a"
    script = []
    for dev, fs in (("/dev/fd0", "vfat"), ("/dev/fd1", "msdos")):
        script += ["mount %s %s %s -" % (dev, m, fs),
                   "cat %s/%s" % (m, "From%20the%20host.txt" if fs == "vfat" else "fromth~1.txt"),
                   "write %s/guest.dat 40000 7" % m, "umount " + m]
    # RAM disk and loop: the guest reads its writes back after a fresh mount.
    script += ["copy /test/ram.img /dev/ram1", "mount /dev/ram1 %s vfat -" % m, "cat %s/From%%20the%%20host.txt" % m,
               "write %s/Guest%%20On%%20Ram.dat 30000 8" % m, "umount " + m,
               "mount /dev/ram1 %s vfat -" % m, "cat %s/Guest%%20On%%20Ram.dat" % m,
               "loop /dev/loop0 %s/loop.img" % m, "mount /dev/loop0 /mnt/b vfat -",
               "write /mnt/b/Guest%20On%20Loop.dat 30000 9", "cat /mnt/b/From%20the%20host.txt",
               "umount /mnt/b", "mount /dev/loop0 /mnt/b vfat -", "cat /mnt/b/Guest%20On%20Loop.dat",
               "umount /mnt/b", "unloop /dev/loop0", "umount " + m]
    log = boot(a, tmp, script, ["-floppy", "0:%s,layout=msdos" % hd, "-floppy", "1:%s,layout=msdos" % dd,
                                "-fd-type", "0:hd35", "-fd-type", "1:dd35"],
               extra=[("test/ram.img", open(ram, "rb").read()), ("test/loop.img", open(loop, "rb").read())],
               size_kb=4096, nodes=(peer.block("fd1", 2, 5),))
    want = "%d %08x" % (3000, fnv(pattern(3000, 2)))
    cats = re.findall(r"fat: cat /mnt/./(\S+(?: \S+)*) (\d+ [0-9a-f]{8})$", log, re.M)
    host = [v for n, v in cats if "host" in n or "fromth" in n]
    check(len(host) == 4 and all(v == want for v in host), "the host's file reads back on every medium (%s)" % cats, log)
    check(("Guest On Ram.dat", "%d %08x" % (30000, fnv(pattern(30000, 8)))) in cats and
          ("Guest On Loop.dat", "%d %08x" % (30000, fnv(pattern(30000, 9)))) in cats,
          "RAM disk and loop device keep what the guest wrote", log)
    for path, what in ((hd, "1.44 MB floppy"), (dd, "720 KB floppy")):
        fsck(path, what)
        fat_checks(path, what)
        check(mtype(path, "GUEST.DAT") == pattern(40000, 7), what + ": mtools reads the guest's file")
    expect_results(log, [("mount /dev/ram1 %s vfat" % m, 0), ("mount /dev/loop0 /mnt/b vfat", 0),
                         ("write /mnt/b/Guest On Loop.dat 30000 9", 0), ("unloop /dev/loop0", 0)])


def le16(v):
    return struct.pack("<H", v)


def le32(v):
    return struct.pack("<I", v)


BAD_BOOT = [  # (what, FAT width, patches (offset, bytes), message)
    ("no FATs", "16", [(16, b"\x00")], "VFS: Can't find a valid FAT filesystem on dev 03:%02x."),
    ("no heads", "16", [(26, le16(0))], "VFS: Can't find a valid FAT filesystem on dev 03:%02x."),
    ("no sectors per track", "12", [(24, le16(0))], "VFS: Can't find a valid FAT filesystem on dev 03:%02x."),
    ("sector size 8192", "16", [(11, le16(8192))], "VFS: Can't find a valid FAT filesystem on dev 03:%02x."),
    ("sector size 384", "16", [(11, le16(384))], "FAT: bogus logical sector size 384"),
    ("root entries not a sector's multiple", "16", [(17, le16(513))], "VFS: Can't find a valid FAT filesystem on dev 03:%02x."),
    ("total below the data area", "16", [(19, le16(20)), (32, le32(0))], "VFS: Can't find a valid FAT filesystem on dev 03:%02x."),
    ("sectors per FAT past 32 bits", "32", [(36, le32(0x00800001))], "VFS: Can't find a valid FAT filesystem on dev 03:%02x."),
]


def case_bad_boot(a, tmp):
    """Boot sectors patched with dd: each mount refused with its message, nothing written."""
    disk_args, script, disks = [], [], []
    for k, (what, width, patches, message) in enumerate(BAD_BOOT):
        img = os.path.join(tmp, "bad%d.img" % k)
        mkfs(img, 40960 if width == "32" else 8192, "-F", width, "-s", {"32": "1", "16": "2", "12": "4"}[width])
        for off, data in patches:
            patch(img, off, data)
        disks.append(img)
    # Two disks of four partitions each.
    for d in range(2):
        disk = os.path.join(tmp, "disk%d.img" % d)
        with open(disk, "wb") as f:
            f.truncate((2048 + 4 * 83968) * 512)
        table = "label: dos\n" + "".join("start=%d, size=83968, type=6\n" % (2048 + 83968 * p) for p in range(4))
        sh(["sfdisk", "-q", disk], input=table.encode())
        for p in range(4):
            sh(["dd", "if=" + disks[4 * d + p], "of=" + disk, "bs=512", "seek=%d" % (2048 + 83968 * p), "conv=notrunc"])
        disk_args += ["-drive", "file=%s,unit=%d" % (disk, d)]
    for k in range(len(BAD_BOOT)):
        dev = "hd%s%d" % ("ab"[k // 4], k % 4 + 1)
        script.append("mount /dev/%s /mnt/a vfat -" % dev)
    disk_log = os.path.join(tmp, "disk.log")
    log = boot(a, tmp, script, disk_args, disk_log=disk_log,
               nodes=tuple(peer.block("hdb%d" % n, 3, 64 + n) for n in range(1, 5)))
    got = results(log)
    for k, (what, width, patches, message) in enumerate(BAD_BOOT):
        minor = (k // 4) * 64 + k % 4 + 1
        check(got[k][1] == -22, "%s: the mount is refused (%s)" % (what, got[k]), log)
        check(("\n" + (message % minor if "%" in message else message) + "\n") in log, "%s: %s" % (what, message), log)
    check(writes_inside(disk_log, [], "anything") == 0, "a refused mount writes nothing")


def file_chain(img, name11):
    """The first cluster of a root file and the geometry needed to patch its FAT entries."""
    g = boot_fields(img)
    off = entry_offset(img, name11)
    with open(img, "rb") as f:
        f.seek(off)
        e = f.read(32)
    return off, struct.unpack_from("<H", e, 26)[0], g


def fat16_chain(img, g, first):
    with open(img, "rb") as f:
        f.seek(g["res"] * g["bps"])
        fat = f.read(g["spf"] * g["bps"])
    chain = [first]
    while True:
        v = struct.unpack_from("<H", fat, 2 * chain[-1])[0]
        if v >= 0xfff8 or v < 2 or len(chain) > 100000:
            return chain
        chain.append(v)


def set_fat16(img, g, cluster, value):
    for k in range(g["nfats"]):
        patch(img, (g["res"] + k * g["spf"]) * g["bps"] + 2 * cluster, le16(value))


def case_bad_volume(a, tmp):
    """Damage a mount meets later: chains that loop (a file's, a directory's, the FAT32 root's),
    a file longer than its chain, a bad FSINFO signature, long-name slots that do not belong."""
    vols = []
    # hda: FAT16 with a looping file, a looping directory, a short chain, bad slots.
    img = os.path.join(tmp, "damaged.img")
    mkfs(img, 8192, "-F", "16", "-s", "1")
    stage = os.path.join(tmp, "stage")
    os.makedirs(os.path.join(stage, "LOOPDIR"))
    for k in range(30):
        open(os.path.join(stage, "LOOPDIR", "F%d.TXT" % k), "wb").write(b"x")
    open(os.path.join(stage, "LOOP.BIN"), "wb").write(pattern(3000, 1))
    open(os.path.join(stage, "SHORT.BIN"), "wb").write(pattern(1000, 2))
    open(os.path.join(stage, "Bad Checksum Name.txt"), "wb").write(b"c")
    open(os.path.join(stage, "Bad Sequence Name.txt"), "wb").write(b"s")
    open(os.path.join(stage, "START1.BIN"), "wb").write(pattern(3000, 3))
    open(os.path.join(stage, "FARCHAIN.BIN"), "wb").write(pattern(3000, 4))
    fill(img, stage)
    # The device goes on past the volume: a cluster number beyond the volume's last one must
    # not reach the sectors there.
    with open(img, "r+b") as f:
        f.truncate(12 << 20)
    # The last cluster of each chain points back at its first.
    for name in ("LOOP    BIN", "LOOPDIR    "):
        _, first, g = file_chain(img, name)
        chain = fat16_chain(img, g, first)
        check(len(chain) > 1, "%s spans clusters" % name)
        set_fat16(img, g, chain[-1], first)
    off, _, _ = file_chain(img, "SHORT   BIN")
    patch(img, off + 28, le32(100000))  # one cluster of chain, 100000 bytes of size
    # Cluster numbers that name no data cluster: 1 as a first cluster (its sectors would be
    # the root directory's), and one past the volume's end as the next link of a chain.
    off, _, _ = file_chain(img, "START1  BIN")
    patch(img, off + 26, le16(1))
    _, first, g = file_chain(img, "FARCHAINBIN")
    clusters = (g["total"] - (g["res"] + g["nfats"] * g["spf"] + g["root"] * 32 // g["bps"])) // g["spc"]
    set_fat16(img, g, first, clusters + 2 + 100)
    ents = root_entries(img)
    for i, (o, e) in enumerate(ents):
        if e[11] == 0x0f and i + 1 < len(ents) and ents[i + 1][1][:6] == b"BADCHE":
            patch(img, o + 13, bytes([e[13] ^ 0x55]))
        if e[11] == 0x0f and e[0] & 0x40 and i + 2 < len(ents) and ents[i + 2][1][:6] == b"BADSEQ":
            patch(img, o, bytes([0x40 | 5]))
    # hdb: FAT32 with a bad FSINFO signature and a root whose chain loops after growing.
    img32 = os.path.join(tmp, "fat32.img")
    mkfs(img32, 40960, "-F", "32", "-s", "1")
    stage32 = os.path.join(tmp, "stage32")
    os.makedirs(stage32)
    for k in range(40):
        open(os.path.join(stage32, "Root File Name %02d.txt" % k), "wb").write(b"r")
    fill(img32, stage32)
    g32 = boot_fields(img32)
    free_before = None
    patch(img32, g32["info"] * g32["bps"], le32(0x12345678))
    root = struct.unpack_from("<I", open(img32, "rb").read(64), 44)[0]
    fat = open(img32, "rb").read()[g32["res"] * 512:(g32["res"] + g32["spf"]) * 512]
    chain = [root]
    while True:
        v = struct.unpack_from("<I", fat, 4 * chain[-1])[0] & 0x0fffffff
        if v >= 0x0ffffff8:
            break
        chain.append(v)
    for k in range(g32["nfats"]):
        patch(img32, (g32["res"] + k * g32["spf"]) * 512 + 4 * chain[-1], le32(root))
    m = "/mnt/a"
    # Each fault on a fresh mount: the first one met makes the mount read-only.
    script = ["mount /dev/hda %s vfat -" % m, "readdir " + m, "cat %s/loop.bin" % m, "umount " + m,
              "mount /dev/hda %s vfat -" % m, "list %s/loopdir" % m, "create %s/after-panic" % m, "umount " + m,
              "mount /dev/hda %s vfat -" % m, "cat %s/short.bin" % m, "append %s/short.bin 100 1" % m, "umount " + m,
              "mount /dev/hda %s vfat -" % m, "append %s/loop.bin 5000 1" % m, "umount " + m,
              "mount /dev/hda %s vfat -" % m, "pwrite %s/start1.bin 0 100 1" % m, "umount " + m,
              "mount /dev/hda %s vfat -" % m, "pwrite %s/farchain.bin 600 100 1" % m, "umount " + m,
              "mount /dev/hdb /mnt/b vfat -", "statfs /mnt/b", "readdir /mnt/b", "umount /mnt/b"]
    disk_log = os.path.join(tmp, "disk.log")
    before = open(img, "rb").read()
    log = boot(a, tmp, script, ["-hda", img, "-hdb", img32], disk_log=disk_log)
    names = guest_names(log.split("fat: mount /dev/hdb")[0])
    check("badche~1.txt" in names and "Bad Checksum Name.txt" not in names,
          "slots with the wrong checksum: the short name (%s)" % names)
    check("badseq~1.txt" in names and "Bad Sequence Name.txt" not in names,
          "slots out of sequence: the short name (%s)" % names)
    check("Filesystem panic (dev 03:00)." in log and "File system has been set read-only" in log,
          "the damaged volume is reported and made read-only", log)
    expect_results(log, [("append %s/short.bin 100 1" % m, -5), ("create %s/after-panic" % m, -30),
                         ("pwrite %s/start1.bin 0 100 1" % m, -5), ("pwrite %s/farchain.bin 600 100 1" % m, -5),
                         ("append %s/loop.bin 5000 1" % m, -28), ("mount /dev/hdb /mnt/b vfat", 0)])
    check(re.search(r"fat: cat /mnt/a/loop.bin 3000 %08x" % fnv(pattern(3000, 1)), log) is not None,
          "a file whose chain loops past its size reads whole", log)
    check(log.count("Filesystem panic (dev 03:00).") >= 3 and "Filesystem panic (dev 03:40)." in log,
          "each damaged chain reported", log)
    check("FAT: Did not find valid FSINFO signature.\nFound signature1 0x12345678 signature2 0x61417272 sector=1." in log,
          "the bad FSINFO signature reported", log)
    data_start = g32["res"] + g32["nfats"] * g32["spf"]
    clusters = (g32["total"] - data_start) // g32["spc"]
    free = sum(1 for n in range(2, clusters + 2) if struct.unpack_from("<I", fat, 4 * n)[0] & 0x0fffffff == 0)
    check(re.search(r"fat: statfs /mnt/b type=4d44 bsize=512 blocks=%d bfree=%d " % (clusters, free), log)
          is not None, "statfs counts the free clusters itself (%d)" % free, log)
    after = open(img, "rb").read()
    fat_end = (g["res"] + g["nfats"] * g["spf"]) * g["bps"]
    check(after[:fat_end] == before[:fat_end], "the damaged FAT is left as it was: nothing lost or leaked")
    check(after == before, "and so is the rest of the volume")


def case_cluster_limit(a, tmp):
    """A FAT16 boot sector whose FAT has room for cluster numbers that read as end of chain
    (0xfff7 up): those clusters are never handed out, so no chain is cut short by them. A
    FAT32 FSINFO free count larger than the volume: counted afresh."""
    img = os.path.join(tmp, "limit.img")
    mkfs(img, 32000, "-F", "16", "-s", "1", "-f", "1", "-r", "512")
    spf, root_sectors = 256, 32
    data_start = 1 + spf + root_sectors
    total = data_start + 65535  # one cluster more than the 65536 entries of the FAT keep
    patch(img, 19, le16(0))
    patch(img, 22, le16(spf))
    patch(img, 32, le32(total))
    fat = bytearray(spf * 512)
    struct.pack_into("<HH", fat, 0, 0xfff8, 0xffff)
    for n in range(2, 0xfff7):  # every cluster that can be named is taken (marked bad)
        struct.pack_into("<H", fat, 2 * n, 0xfff7)
    patch(img, 512, bytes(fat) + bytes(root_sectors * 512))
    with open(img, "r+b") as f:
        f.truncate(total * 512)
    # hdb: FAT32 whose FSINFO claims more free clusters than the volume has.
    img32 = os.path.join(tmp, "fsinfo.img")
    mkfs(img32, 40960, "-F", "32", "-s", "1")
    g32 = boot_fields(img32)
    patch(img32, g32["info"] * g32["bps"] + 488, le32(0xffffff00))
    m = "/mnt/a"
    script = ["mount /dev/hda %s vfat -" % m, "statfs " + m, "write %s/after.bin 3000 1" % m, "umount " + m,
              "mount /dev/hdb /mnt/b vfat -", "statfs /mnt/b", "write /mnt/b/f.bin 3000 1", "mkdir /mnt/b/full"]
    # A directory of one 512-byte cluster filled up: a 255-character name needs 21 entries,
    # more than the one cluster it grows by holds.
    script += ["create /mnt/b/full/F%02d" % k for k in range(14)]
    script += ["create /mnt/b/full/" + "w" * 255, "umount /mnt/b"]
    log = boot(a, tmp, script, ["-hda", img, "-hdb", img32])
    expect_results(log, [("mount /dev/hda %s vfat" % m, 0), ("write %s/after.bin 3000 1" % m, -28),
                         ("write /mnt/b/f.bin 3000 1", 0), ("create /mnt/b/full/F13", 0),
                         ("create /mnt/b/full/" + "w" * 255, 0)])
    check("w" * 255 in mdir_names(img32, "/full"), "mtools reads the long name in the grown directory")
    data_start = g32["res"] + g32["nfats"] * g32["spf"]
    clusters = (g32["total"] - data_start) // g32["spc"]
    check(re.search(r"fat: statfs /mnt/b type=4d44 bsize=512 blocks=%d bfree=%d " % (clusters, clusters - 1), log)
          is not None, "a free count above the cluster count is counted afresh", log)
    fsck(img32, "FSINFO count")
    fat_checks(img32, "FSINFO count")
    check(re.search(r"fat: statfs /mnt/a type=4d44 bsize=512 blocks=65525 bfree=0 ", log) is not None,
          "clusters 2..0xfff6 only, all taken", log)
    with open(img, "rb") as f:
        f.seek(512 + 2 * 0xfff7)
        tail = f.read(2 * 9)
    check(tail == bytes(18), "no entry from 0xfff7 up was written (%s)" % tail.hex())


CASES = {"widths": case_widths, "msdos": case_msdos, "names": case_names, "options": case_options,
         "codepages": case_codepages, "nls-missing": case_nls_missing, "ioctl": case_ioctl, "cvf": case_cvf,
         "media": case_media, "bad-boot": case_bad_boot, "bad-volume": case_bad_volume,
         "cluster-limit": case_cluster_limit}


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
if __name__ == "__main__":
    main()
