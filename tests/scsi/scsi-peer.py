#!/usr/bin/env python3
"""SCSI disks made on the host (sfdisk, parted, mke2fs) on the emulator's SCSI test host,
driven by the kernel's mid-layer and disk driver, checked on the host with e2fsck, debugfs and
the emulator's write log.

usage: scsi-peer.py --ruze R --kernel K --userland DIR --root-ext2 EXT2 --replay TOOL --case NAME

Every case boots the test image (the only one with the test host's driver) with
-scsi-board testhost and its -drive if=scsi units, runs the guest program scsidisk (or boots
from /dev/sda1) and checks the log: /proc/scsi/scsi against the text the host expects from the
units it made, /proc/partitions against the host's table, the raw sectors the guest wrote,
the volume with e2fsck -fn, and the messages of the error and recovery roads.
"""
import json, os, re, shutil, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import block, check, FAILURES  # noqa: E402

MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128",
          "-O", "none,filetype,sparse_super,large_file", "-r", "1"]
DISK_SECTORS = 262144           # 128 MB
PART_START, PART_SECTORS = 2048, 100000
NODES = tuple(block(n, 8, m) for n, m in (("sda", 0), ("sda1", 1), ("sda2", 2), ("sda3", 3),
                                           ("sda5", 5), ("sda6", 6), ("sdb", 16))) + \
        (block("sdq", 65, 0),)
TYPES = {0: "Direct-Access    ", 5: "CD-ROM           "}


def pattern(sector, count):
    return bytes(((sector + i // 512) * 31 + i * 7 + (i >> 9)) & 0xff for i in range(count * 512))


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def proc_entry(host, id, lun=0, vendor="RUZE", model="SCSI DISK", rev="1.0", type=0, level=3):
    return ("Host: scsi%d Channel: 00 Id: %02d Lun: %02d\n" % (host, id, lun) +
            "  Vendor: %-8s Model: %-16s Rev: %-4s\n" % (vendor, model, rev) +
            "  Type:   %s                ANSI SCSI revision: %02x\n" % (TYPES[type], level - 1))


def section(log, tag):
    m = re.search(r"scsidisk: %s-begin\n(.*?)scsidisk: %s-end" % (tag, tag), log, re.S)
    return m.group(1) if m else None


def boot(a, tmp, drives, env="", program="scsidisk", append="", boards=("testhost",),
         root=None, extra=(), virtual=600):
    args = []
    for b in boards:
        args += ["-scsi-board", b]
    for d in drives:
        args += ["-drive", "if=scsi," + d]
    if root:
        cmdline = "console=ttyS0 root=%s %s %s" % (root, append, program)
    else:
        initrd = peer.make_initrd(tmp, peer.programs(a.userland, program), NODES, size_kb=2048)
        args += ["-initrd", initrd]
        cmdline = "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 %s %s %s" % (append, env, program)
    rc, log = peer.run(peer.emulator(a, "a4000", virtual, args + list(extra), cmdline), 600)
    peer.no_faults(log, ("Unable to handle",))
    return rc, log


def passed(rc, log):
    return check(rc == 0 and "init: all programs passed" in log, "the guest program passed", log)


def disk_with_table(tmp, name="disk.img", sectors=DISK_SECTORS, table=None):
    """A disk whose PC table (sfdisk) has partition 1 holding a fresh ext2 volume with
    /hello, then the rest of the table as given."""
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
    spec = table or "label: dos\nstart=%d, size=%d, type=83\n" % (PART_START, PART_SECTORS)
    r = run(["sfdisk", "-q", path], input=spec)
    check(r.returncode == 0, "sfdisk", r.stderr)
    part = os.path.join(tmp, "part.img")
    with open(part, "wb") as f:
        f.truncate(PART_SECTORS * 512)
    subprocess.run(MKE2FS + [part], check=True, capture_output=True)
    hello = os.path.join(tmp, "hello")
    with open(hello, "w") as f:
        f.write("hello-from-host\n")
    subprocess.run(["debugfs", "-w", "-R", "write %s hello" % hello, part], check=True, capture_output=True)
    subprocess.run(["dd", "if=" + part, "of=" + path, "bs=512", "seek=%d" % PART_START,
                    "conv=notrunc", "status=none"], check=True)
    return path


def sfdisk_parts(path):
    table = json.loads(run(["sfdisk", "--json", path]).stdout)["partitiontable"]
    return {int(re.search(r"(\d+)$", p["node"]).group(1)): (p["start"], p["size"]) for p in table["partitions"]}


def proc_partitions(text, disk="sda"):
    rows = {}
    for m in re.finditer(r"^ +(\d+) +(\d+) +(\d+) +(%s\d*)$" % disk, text or "", re.M):
        rows[m.group(4)] = (int(m.group(1)), int(m.group(2)), int(m.group(3)))
    return rows


def check_partitions(log, want, disk="sda", sectors=DISK_SECTORS, major=8, first_minor=0):
    """want: {number: (start, sectors)} as the host's tool reads the table; extended
    containers show as 1 KB."""
    rows = proc_partitions(section(log, "proc-partitions"), disk)
    check(rows.get(disk) == (major, first_minor, sectors // 2), "/proc/partitions %s: %s" % (disk, rows.get(disk)), log)
    for n, (start, count) in want.items():
        row = rows.get("%s%d" % (disk, n))
        check(row == (major, first_minor + n, count // 2), "/proc/partitions %s%d: %s, the table says %d sectors"
              % (disk, n, row, count))
    extra = set(rows) - {disk} - {"%s%d" % (disk, n) for n in want}
    check(not extra, "no partitions the table does not hold: %s" % sorted(extra))


def check_volume(disk, tmp, start=PART_START, count=PART_SECTORS):
    part = os.path.join(tmp, "out.img")
    subprocess.run(["dd", "if=" + disk, "of=" + part, "bs=512", "skip=%d" % start,
                    "count=%d" % count, "status=none"], check=True)
    fsck = run(["e2fsck", "-fn", part])
    check(fsck.returncode == 0, "e2fsck -fn clean", fsck.stdout + fsck.stderr)
    got = os.path.join(tmp, "guest-file")
    subprocess.run(["debugfs", "-R", "dump /guest-file %s" % got, part], capture_output=True)
    data = open(got, "rb").read() if os.path.exists(got) else b""
    check(data == pattern(7, 600), "the guest's file reads back on the host (%d bytes)" % len(data))
    ls = run(["debugfs", "-R", "ls -l /", part]).stdout
    check("guest-dir" in ls and "scratch" not in ls, "the guest's directory is there, its scratch file gone", ls)


def check_raw(disk, sectors):
    with open(disk, "rb") as f:
        for sector, count in ((200000, 1), (200100, 20), (200200, 128), (sectors - 40, 40)):
            f.seek(sector * 512)
            check(f.read(count * 512) == pattern(sector, count), "raw sectors %d+%d on the host" % (sector, count))


def case_msdos(a, tmp):
    # A primary partition with the volume, and an extended one holding a chain of two.
    table = ("label: dos\nstart=%d, size=%d, type=83\nstart=110000, size=100000, type=5\n"
             "start=112048, size=30000, type=83\nstart=150000, size=20000, type=82\n"
             % (PART_START, PART_SECTORS))
    disk = disk_with_table(tmp, table=table)
    rc, log = boot(a, tmp, ["id=0,file=" + disk], "xdisk_sectors=%d xdisk_part=1" % DISK_SECTORS)
    passed(rc, log)
    check(section(log, "proc-scsi") == "Attached devices: \n" + proc_entry(0, 0),
          "/proc/scsi/scsi: %r" % section(log, "proc-scsi"), log)
    check("  Vendor: RUZE      Model: SCSI DISK         Rev: 1.0 \n" in log, "the scan prints the unit", log)
    check("Attached scsi disk sda at scsi0, channel 0, id 0, lun 0" in log, "sda attached", log)
    check("SCSI device sda: %d 512-byte hdwr sectors (134 MB)" % DISK_SECTORS in log, "the size line", log)
    check(re.search(r" sda: sda1 sda2 < sda5 sda6 >\n", log), "the partition check line", log)
    parts = sfdisk_parts(disk)
    want = {n: v for n, v in parts.items() if n != 2}
    want[2] = (parts[2][0], 2)
    check_partitions(log, want)
    check_raw(disk, DISK_SECTORS)
    check_volume(disk, tmp)


def case_amiga(a, tmp):
    disk = os.path.join(tmp, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(DISK_SECTORS * 512)
    for cmd in (["mklabel", "amiga"], ["unit", "s", "mkpart", "primary", "2048s", "99967s"],
                ["unit", "s", "mkpart", "primary", "99968s", "200063s"]):
        r = run(["parted", "-s", disk] + cmd)
        check(r.returncode == 0, "parted " + " ".join(cmd), r.stderr)
    rows = []
    for line in run(["parted", "-m", "-s", disk, "unit", "s", "print"]).stdout.splitlines():
        m = re.match(r"(\d+):(\d+)s:(\d+)s:(\d+)s:", line)
        if m:
            rows.append((int(m.group(1)), int(m.group(2)), int(m.group(4))))
    check(len(rows) == 2, "parted wrote two partitions: %s" % rows)
    rc, log = boot(a, tmp, ["id=0,file=" + disk])
    passed(rc, log)
    check(" RDSK" in log, "the Amiga label is read", log)
    check_partitions(log, {n: (s, c) for n, s, c in rows})


def case_root(a, tmp):
    disk = os.path.join(tmp, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(DISK_SECTORS * 512)
    r = run(["sfdisk", "-q", disk], input="label: dos\nstart=2048, size=8192, type=83\nstart=10240, type=83\n")
    check(r.returncode == 0, "sfdisk", r.stderr)
    volume = open(a.root_ext2, "rb").read()
    check(len(volume) <= 8192 * 512, "the root volume fits partition 1")
    with open(disk, "r+b") as f:
        f.seek(2048 * 512)
        f.write(volume)
    before = os.path.join(tmp, "before.img")
    shutil.copyfile(disk, before)
    writes = os.path.join(tmp, "writes.log")
    rc, log = boot(a, tmp, ["id=0,file=" + disk], program="disk-write", root="/dev/sda1",
                   extra=["-disk-log", writes])
    passed(rc, log)
    check("VFS: Mounted root (ext2 filesystem)" in log, "the root is mounted from sda1", log)
    part = os.path.join(tmp, "part1.ext2")
    with open(disk, "rb") as f:
        f.seek(2048 * 512)
        data = f.read(8192 * 512)
    with open(part, "wb") as f:
        f.write(data)
    r = run(["e2fsck", "-fn", part])
    check(r.returncode == 0, "e2fsck -fn finds the root volume clean", r.stdout + r.stderr)
    r = run(["debugfs", "-R", "cat /root/guest-wrote.txt", part])
    check(r.stdout == "written by the guest on its root disk\n", "debugfs reads the guest's file: %r" % r.stdout)
    replayed = os.path.join(tmp, "replayed.img")
    r = run([a.replay, writes, before, replayed])
    check(r.returncode == 0, "ruze-disk-replay", r.stderr)
    with open(replayed, "rb") as f1, open(disk, "rb") as f2:
        check(f1.read() == f2.read(), "the logged writes rebuild the final image")
    listing = run([a.replay, "-list", writes]).stdout.splitlines()
    sectors = [int(m.group(1)) for l in listing for m in [re.search(r" write (\d+)$", l)] if m]
    check(sectors, "the log holds the guest's writes: %s" % listing[:3])
    outside = [s for s in sectors if not 2048 <= s < 2048 + 8192]
    check(not outside, "no write outside sda1: %s" % outside[:10])


CASES = {
    "msdos": case_msdos,
    "amiga": case_amiga,
    "root": case_root,
}


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--root-ext2", "--replay", "--case")
    a = ap.parse_args()
    if a.case not in CASES:
        print("unknown case " + a.case)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        CASES[a.case](a, tmp)
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
