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
import importlib.util, json, os, re, shutil, subprocess, sys, tempfile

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
    # Kernel messages may cut into the program's first line: only its end is looked for.
    m = re.search(r"disk: %s-begin\n(.*?)scsidisk: %s-end" % (tag, tag), log, re.S)
    return m.group(1) if m else None


# The host adapter the cases run on: the test host, or a WD33C93 board (a case named
# "a3000-msdos" runs case msdos on the A3000's built-in controller).
HOSTS = {"a3000": ("a3000", ()), "a2091": ("a4000", ("a2091",)), "a590": ("a4000", ("a590",)),
         "gvp2": ("a4000", ("gvp2",)), "gvp2-a530": ("a4000", ("gvp2,sub=0xd1",)),
         "gvp2-a1291": ("a4000", ("gvp2,sub=0x40",)), "oktagon": ("a4000", ("oktagon",)),
         "fastlane": ("a4000", ("fastlane",)), "cyberstorm": ("a4000", ("cyberstorm",)),
         "cyberstorm2": ("a4000", ("cyberstorm2",)), "blizzard2060": ("a4000", ("blizzard2060",)),
         "blizzard1230": ("a4000", ("blizzard1230",)), "a4000t": ("a4000t", ()),
         "a4091": ("a4000", ("a4091",)), "warpengine": ("a4000", ("warpengine",)),
         "blizzard603e": ("a4000", ("blizzard603e",)), "cyberstormppc": ("a4000", ("cyberstormppc",))}
HOST = None
# The 53C710 hosts by the name the emulator's trace gives their chip.
NCR710_BOARDS = {"a4000t": "A4000T SCSI", "a4091": "A4091 SCSI", "warpengine": "Warp Engine SCSI",
                 "blizzard603e": "Blizzard 603e+ SCSI"}


def boot(a, tmp, drives, env="", program="scsidisk", append="", boards=("testhost",),
         root=None, extra=(), virtual=600):
    machine = "a4000"
    if HOST and boards == ("testhost",):
        machine, boards = HOSTS[HOST]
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
    rc, log = peer.run(peer.emulator(a, machine, virtual, args + list(extra), cmdline), 600)
    if os.environ.get("SCSI_PEER_LOG"):
        print(log)
    peer.no_faults(log, ("Unable to handle",))
    if HOST in NCR710_BOARDS:
        # The source's boot lines: its register base and the self test that copied 0xDEADBEEF.
        base = {"a4000t": "80dd0040", "blizzard603e": "80f40000"}.get(HOST, "[0-9a-f]+")
        expect_lines(log, [r"scsi-ncr53c7xx : NCR53c710 at memory 0x%s, io 0x0, irq 12\n" % base,
                           r"scsi0 : test 1 started\n"])
        check("test 1 timed out" not in log and "test 1 bad" not in log, "self test 1 passed", log)
    elif HOST == "cyberstormppc":
        # The 53C770's attach: the board found, the chip's set-up line, and SCRIPTS started
        # (the cache test passed and the bus reset found only RST on the lines).
        expect_lines(log, [r"ncr53c8xx: 53c770 detected \n",
                           r"ncr53c770-0: rev=0x00, base=0xf40000, io_port=0x0, irq=12\n",
                           r"ncr53c770-0: ID 7, Fast-20, Parity Checking\n",
                           r"ncr53c770-0: on-chip RAM at 0xf41000\n",
                           r"ncr53c770-0: restart \(scsi reset\)\.\n",
                           r"ncr53c770-0: Downloading SCSI SCRIPTS\.\n"])
        for bad in ("CACHE TEST FAILED", "FATAL ERROR", "detaching", "ERROR0", "ERROR1", "COMMAND FAILED"):
            check(bad not in log, "no %r at attach" % bad, log)
    elif machine == "a4000":
        # The a4000 preset sets the boot information's SCSI word, but no Blizzard 603e+ is there.
        check("scsi-ncr53c7xx" not in log, "no 53C710 probed on a plain a4000", log)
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
    check(rows.get(disk) == (major, first_minor, sectors // 2), "/proc/partitions %s: %r" % (disk, rows.get(disk)), log)
    for n, (start, count) in want.items():
        row = rows.get("%s%d" % (disk, n))
        check(row == (major, first_minor + n, count // 2), "/proc/partitions %s%d: %r, the table says %d sectors"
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


def check_host_volume(disk, tmp):
    """The volume the host made, untouched by the guest: clean, its /hello as written."""
    part = os.path.join(tmp, "out.img")
    subprocess.run(["dd", "if=" + disk, "of=" + part, "bs=512", "skip=%d" % PART_START,
                    "count=%d" % PART_SECTORS, "status=none"], check=True)
    fsck = run(["e2fsck", "-fn", part])
    check(fsck.returncode == 0, "%s: e2fsck -fn clean" % os.path.basename(disk), fsck.stdout + fsck.stderr)
    hello = run(["debugfs", "-R", "cat /hello", part]).stdout
    check(hello == "hello-from-host\n", "%s: /hello as the host wrote it: %r" % (os.path.basename(disk), hello))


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
    peer.check_root_volume(disk, 2048, 8192, tmp)
    listing = peer.check_write_log(a.replay, writes, before, disk)
    sectors = [int(m.group(1)) for l in listing for m in [re.search(r" write (\d+)$", l)] if m]
    outside = [s for s in sectors if not 2048 <= s < 2048 + 8192]
    check(not outside, "no write outside sda1: %s" % outside[:10])


def plain_disk(tmp, name="disk.img", sectors=DISK_SECTORS):
    """The usual partitioned disk, or a small blank one for the cases that need many."""
    if sectors >= PART_START + PART_SECTORS:
        return disk_with_table(tmp, name, sectors)
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
    return path


def expect_lines(log, lines):
    for l in lines:
        check(re.search(l, log), "log shows " + l, log)


def case_errors(a, tmp, faults, env, lines, board_count=1, bus=0, reject=(), raw=True, extra=()):
    """One disk with the target's fault switches; the guest's raw round trips still pass."""
    disk = plain_disk(tmp)
    drive = "id=0,bus=%d,file=%s" % (bus, disk) + "".join(",fault=" + f for f in faults)
    rc, log = boot(a, tmp, [drive], ("xdisk_sectors=%d " % DISK_SECTORS if raw else "") + env,
                   boards=("testhost",) * board_count, extra=extra)
    passed(rc, log)
    expect_lines(log, lines)
    for r in reject:
        check(r not in log, "log has no " + r, log)
    if raw:
        check_raw(disk, DISK_SECTORS)
    return log


BAD = 150000  # a block inside the raw area the guest does not write


def on_esp():
    return HOST in ESP_BOARDS


def case_medium_error(a, tmp):
    # A 53C9x or 53C710 host leaves the sense to the mid-layer, whose REQUEST SENSE is the command it names.
    cdb = r"Request Sense 00 00 00 40 00" if on_esp() or HOST in NCR710_BOARDS else \
        r"Read \(10\) 00 00 02 49 f0 00 00 [0-9a-f]{2} 00"
    case_errors(a, tmp, ["medium-error:%d" % BAD], "xdisk_eio=%d" % BAD,
                [r"scsi0: ERROR on channel 0, id 0, lun 0, CDB: %s \n" % cdb,
                 r"Info fld=0x%x, Current sd08:00: sense key Medium Error\n" % BAD,
                 r"Additional sense indicates Unrecovered read error\n",
                 r" I/O error: dev 08:00, sector %d\n" % BAD])


def case_medium_error_long_sense(a, tmp):
    # Sense whose additional length claims more than the 64 bytes the board hands over.
    case_errors(a, tmp, ["medium-error:%d" % BAD, "long-sense"], "xdisk_eio=%d" % BAD,
                [r"sense key Medium Error\n", r" I/O error: dev 08:00, sector %d\n" % BAD])


def case_medium_error_sense_check(a, tmp):
    # The target answers the first REQUEST SENSE after a medium error with CHECK CONDITION
    # again: that command still completes (without sense), and its retry ends in the medium
    # error, with no time-out, abort or bus reset on the way.
    case_errors(a, tmp, ["medium-error:%d" % BAD, "sense-check"], "xdisk_eio=%d" % BAD,
                [r"sense key Medium Error\n", r" I/O error: dev 08:00, sector %d\n" % BAD],
                reject=("_abort: pid", "_reset: pid", "timed out"))


def case_retried(a, tmp):
    # BUSY and QUEUE FULL come back now and then; both are sent again, unseen by the program.
    case_errors(a, tmp, ["busy:7", "queue-full:11"], "xdisk_part=1", [], reject=("I/O error",))
    check_volume(os.path.join(tmp, "disk.img"), tmp)


def case_six_byte(a, tmp):
    # The target refuses READ(10) and WRITE(10): the disk goes on with the 6-byte forms.
    log = case_errors(a, tmp, ["no-10-byte"], "xdisk_part=1", [], reject=("I/O error",), raw=False)
    check_volume(os.path.join(tmp, "disk.img"), tmp)


def case_hang(a, tmp, bus, lines):
    disk = plain_disk(tmp)
    drive = "id=0,bus=%d,file=%s,fault=hang:%d" % (bus, disk, BAD)
    rc, log = boot(a, tmp, [drive], "xdisk_eio=%d%s" % (BAD, " xdisk_offline=1" if bus else ""),
                   boards=("testhost",) * (bus + 1), virtual=3000)
    passed(rc, log)
    expect_lines(log, [r"scsi : aborting command due to timeout : pid \d+, scsi%d, channel 0, id 0, lun 0 Read \(10\)" % bus
                       if bus == 0 else r"scsi: device set offline"] + lines)
    return log


def case_hang_old(a, tmp):
    case_hang(a, tmp, 0, [r"SCSI host 0 abort \(pid \d+\) timed out - resetting\n",
                          r"SCSI bus is being reset for host 0 channel 0\.\n",
                          r"SCSI disk error : host 0 channel 0 id 0 lun 0 return code = 26030000\n",
                          r" I/O error: dev 08:00, sector %d\n" % BAD])


def case_hang_eh(a, tmp):
    case_hang(a, tmp, 1, [r"scsi: device set offline - .* host 1 channel 0 id 0 lun 0\n",
                          r" I/O error: dev 08:00, sector"])


def case_bad_input(a, tmp, fault, env, lines, proc=None):
    disk = plain_disk(tmp)
    rc, log = boot(a, tmp, ["id=0,file=%s,fault=%s" % (disk, fault)], env)
    passed(rc, log)
    expect_lines(log, lines)
    if proc is not None:
        check(section(log, "proc-scsi") == "Attached devices: \n" + proc, "/proc/scsi/scsi: %r" %
              section(log, "proc-scsi"), log)


def case_short_inquiry(a, tmp):
    # Five bytes of INQUIRY: the unit is a disk whose names are blank, nothing else is read.
    case_bad_input(a, tmp, "short-inquiry", "xdisk_sectors=%d" % DISK_SECTORS,
                   [r"  Vendor:           Model:                   Rev:     \n"],
                   proc_entry(0, 0, vendor="", model="", rev=""))


def case_capacity_zero(a, tmp):
    case_bad_input(a, tmp, "capacity:0", "xdisk_open_fails=6",
                   [r"SCSI device sda: 0 512-byte hdwr sectors \(0 MB\)\n"])


def case_block_size_3(a, tmp):
    case_bad_input(a, tmp, "block-size:3", "xdisk_open_fails=6", [r"sda : unsupported sector size 3\.\n"])


def case_block_size_0(a, tmp):
    case_bad_input(a, tmp, "block-size:0", "xdisk_sectors=%d" % DISK_SECTORS,
                   [r"sda : sector size 0 reported, assuming 512\.\n"])


def case_table_past_end(a, tmp):
    # The host's table names a partition that runs past the disk's end.
    disk = os.path.join(tmp, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(DISK_SECTORS * 512)
    mbr = bytearray(512)
    for i, (start, count) in enumerate(((2048, 10000), (200000, 500000), (0xFFFFFF00, 0x1000))):
        e = 446 + 16 * i
        mbr[e + 4] = 0x83
        mbr[e + 8:e + 16] = start.to_bytes(4, "little") + count.to_bytes(4, "little")
    mbr[510:512] = b"\x55\xaa"
    with open(disk, "r+b") as f:
        f.write(mbr)
    rc, log = boot(a, tmp, ["id=0,file=" + disk])
    passed(rc, log)
    rows = proc_partitions(section(log, "proc-partitions"))
    check(rows.get("sda1") == (8, 1, 5000), "sda1 as the table says: %r" % (rows.get("sda1"),), log)
    for n in (2, 3):
        r = rows.get("sda%d" % n)
        check(r is None or r[2] * 2 <= DISK_SECTORS, "sda%d stays inside the disk: %r" % (n, r))


def case_inquiry_attention(a, tmp):
    # A not-ready-to-ready UNIT ATTENTION to the first INQUIRY still records the unit; a
    # reset's (0x29) makes the scan pass the unit by.
    d0, d1 = plain_disk(tmp, "d0.img"), plain_disk(tmp, "d1.img")
    rc, log = boot(a, tmp, ["id=0,file=%s,fault=inquiry-attention:0x28" % d0,
                            "id=1,file=%s,fault=inquiry-attention:0x29" % d1])
    passed(rc, log)
    # The answer that came with the attention had no data: the unit's identity is blank.
    check(section(log, "proc-scsi") == "Attached devices: \n" + proc_entry(0, 0, vendor="", model="", rev="", level=1),
          "only id 0 is recorded: %r" % section(log, "proc-scsi"), log)


def case_luns(a, tmp):
    # LUNs 0-7 of one target with max_scsi_luns=8; without the option only LUN 0.
    disks = [plain_disk(tmp, "l%d.img" % l, 8192) for l in range(8)]
    drives = ["id=2,lun=%d,file=%s" % (l, d) for l, d in enumerate(disks)]
    rc, log = boot(a, tmp, drives, "xdisk_dev=/dev/sda", append="max_scsi_luns=8")
    passed(rc, log)
    check(section(log, "proc-scsi") == "Attached devices: \n" + "".join(proc_entry(0, 2, l) for l in range(8)),
          "eight LUNs: %r" % section(log, "proc-scsi"), log)
    rc, log = boot(a, tmp, drives, "xdisk_dev=/dev/sda")
    passed(rc, log)
    check(section(log, "proc-scsi") == "Attached devices: \n" + proc_entry(0, 2),
          "LUN 0 only by default", log)
    rc, log = boot(a, tmp, drives, "xdisk_dev=/dev/sda", append="max_scsi_luns=8,9")
    check("scsi_luns_setup : usage max_scsi_luns=n (n should be between 1 and 2^32-1)\n" in log,
          "a list is refused with the usage line", log)


def case_sparse_luns(a, tmp):
    # The table's sparse-LUN vendor: LUN 3 is found though LUNs 1 and 2 are missing; a plain
    # vendor stops at the first missing LUN even with max_scsi_luns=8.
    d0, d3 = plain_disk(tmp, "d0.img", 8192), plain_disk(tmp, "d3.img", 8192)
    rc, log = boot(a, tmp, ["id=1,lun=0,vendor=HP,model=A6188A,file=" + d0,
                            "id=1,lun=3,vendor=HP,model=A6188A,file=" + d3,
                            "id=4,lun=0,file=" + d0, "id=4,lun=3,file=" + d3],
                   append="max_scsi_luns=8")
    passed(rc, log)
    want = (proc_entry(0, 1, 0, "HP", "A6188A") + proc_entry(0, 1, 3, "HP", "A6188A") + proc_entry(0, 4, 0))
    check(section(log, "proc-scsi") == "Attached devices: \n" + want, "sparse LUNs: %r" % section(log, "proc-scsi"), log)


def case_blacklist_cdrom(a, tmp):
    # A vendor and model the flag table reports as a removable CD-ROM.
    d = plain_disk(tmp, "d.img", 8192)
    rc, log = boot(a, tmp, ["id=3,vendor=TOSHIBA,model=CD-ROM XM-1,file=" + d], "xdisk_open_fails=6")
    passed(rc, log)
    check(section(log, "proc-scsi") == "Attached devices: \n" + proc_entry(0, 3, 0, "TOSHIBA", "CD-ROM XM-1", type=5),
          "reported as a CD-ROM: %r" % section(log, "proc-scsi"), log)
    check("Attached scsi disk" not in log, "the disk driver leaves it alone", log)
    check("Attached scsi CD-ROM sr0 at scsi0, channel 0, id 3, lun 0" in log, "the CD-ROM driver takes it", log)


def case_scsihosts(a, tmp):
    # Two boards; the reservation numbers the error-handler board's host 0 though it
    # registers second.
    d0, d1 = plain_disk(tmp, "d0.img", 8192), plain_disk(tmp, "d1.img", 8192)
    drives = ["id=0,bus=0,file=" + d0, "id=5,bus=1,file=" + d1]
    rc, log = boot(a, tmp, drives, boards=("testhost", "testhost"), append="scsihosts=eh_testhost:testhost")
    passed(rc, log)
    check("scsi: host order: eh_testhost:testhost" in log, "the host order is printed", log)
    check(section(log, "proc-scsi") == "Attached devices: \n" + proc_entry(0, 5) + proc_entry(1, 0),
          "hosts numbered by the reservation: %r" % section(log, "proc-scsi"), log)
    rc, log = boot(a, tmp, drives, boards=("testhost", "testhost"))
    passed(rc, log)
    check(section(log, "proc-scsi") == "Attached devices: \n" + proc_entry(0, 0) + proc_entry(1, 5),
          "hosts numbered in registration order", log)


def case_logging(a, tmp):
    d = plain_disk(tmp)
    rc, log = boot(a, tmp, ["id=0,file=" + d], "xdisk_proc=1", append="scsi_logging=1")
    passed(rc, log)
    expect_lines(log, [r"scsi: performing INQUIRY\n", r"scsi: INQUIRY successful with code 0x0\n",
                       r"scsi_dispatch_cmnd \(host = 0, channel = 0, target = 0",
                       r"<6>scsi logging level set to 0x3ffff07f\n|scsi logging level set to 0x",
                       r"Dump of scsi host parameters:\n", r"scsi singledevice 0 0 2 0\n"])
    check(section(log, "proc-scsi-removed") == "Attached devices: none\n", "sda removed", log)
    check(section(log, "proc-scsi-added") == "Attached devices: \n" + proc_entry(0, 0), "sda back", log)
    rc, log = boot(a, tmp, ["id=0,file=" + d], "xdisk_sectors=0", append="scsi_logging=1,2")
    check("scsi_logging_setup : usage scsi_logging_level=n (n should be 0 or non-zero)" in log,
          "a list is refused with the usage line", log)
    check("scsi: performing INQUIRY" not in log, "and logs nothing", log)


def case_many_disks(a, tmp):
    # 17 disks on two boards: the 17th is sdq on major 65.
    disks = [plain_disk(tmp, "d%d.img" % i, 4096) for i in range(17)]
    drives = []
    ids = [i for i in range(16) if i != 7]
    for n, d in enumerate(disks):
        drives.append("id=%d,bus=%d,file=%s" % (ids[n % 15], n // 15, d))
    rc, log = boot(a, tmp, drives, "xdisk_dev=/dev/sdq xdisk_sectors=0", boards=("testhost", "testhost"))
    passed(rc, log)
    check("Attached scsi disk sdq at scsi1, channel 0, id 1, lun 0" in log, "the 17th disk is sdq", log)
    rows = proc_partitions(section(log, "proc-partitions"), "sd[a-z]+")
    check(rows.get("sdq") == (65, 0, 2048), "sdq on major 65: %r" % (rows.get("sdq"),), log)
    check(len([k for k in rows if re.fullmatch(r"sd[a-z]+", k)]) == 17, "17 disks in /proc/partitions")


def geometry_from_size(capacity):
    cylinders, sectors = 1024, 62
    heads = capacity // 63488
    if capacity % 63488:
        heads += 1
        sectors = capacity // (1024 * heads)
        if capacity % (1024 * heads):
            sectors += 1
            cylinders = capacity // (heads * sectors)
    if heads > 255 or sectors > 63 or not cylinders:
        heads, sectors = (255, 63) if capacity // 2048 > 65534 else (64, 32)
    return heads, sectors


def case_geometry(a, tmp):
    # With the host's table the geometry comes from the table's last entry; without one from
    # the size.
    disk = os.path.join(tmp, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(DISK_SECTORS * 512)
    r = run(["sfdisk", "-q", disk], input="label: dos\nstart=63, size=%d, type=83\n" % (16 * 63 * 200 - 63))
    check(r.returncode == 0, "sfdisk", r.stderr)
    mbr = bytearray(open(disk, "rb").read(512))
    e = 446
    # A table in the old 16-head, 63-sector layout, with the CHS fields set to match.
    end = 16 * 63 * 200 - 1
    c, h, s = end // (16 * 63), (end // 63) % 16, end % 63 + 1
    mbr[e + 1:e + 4] = bytes([1, 1, 0])
    mbr[e + 5:e + 8] = bytes([h, s | ((c >> 2) & 0xC0), c & 0xFF])
    with open(disk, "r+b") as f:
        f.write(mbr)
    rc, log = boot(a, tmp, ["id=0,file=" + disk], "xdisk_heads=16 xdisk_secs=63")
    passed(rc, log)
    check("scsidisk: geometry 16/63/%d start 0" % (DISK_SECTORS // (16 * 63)) in log, "the table's geometry", log)
    blank = os.path.join(tmp, "blank.img")
    with open(blank, "wb") as f:
        f.truncate(DISK_SECTORS * 512)
    heads, secs = geometry_from_size(DISK_SECTORS)
    rc, log = boot(a, tmp, ["id=0,file=" + blank], "xdisk_heads=%d xdisk_secs=%d" % (heads, secs))
    passed(rc, log)


def case_absent(a, tmp):
    # No unit at all: every id times out at selection, and the scan ends with none.
    rc, log = boot(a, tmp, [], "xdisk_open_fails=6")
    passed(rc, log)
    check(section(log, "proc-scsi") == "Attached devices: none\n", "nothing attached", log)


# The CD-ROM cases: discs from xorriso and cue sheets, made as the ATAPI CD-ROM's tests make them.
_spec = importlib.util.spec_from_file_location(
    "cdrom_peer", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cdrom", "cdrom-peer.py"))
cdp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cdp)
CD_NODES = NODES + (block("scd0", 11, 0, 0o644), block("scd1", 11, 1, 0o644))


def cd_boot(a, tmp, drives, env, programs=("cdromtest", "scsi-cd"), extra=(), virtual=600, files=()):
    copies = peer.programs(a.userland, programs[0]) + [(os.path.join(a.userland, p), "test/" + p) for p in programs[1:]]
    initrd = peer.make_initrd(tmp, copies, CD_NODES, size_kb=2048, dirs=peer.DIRS + ("mnt/a",), files=list(files))
    machine, boards = HOSTS[HOST] if HOST else ("a4000", ("testhost",))
    args = ["-initrd", initrd]
    for b in boards:
        args += ["-scsi-board", b]
    for d in drives:
        args += ["-drive", "if=scsi," + d]
    cmdline = "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 xcd_dev=/dev/scd0 %s %s" % (env, " ".join(programs))
    rc, log = peer.run(peer.emulator(a, machine, virtual, args + list(extra), cmdline), 600)
    if os.environ.get("SCSI_PEER_LOG"):
        print(log)
    peer.no_faults(log, ("Unable to handle",))
    return rc, log


def scd(log, key):
    return [l[5:] for l in log.splitlines() if l.startswith("scd: " + key)]


def case_cd_iso(a, tmp):
    # An ISO 9660 image from xorriso, read back whole through /dev/scd0.
    iso = cdp.make_iso(tmp, size_kb=2000)
    data = open(iso, "rb").read()
    rc, log = cd_boot(a, tmp, ["id=4,media=cdrom,file=" + iso], "xcd_data=1 xsc_cd=1", programs=("cdromtest", "scsi-cd"))
    passed(rc, log)
    check("Attached scsi CD-ROM sr0 at scsi0, channel 0, id 4, lun 0" in log, "sr0 attached", log)
    check(re.search(r"sr0: scsi3-mmc drive: 24x/24x cd/rw xa/form2 cdda tray\n", log), "the capabilities line", log)
    want = "size %d bytes %d hash %016x" % (len(data) // 512, len(data), cdp.fnv(data))
    check(cdp.cdt(log, "size") == [want], "the device's bytes equal the image: %s" % cdp.cdt(log, "size"), log)
    s5 = "sector5 %016x sector6 %016x" % (cdp.fnv(data[5 * 512:6 * 512]), cdp.fnv(data[6 * 512:7 * 512]))
    check(cdp.cdt(log, "sector5") == [s5], "512-byte reads inside a 2048-byte block", log)
    frames = len(data) // 2048
    m, s_, f = (frames + 150) // 4500, (frames + 150) // 75 % 60, (frames + 150) % 75
    check(scd(log, "track") == ["track 1 ctrl 4 lba 0 msf 0:2:0 mode 1",
                                "track 170 ctrl 4 lba %d msf %d:%d:%d mode 1" % (frames, m, s_, f)],
          "the TOC in LBA and MSF: %s" % scd(log, "track"), log)
    check(scd(log, "session") == ["session 0 xa 0"], "one session", log)
    check(scd(log, "capability") == ["capability %x" % (0x3FFFF & ~0x3E010)],
          "capabilities of a tray-loading reader: %s" % scd(log, "capability"), log)


def case_ioctl_pass_through(a, tmp):
    # The pass-through with 6-, 10- and 12-byte commands in both directions, the identity and
    # host ioctls, and what an unprivileged caller is refused.
    iso = cdp.make_iso(tmp, size_kb=200)
    data = open(iso, "rb").read()
    rc, log = cd_boot(a, tmp, ["id=3,lun=0,media=cdrom,vendor=ACME,model=Reader 1,file=" + iso],
                      "xsc_ioctl=1 xsc_user=1", programs=("scsi-cd",))
    passed(rc, log)
    check(scd(log, "idlun") == ["idlun 00000003 unique 0"], "id 3, LUN 0, channel 0, host 0: %s" % scd(log, "idlun"), log)
    check(scd(log, "bus") == ["bus 0"], "host number 0", log)
    if on_esp():
        # The 53C9x front ends name no bus slot; the probe gives the board's template name.
        check(scd(log, "slot") == ["slot -6 -"], "no bus slot: %s" % scd(log, "slot"), log)
        check(re.fullmatch(r"probe 1 \S.* SCSI( IV)?", (scd(log, "probe") or [""])[0]), "the host probe: %s"
              % scd(log, "probe"), log)
    else:
        check(re.fullmatch(r"slot 0 zorro[0-9a-f]{2}", (scd(log, "slot") or [""])[0]), "the bus slot: %s"
              % scd(log, "slot"), log)
        check(scd(log, "probe") == ["probe 1 SCSI test host"], "the host probe: %s" % scd(log, "probe"), log)
    check(scd(log, "inquiry") == ["inquiry type 5 ACME     Reader 1        "], "INQUIRY through the pass-through: %s"
          % scd(log, "inquiry"), log)
    check(scd(log, "block16") == ["block16 %016x" % cdp.fnv(data[16 * 2048:17 * 2048])], "READ(10) of the volume descriptor", log)
    check(scd(log, "readcd") == ["readcd 0 %016x" % cdp.fnv(data[17 * 2048:18 * 2048])], "READ CD (12 bytes) of block 17", log)
    # Result words: driver byte 0x28 (sense, suggest abort), status CHECK CONDITION (0x02) from
    # a host that fetched the sense itself; where the mid-layer's REQUEST SENSE fetched it, the
    # status is that command's (GOOD).
    word = "28000000" if on_esp() else "28000002"
    check(scd(log, "refused select") == ["refused select %s key 5 asc 26" % word],
          "a refused block length gives the result word and the sense: %s" % scd(log, "refused select"), log)
    check(scd(log, "unknown opcode") == ["unknown opcode %s key 5 asc 20" % word],
          "an unknown opcode: %s" % scd(log, "unknown opcode"), log)


def two_session_disc(tmp, catalog="0123456789012"):
    """A data track and two audio tracks on a cue sheet, the third track opening session 2."""
    cue, binfile, frames = cdp.make_bincue(tmp, sessions=True)
    text = open(cue).read()
    with open(cue, "w") as f:
        f.write("CATALOG %s\n" % catalog + text)
    tracks, info = cdp.cd_info_toc(cue)
    check(len(tracks) == 4, "cd-info lists three tracks and the lead-out", info)
    return cue, tracks


def case_cd_sessions(a, tmp):
    # The TOC in LBA and MSF against cd-info, the catalogue number and the last session.
    cue, tracks = two_session_disc(tmp)
    rc, log = cd_boot(a, tmp, ["id=2,media=cdrom,file=" + cue], "xsc_cd=1", programs=("scsi-cd",))
    passed(rc, log)
    # cd-info reads the cue sheet as one session; on the disc the second one follows the first
    # session's lead-out, the lead-in and the pre-gap.
    gap = 6750 + 4500 + 150
    want = []
    for number, lba, kind in tracks:
        if number >= 3:
            lba += gap
        f = lba + 150
        audio = kind != "data"
        want.append("track %d ctrl %d lba %d msf %d:%d:%d mode %d" % (number, 0 if audio else 4, lba,
                    f // 4500, f // 75 % 60, f % 75, 0 if audio else 1))
    check(scd(log, "track") == want, "the TOC %s, cd-info's %s" % (scd(log, "track"), want), log)
    last = tracks[2][1] + gap
    check(scd(log, "session") == ["session %d xa 1" % last], "the last session starts at track 3 (%d): %s"
          % (last, scd(log, "session")), log)
    check(scd(log, "mcn") == ["mcn 0 0123456789012"], "the catalogue number: %s" % scd(log, "mcn"), log)
    check(scd(log, "disc status") == ["disc status 105"], "data and audio: %s" % scd(log, "disc status"), log)


def case_cd_play(a, tmp, fault, lines):
    cue, tracks = two_session_disc(tmp)
    rc, log = cd_boot(a, tmp, ["id=2,media=cdrom,file=%s%s" % (cue, fault)], "xsc_play=1", programs=("scsi-cd",))
    passed(rc, log)
    check(scd(log, "play") == ["play status 11 track 2"], "track 2 is playing: %s" % scd(log, "play"), log)
    for l in lines:
        check(l in log, "log shows %r" % l, log)
    return log


def case_cd_play_fallback(a, tmp):
    # PLAY AUDIO TRACK/INDEX refused as unknown: the same play by minutes, seconds and frames.
    case_cd_play(a, tmp, ",fault=no-play-ti", ["sr0: CDROM (ioctl) reports ILLEGAL REQUEST.\n"])


def case_cd_play_track_index(a, tmp):
    log = case_cd_play(a, tmp, "", [])
    check("ILLEGAL REQUEST" not in log, "the drive took PLAY AUDIO TRACK/INDEX", log)


def case_cd_tray_lock_speed(a, tmp):
    # The door lock reaches the drive, eject and close, and the speeds the drive is set to.
    iso = cdp.make_iso(tmp, size_kb=200)
    rc, log = cd_boot(a, tmp, ["id=1,media=cdrom,file=" + iso], "xcd_speed=1 xsc_tray=1 xcd_rules=1")
    passed(rc, log)
    check(scd(log, "locked eject") == ["locked eject 28000002 key 5 asc 53"],
          "the locked drive refuses its own eject: %s" % scd(log, "locked eject"), log)
    check(cdp.cdt(log, "speed slow") == ["speed slow 176"], "speed 1: %s" % cdp.cdt(log, "speed slow"), log)
    check(cdp.cdt(log, "speed huge") == ["speed huge 4224"], "a speed past 16 bits asks for the fastest", log)


def case_cd_scsi1(a, tmp):
    # A drive that refuses the capabilities page is an old SCSI-1 drive.
    iso = cdp.make_iso(tmp, size_kb=200)
    data = open(iso, "rb").read()
    rc, log = cd_boot(a, tmp, ["id=1,media=cdrom,fault=no-caps-page,file=" + iso], "xcd_data=1 xsc_cd=1")
    passed(rc, log)
    check("sr0: scsi-1 drive\n" in log, "the SCSI-1 line", log)
    check(scd(log, "capability") == ["capability %x" % (0x3FFFF & ~0x3E018)], "no speed, changer, DVD or writer: %s"
          % scd(log, "capability"), log)
    want = "size %d bytes %d hash %016x" % (len(data) // 512, len(data), cdp.fnv(data))
    check(cdp.cdt(log, "size") == [want], "the data reads as before", log)


def case_cd_media_change(a, tmp):
    # The host ejects (refused while the door is locked: the program sees the disc stay), ejects
    # and puts in another disc; the CD-ROM layer's check sees the change once and the new volume
    # is read.
    first = cdp.make_iso(tmp, "one.iso", size_kb=100)
    second_root = os.path.join(tmp, "two")
    os.makedirs(second_root)
    with open(os.path.join(second_root, "x.txt"), "w") as f:
        f.write("the second disc\n")
    second = os.path.join(tmp, "two.iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", "SECOND", "-o", second, second_root],
                   check=True, capture_output=True)
    rc, log = cd_boot(a, tmp, ["id=0,media=cdrom,file=" + first], "xcd_change=1", programs=("cdromtest",),
                      extra=["-trace", "board", "-media-event", "4:scsi.0.0.0:eject", "-media-event", "8:scsi.0.0.0:eject",
                             "-media-event", "9:scsi.0.0.0:insert=%s" % second])
    passed(rc, log)
    vd = lambda path: "%016x" % cdp.fnv(open(path, "rb").read()[16 * 2048:17 * 2048])
    check(cdp.cdt(log, "volume before") == ["volume before " + vd(first)], "the first disc", log)
    check(cdp.cdt(log, "volume after") == ["volume after " + vd(second)], "the second disc", log)
    check("the door is locked; the drive refused the media event" in log, "the locked door held the disc", log)


def case_cd_vendor(a, tmp):
    # The session commands of old drives (no capabilities page): TOSHIBA's 0xC7, whose BCD
    # address loses the 2-second lead-in and is followed by a switch to 2048-byte blocks with
    # density 0x83; NEC's 0xDE, a logical address; NEC models whose check is switched off.
    cue, tracks = two_session_disc(tmp)
    last = tracks[2][1] + 6750 + 4500 + 150
    rows = (("TOSHIBA", "XM-3401TA", last, 1, "83"),
            ("NEC", "CD-ROM DRIVE:500", last, 1, "00"),
            ("NEC", "CD-ROM DRIVE:84", 0, 0, "00"),
            ("NEC", "CD-ROM DRIVE:841", last, 1, "00"),
            # A write-once unit: READ TOC in its session form, then for the last session.
            ("RUZE", "WORM", last, 1, "00"))
    for vendor, model, session, multi, density in rows:
        media = "worm" if model == "WORM" else "cdrom"
        rc, log = cd_boot(a, tmp, ["id=5,media=%s,fault=no-caps-page,vendor=%s,model=%s,file=%s" % (media, vendor, model, cue)],
                          "xsc_cd=1 xsc_mode=1", programs=("scsi-cd",))
        passed(rc, log)
        if media == "worm":
            check(re.search(r"Type: +WORM ", log) and "Attached scsi CD-ROM sr0" in log, "a write-once unit on sr0", log)
        caps = int((scd(log, "capability") or ["capability 0"])[0].split()[1], 16)
        check(bool(caps & 0x20) == bool(multi), "%s %s: multisession capability %x" % (vendor, model, caps), log)
        check(scd(log, "session") == ["session %d xa %d" % (session, 1 if session else 0)],
              "%s %s: last session %s" % (vendor, model, scd(log, "session")), log)
        check(scd(log, "mode") == ["mode 0 density %s block 2048" % density],
              "%s %s: block descriptor %s" % (vendor, model, scd(log, "mode")), log)


def case_cd_bad_answers(a, tmp, fault, lines=()):
    cue, tracks = two_session_disc(tmp)
    rc, log = cd_boot(a, tmp, ["id=2,media=cdrom,fault=%s,file=%s" % (fault, cue)], "xsc_bad=1",
                      programs=("scsi-cd",))
    passed(rc, log)
    for l in lines:
        check(re.search(l, log), "log shows " + l, log)
    return log


def case_cd_short_toc(a, tmp):
    # A TOC header whose length counts entries that never come: the entries read as zeros.
    case_cd_bad_answers(a, tmp, "short-toc", [r"scd: bad toc 0 1 3\n", r"scd: bad entry 0\n"])


def case_cd_long_subchannel(a, tmp):
    # Sub-channel data claiming 0xFFFF bytes and sending 252: nothing lands past the buffers.
    case_cd_bad_answers(a, tmp, "long-subchannel", [r"scd: bad mcn 0\n", r"scd: bad subchannel 0\n",
                                                    r"scd: bad pass subchannel 0\n"])


def removable_disk(tmp, name, table, fill):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(8192 * 512)
    r = run(["sfdisk", "-q", path], input=table)
    check(r.returncode == 0, "sfdisk", r.stderr)
    with open(path, "r+b") as f:
        f.seek(512)
        f.write(bytes([fill]) * (32768 - 512))
    return path


def case_removable_change(a, tmp):
    # The door is locked while the disk is open, so the host's eject at 3 s is refused; after the
    # last close the medium is changed, and the next open re-reads the new partition table.
    first = removable_disk(tmp, "one.img", "label: dos\nstart=64, size=2000, type=83\nstart=2064, size=3000, type=83\n", 0x11)
    second = removable_disk(tmp, "two.img", "label: dos\nstart=100, size=1000, type=83\nstart=1100, size=1000, type=83\n"
                            "start=2100, size=4000, type=83\n", 0x22)
    nodes = tuple(block("sda%s" % p, 8, m) for p, m in (("", 0), ("1", 1), ("2", 2), ("3", 3)))
    initrd = peer.make_initrd(tmp, peer.programs(a.userland, "scsi-removable"), nodes, size_kb=2048)
    args = ["-scsi-board", "testhost", "-initrd", initrd, "-drive", "if=scsi,id=2,removable=on,file=" + first,
            "-media-event", "3:scsi.0.2.0:eject", "-media-event", "6:scsi.0.2.0:eject",
            "-media-event", "7:scsi.0.2.0:insert=" + second, "-trace", "board"]
    rc, log = peer.run(peer.emulator(a, "a4000", 600, args, "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 scsi-removable"), 600)
    peer.no_faults(log, ("Unable to handle",))
    passed(rc, log)
    check("Attached scsi removable disk sda at scsi0, channel 0, id 2, lun 0" in log, "a removable disk", log)
    check("the door is locked; the drive refused the media event" in log, "the locked door kept the first disk", log)
    fnv = lambda path: "%016x" % cdp.fnv(open(path, "rb").read()[:32768])
    hashes = [l[5:] for l in log.splitlines() if l.startswith("srm: hash")]
    check(hashes == ["hash first " + fnv(first), "hash held " + fnv(first), "hash after " + fnv(second)],
          "the first disk while held, the second after the change: %s" % hashes, log)
    rows = lambda when: sorted(re.findall(r"^srm: %s +\d+ +\d+ +(\d+) (sda\d*)$" % when, log, re.M), key=lambda r: r[1])
    check(rows("before") == [("4096", "sda"), ("1000", "sda1"), ("1500", "sda2")], "the first table: %s" % rows("before"), log)
    check(rows("after") == [("4096", "sda"), ("500", "sda1"), ("500", "sda2"), ("2000", "sda3")],
          "the second table after the change: %s" % rows("after"), log)


def case_disconnect(a, tmp):
    # A target that disconnects after every CDB and after 4 KB of data, and reselects.
    line = r"%s 0: id 0 reselected" % (re.escape(ESP_BOARDS[HOST]["name"]) if on_esp() else
                                       re.escape(NCR710_BOARDS[HOST]) if HOST in NCR710_BOARDS else
                                       "CyberStorm PPC SCSI" if HOST == "cyberstormppc" else "SCSI test host")
    log = case_errors(a, tmp, ["disconnect"], "xdisk_part=1", [line],
                      reject=("I/O error",), extra=["-trace", "board"])
    check_volume(os.path.join(tmp, "disk.img"), tmp)


def case_parity(a, tmp):
    # Every fifth DATA IN phase carries a parity error: the board asks again, the data is sent
    # again, and the program's reads and the volume come out right.
    line = r"esp0: data bad parity detected\." if on_esp() else \
        r"scsi0 : target 0 lun 0 parity error\." if HOST in NCR710_BOARDS else \
        r"ncr53c770-0: SCSI parity error detected: SCR1=1 DBC=19" if HOST == "cyberstormppc" else \
        r"SCSI test host 0: parity error in DATA IN from id 0"
    log = case_errors(a, tmp, ["parity:5"], "xdisk_part=1", [line],
                      reject=("I/O error",), extra=["-trace", "board"])
    check_volume(os.path.join(tmp, "disk.img"), tmp)


def case_power_on_attention(a, tmp):
    # A removable disk whose first command after power-on meets UNIT ATTENTION 0x29 (reset):
    # the disk is sized, opened and read all the same.
    disk = plain_disk(tmp)
    rc, log = boot(a, tmp, ["id=0,removable=on,fault=power-on-attention,file=" + disk],
                   "xdisk_sectors=%d xdisk_part=1" % DISK_SECTORS)
    passed(rc, log)
    check("Attached scsi removable disk sda" in log, "a removable disk", log)
    check("SCSI device sda: %d 512-byte hdwr sectors (134 MB)" % DISK_SECTORS in log, "sized after the attention", log)
    check_raw(disk, DISK_SECTORS)
    check_volume(disk, tmp)


def case_cd_medium_error(a, tmp):
    # A medium error at block 1000: the blocks before it read, that one fails with EIO, and the
    # sense is printed; one near the end of the disc trims the size the device shows.
    iso = cdp.make_iso(tmp, size_kb=2400)
    blocks = len(open(iso, "rb").read()) // 2048
    rc, log = cd_boot(a, tmp, ["id=1,media=cdrom,fault=medium-error:1000,file=" + iso], "xsc_eio=1000",
                      programs=("scsi-cd",))
    passed(rc, log)
    check(scd(log, "eio") == ["eio good 10 bad -1 errno 5"], "ten good blocks, then EIO: %s" % scd(log, "eio"), log)
    check(re.search(r"Info fld=0x3e8, Current sd0b:00: sense key Medium Error", log), "the sense in words", log)
    check(scd(log, "past bad") == ["past bad 2048"], "far from the end the size stays: %s" % scd(log, "past bad"), log)
    near = blocks - 20
    rc, log = cd_boot(a, tmp, ["id=1,media=cdrom,fault=medium-error:%d,file=%s" % (near, iso)], "xsc_eio=%d" % near,
                      programs=("scsi-cd",))
    passed(rc, log)
    check(scd(log, "eio") == ["eio good 10 bad -1 errno 5"], "ten good blocks, then EIO: %s" % scd(log, "eio"), log)
    check(scd(log, "past bad") == ["past bad beyond the end 22"],
          "the size ends at the bad block: %s" % scd(log, "past bad"), log)


def case_cd_attention_loop(a, tmp):
    # A drive that answers every command with UNIT ATTENTION: each control command gives up
    # after its retries with ENOMEDIUM, and the kernel goes on.
    log = case_cd_bad_answers(a, tmp, "attention-loop", [r"scd: bad toc -123 0 0\n", r"scd: bad entry -123\n"])
    check("sr0: disc change detected.\n" in log, "the change is reported", log)


def case_removable_write_protected(a, tmp):
    # A write-protected removable disk: opening it for writing is refused with EROFS.
    disk = plain_disk(tmp, sectors=8192)
    before = open(disk, "rb").read()
    rc, log = boot(a, tmp, ["id=0,removable=on,readonly=on,file=" + disk], "xdisk_open_fails=30")
    passed(rc, log)
    check("Attached scsi removable disk sda" in log, "a removable disk", log)
    check(open(disk, "rb").read() == before, "the image is untouched")


def fnv32(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def case_cd_iso_mount(a, tmp):
    # An ISO 9660 volume from xorriso mounted from /dev/scd0, its files read back byte for byte.
    iso = cdp.make_iso(tmp, size_kb=1500)
    root = os.path.join(tmp, "isoroot")
    names = sorted(os.listdir(root))
    script = ["mount /dev/scd0 /mnt/a -"] + ["cat /mnt/a/" + n for n in names] + ["umount /mnt/a"]
    copies = peer.programs(a.userland, "isofs-peer")
    initrd = peer.make_initrd(tmp, copies, CD_NODES, size_kb=2048, dirs=peer.DIRS + ("mnt/a",),
                              files=[("test/iso-script", "\n".join(script).encode() + b"\n")])
    args = ["-scsi-board", "testhost", "-initrd", initrd, "-drive", "if=scsi,id=4,media=cdrom,file=" + iso]
    rc, log = peer.run(peer.emulator(a, "a4000", 600, args, "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 isofs-peer"), 600)
    peer.no_faults(log, ("Unable to handle",))
    passed(rc, log)
    check(re.search(r"iso: mount /dev/scd0 /mnt/a.* -> 0\n", log), "mounted from /dev/scd0", log)
    for n in names:
        data = open(os.path.join(root, n), "rb").read()
        want = "iso: cat /mnt/a/%s %d %08x" % (n, len(data), fnv32(data))
        check(want in log, "%s reads back: %s" % (n, want), log)


def case_cd_xorriso_sessions(a, tmp):
    # A disc grown by two xorriso runs: the last-session ioctl gives where xorriso -toc says the
    # second session starts, and a mount shows the second session's tree.
    img, stage = os.path.join(tmp, "grown.iso"), os.path.join(tmp, "stage")
    first, second = b"first session\n" * 100, b"second session\n" * 300
    for files in ({"one.txt": first}, {"one.txt": first, "two.txt": second}):
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(stage)
        for name, data in files.items():
            open(os.path.join(stage, name), "wb").write(data)
        r = run(["xorriso", "-dev", img, "-rockridge", "on", "-map", stage, "/", "-commit"])
        check(r.returncode == 0, "xorriso session", r.stdout + r.stderr)
    toc = run(["xorriso", "-indev", img, "-toc"])
    starts = [int(m.group(1)) for m in re.finditer(r"ISO session\s*:\s*\d+\s*,\s*(\d+)", toc.stdout + toc.stderr)]
    check(len(starts) == 2 and starts[1] > 0, "xorriso -toc lists two sessions: %s" % starts, toc.stdout + toc.stderr)
    script = ["mount /dev/scd0 /mnt/a -", "cat /mnt/a/two.txt", "umount /mnt/a"]
    rc, log = cd_boot(a, tmp, ["id=3,media=cdrom,sessions=%s,file=%s" % (":".join(map(str, starts)), img)], "xsc_cd=1",
                      programs=("scsi-cd", "isofs-peer"), files=[("test/iso-script", "\n".join(script).encode() + b"\n")])
    passed(rc, log)
    check(scd(log, "session") == ["session %d xa 1" % starts[1]], "the second session at %d: %s"
          % (starts[1], scd(log, "session")), log)
    want = "iso: cat /mnt/a/two.txt %d %08x" % (len(second), fnv32(second))
    check(want in log, "the second session's file: " + want, log)



# The WD33C93 hosts' own roads, through the guest program wdscsi: disks worked by one
# process each, then the host's /proc file.

def wd_boot(a, tmp, machine, drives, env, boards=(), append="", extra=(), virtual=600):
    args = []
    for b in boards:
        args += ["-scsi-board", b]
    for d in drives:
        args += ["-drive", "if=scsi," + d]
    initrd = peer.make_initrd(tmp, peer.programs(a.userland, "wdscsi"), NODES, size_kb=2048)
    cmdline = "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 %s %s wdscsi" % (append, env)
    rc, log = peer.run(peer.emulator(a, machine, virtual, args + ["-initrd", initrd] + list(extra), cmdline), 600)
    if os.environ.get("SCSI_PEER_LOG"):
        print(log)
    peer.no_faults(log, ("Unable to handle", "Oops", "UNKNOWN INTERRUPT"))
    return rc, log


def host_proc(log):
    m = re.search(r"wdscsi: host-proc-begin\n(.*?)wdscsi: host-proc-end", log, re.S)
    return m.group(1) if m else ""


def proc_row(text, label):
    """The per-target numbers of one /proc row ("disconnects done:" ...)."""
    m = re.search(re.escape(label) + r"((?:\t\S+)+)", text)
    return [int(v, 16) if "sync" in label else int(v) for v in m.group(1).split()] if m else []


def wd_round_trips(disk, rounds=8):
    with open(disk, "rb") as f:
        for r in range(rounds):
            sector = 200000 + 128 * r
            f.seek(sector * 512)
            if f.read(128 * 512) != pattern(sector, 128):
                return "sectors %d+128" % sector
    return None


def case_wd_parts(a, tmp):
    # Each part told apart at reset, and each takes a target back after it disconnected:
    # the plain part by its IDENTIFY message, the A and B with it already in the chip.
    for part, name in (("wd33c93", "WD33c93"), ("a", "WD33c93A"), ("b", "WD33c93B")):
        disk = plain_disk(tmp)
        rc, log = wd_boot(a, tmp, "a3000", ["id=0,fault=disconnect,file=" + disk],
                          "wd_rounds=4 wd_proc=/proc/scsi/A3000/0", append="wd33c93=disconnect:2",
                          extra=["-wd33c93-part", part])
        passed(rc, log)
        check("wd33c93-0: chip=%s/13 no_sync=0xff no_dma=0 debug_flags=0x00\n" % name in log,
              "the %s is found" % name, log)
        check("setup_args=disconnect:2,,,,,,,,,\n" in log, "the boot option's slots are shown", log)
        check(wd_round_trips(disk, 4) is None, "%s: the guest's sectors on the host: %s" % (name, wd_round_trips(disk, 4)))
        text = host_proc(log)
        done = proc_row(text, "disconnects done:   ")
        check(done and done[0] > 0, "%s: the target disconnected and came back: %r" % (name, done), text)
        check("TROUBLE" not in log and "Reselected without IDENTIFY" not in log, "%s: clean reselections" % name, log)


def case_wd_interleave(a, tmp):
    # Two disconnecting targets worked at once; disconnection off at boot, and always
    # allowed from the /proc write on.
    d0, d1 = plain_disk(tmp, "d0.img"), plain_disk(tmp, "d1.img")
    rc, log = wd_boot(a, tmp, "a3000", ["id=0,fault=disconnect,file=" + d0, "id=3,fault=disconnect,file=" + d1],
                      "wd_disks=2 wd_proc=/proc/scsi/A3000/0 wd_proc_write=disconnect:2",
                      append="wd33c93=disconnect:0")
    passed(rc, log)
    for d in (d0, d1):
        check(wd_round_trips(d) is None, "%s on the host: %s" % (os.path.basename(d), wd_round_trips(d)))
    text = host_proc(log)
    allowed, done = proc_row(text, "disconnects allowed:"), proc_row(text, "disconnects done:   ")
    check(len(done) == 7 and done[0] > 0 and done[3] > 0, "both targets disconnected: %r" % done, text)
    check(len(allowed) == 7 and allowed[0] >= done[0] and allowed[3] >= done[3], "allowed %r" % allowed, text)
    m = re.search(r"interrupts: (\d+), DATA_PHASE ints: (\d+) DMA, (\d+) PIO", text)
    check(m and int(m.group(2)) > 0, "the A3000 moves data by DMA: %r" % (m and m.group(0)), text)
    check(re.search(r"\nconnected:     \ninput_Q:       \n", text), "nothing left queued", text)


def case_wd_options(a, tmp):
    # The boot option's values: synchronous offers to every target, no DMA, the 16-20 MHz
    # clock, a longer period, the queue's debug prints.
    disk = plain_disk(tmp)
    rc, log = wd_boot(a, tmp, "a3000", ["id=2,file=" + disk], "wd_rounds=2 wd_proc=/proc/scsi/A3000/0",
                      append="wd33c93=nosync:0x00,nodma,clock:20,period:500,debug:0x04")
    passed(rc, log)
    check("no_sync=0x0 no_dma=1 debug_flags=0x04\n" in log, "the options are taken", log)
    check("setup_args=nosync:0x00,nodma,clock:20,period:500,debug:0x04,,,,,\n" in log, "the slots", log)
    check(re.search(r"Q-2-28-\d+\( ", log), "queueing is traced", log)
    text = host_proc(log)
    check("\nclock_freq=80 no_sync=00 no_dma=1" in text, "the clock and the settings in /proc", text)
    sx = proc_row(text, "sync_xfer[] =       ")
    # The target grants the 252 ns offer: period row 0x20, offset 12.
    check(len(sx) == 7 and sx[2] == 0x2c, "target 2 runs synchronous: %r" % sx, text)
    check(sx and sx[0] == 0x30, "an untouched target keeps the 376 ns period: %r" % sx, text)
    m = re.search(r"DATA_PHASE ints: (\d+) DMA, (\d+) PIO", text)
    check(m and m.group(1) == "0" and int(m.group(2)) > 0, "all data by programmed I/O: %r" % (m and m.group(0)), text)
    check("Version 1.25 - 09/Jul/1997. Compiled" in text, "the version line", text)


def case_wd_transfers(a, tmp):
    # The A2091 cannot reach RAM above 16 MB: everything by programmed I/O. The GVP bounces
    # through chip memory once the SCSI pool proves out of its reach.
    for board, proc, dma in (("a2091", "A2091", False), ("gvp2", "GVP11", True)):
        disk = plain_disk(tmp)
        rc, log = wd_boot(a, tmp, "a4000", ["id=1,file=" + disk], "wd_proc=/proc/scsi/%s/0" % proc, boards=(board,))
        passed(rc, log)
        check(wd_round_trips(disk) is None, "%s: the guest's sectors on the host" % board)
        m = re.search(r"DATA_PHASE ints: (\d+) DMA, (\d+) PIO", host_proc(log))
        if dma:
            check(m and int(m.group(1)) > 0, "%s: DMA through the bounce: %r" % (board, m and m.group(0)), log)
        else:
            check(m and m.group(1) == "0" and int(m.group(2)) > 0, "%s: programmed I/O: %r" % (board, m and m.group(0)), log)


def case_wd_probe(a, tmp):
    # The a4000's own GVP board (sub-type 0x20) is no Series II; each Series II identity is
    # found, with the clock its sub-type word's bit 0 selects.
    disk = plain_disk(tmp, sectors=8192)
    rc, log = wd_boot(a, tmp, "a4000", [], "wd_disks=0")
    passed(rc, log)
    check("wd33c93" not in log and "GVP11" not in log, "no WD33C93 host on a default a4000", log)
    for sub, clock in ((0xf8, "40"), (0xf1, "00"), (0xb1, "00"), (0xd0, "40"), (0x70, "40"), (0x41, "00"),
                       (0x30, "40")):
        rc, log = wd_boot(a, tmp, "a4000", ["id=0,file=" + disk], "wd_rounds=0 wd_proc=/proc/scsi/GVP11/0",
                          boards=("gvp2,sub=0x%x" % sub,))
        passed(rc, log)
        check("scsi0 : GVP Series II SCSI" in log, "sub-type %02x: the host" % sub, log)
        check("clock_freq=%s " % clock in host_proc(log), "sub-type %02x: clock bits %s" % (sub, clock), log)


def case_wd_hang(a, tmp):
    # A target that never finishes: its command is aborted, then the bus reset; a second
    # disk's commands, queued and disconnected at the reset, are sent again and finish.
    d0, d1 = plain_disk(tmp, "d0.img"), plain_disk(tmp, "d1.img")
    rc, log = wd_boot(a, tmp, "a3000", ["id=0,fault=disconnect,file=" + d0,
                                        "id=1,fault=disconnect,fault=hang:200000,file=" + d1],
                      "wd_disks=2 wd_hung=2 wd_rounds=16", virtual=3000)
    passed(rc, log)
    expect_lines(log, [r"scsi0: Aborting connected command \d+ - stopping DMA - sending wd33c93 ABORT command",
                       r"scsi0: reset\. ", r" I/O error: dev 08:10, sector 200000"])
    check(wd_round_trips(d0, 16) is None, "the healthy disk's sectors: %s" % wd_round_trips(d0, 16))


def case_wd_bad_input(a, tmp):
    # A target that sends a message nobody knows, starts SDTR itself with a period the chip
    # cannot do, and reselects with nothing disconnected: each answered, nothing lost.
    disk = plain_disk(tmp)
    rc, log = wd_boot(a, tmp, "a3000", ["id=0,fault=odd-message:0x55,fault=sdtr-from-target:255,"
                                        "fault=stray-reselect,file=" + disk],
                      "wd_rounds=4 wd_proc=/proc/scsi/A3000/0")
    passed(rc, log)
    expect_lines(log, [r"Rejecting Unknown Message\(55\) ", r"---TROUBLE: target 0\.0 not in disconnect queue---"])
    check(wd_round_trips(disk, 4) is None, "the guest's sectors on the host")
    text = host_proc(log)
    # Answered with the default period and offset 0: asynchronous at 376 ns.
    check(proc_row(text, "sync_xfer[] =       ")[:1] == [0x30], "target 0 asynchronous", text)
    check(proc_row(text, "sync_stat[] =       ")[:1] == [3], "the negotiation settled", text)
    # The stray reselection wins the bus just as the host starts selecting the next target
    # (still to negotiate, so selected alone even with select-and-transfer on): that
    # command goes back to the queue and the host goes on serving.
    disk = plain_disk(tmp)
    rc, log = wd_boot(a, tmp, "a3000", ["id=0,fault=stray-reselect,file=" + disk, "id=2,file=" + plain_disk(tmp, "d2.img")],
                      "wd_rounds=2", extra=["-wd33c93-fault", "late-reselect"])
    passed(rc, log)
    expect_lines(log, [r"---TROUBLE: target 0\.0 not in disconnect queue---"])
    check("Abort" not in log and "reset." not in log, "the lost selection was sent again, not timed out", log)
    check(wd_round_trips(disk, 2) is None, "the race: the guest's sectors on the host")
    # A selection the chip never ends: the abort leaves it to the chip, and the reset that
    # follows ends it; the command is sent again.
    disk = plain_disk(tmp)
    rc, log = wd_boot(a, tmp, "a3000", ["id=0,file=" + disk], "wd_rounds=2", extra=["-wd33c93-fault", "stuck-select"])
    passed(rc, log)
    expect_lines(log, [r"scsi0: Abort - command \d+ is being selected", r"scsi0: reset\. "])
    check(wd_round_trips(disk, 2) is None, "the stuck selection: the guest's sectors on the host")
    # A target that sends an extended message of length 0 and leaves the bus: the chip calls
    # it a disconnect the driver did not expect; the command ends with an error at once (the
    # mid-layer then resets the bus for its retries), the host free for the next.
    disk = plain_disk(tmp)
    rc, log = wd_boot(a, tmp, "a3000", ["id=0,fault=bad-ending,file=" + disk], "wd_rounds=2")
    passed(rc, log)
    expect_lines(log, [r"Rejecting Unknown Extended Message", r"\*\*\* Unexpected DISCONNECT interrupt! \*\*\*"])
    check("Abort" not in log, "the command ended at the disconnect, not by its time-out", log)
    check(wd_round_trips(disk, 2) is None, "the bad ending: the guest's sectors on the host")
    # An extended message cut off after its first byte (the target goes on to its data):
    # the stub is dropped, and the next message, COMMAND COMPLETE, is taken as itself.
    disk = plain_disk(tmp)
    rc, log = wd_boot(a, tmp, "a3000", ["id=0,fault=odd-message:0x01,file=" + disk], "wd_rounds=2",
                      append="wd33c93=level2:1")
    passed(rc, log)
    check("Unexpected DISCONNECT" not in log and "Aborting" not in log, "the command ended by its message", log)
    check(wd_round_trips(disk, 2) is None, "the cut-off message: the guest's sectors on the host")
    # A target that answers the asynchronous offer with its fastest period and offset 15:
    # the host keeps to what it offered.
    disk = plain_disk(tmp)
    rc, log = wd_boot(a, tmp, "a3000", ["id=0,fault=greedy-sdtr,file=" + disk], "wd_rounds=2 wd_proc=/proc/scsi/A3000/0")
    passed(rc, log)
    text = host_proc(log)
    sx = proc_row(text, "sync_xfer[] =       ")
    check(sx and sx[0] & 0x0F == 0, "the greedy answer: target 0 asynchronous (offset 0): %r" % sx, text)


# What the 53C9x cases expect of each board: its /proc name, clock line, model row, and a
# synchronous target's /proc row after the default offer (config3, offset, period).
ESP_BOARDS = {
    "oktagon": {"proc": "esp-oktagon", "name": "BSC Oktagon SCSI", "clock": "Clk 25MHz CCF=5", "fast": "NCR53C9x(esp236)",
                "model": "ESP236 (NCR53C9x)", "sync": r"00000000\t\[0f,05\]"},
    "fastlane": {"proc": "esp-fastlane", "name": "Fastlane SCSI", "clock": "Clk 40MHz CCF=8", "fast": "NCR53C9XF(espfast)",
                 "model": "Emulex FAS216", "sync": r"00000018\t\[1f,04\]"},
}
# The accelerators' chips are FAST parts at 40 MHz like the Fastlane's.
for _name, _proc, _board in (("cyberstorm", "esp-cyberstorm", "CyberStorm SCSI"),
                             ("cyberstorm2", "esp-cyberstormII", "CyberStorm Mk II SCSI"),
                             ("blizzard2060", "esp-blz2060", "Blizzard 2060 SCSI"),
                             ("blizzard1230", "esp-blz1230", "Blizzard 1230 IV SCSI")):
    ESP_BOARDS[_name] = dict(ESP_BOARDS["fastlane"], proc=_proc, name=_board)


def case_ncr710_bad_input(a, tmp):
    # Bad input from the target on the 53C710 hosts, each answered and the disk working on:
    # an unknown message and an extended one longer than the program's buffer (rejected by
    # the program itself), an SDTR started by the target (answered with the chip's period),
    # and one slower than the chip's slowest (answered asynchronous), a reject of the
    # driver's own SDTR, an SDTR answer with an offset past the chip's 8 (refused), a
    # reselection with nothing disconnected (the initiator abort), and data phases on a
    # command that moves none (the program's unexpected-phase interrupt, then the abort).
    machine, boards = HOSTS[HOST]
    cases = (("odd-message:0x55", []),
             ("long-extended", []),
             ("sdtr-from-target:25", [r"scsi0 : target 0 requesting period 100ns offset 8 10\.00MHz FAST SCSI-II",
                                      r"scsi0 : setting target 0 to period 100ns offset 8 10\.00MHz FAST SCSI-II"]),
             ("reject-sdtr", [r"scsi0 : target 0 rejected SDTR", r"scsi0 : setting target 0 to asynchronous SCSI"]),
             ("sdtr-from-target:255", [r"scsi0 : target 0 requesting period 1020ns offset 8 0\.98MHz synchronous SCSI",
                                       r"scsi0 : setting target 0 to asynchronous SCSI"]),
             ("greedy-sdtr", [r"scsi0 : target 0 answered SDTR with period 100ns offset 15, rejecting",
                              r"scsi0 : setting target 0 to asynchronous SCSI"]),
             ("stray-reselect", [r"scsi0 : unexpected reselect LCRC=0x81"]),
             ("data-flips:2", [r"scsi0 : DANGER : abort_connected\(\) called \n"]))
    for fault, lines in cases:
        disk = plain_disk(tmp, fault.replace(":", "-") + ".img")
        rc, log = wd_boot(a, tmp, machine, ["id=0,fault=%s,file=%s" % (fault, disk)], "wd_rounds=2", boards=boards)
        passed(rc, log)
        expect_lines(log, lines)
        check("disabled.  Unload and reload" not in log, "%s: the host stays enabled" % fault, log)
        check(wd_round_trips(disk, 2) is None, "%s: the guest's sectors on the host" % fault)


def case_ncr710_interleave(a, tmp):
    # Two disconnecting targets worked at once through the 53C710 driver: each negotiates SDTR
    # on its first command, both reselect, and both disks carry their data; the volumes the
    # host made stay clean.
    machine, boards = HOSTS[HOST]
    d0, d1 = plain_disk(tmp, "d0.img"), plain_disk(tmp, "d1.img")
    rc, log = wd_boot(a, tmp, machine, ["id=0,fault=disconnect,file=" + d0, "id=3,fault=disconnect,file=" + d1],
                      "wd_disks=2", boards=boards, extra=["-trace", "board"])
    passed(rc, log)
    for t in (0, 3):
        expect_lines(log, [r"scsi0 : setting target %d to period 200ns offset 8 5\.00MHz synchronous SCSI\n" % t,
                           r"%s 0: id %d reselected" % (re.escape(NCR710_BOARDS[HOST]), t)])
    for d in (d0, d1):
        check(wd_round_trips(d) is None, "%s on the host: %s" % (os.path.basename(d), wd_round_trips(d)))
        check_host_volume(d, tmp)


def case_ncr710_disable(a, tmp):
    # Five targets whose first command without data meets stray data phases: each time the
    # program's unexpected-phase interrupt sends the chip through the initiator abort, and the
    # fifth such abort in the life of the system disables the host. Every command then ends
    # at once: the fifth disk has no capacity, and the first disk's reads are I/O errors.
    drives = ["id=%d,fault=data-flips:2,file=%s" % (i, plain_disk(tmp, "d%d.img" % i, sectors=4096))
              for i in range(5)]
    rc, log = boot(a, tmp, drives, "xdisk_eio=8 xdisk_offline=1")
    passed(rc, log)
    check(log.count("scsi0 : DANGER : abort_connected() called \n") == 4, "four aborts before the fifth", log)
    expect_lines(log, [r"scsi0 : nuking commands\n(.*\n)*scsi0 : done\. \n(.*\n)*"
                       r"scsi0 : disabled\.  Unload and reload\n",
                       r"scsi0 : disabled or bad target 4 lun 0\n", r"sde : READ CAPACITY failed\.\n",
                       r" I/O error: dev 08:00, sector 8\n"])


def case_ncr710_recovery(a, tmp):
    # The time-out's recovery on a 53C710 host, each disk's image checked on the host after.
    # A target that goes silent once (on the round trip's first command there) but still
    # answers ATN: the time-out's abort sends it ABORT, the command is sent again and the
    # round trip lands, with no bus reset.
    disk = plain_disk(tmp, "stall.img")
    rc, log = boot(a, tmp, ["id=0,file=%s,fault=stall:200000" % disk],
                   "xdisk_sectors=%d xdisk_part=1" % DISK_SECTORS, virtual=3000)
    passed(rc, log)
    expect_lines(log, [r"scsi : aborting command due to timeout : pid \d+, scsi0, channel 0, id 0, lun 0 Read \(10\) 00 00 03 0d 40",
                       r"scsi0 : aborting connected command \d+ with an ABORT message\n"])
    check("SCSI bus is being reset" not in log and "I/O error" not in log, "the abort alone recovered", log)
    check_raw(disk, DISK_SECTORS)
    check_volume(disk, tmp)
    # A target that never answers again: abort, then bus resets, until the retries are spent;
    # the read ends in an I/O error and the disk works on, its volume clean.
    disk = plain_disk(tmp, "hang.img")
    rc, log = boot(a, tmp, ["id=0,file=%s,fault=hang:%d" % (disk, BAD)],
                   "xdisk_sectors=%d xdisk_eio=%d xdisk_part=1" % (DISK_SECTORS, BAD), virtual=3000)
    passed(rc, log)
    expect_lines(log, [r"scsi0 : aborting connected command \d+ with an ABORT message\n",
                       r"SCSI host 0 abort \(pid \d+\) timed out - resetting\n",
                       # The reset's dump: the chip, then the command that holds the bus, its
                       # messages, its target's transfer fragment and where its data stands.
                       r"scsi0 : DCMD\|DBC=0x[0-9a-f]+, DNAD=",
                       r"scsi0 : connected \(SDID=0x1\)\nscsi0 : dsa at phys 0x[0-9a-f]+ \(virt 0x[0-9a-f]+\)\n"
                       r"        \+ 64 : dsa_msgout length = 1, data = 0x[0-9a-f]+ \(virt 0x[0-9a-f]+\)\n"
                       r"               Identify disconnect allowed lun 0 \n",
                       r"result = 0xffff, target = 0, lun = 0, cmd = Read \(10\) 00 00 02 49 f0 00 00 18 00 \n",
                       r"scsi0 target 0 : sxfer_sanity = 0x[0-9a-f]+, scntl3_sanity = 0x[0-9a-f]+\n {19}script : (0x[0-9a-f]+ ){8}\n",
                       r"\nNCR53c7x0_cmd fields:\n  bounce\.len=0x0, ",
                       r"scsi0 : saved data pointer at offset 0\n",
                       r"scsi0 : can't determine active data pointer offset\n0x[0-9a-f]+ \(virt 0x[0-9a-f]+\) : ",
                       r"SCSI disk error : host 0 channel 0 id 0 lun 0 return code = 26030000\n",
                       r" I/O error: dev 08:00, sector %d\n" % BAD])
    check("disabled.  Unload and reload" not in log, "the host stays enabled", log)
    check_raw(disk, DISK_SECTORS)
    check_volume(disk, tmp)
    # A target that leaves in the middle of a read, 4 KB in, and never reselects: the abort
    # finds the command disconnected (busy), the reset's dump shows where its data stood from
    # the reconnect list, and the read sent again after the reset lands. The read is of 126
    # sectors: 63 one-KB buffers, which the host's limit of 63 scatter entries (no clustering)
    # cut it at, so the whole list goes through the driver's data code, and the guest checks
    # every byte of it against the host's pattern.
    disk = plain_disk(tmp, "vanish.img")
    with open(disk, "r+b") as f:
        f.seek(BAD * 512)
        f.write(pattern(BAD, 128))
    rc, log = boot(a, tmp, ["id=0,file=%s,fault=vanish:%d" % (disk, BAD + 8)],
                   "xdisk_sectors=%d xdisk_read=%d xdisk_part=1" % (DISK_SECTORS, BAD), virtual=3000)
    passed(rc, log)
    expect_lines(log, [r"scsi0 : DANGER : command running, can not abort\.\n",
                       r"SCSI host 0 abort \(pid \d+\) timed out - resetting\n",
                       r"scsi0 : reconnect_dsa_head :\nscsi0 : dsa at phys 0x[0-9a-f]+ \(virt 0x[0-9a-f]+\)\n",
                       r"result = 0xffff, target = 0, lun = 0, cmd = Read \(10\) 00 00 02 49 f0 00 00 7e 00 \n",
                       r"scsi0 : saved data pointer at offset 4096\n",
                       r"scsi0 : can't determine active data pointer offset\n",
                       r"scsi0 : end reconnect_dsa_head\n"])
    check("I/O error" not in log and "disabled.  Unload and reload" not in log, "the read sent again landed", log)
    check_raw(disk, DISK_SECTORS)
    check_volume(disk, tmp)
    # The hung target beside a healthy disk whose commands disconnect or wait in the issue
    # queue: those caught by the resets are sent again and land.
    machine, boards = HOSTS[HOST]
    d0, d1 = plain_disk(tmp, "d0.img"), plain_disk(tmp, "d1.img")
    rc, log = wd_boot(a, tmp, machine, ["id=0,fault=disconnect,file=" + d0,
                                        "id=1,fault=disconnect,fault=hang:200000,file=" + d1],
                      "wd_disks=2 wd_hung=2 wd_rounds=16", boards=boards, virtual=3000)
    passed(rc, log)
    expect_lines(log, [r"scsi0 : DANGER : command running, can not abort\.\n",
                       r"SCSI disk error : host 0 channel 0 id 1 lun 0 return code = 26030000",
                       r" I/O error: dev 08:10, sector 200000"])
    check(wd_round_trips(d0, 16) is None, "the healthy disk's sectors: %s" % wd_round_trips(d0, 16))
    for d in (d0, d1):
        check_host_volume(d, tmp)


def case_ncr710_options(a, tmp):
    # Parity on a 53C710 host: the Amiga options leave it off, so a target's bad parity goes
    # unremarked by the driver (the chip does not check it) and the data lands as sent.
    board = re.escape(NCR710_BOARDS[HOST])
    disk = plain_disk(tmp, "off.img")
    rc, log = boot(a, tmp, ["id=0,fault=parity:5,file=" + disk], "xdisk_sectors=%d xdisk_part=1" % DISK_SECTORS,
                   extra=["-trace", "board"])
    passed(rc, log)
    expect_lines(log, [r"%s 0: parity error in DATA IN from id 0" % board])
    check("parity error." not in log and "test 2" not in log, "parity unchecked, no self test 2", log)
    check_raw(disk, DISK_SECTORS)
    check_volume(disk, tmp)
    # The boot option's slots: "optlo:" ORs parity (0x1) and self test 2 (0x20000) into the
    # options. Test 2's INQUIRY at attach finds the disk and no one at targets 1 to 5; the
    # chip then reports the parity errors, and the commands they end are sent again.
    disk = plain_disk(tmp, "on.img")
    rc, log = boot(a, tmp, ["id=0,fault=parity:5,file=" + disk], "xdisk_sectors=%d xdisk_part=1" % DISK_SECTORS,
                   append="53c7xx=optlo:0x20001")
    passed(rc, log)
    expect_lines(log, [r"scsi0 : test 2 INQUIRY to target 0, lun 0 : RUZE    SCSI DISK       1\.0\nscsi0 : status 0\n"
                       r"scsi0 : message 0\n"] +
                 [r"scsi0 : test 2 no connection with target %d\n" % t for t in range(1, 6)] +
                 [r"scsi0 : target 0 lun 0 parity error\.\n"])
    check("I/O error" not in log, "the reads parity ended were sent again", log)
    check_raw(disk, DISK_SECTORS)
    check_volume(disk, tmp)
    # "nosync" keeps the host asynchronous; a number-less "optlo" is refused, not taken as
    # every option bit.
    disk = plain_disk(tmp, "async.img")
    rc, log = boot(a, tmp, ["id=0,file=" + disk], "xdisk_sectors=%d" % DISK_SECTORS, append="53c7xx=nosync,optlo")
    passed(rc, log)
    expect_lines(log, [r"scsi0 : optlo needs a number, ignored\n", r"scsi0 : setting target 0 to asynchronous SCSI\n"])
    check("period 200ns" not in log, "no synchronous transfer under nosync", log)
    check_raw(disk, DISK_SECTORS)
    # A chip that does not stay attached is not counted: under "tests only" (0x4000), or when
    # the target's answer to test 2's INQUIRY ends in a phase the test does not expect, the
    # driver detaches and the boot goes on without a SCSI host. Counted, the mid-layer would
    # register a bare host of its own and the driver's first command to it would oops.
    for fault, opt, line in (("", "0x4000", r"scsi0 : test 1 started\n"),
                             ("fault=bad-ending,", "0x20000", r"scsi0 : test 2 timed out\n")):
        rc, log = boot(a, tmp, ["id=0," + fault + "file=" + disk], "xdisk_open_fails=6", append="53c7xx=optlo:" + opt)
        passed(rc, log)
        expect_lines(log, [line])
        check("Amiga NCR53c710 SCSI" not in log, "no host left under optlo:" + opt, log)
    check_raw(disk, DISK_SECTORS)


NCR770_PROC = "/proc/scsi/53c770/0"


def ncr770_boot(a, tmp, drives, env, extra=(), board="cyberstormppc"):
    return wd_boot(a, tmp, "a4000", drives, env, boards=(board,), extra=extra)


def case_ncr770_attach(a, tmp):
    # The set-up and the /proc file: the host's lines, and the control commands' effects.
    disk = plain_disk(tmp)
    rc, log = ncr770_boot(a, tmp, ["id=0,file=" + disk],
                          "wd_rounds=2 wd_proc=%s wd_proc_write=setdebug+queue+nego;setverbose+2;setflag+0+trace" % NCR770_PROC)
    passed(rc, log)
    text = host_proc(log)
    check(text == "  Chip NCR53C770, device id 0x302, revision id 0x0\n"
                  "  On Zorro board at 0xf40000, IRQ 12\n"
                  "  Synchronous period factor 12, max commands per lun 4\n"
                  "  Debug flags 0x208, verbosity level 2\n", "the host's /proc text", text)
    # The trace flag of target 0: each command's bytes and its end.
    expect_lines(log, [r"ncr53c770-0-<0,0>:  CMD: 2a 0 0 3 d 40 0 0 80 0  GOOD\n"])
    check(wd_round_trips(disk, 2) is None, "the guest's sectors on the host")
    # A target that keeps BSY and a data line through the bus reset: the lines are not just
    # RST, the attach fails and the host is given up; the system boots on.
    rc, log = ncr770_boot(a, tmp, ["id=3,fault=hold-bus,file=" + plain_disk(tmp, "held.img")], "wd_disks=0")
    passed(rc, log)
    expect_lines(log, [r"ncr53c770-0: suspicious SCSI data while resetting the BUS\.\n",
                       r"ncr53c770-0: dp1,d15-8,dp0,d7-0,rst,req,ack,bsy,sel,atn,msg,c/d,i/o = 0x1120, expecting 0x100\n",
                       r"ncr53c770-0: FATAL ERROR: CHECK SCSI BUS - CABLES, TERMINATION, DEVICE POWER etc\.!\n",
                       r"ncr53c770-0: detaching\.\.\.\n"])
    check("scsi0 : ncr53c770" not in log and "Attached scsi disk" not in log, "no host registered", log)
    # A register window that answers like cached memory: the read-only status word reads back
    # what was written, the attach stops before the chip runs anything.
    rc, log = ncr770_boot(a, tmp, ["id=0,file=" + plain_disk(tmp, "cached.img")], "wd_disks=0",
                          board="cyberstormppc,fault=cached-registers")
    passed(rc, log)
    expect_lines(log, [r"CACHE TEST FAILED: reg dstat-sstat2 readback ffffffff\.\n", r"CACHE INCORRECTLY CONFIGURED\.\n",
                       r"ncr53c770-0: detaching\.\.\.\n"])
    check("scsi0 : ncr53c770" not in log and "Attached scsi disk" not in log, "no host registered", log)


def case_ncr770_bad_input(a, tmp):
    # Bad input from the target, each answered and the disk working on: an unknown message
    # and an extended one longer than the program's buffer (rejected), an SDTR started by the
    # target faster than the chip (answered with its fastest, factor 12; with an offset past
    # the chip's 16, answered with 16) and one slower than
    # its slowest (answered with offset 0 and rejected, the target staying asynchronous), a
    # reject of our own SDTR, and a reselection with nothing disconnected (its LUN is known,
    # so bad I_T_L; this target then leaves the bus, an unexpected disconnect), a wide target
    # that rejects our WDTR (narrow, then synchronous), an extended message of length 0 and
    # the bus left (the command fails and is retried), and data phases of the wrong
    # direction (discarded, the command fails and is retried), a reselection in the settle
    # time of the attach's bus reset, before the target is known (bad target, the target
    # leaves), a target that, to take up a disconnected command, first reselects naming a LUN
    # it does not have and leaves the bus (refused; the command then goes on, it is not
    # ended with the last selected CCB), and a target that leaves
    # MESSAGE OUT in the middle of our answer to its SDTR (the negotiation dropped, the target
    # asynchronous again). Only the attach resets the bus.
    cases = (("odd-message:0x55", [r"ncr53c770-0-<0,0>: M_REJECT sent for 55\.\n"]),
             ("long-extended", [r"ncr53c770-0-<0,0>: M_REJECT sent for 1-"]),
             ("sdtr-from-target:10", [r"ncr53c770-0-<0,\*>: FAST-20 SCSI 20\.0 MB/s \(50 ns, offset 8\)\n"]),
             ("sdtr-from-target:10,fault=sdtr-offset:20", [r"ncr53c770-0-<0,\*>: FAST-20 SCSI 20\.0 MB/s \(50 ns, offset 16\)\n"]),
             ("sdtr-from-target:255", [r"ncr53c770-0-<0,0>: M_REJECT sent for 1-3-1-ff-8\.\n"]),
             ("reject-sdtr", [r"ncr53c770-0-<0,0>: M_REJECT received \(7:1\)\.\n", r"ncr53c770-0-<0,\*>: asynchronous\.\n"]),
             ("stray-reselect", [r"ncr53c770-0:0: SIR 15, incorrect nexus identification on reselection\n",
                                 r"ncr53c770-0: unexpected disconnect\n"]),
             ("reject-wdtr,caps=sync+wide", [r"ncr53c770-0-<0,0>: M_REJECT received \(7:1\)\.\n",
                                             r"ncr53c770-0-<0,\*>: FAST-10 SCSI 10\.0 MB/s \(100 ns, offset 15\)\n"]),
             ("bad-ending", [r"ncr53c770-0: unexpected disconnect\n",
                             r"ncr53c770-0-<0,0>: COMMAND FAILED \(8a ff\) @[0-9a-f]+\.\n"]),
             ("data-flips:3", [r"ncr53c770-0-<0,0>: extraneous data discarded\.\n"]),
             ("reselect-after-reset", [r"ncr53c770-0:0: SIR 14, incorrect nexus identification on reselection\n",
                                       r"ncr53c770-0: unexpected disconnect\n"]),
             ("disconnect,fault=reselect-bad-lun", [r"ncr53c770-0:0: SIR 13, incorrect nexus identification on reselection\n",
                                                    r"ncr53c770-0: unexpected disconnect\n"]),
             ("sdtr-from-target:25,fault=sdtr-leave-msgout",
              [r"ncr53c770-0-<0,\*>: FAST-10 SCSI 10\.0 MB/s \(100 ns, offset 8\)\n",
               r"ncr53c770-0-<0,0>: phase change 6-1 5@[0-9a-f]{8} resid=4\.\n",
               r"ncr53c770-0-<0,\*>: asynchronous\.\n"]))
    for fault, lines in cases:
        disk = plain_disk(tmp, re.sub(r"[^a-z0-9]", "-", fault) + ".img")
        rc, log = ncr770_boot(a, tmp, ["id=0,fault=%s,file=%s" % (fault, disk)], "wd_rounds=2")
        passed(rc, log)
        expect_lines(log, lines)
        if fault != "bad-ending":   # its failed command's retries bring the mid-layer's reset
            check(log.count("restart (scsi reset)") == 1, "%s: the bus reset of the attach only" % fault, log)
        if fault not in ("bad-ending", "data-flips:3"):   # these fail a command on purpose
            check("COMMAND FAILED" not in log and "corrupted" not in log, "%s: no command failed" % fault, log)
        check(wd_round_trips(disk, 2) is None, "%s: the guest's sectors on the host" % fault)
    # A tagged target that, to take up a disconnected command, leaves the bus after the
    # identify of its reselection, before the tag: an unexpected disconnect with no CCB
    # connected, so none is ended; the whole reselection then takes the command up.
    disk = plain_disk(tmp, "reselect-leave-tag.img")
    rc, log = ncr770_boot(a, tmp, ["id=0,caps=sync+tags,fault=disconnect,fault=reselect-leave-tag,file=" + disk],
                          "wd_rounds=4 wd_proc=%s wd_proc_write=settags+all+4" % NCR770_PROC)
    passed(rc, log)
    expect_lines(log, [r"ncr53c770-0-<0,0>: tagged command queue depth set to \d\n", r"ncr53c770-0: unexpected disconnect\n"])
    check(log.count("restart (scsi reset)") == 1, "reselect-leave-tag: the bus reset of the attach only", log)
    check("COMMAND FAILED" not in log and "corrupted" not in log, "reselect-leave-tag: no command failed", log)
    check(wd_round_trips(disk, 4) is None, "reselect-leave-tag: the guest's sectors on the host")


def case_ncr770_tags_wide(a, tmp):
    # A wide target with tagged queueing: WDTR then SDTR after its INQUIRY, and tags once the
    # /proc command allows them; two disconnecting disks worked at once (each reselects through
    # its own TCB and LCB chain), the wide one now and then answering QUEUE FULL (the command
    # requeued, the tags cut back to two).
    d0, d1 = plain_disk(tmp, "d0.img"), plain_disk(tmp, "d1.img")
    rc, log = ncr770_boot(a, tmp, ["id=0,caps=sync+wide+tags,fault=disconnect,fault=queue-full:6,file=" + d0,
                                   "id=5,fault=disconnect,file=" + d1],
                          "wd_disks=2 wd_rounds=8 wd_proc=%s wd_proc_write=settags+all+4" % NCR770_PROC,
                          extra=["-trace", "board"])
    passed(rc, log)
    expect_lines(log, [r"CyberStorm PPC SCSI 0: id 0 reselected", r"CyberStorm PPC SCSI 0: id 5 reselected"])
    expect_lines(log, [r"ncr53c770-0-<0,\*>: WIDE SCSI \(16 bit\) enabled\.\n",
                       r"ncr53c770-0-<0,\*>: FAST-10 WIDE SCSI 20\.0 MB/s \(100 ns, offset 15\)\n",
                       r"ncr53c770-0-<0,0>: tagged command queue depth set to 2\n",
                       r"ncr53c770-0-<5,\*>: FAST-10 SCSI 10\.0 MB/s \(100 ns, offset 15\)\n",
                       r"QUEUE FULL! \d busy, \d disconnected CCBs\n"])
    check(wd_round_trips(d0, 8) is None and wd_round_trips(d1, 8) is None, "both disks' sectors on the host")


def case_ncr770_queue_full(a, tmp):
    # A target that refuses its first five READs and WRITEs with QUEUE FULL while nothing else
    # is outstanding: the command goes again after each, and the sixth try is taken; no error
    # reaches the program.
    disk = plain_disk(tmp)
    rc, log = ncr770_boot(a, tmp, ["id=0,fault=queue-full-first:5,file=" + disk], "wd_rounds=2")
    passed(rc, log)
    refused = re.findall(r"QUEUE FULL! \d busy, 0 disconnected CCBs\n", log)
    check(len(refused) == 5, "five refusals, each seen once", log)
    for bad in ("given up", "COMMAND FAILED", "I/O error", "_abort: pid", "_reset: pid"):
        check(bad not in log, "no %r" % bad, log)
    check(wd_round_trips(disk, 2) is None, "the guest's sectors on the host")
    # Targets that refuse every READ and WRITE (QUEUE FULL, BUSY), beside a healthy disk: each
    # command is given up after its tries, the mid-layer's retries end in I/O errors (the
    # partition table is not read), and the other disk works on.
    for fault, name, status in (("queue-full:1", "QUEUE FULL", "28"), ("busy:1", "BUSY", "8")):
        good, bad = plain_disk(tmp, "good.img"), plain_disk(tmp, "refusing.img")
        rc, log = ncr770_boot(a, tmp, ["id=0,file=" + good, "id=5,fault=%s,file=%s" % (fault, bad)], "wd_rounds=2")
        passed(rc, log)
        expect_lines(log, [r"ncr53c770-0-<5,0>: %s with nothing outstanding, given up after 8 tries\.\n" % name,
                           r"ncr53c770-0-<5,0>: COMMAND FAILED \(89 %s\) @[0-9a-f]+\.\n" % status,
                           r" I/O error: dev 08:10, sector 0\n"])
        check(wd_round_trips(good, 2) is None, "%s: the healthy disk's sectors on the host" % fault)


def esp_board():
    name = HOST if HOST in ESP_BOARDS else "oktagon"
    return name, ESP_BOARDS[name]


def esp_boot(a, tmp, drives, env, virtual=600, extra=()):
    name, b = esp_board()
    return wd_boot(a, tmp, "a4000", drives, env + " wd_proc=/proc/scsi/%s/0" % b["proc"], boards=(name,),
                   virtual=virtual, extra=extra)


def case_esp_bad_input(a, tmp):
    # A target that sends a message nobody knows, starts SDTR itself with a slow period, and
    # reselects with nothing disconnected while the next selection starts: a MESSAGE REJECT,
    # the SDTR answered (taken at 25 MHz, where the chip can do it; refused at 40 MHz, and
    # our own offer made on the next command), and the queues shown before a bus reset.
    name, b = esp_board()
    disk = plain_disk(tmp)
    rc, log = esp_boot(a, tmp, ["id=0,fault=odd-message:0x55,fault=sdtr-from-target:255,"
                                "fault=stray-reselect,file=" + disk], "wd_rounds=4")
    passed(rc, log)
    expect_lines(log, [r"esp0: msg 55 which we don't know about",
                       r"esp0: Eieeee, reconnecting unknown command!", r"esp0: disconnected_SC\[\]",
                       r"esp0: Resetting scsi bus", r"esp0: SCSI bus reset interrupt"])
    if name == "oktagon":
        expect_lines(log, [r"esp0: target 0 \[period 1020ns offset 8 0\.98MHz synchronous SCSI\]"])
        row = r"00000000\t\[08,1a\]"
    else:
        row = b["sync"]
    check(wd_round_trips(disk, 4) is None, "the guest's sectors on the host")
    check(re.search(r"\n0\t\t%s\t\t\t" % row, host_proc(log)), "target 0's sync values", host_proc(log))
    # A target that rejects SDTR stays asynchronous; one that answers 100 ns with offset 15
    # gets the chip's fastest where it has one (a FAST chip at 40 MHz: period 4, fast bit).
    greedy = r"00000000\t\[0f,05\]" if name == "oktagon" else r"00000018\t\[1f,04\]"
    asynchronous = r"0000000%d\t\[00,00\]" % (0 if name == "oktagon" else 8)
    for fault, want in (("reject-sdtr", asynchronous), ("greedy-sdtr", greedy)):
        disk = plain_disk(tmp, fault + ".img")
        rc, log = esp_boot(a, tmp, ["id=0,fault=%s,file=%s" % (fault, disk)], "wd_rounds=2")
        passed(rc, log)
        check(wd_round_trips(disk, 2) is None, "%s: the guest's sectors on the host" % fault)
        check(re.search(r"\n0\t\t%s\t\t\t" % want, host_proc(log)), "%s: the target's sync values" % fault,
              host_proc(log))
    # A target that turns a command without data round between DATA OUT and DATA IN a byte
    # at a time, without end: drained up to a bound, then the bus is reset; the command is
    # sent again and the disk works on.
    disk = plain_disk(tmp, "flips.img")
    rc, log = esp_boot(a, tmp, ["id=0,fault=data-flips:4000000000,file=" + disk], "wd_rounds=2")
    passed(rc, log)
    expect_lines(log, [r"esp0: Data transfer overrun\.", r"esp0: Resetting scsi bus"])
    check(wd_round_trips(disk, 2) is None, "data-flips: the guest's sectors on the host")


def case_esp_parts(a, tmp):
    # The chip parts told apart by what their configuration registers keep; below 25 MHz
    # even a FAST part is driven as an ESP236, above it the family register names it. Each
    # one carries the disk's data; a family the core cannot drive gives no host.
    name, b = esp_board()
    parts = [("esp100", "NCR53C90(esp100)"), ("esp100a", "NCR53C90A(esp100a)"), ("fas216", b["fast"])]
    for part, line in parts:
        disk = disk_with_table(tmp, name=part + ".img")
        rc, log = boot(a, tmp, ["id=0,file=" + disk], "xdisk_sectors=%d xdisk_part=1" % DISK_SECTORS,
                       extra=("-esp-part", part))
        passed(rc, log)
        check("SCSI ID 7 %s TOut 167 %s\n" % (b["clock"], line) in log, "%s: the identification line" % part, log)
        check("ESP: Total of 1 ESP hosts found, 1 actually in use." in log, "%s: the totals line" % part, log)
        if part == "fas216" and name == "fastlane":
            check("esp0: FAST chip is Emulex FAS216 (family=2, version=2)\n" in log, "the family line", log)
        check_raw(disk, DISK_SECTORS)
    if name == "fastlane":
        rc, log = boot(a, tmp, [], "", extra=("-esp-part", "fas366"))
        check("esp0: FAST chip is QLogic FAS366 (family=10, version=0)\n" in log and
              "QLogic FAS366 is not supported, host not used" in log and "scsi0 : Fastlane" not in log,
              "a FAS366 is named and refused", log)


def case_esp_interleave(a, tmp):
    # Two disconnecting targets worked at once; the host's /proc file lists both with their
    # negotiated synchronous values (a FAST chip offers 100 ns: period 4, the fast bit and
    # the read-assert delay in the offset).
    name, b = esp_board()
    d0, d1 = plain_disk(tmp, "d0.img"), plain_disk(tmp, "d1.img")
    rc, log = esp_boot(a, tmp, ["id=0,fault=disconnect,file=" + d0, "id=3,fault=disconnect,file=" + d1],
                       "wd_disks=2")
    passed(rc, log)
    for d in (d0, d1):
        check(wd_round_trips(d) is None, "%s on the host: %s" % (os.path.basename(d), wd_round_trips(d)))
    text = host_proc(log)
    check(text and "ESP Host Adapter:\n\tESP Model\t\t%s\n\tLive Targets\t\t[ 0 3 ]\n" % b["model"] in text,
          "the model and both live targets", text)
    for t in (0, 3):
        check(text and re.search(r"\n%d\t\t%s\t\t\tyes\n" % (t, b["sync"]), text),
              "target %d synchronous and disconnecting" % t, text)


def case_esp_hang(a, tmp):
    # A target that takes its CDB and never goes on, beside a healthy disk whose commands
    # disconnect: the time-out's ABORT cannot reach the hung target, so the bus is reset;
    # the healthy disk's commands, disconnected or queued at the reset, are sent again and
    # finish, and the hung one ends as timed out once its retries are spent.
    d0, d1 = plain_disk(tmp, "d0.img"), plain_disk(tmp, "d1.img")
    rc, log = esp_boot(a, tmp, ["id=0,fault=disconnect,file=" + d0,
                                "id=1,fault=disconnect,fault=hang:200000,file=" + d1],
                       "wd_disks=2 wd_hung=2 wd_rounds=16", virtual=3000)
    passed(rc, log)
    expect_lines(log, [r"esp0: Aborting command", r"esp0: disconnected \[tgt<00>",
                       r"esp0: Resetting scsi bus", r"esp0: SCSI bus reset interrupt",
                       r"SCSI disk error : host 0 channel 0 id 1 lun 0 return code = 26030000",
                       r" I/O error: dev 08:10, sector 200000"])
    check(wd_round_trips(d0, 16) is None, "the healthy disk's sectors: %s" % wd_round_trips(d0, 16))


def case_esp_sync_off(a, tmp):
    # A SCSI-1 disk may not disconnect; a TOSHIBA CD-ROM may neither disconnect nor transfer
    # synchronously (its SDTR offers offset 0); a target whose extended message is longer than
    # any the core takes gets MESSAGE REJECT and works on. Both disks carry their data.
    name, b = esp_board()
    d0, d2 = plain_disk(tmp, "d0.img"), plain_disk(tmp, "d2.img")
    iso = cdp.make_iso(tmp, size_kb=200)
    rc, log = esp_boot(a, tmp, ["id=0,fault=scsi1,fault=disconnect,file=" + d0,
                                "id=2,fault=long-extended,file=" + d2,
                                "id=4,media=cdrom,vendor=TOSHIBA,model=CD-ROM XM-5701TA,file=" + iso],
                       "wd_disks=2")
    passed(rc, log)
    expect_lines(log, [r"esp0: Disabling DISCONNECT for target 0 lun 0", r"esp0: Disabling sync for buggy Toshiba CDROM",
                       r"esp0: Disabling DISCONNECT for target 4 lun 0"])
    for d in (d0, d2):
        check(wd_round_trips(d) is None, "%s on the host: %s" % (os.path.basename(d), wd_round_trips(d)))
    text = host_proc(log)
    asynchronous = r"0000000%d\t\[00,00\]" % (0 if name == "oktagon" else 8)
    check(re.search(r"\n0\t\t%s\t\t\tno\n" % b["sync"], text), "the SCSI-1 disk: synchronous, no disconnects",
          text)
    check(re.search(r"\n4\t\t%s\t\t\tno\n" % asynchronous, text), "the TOSHIBA drive: asynchronous, no disconnects",
          text)
    check(re.search(r"\n2\t\t%s\t\t\tyes\n" % b["sync"], text), "the disk past the long message: synchronous", text)


def case_cd_large_buffers(a, tmp):
    # One READ(10) of 63 blocks through the packet ioctl: a single 126 KB piece, which a host
    # whose counter has 16 bits moves in several turns, into an even and an odd buffer; and the
    # pass-through with its area at an odd address.
    iso = cdp.make_iso(tmp, size_kb=400)
    data = open(iso, "rb").read()
    rc, log = cd_boot(a, tmp, ["id=2,media=cdrom,file=" + iso], "xsc_big=1", programs=("scsi-cd",))
    passed(rc, log)
    want = cdp.fnv(data[:63 * 2048])
    for odd in (0, 1):
        check(scd(log, "big%d" % odd) == ["big%d 0 %016x" % (odd, want)], "63 blocks into buffer %d: %s"
              % (odd, scd(log, "big%d" % odd)), log)
    check(scd(log, "odd16") == ["odd16 0 %016x" % cdp.fnv(data[16 * 2048:17 * 2048])],
          "block 16 through an odd area: %s" % scd(log, "odd16"), log)


def case_esp_same_id(a, tmp):
    # The CyberStorm and the Fastlane share one Zorro id: each detection judges only the first
    # board with it, so whichever comes first in the list is set up and the other is not.
    for boards, found, other in ((("cyberstorm", "fastlane"), "CyberStorm SCSI", "Fastlane SCSI"),
                                 (("fastlane", "cyberstorm"), "Fastlane SCSI", "CyberStorm SCSI")):
        rc, log = boot(a, tmp, [], "xdisk_open_fails=6", boards=boards)
        passed(rc, log)
        check("scsi0 : %s" % found in log and "scsi0 : %s" % other not in log and "scsi1 :" not in log,
              "%s first: only the %s" % (boards[0], found), log)
        check(log.count("ESP: Total of 1 ESP hosts found, 1 actually in use.") == 1, "%s first: one host" % boards[0],
              log)


CASES = {
    "esp-same-id": case_esp_same_id,
    "esp-bad-input": case_esp_bad_input,
    "ncr710-bad-input": case_ncr710_bad_input,
    "ncr710-recovery": case_ncr710_recovery,
    "ncr710-disable": case_ncr710_disable,
    "ncr710-interleave": case_ncr710_interleave,
    "ncr710-options": case_ncr710_options,
    "esp-hang": case_esp_hang,
    "esp-sync-off": case_esp_sync_off,
    "cd-large-buffers": case_cd_large_buffers,
    "esp-parts": case_esp_parts,
    "esp-interleave": case_esp_interleave,
    "wd-parts": case_wd_parts,
    "wd-interleave": case_wd_interleave,
    "wd-options": case_wd_options,
    "wd-transfers": case_wd_transfers,
    "wd-probe": case_wd_probe,
    "wd-hang": case_wd_hang,
    "wd-bad-input": case_wd_bad_input,
    "ioctl-pass-through": case_ioctl_pass_through,
    "cd-iso": case_cd_iso,
    "cd-iso-mount": case_cd_iso_mount,
    "cd-xorriso-sessions": case_cd_xorriso_sessions,
    "cd-medium-error": case_cd_medium_error,
    "removable-medium-change": case_removable_change,
    "removable-power-on-attention": case_power_on_attention,
    "removable-write-protected": case_removable_write_protected,
    "disconnect-reselect": case_disconnect,
    "parity-data-sent-again": case_parity,
    "cd-sessions": case_cd_sessions,
    "cd-play-msf-fallback": case_cd_play_fallback,
    "cd-play-track-index": case_cd_play_track_index,
    "cd-tray-lock-speed": case_cd_tray_lock_speed,
    "cd-scsi1-drive": case_cd_scsi1,
    "cd-media-change": case_cd_media_change,
    "cd-vendor-sessions": case_cd_vendor,
    "cd-short-toc": case_cd_short_toc,
    "cd-long-subchannel": case_cd_long_subchannel,
    "cd-attention-loop": case_cd_attention_loop,
    "msdos": case_msdos,
    "amiga": case_amiga,
    "root": case_root,
    "medium-error": case_medium_error,
    "medium-error-long-sense": case_medium_error_long_sense,
    "medium-error-sense-check": case_medium_error_sense_check,
    "busy-queue-full-retried": case_retried,
    "six-byte-after-illegal-request": case_six_byte,
    "hang-old-style": case_hang_old,
    "hang-error-handler": case_hang_eh,
    "short-inquiry": case_short_inquiry,
    "capacity-zero": case_capacity_zero,
    "block-size-3": case_block_size_3,
    "block-size-0": case_block_size_0,
    "table-past-end": case_table_past_end,
    "inquiry-attention": case_inquiry_attention,
    "luns": case_luns,
    "sparse-luns": case_sparse_luns,
    "blacklist-cdrom": case_blacklist_cdrom,
    "scsihosts": case_scsihosts,
    "logging-and-proc-commands": case_logging,
    "seventeen-disks": case_many_disks,
    "geometry": case_geometry,
    "absent-targets": case_absent,
    "ncr770-attach": case_ncr770_attach,
    "ncr770-bad-input": case_ncr770_bad_input,
    "ncr770-tags-wide": case_ncr770_tags_wide,
    "ncr770-queue-full": case_ncr770_queue_full,
}


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--root-ext2", "--replay", "--case")
    a = ap.parse_args()
    global HOST
    name = a.case
    for h in sorted(HOSTS, key=len, reverse=True):
        if name.startswith(h + "-") and name not in CASES:
            HOST, name = h, name[len(h) + 1:]
            break
    if name not in CASES:
        print("unknown case " + a.case)
        return 2
    a.case = name
    with tempfile.TemporaryDirectory() as tmp:
        CASES[a.case](a, tmp)
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
