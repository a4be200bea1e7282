#!/usr/bin/env python3
"""A disk and its last partition mapped through their device files (guest program bdevmap).

usage: bdev-map.py --ruze R --kernel K --userland DIR

The host makes a sparse disk of 4.5 GiB and 3 KB whose one partition runs from sector 2048 to
the disk's end (so both end inside a page), with a pattern near the start, past 4 GiB and in
the last sectors. The guest compares its maps with read(2), stores through shared and private
maps and touches past both ends; the host then checks that the shared stores, and only they,
are on the disk.
"""
import importlib.util, os, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("ide_peer", os.path.join(here, "ide-peer.py"))
ide = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ide)
check = ide.peer.check

SECTORS = 9 * 1024 * 1024 + 6
PART_START = 2048
HIGH = 9000000               # a page-aligned sector past 4 GiB
# (first sector, count) that hold the pattern.
REGIONS = ((1, 63), (PART_START, 64), (HIGH, 64), (SECTORS - 64, 64))


def make_disk(path):
    with open(path, "wb") as f:
        f.truncate(SECTORS * 512)
    subprocess.run(["sfdisk", "-q", path], input="label: dos\nstart=%d, size=%d, type=83\n" %
                   (PART_START, SECTORS - PART_START), text=True, check=True, capture_output=True)
    with open(path, "r+b") as f:
        for sector, count in REGIONS:
            f.seek(sector * 512)
            f.write(ide.pattern(sector, count))


def main():
    a = ide.peer.arguments("--ruze", "--kernel", "--userland").parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        make_disk(disk)
        initrd = ide.make_initrd(a, tmp, "bdevmap")
        rc, log = ide.boot(a, "a4000", ["-initrd", initrd, "-drive", "file=" + disk],
                           "root=/dev/ram0 ramdisk_size=2048 xmap_part_sectors=%d xmap_high=%d bdevmap"
                           % (SECTORS - PART_START, HIGH))
        check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)
        ide.peer.no_faults(log, ("I/O error",))

        # What the disk should hold: the pattern with the two shared stores over it.
        want = {}
        for sector, count in REGIONS:
            want[sector] = bytearray(ide.pattern(sector, count))
        store = b"stored-through-the-shared-map"
        at = 2 * 4096 + 100 - 512
        want[1][at:at + len(store)] = store
        last = b"the-partition's-last-sector"
        want[SECTORS - 64][63 * 512:63 * 512 + len(last)] = last
        for sector, count in REGIONS:
            got = ide.sectors_at(disk, sector, count)
            check(got == bytes(want[sector]), "sectors %d+%d on the host" % (sector, count))
    print("%d failed" % len(ide.peer.FAILURES))
    return 1 if ide.peer.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
