#!/usr/bin/env python3
"""Writes the IDE disk refuses reach the program as I/O errors.

usage: ioerr-peer.py --ruze R --kernel K --userland U --case CASE (see main)

The host makes a disk (a PC partition with an ext2 or ext3 volume holding /bad and /good),
marks sectors whose writes fail (the drive's fault=bad-write), boots the guest program ioerr
and checks the log and, on the host, what reached the disk: the good sectors hold what the
guest wrote, the bad ones their old contents, and an ext2 volume passes e2fsck -fn.
"""
import os, re, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import block, check, FAILURES  # noqa: E402

SECTORS, PART_START, PART_SECTORS = 204800, 2048, 100000
RAW_BAD, RAW_GOOD = 150000, 160000          # page-aligned sector numbers outside the partition
BAD_BLOCKS = 32                              # /bad's first blocks, whose writes fail
FEATURES = "none,filetype,sparse_super,large_file"


def mke2fs(kind):
    return ["mke2fs", "-q", "-F", "-t", kind, "-b", "1024", "-I", "128", "-r", "1",
            "-O", FEATURES + (",has_journal" if kind == "ext3" else "")]


def fill(seed):
    return bytes((seed * 13 + i * 7 + (i >> 9)) & 0xff for i in range(4096))


OLD_BAD, OLD_GOOD = bytes([0xb0 + (i % 7) for i in range(65536)]), bytes([0x60] * 16384)


def debugfs(part, command, write=False):
    r = subprocess.run(["debugfs"] + (["-w"] if write else []) + ["-R", command, part],
                       capture_output=True, text=True)
    return r.stdout


def make_volume(tmp, kind):
    """The disk, its partition image and the sector ranges of /bad's first blocks and of the
    log (all of its blocks but the first, the log's super block)."""
    disk = os.path.join(tmp, "disk.img")
    peer.make_disk(disk, SECTORS, tmp, PART_START, PART_SECTORS, mke2fs(kind))
    part = os.path.join(tmp, "part.img")
    subprocess.run(["dd", "if=" + disk, "of=" + part, "bs=512", "skip=%d" % PART_START,
                    "count=%d" % PART_SECTORS, "status=none"], check=True)
    for name, data in (("bad", OLD_BAD), ("good", OLD_GOOD)):
        src = os.path.join(tmp, name)
        with open(src, "wb") as f:
            f.write(data)
        debugfs(part, "write %s %s" % (src, name), write=True)
    subprocess.run(["dd", "if=" + part, "of=" + disk, "bs=512", "seek=%d" % PART_START,
                    "conv=notrunc", "status=none"], check=True)
    bad_blocks = [int(debugfs(part, "bmap /bad %d" % n).split()[0]) for n in range(BAD_BLOCKS)]
    log_blocks = [int(b) for b in debugfs(part, "blocks <8>").split()][1:] if kind == "ext3" else []
    # "Inode: 12   Type: ...  located at block 260, offset 0x0580"
    where = re.search(r"located at block (\d+)", debugfs(part, "imap /bad"))
    inode_block = int(where.group(1)) if where else None
    return disk, bad_blocks, log_blocks, inode_block


def runs(blocks):
    """Contiguous runs of block numbers as (first sector, last sector) on the disk."""
    out = []
    for b in sorted(blocks):
        s = PART_START + 2 * b
        if out and out[-1][1] + 1 == s:
            out[-1][1] = s + 1
        else:
            out.append([s, s + 1])
    return out


def boot(a, tmp, disk, bad_ranges, env, drive_options=""):
    initrd = peer.make_initrd(tmp, peer.programs(a.userland, "ioerr"),
                              (block("hda", 3, 0), block("hda1", 3, 1)))
    drive = "file=" + disk + drive_options + "".join(",fault=bad-write:%d-%d" % (f, l) for f, l in bad_ranges)
    cmd = peer.emulator(a, "a4000", 3000, ["-initrd", initrd, "-drive", drive],
                        "console=ttyS0 root=/dev/ram0 ramdisk_size=2048 %s ioerr" % env)
    rc, log = peer.run(cmd, 600)
    check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)
    check(re.search(r"hda: \w+_intr: error=0x80", log), "the drive reported the bad block", log)
    check("end_request: I/O error, dev 03:0" in log, "the request ended in an I/O error", log)
    peer.no_faults(log)
    return log


def sectors_at(disk, sector, count):
    with open(disk, "rb") as f:
        f.seek(sector * 512)
        return f.read(count * 512)


def case_raw(a, tmp):
    disk = os.path.join(tmp, "disk.img")
    peer.make_disk(disk, SECTORS, tmp, PART_START, PART_SECTORS, mke2fs("ext2"))
    boot(a, tmp, disk, [(RAW_BAD, RAW_BAD + 47)], "xioerr=raw xbad=%d xgood=%d" % (RAW_BAD, RAW_GOOD))
    check(sectors_at(disk, RAW_GOOD, 24) == fill(5) + fill(6) + bytes(4096),
          "the good sectors hold the writes, and not the one refused")
    check(sectors_at(disk, RAW_BAD, 48) == bytes(48 * 512), "the bad sectors keep their old contents")
    check(sectors_at(disk, PART_START + 2048, 8) == fill(13),
          "the neighbour's write flushed by sync(2) is on the disk")


def case_one_bad_sector(a, tmp, mult, drive_options="", partition=False):
    """Three pages, each over one bad sector (in the middle, first, last): only the buffer
    holding it is reported failed; the buffers before it, and after it once retried, are
    written, as are the sectors of its buffer before the bad one."""
    disk = os.path.join(tmp, "disk.img")
    peer.make_disk(disk, SECTORS, tmp, PART_START, PART_SECTORS, mke2fs("ext2"))
    first, minor = (PART_START + 50000, 1) if partition else (RAW_BAD, 0)
    origin = PART_START if partition else 0
    bad = [first + 5, first + 8, first + 23]
    log = boot(a, tmp, disk, [(s, s) for s in bad], "xioerr=sector xdev=/dev/hda%s xbad=%d xmult=%d" %
               ("1" if partition else "", first - origin, mult), drive_options)
    failed = [int(s) + origin for s in re.findall(
        r"end_request: I/O error, dev 03:0%d \(hda\), sector (\d+)" % minor, log)]
    # The log names the request's sector when it failed: within the failed 1 KB buffer.
    failed = [s - s % 2 for s in failed]
    check(failed == [first + 4, first + 8, first + 22],
          "only the buffers holding the bad sectors were failed", str(failed))
    new = fill(20) + fill(21) + fill(22)
    on_disk = sectors_at(disk, first, 24)
    old = [n for n in range(24) if on_disk[n * 512:][:512] == bytes(512)]
    wrong = [n for n in range(24) if n not in old and on_disk[n * 512:][:512] != new[n * 512:][:512]]
    # The bad sectors and what follows them in their buffers keep their old contents.
    check(old == [5, 8, 9, 23] and not wrong, "every other sector holds the new data",
          "old %s, neither %s" % (old, wrong))


# Case: the multiple count, the drive's addressing (the drive names the bad sector in the
# task file in each form) and whether the writes go through a partition.
ONE_BAD_SECTOR = {
    "multiple-write-fails-only-the-bad-buffer": (16, ""),
    "multiple-write-fails-only-the-bad-buffer-chs": (16, ",lba=off,chs=200/16/64"),
    "multiple-write-fails-only-the-bad-buffer-lba48": (16, ",lba48=on"),
    "multiple-write-fails-only-the-bad-buffer-partition": (16, "", True),
    "single-writes-fail-only-the-bad-buffer": (0, ""),
}


def dump(part, tmp, name):
    out = os.path.join(tmp, "dump-" + name)
    debugfs(part, "dump /%s %s" % (name, out))
    return open(out, "rb").read() if os.path.exists(out) else b""


def case_inode(a, tmp):
    disk, bad_blocks, _, inode_block = make_volume(tmp, "ext2")
    check(inode_block is not None, "the host found /bad's inode")
    boot(a, tmp, disk, runs([inode_block]), "xioerr=inode")
    part = os.path.join(tmp, "after.img")
    subprocess.run(["dd", "if=" + disk, "of=" + part, "bs=512", "skip=%d" % PART_START,
                    "count=%d" % PART_SECTORS, "status=none"], check=True)
    # The inode on the disk still says 64 KB: the growth never reached it.
    stat = debugfs(part, "stat /bad")
    check(re.search(r"Size: 65536\b", stat), "/bad's inode on the disk keeps its old size", stat)


def case_checkpoint(a, tmp):
    # /bad's inode block refuses writes: the committed chmod cannot go home, so the journal
    # aborts and the log, with the needs-recovery mark, survives the unmount.
    disk, _, _, inode_block = make_volume(tmp, "ext3")
    check(inode_block is not None, "the host found /bad's inode")
    log = boot(a, tmp, disk, runs([inode_block]), "xioerr=checkpoint")
    check("Aborting journal on device" in log, "the failed home write aborted the journal", log)
    part = os.path.join(tmp, "after.img")
    subprocess.run(["dd", "if=" + disk, "of=" + part, "bs=512", "skip=%d" % PART_START,
                    "count=%d" % PART_SECTORS, "status=none"], check=True)
    state = subprocess.run(["dumpe2fs", "-h", part], capture_output=True, text=True).stdout
    check("needs_recovery" in state, "the volume still asks for recovery", state)
    subprocess.run(["e2fsck", "-fy", part], capture_output=True, text=True)
    stat = debugfs(part, "stat /bad")
    check(re.search(r"Mode:\s+0600\b", stat), "the log's replay gives /bad its new mode", stat)


def case_volume(a, tmp, kind, env):
    disk, bad_blocks, log_blocks, _ = make_volume(tmp, kind)
    check(len(bad_blocks) == BAD_BLOCKS, "the host found /bad's blocks")
    bad = runs(log_blocks) if "journal" in env else runs(bad_blocks)
    log = boot(a, tmp, disk, bad, env)
    part = os.path.join(tmp, "after.img")
    subprocess.run(["dd", "if=" + disk, "of=" + part, "bs=512", "skip=%d" % PART_START,
                    "count=%d" % PART_SECTORS, "status=none"], check=True)
    for n, b in enumerate(bad_blocks):
        check(sectors_at(disk, PART_START + 2 * b, 2) == OLD_BAD[1024 * n:][:1024],
              "block %d of /bad keeps its old contents" % b)
    if kind == "ext2":
        fsck = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
        check(fsck.returncode == 0, "e2fsck -fn clean", fsck.stdout + fsck.stderr)
        check(dump(part, tmp, "good") == fill(5) + fill(6) + fill(13) + OLD_GOOD[12288:],
              "/good holds the guest's writes on the host")
        return
    check("Aborting journal on device" in log, "the journal aborted", log)
    if "journal" not in env:
        # Committed before the failure: the first page; after it nothing reached the volume.
        check(dump(part, tmp, "good")[:4096] == fill(5), "/good's committed write is on the host")
        check("Remounting filesystem read-only" in log or "EXT3-fs abort" in log,
              "ext3 answered the abort by its error policy", log)


def main():
    a = peer.arguments("--ruze", "--kernel", "--userland", "--case").parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        c = a.case
        if c == "raw":
            case_raw(a, tmp)
        elif c in ONE_BAD_SECTOR:
            case_one_bad_sector(a, tmp, *ONE_BAD_SECTOR[c])
        elif c == "ext2":
            case_volume(a, tmp, "ext2", "xioerr=ext2")
        elif c == "inode":
            case_inode(a, tmp)
        elif c in ("ext3-fsync", "ext3-osync"):
            case_volume(a, tmp, "ext3", "xioerr=ext3 xfirst=" + c[5:])
        elif c == "journal":
            case_volume(a, tmp, "ext3", "xioerr=journal")
        elif c == "checkpoint":
            case_checkpoint(a, tmp)
        else:
            check(False, "known case " + c)
    if FAILURES:
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
