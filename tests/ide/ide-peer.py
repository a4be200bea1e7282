#!/usr/bin/env python3
"""IDE disks made on the host, driven by the kernel in the emulator, checked on the host.

usage: ide-peer.py --ruze R --kernel K --images DIR --case NAME

Each case builds a disk image (a PC partition table made by sfdisk with an ext2 volume made by
mke2fs in its first partition, or the root image itself), boots with the drive attached in the
way the case names, runs the guest program ide-disk (or boots from /dev/hda1), and checks the
log, the volume with e2fsck -fn and debugfs, and the raw sectors the guest wrote.
"""
import os, re, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import block, check, FAILURES  # noqa: E402

MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128",
          "-O", "none,filetype,sparse_super,large_file", "-r", "1"]
PART_START, PART_SECTORS = 2048, 100000


def pattern(sector, count):
    return bytes(((sector + i // 512) * 31 + i * 7 + (i >> 9)) & 0xff for i in range(count * 512))


def make_disk(path, sectors, tmp, root_image=None):
    peer.make_disk(path, sectors, tmp, PART_START, PART_SECTORS, MKE2FS, root_image=root_image)


def make_initrd(a, tmp, program="diskide", nodes=()):
    """init, the guest program and the nodes they need, on a small ext2 image."""
    return peer.make_initrd(tmp, peer.programs(a.userland, program),
                            (block("hda", 3, 0), block("hda1", 3, 1)) + tuple(nodes))


def extract_partition(disk, tmp):
    part = os.path.join(tmp, "out.img")
    subprocess.run(["dd", "if=" + disk, "of=" + part, "bs=512", "skip=%d" % PART_START,
                    "count=%d" % PART_SECTORS, "status=none"], check=True)
    return part


def boot(a, machine, drive_args, append, timeout=600):
    return peer.run(peer.emulator(a, machine, 3000, drive_args, "console=ttyS0 " + append), timeout)


def sectors_at(disk, sector, count):
    with open(disk, "rb") as f:
        f.seek(sector * 512)
        return f.read(count * 512)


def disk_log_kinds(path):
    """The kinds of the records of an emulator disk log: 1 sector written, 2 cache flush."""
    data = open(path, "rb").read()
    kinds, at = [], 8
    while at < len(data):
        kind, namelen = data[at], data[at + 1]
        at += 2 + namelen + 16 + (512 if kind == 1 else 0)
        kinds.append(kind)
    return kinds


def run_program(a, tmp, machine, sectors, drive_opts="", env="", expect=(), reject=(),
                program="diskide"):
    disk = os.path.join(tmp, "disk.img")
    make_disk(disk, sectors, tmp)
    initrd = make_initrd(a, tmp, program)
    drive = "file=%s%s" % (disk, drive_opts)
    rc, log = boot(a, machine, ["-initrd", initrd, "-drive", drive,
                                "-disk-log", os.path.join(tmp, "disk.log")],
                   "root=/dev/ram0 ramdisk_size=2048 xdisk_sectors=%d %s %s" % (sectors, env, program))
    ok = check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)
    for e in expect:
        check(re.search(e, log), "log shows " + e, log if ok else "")
    peer.no_faults(log, reject)
    return disk, log


def check_volume(disk, tmp):
    part = extract_partition(disk, tmp)
    fsck = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
    check(fsck.returncode == 0, "e2fsck -fn clean", fsck.stdout + fsck.stderr)
    got = os.path.join(tmp, "guest-file")
    subprocess.run(["debugfs", "-R", "dump /guest-file %s" % got, part], capture_output=True)
    data = open(got, "rb").read() if os.path.exists(got) else b""
    check(data == pattern(7, 400), "the guest's file reads back on the host")
    ls = subprocess.run(["debugfs", "-R", "ls -l /", part], capture_output=True, text=True).stdout
    check("guest-dir" in ls, "the guest's directory is there", ls)


def check_raw(disk, sectors):
    for sector, count in ((200000, 1), (200100, 20), (200200, 64), (sectors - 40, 40)):
        check(sectors_at(disk, sector, count) == pattern(sector, count),
              "raw sectors %d+%d on the host" % (sector, count))


def case_program(a, tmp, machine, sectors, opts, env, expect=()):
    disk, log = run_program(a, tmp, machine, sectors, opts, env, expect)
    check_raw(disk, sectors)
    check_volume(disk, tmp)


def main():
    ap = peer.arguments("--ruze", "--kernel", "--images", "--userland", "--case")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        c = a.case
        if c == "lba28-multiple":
            case_program(a, tmp, "a4000", 524288, "", "xdisk_mult=16",
                         [r"hda: 524288 sectors \(268 MB\)", r"ide0 at 0x80dd2020 on irq 0x0000000c",
                          r" hda: hda1\n", r"flushing ide devices: hda \n"])
            # The write cache is flushed when the device files close (after the last write)
            # and again by STANDBY IMMEDIATE at power-off.
            kinds = disk_log_kinds(os.path.join(tmp, "disk.log"))
            last_write = max(i for i, k in enumerate(kinds) if k == 1)
            check(kinds[last_write + 1:].count(2) >= 2, "flushes after the last write: %s" %
                  kinds[last_write + 1:])
        elif c == "lba28-single":
            case_program(a, tmp, "a4000", 524288, ",multiple=0", "xdisk_mult=0", [])
        elif c == "chs-only":
            case_program(a, tmp, "a4000", 1000 * 16 * 63, ",lba=off,chs=1000/16/63",
                         "xdisk_mult=8 xdisk_chs=1",
                         [r"hda: 1008000 sectors .*CHS=1000/16/63"])
        elif c == "nest-second-probe":
            # The first IDENTIFY names the NEST; the disk behind it answers only once enabled.
            case_program(a, tmp, "a4000", 524288, ",nest=on", "xdisk_mult=16",
                         [r"ide0: enabling E X A B Y T E N E S T -- success\n",
                          r"hda: RUZE ATA DISK, ATA DISK drive", r"hda: 524288 sectors \(268 MB\)"])
        elif c == "shared-map-torn-down-without-msync":
            # The dirty bits of a shared map reach the page cache when the map goes, whether by
            # munmap or by the exit of its process, and the unmount writes the pages home.
            disk, log = run_program(a, tmp, "a4000", 524288, program="mapdisk")
            part = extract_partition(disk, tmp)
            fsck = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
            check(fsck.returncode == 0, "e2fsck -fn clean", fsck.stdout + fsck.stderr)
            for name, seed in (("unmapped", 1), ("exited", 2)):
                got = os.path.join(tmp, name)
                subprocess.run(["debugfs", "-R", "dump /%s %s" % (name, got), part], capture_output=True)
                data = open(got, "rb").read() if os.path.exists(got) else b""
                want = bytes((i * 13 + seed + (i >> 9)) & 0xff for i in range(3 * 4096))
                check(data == want, "/%s on the host holds what the map wrote" % name)
        elif c == "lba48":
            sectors = 130 * 1024 * 1024 * 2  # 130 GiB, sparse
            case_program(a, tmp, "a4000", sectors, ",lba48=on", "xdisk_lba48=1 xdisk_mult=16",
                         [r"hda: 272629760 sectors \(139586 MB\) w/512KiB Cache, CHS=16970/255/63"])
        elif c == "lba48-past-2tb":
            # A 3 TB disk: its size does not fit the block layer's 32 bits, so only what those
            # address is used, and the size is printed as the number it is.
            disk = os.path.join(tmp, "disk.img")
            with open(disk, "wb") as f:
                f.truncate(3 * 1000 ** 4)
            rc, log = boot(a, "a4000", ["-initrd", make_initrd(a, tmp, "hello"), "-drive",
                                        "file=%s,lba48=on" % disk], "root=/dev/ram0 hello")
            check(rc == 0 and "init: all programs passed" in log, "the machine boots", log)
            check("hda: 5859375000 sectors, more than the block layer addresses: using the first "
                  "4294967294" in log, "the unaddressable part is reported", log)
            check(re.search(r"hda: 4294967294 sectors \(2199023 MB\)", log), "the size printed unsigned", log)
            check("-2147483648" not in log and "-1 sectors" not in log, "no negative size", log)
        elif c == "a1200":
            case_program(a, tmp, "a1200", 524288, "", "xdisk_mult=16",
                         [r"ide0: Gayle IDE interface \(A1200 style\)"])
        elif c == "unc-sector":
            disk, log = run_program(a, tmp, "a4000", 524288, ",fault=unc:300000",
                                    "xdisk_bad_sector=300000",
                                    [r"hda: read_intr: status=0x51 \{ DriveReady SeekComplete Error \}",
                                     r"hda: read_intr: error=0x40 \{ UncorrectableError \}, LBAsect=300000",
                                     r"end_request: I/O error, dev 03:00 \(hda\), sector 30000[0-7]"])
            check_raw(disk, 524288)
            check(sectors_at(disk, 300064, 8) == pattern(300064, 8), "sectors beside the bad one")
        elif c == "lost-interrupt":
            disk, log = run_program(a, tmp, "a4000", 524288, ",fault=no-irq", "xdisk_mult=16",
                                    [r"hda: lost interrupt"])
            check_raw(disk, 524288)
        elif c == "drq-after-write":
            disk = os.path.join(tmp, "disk.img")
            make_disk(disk, 524288, tmp)
            rc, log = boot(a, "a4000", ["-initrd", make_initrd(a, tmp), "-drive",
                                        "file=%s,fault=drq-after-write" % disk],
                           "root=/dev/ram0 ramdisk_size=2048 xdisk_sectors=524288 xdisk_write_fails=1 diskide")
            check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)
            check("hda: write_intr: status=0x58 { DriveReady SeekComplete DataRequest }" in log,
                  "the write handler reports the stray DRQ", log)
            check("ide0: reset: success" in log, "the error road resets the interface", log)
            check(re.search(r"end_request: I/O error, dev 03:00 \(hda\), sector 20000[0-7]", log),
                  "the request ends in an I/O error", log)
            check("Oops" not in log and "Kernel panic" not in log, "no oops", log)
        elif c == "read-ready-without-data":
            # The drive answers a READ ready with no data: retried, then an I/O error, instead
            # of waiting again for ever.
            # Single sectors: the resets of the error road end multiple mode.
            disk, log = run_program(a, tmp, "a4000", 524288, ",fault=read-no-drq:300000",
                                    "xdisk_bad_sector=300000 xdisk_mult=0",
                                    [r"hda: read_intr: status=0x50 \{ DriveReady SeekComplete \}",
                                     r"end_request: I/O error, dev 03:00 \(hda\), sector 30000[0-7]"])
            check_raw(disk, 524288)
        elif c == "multwrite-ended-one-block-early":
            disk = os.path.join(tmp, "disk.img")
            make_disk(disk, 524288, tmp)
            rc, log = boot(a, "a4000", ["-initrd", make_initrd(a, tmp), "-drive",
                                        "file=%s,multiple=4,fault=multwrite-short" % disk],
                           "root=/dev/ram0 ramdisk_size=2048 xdisk_sectors=524288 xdisk_write_recovers=1 "
                           "xdisk_mult=4 diskide")
            # It used to restart the same write from its first sector for ever. Now the error
            # road retries, resets (which ends multiple mode) and the write goes through.
            check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)
            check("hda: multwrite_intr: status=0x50 { DriveReady SeekComplete }" in log,
                  "the handler reports the write that stopped short", log)
            check("ide0: reset: success" in log, "the error road resets the interface", log)
            check(log.count("multwrite_intr: status") < 10, "a bounded number of retries", log)
            check(sectors_at(disk, 200000, 8) == b"\x5a" * 4096, "the whole write is on the disk")
            peer.no_faults(log)
        elif c == "specify-answered-not-ready":
            disk = os.path.join(tmp, "disk.img")
            make_disk(disk, 524288, tmp)
            rc, log = boot(a, "a4000", ["-initrd", make_initrd(a, tmp, "hello"), "-drive",
                                        "file=%s,fault=specify-not-ready" % disk], "root=/dev/ram0 hello")
            check(rc == 0 and "init: all programs passed" in log, "the boot goes on past the disk", log)
            check("hda: set_geometry_intr: status=0x10 { SeekComplete }" in log,
                  "the not-ready answer is reported", log)
            peer.no_faults(log)
        elif c == "task-data-overrun":
            run_program(a, tmp, "a4000", 524288, "", "xfault=" + c, program="diskfault",
                        reject=["lost interrupt", "reset: "])
        elif c == "refused-mode-leak":
            run_program(a, tmp, "a4000", 524288, ",udma=5", "xfault=" + c, program="diskfault",
                        expect=[r"ide0: Speed warnings UDMA 3/4/5 is not functional"])
        elif c == "unregister-busy-hwif":
            run_program(a, tmp, "a4000", 524288, "", "xfault=" + c, program="diskfault")
        elif c == "settings-scale-wrap":
            run_program(a, tmp, "a4000", 524288, "", "xfault=" + c, program="diskfault",
                        expect=[r"proc_ide_write_settings\(\): parse error"])
        elif c == "address-28bit-on-48bit-disk":
            sectors = 300 * 1024 * 1024 * 2  # 300 GiB, sparse: past 2^29 sectors
            disk, log = run_program(a, tmp, "a4000", sectors, ",lba48=on", "xfault=" + c,
                                    program="diskfault", expect=[r"beyond 28-bit addressing"])
            check(sectors_at(disk, 268435455, 1) == bytes(512), "sector 2^28 - 1 untouched")
            check(sectors_at(disk, 536870910, 1) == bytes(512), "the sector beside untouched")
            check(sectors_at(disk, 536870911, 1) == pattern(536870911, 1),
                  "the 48-bit write landed where it was sent")
        elif c == "overlay-tiny-disk":
            # 48 sectors whose table starts with a Disk Manager overlay entry (type 0x54).
            disk = os.path.join(tmp, "disk.img")
            mbr = bytearray(48 * 512)
            mbr[446 + 4] = 0x54
            mbr[446 + 8:446 + 16] = (1).to_bytes(4, "little") + (40).to_bytes(4, "little")
            mbr[510:512] = b"\x55\xaa"
            open(disk, "wb").write(mbr)
            rc, log = boot(a, "a4000", ["-initrd", make_initrd(a, tmp, "diskfault"), "-drive",
                                        "file=%s,lba=off,chs=1/1/48" % disk],
                           "root=/dev/ram0 ramdisk_size=2048 xfault=%s diskfault" % c)
            check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)
            check(" [DM6:DDO] [remap +63]" in log, "the overlay is seen", log)
            for r in ("Oops", "Kernel panic", "4294967"):
                check(r not in log, "log has no " + r, log)
        elif c.startswith("root-"):
            # The board's first interface comes after the main board's: its master is hdc.
            machine, board, root = {"root-a4000": ("a4000", None, "hda1"),
                                    "root-a1200": ("a1200", None, "hda1"),
                                    "root-buddha": ("a4000", "buddha", "hdc1"),
                                    "root-xsurf": ("a4000", "xsurf", "hdc1")}[c]
            disk = os.path.join(tmp, "disk.img")
            make_disk(disk, 524288, tmp, os.path.join(a.images, "root.ext2"))
            drive = "file=" + disk + (",if=" + board if board else "")
            rc, log = boot(a, machine, ["-drive", drive], "root=/dev/%s hello" % root)
            check(rc == 0 and "init: all programs passed" in log, "booted from /dev/hda1", log)
            check("VFS: Mounted root (ext2 filesystem)" in log, "root mounted from the disk", log)
            if board:
                name = {"buddha": "Buddha", "xsurf": "X-Surf"}[board]
                check(re.search(r"ide\d: %s IDE interface" % name, log), "the board found", log)
            part = extract_partition(disk, tmp)
            fsck = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
            check(fsck.returncode == 0, "e2fsck -fn clean after the boot", fsck.stdout)
        else:
            print("unknown case " + c)
            return 2
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
