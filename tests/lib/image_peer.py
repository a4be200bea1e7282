"""What the read-only image peers (romfs, cramfs) share: the guest program built from
tests/lib/image_walk.h, booted with the images as IDE disks, and the parsing of the lines
it prints ("FS: entry ...", "FS: dirent ...", "FS: owner ...", "FS: CMD -> RESULT").
"""
import os, re, struct

import peer
from peer import check

FAULTS = ("Oops", "kernel BUG", "Kernel panic", "Unable to handle")
DRIVE_ARGS = ("-hda", "-hdb", "-hdc", "-hdd")


def fnv(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def digest(data):
    """A file's detail as the guest prints it: hash and length."""
    return "%08x/%d" % (fnv(data), len(data))


def pattern(n, salt):
    return bytes((i * 7 + salt * 13 + (i >> 9)) & 0xff for i in range(n))


def pad_image(img, unit=1024):
    """The emulated disk is read in whole sectors; pad to a whole unit, at least one."""
    with open(img, "ab") as f:
        f.truncate(max(unit, (os.path.getsize(img) + unit - 1) // unit * unit))


def boot(a, fs, tmp, script, images, ramdisk_kb=4096, disk_log=None):
    """Boots the guest program FS-peer with the images as disks hda.. and the script; the log."""
    program = fs + "-peer"
    copies = peer.programs(a.userland, program)
    os.makedirs(tmp, exist_ok=True)
    minors = (("hda", 3, 0), ("hdb", 3, 64), ("hdc", 22, 0), ("hdd", 22, 64))
    nodes = [peer.block(*m) for m in minors[:len(images)]]
    image = peer.make_initrd(tmp, copies, tuple(nodes), size_kb=2048,
                             dirs=peer.DIRS + ("mnt/a", "mnt/b", "mnt/c", "mnt/d"),
                             files=[("test/%s-script" % fs, "\n".join(script).encode() + b"\n")])
    args = ["-initrd", image]
    for flag, img in zip(DRIVE_ARGS, images):
        args += [flag, img]
    if disk_log:
        args += ["-disk-log", disk_log]
    _, log = peer.run(peer.emulator(a, "a4000", 3000, args,
                                    "console=ttyS0 root=/dev/ram0 ramdisk_size=%d %s" % (ramdisk_kb, program)),
                      900)
    check("%s: done" % fs in log and "init: all programs passed" in log, "guest script ran", log)
    peer.no_faults(log, FAULTS)
    return log


def results(log, fs):
    return dict((m.group(1), int(m.group(2))) for m in re.finditer(r"^%s: (.*) -> (-?\d+)$" % fs, log, re.M))


def entries(log, fs, mnt):
    """path -> (mode, size, inode number, detail) for each entry the guest's walk of mnt saw."""
    out = {}
    for m in re.finditer(r"^%s: entry %s(/\S*)\|(\d+)\|(\d+)\|(\d+)\|(.*)$" % (fs, re.escape(mnt)), log, re.M):
        out[m.group(1)] = (int(m.group(2), 8), int(m.group(3)), int(m.group(4)), m.group(5))
    return out


def owners(log, fs, mnt):
    out = {}
    for m in re.finditer(r"^%s: owner %s(/\S*)\|(\d+)\|(\d+)$" % (fs, re.escape(mnt)), log, re.M):
        out[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return out


def dirents(log, fs, mnt):
    out = {}
    for m in re.finditer(r"^%s: dirent %s(/\S*)\|(\d+)\|(\d+)$" % (fs, re.escape(mnt)), log, re.M):
        out[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return out


def statfs(log, fs, mnt):
    """(type, bsize, blocks, bfree, bavail, files, ffree, namelen) as text, or None."""
    m = re.search(r"^%s: statfs %s type=(\w+) bsize=(\d+) blocks=(\d+) bfree=(\d+) bavail=(\d+) "
                  r"files=(\d+) ffree=(\d+) namelen=(\d+)$" % (fs, re.escape(mnt)), log, re.M)
    return m.groups() if m else None


def has(log, fs, line):
    """True when the guest printed "FS: line" exactly."""
    return re.search(r"^%s: %s$" % (fs, re.escape(line)), log, re.M) is not None


def klog(log, pattern):
    """True when a kernel message matches pattern whole."""
    return re.search(r"^klog: %s$" % pattern, log, re.M) is not None


def main(cases, fs):
    """Runs the case --case names, from cases (name: function of the arguments and a fresh work
    folder); exits 1 when a check failed."""
    import shutil, sys, tempfile
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--case")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="%s-peer-%s-" % (fs, args.case))
    try:
        cases[args.case](args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")
