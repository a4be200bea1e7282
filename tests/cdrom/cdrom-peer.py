#!/usr/bin/env python3
"""ATAPI CD-ROM and removable-disk drives: images made on the host, read by the kernel in the
emulator through the guest program cdromtest, compared with host tools.

usage: cdrom-peer.py --ruze R --kernel K --userland U --case NAME

The guest prints "cdt:" lines (hashes of what it read, the table of contents); the host
computes the same from the image files and from cd-info and sg_decode_sense.
"""
import os, re, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import block, check, FAILURES  # noqa: E402

peer.LOG_TAIL = 8000
FNV_START = 0xcbf29ce484222325


def fnv(data, h=FNV_START):
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    return h


def make_initrd(a, tmp):
    disks = [block(name, major, minor) for name, major, minor in
             (("hda", 3, 0), ("hda1", 3, 1), ("hda4", 3, 4), ("hdb", 3, 64),
              ("hdc", 22, 0), ("hdc4", 22, 4), ("hdd", 22, 64), ("hdd4", 22, 68))]
    return peer.make_initrd(tmp, peer.programs(a.userland, "cdromtest"), disks)


def boot(a, tmp, drive_args, env, timeout=600):
    rc, log = peer.run(peer.emulator(a, "a4000", 3000, ["-initrd", make_initrd(a, tmp)] + drive_args,
                                     "console=ttyS0 ide=doubler root=/dev/ram0 ramdisk_size=2048 %s cdromtest"
                                     % env), timeout)
    peer.no_faults(log)
    if os.environ.get("CDT_VERBOSE"):
        print(log)
    return rc, log


def passed(rc, log):
    return check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)


def cdt(log, key):
    return [l[5:] for l in log.splitlines() if l.startswith("cdt: " + key)]


def make_iso(tmp, name="disc.iso", size_kb=3000):
    root = os.path.join(tmp, "isoroot")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(bytes((i * 131 + (i >> 11)) & 0xff for i in range(size_kb * 1024)))
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello from the host\n")
    iso = os.path.join(tmp, name)
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "TAVEKCD", "-o", iso, root],
                   check=True, capture_output=True)
    return iso


def case_iso(a, tmp, chunk):
    iso = make_iso(tmp)
    data = open(iso, "rb").read()
    rc, log = boot(a, tmp, ["-cdrom", iso], "xcd_data=1 xcd_chunk=%d" % chunk)
    passed(rc, log)
    check(re.search(r"hdc: ATAPI \d+X CD-ROM drive, \d+kB Cache", log), "drive attached", log)
    check(re.search(r"Uniform CD-ROM driver Revision: 3.12", log), "layer banner", log)
    line = cdt(log, "size")
    want = "size %d bytes %d hash %016x" % (len(data) // 512, len(data), fnv(data))
    check(line == [want], "device bytes equal the image: %s vs %s" % (line, want), log)
    s5 = "sector5 %016x sector6 %016x" % (fnv(data[5 * 512:6 * 512]), fnv(data[6 * 512:7 * 512]))
    check(cdt(log, "sector5") == [s5], "sectors 5 and 6 through the read-ahead", log)


def make_bincue(tmp, sessions=False):
    """A data track of raw frames (an ISO inside) and two audio tracks made by sox, in one BIN."""
    iso = make_iso(tmp, "track1.iso", 900)
    data = open(iso, "rb").read()
    frames = len(data) // 2048
    bcd = lambda v: (v // 10) << 4 | v % 10
    raw = bytearray()
    for i in range(frames):
        at = i + 150
        raw += bytes([0] + [0xff] * 10 + [0, bcd(at // 4500), bcd(at // 75 % 60), bcd(at % 75), 1])
        raw += data[i * 2048:(i + 1) * 2048] + bytes(288)
    audio = []
    for seconds, tone in (("3", "440"), ("2.52", "660")):
        out = os.path.join(tmp, "a%s.raw" % tone)
        subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", "-e", "signed-integer",
                        "-t", "raw", out, "synth", seconds, "sine", tone], check=True,
                       capture_output=True)
        audio.append(open(out, "rb").read())
    binfile = os.path.join(tmp, "disc.bin")
    with open(binfile, "wb") as f:
        f.write(bytes(raw) + audio[0] + audio[1])
    msf = lambda f: "%02d:%02d:%02d" % (f // 4500, f // 75 % 60, f % 75)
    a2 = len(audio[0]) // 2352
    cue = os.path.join(tmp, "disc.cue")
    with open(cue, "w") as f:
        f.write('FILE "disc.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')
        f.write("  TRACK 02 AUDIO\n    INDEX 01 %s\n" % msf(frames))
        if sessions:
            f.write("REM SESSION 02\n")
        f.write("  TRACK 03 AUDIO\n    INDEX 01 %s\n" % msf(frames + a2))
    return cue, binfile, frames


def cd_info_toc(cue):
    out = subprocess.run(["cd-info", "--no-header", "--no-device-info", "--no-cddb", "--no-analyze",
                          "--cue-file", cue], capture_output=True, text=True, cwd=os.path.dirname(cue)).stdout
    tracks = []
    for m in re.finditer(r"^\s*(\d+): \d\d:\d\d:\d\d\s+(\d+) (data|audio|leadout)", out, re.M):
        number = int(m.group(1))
        tracks.append((0xaa if number == 170 else number, int(m.group(2)), m.group(3)))
    return tracks, out


def case_bincue(a, tmp, drive=""):
    cue, binfile, frames = make_bincue(tmp)
    disc = open(binfile, "rb").read()
    want, info = cd_info_toc(cue)
    check(len(want) == 4, "cd-info lists three tracks and the lead-out", info)
    rc, log = boot(a, tmp, ["-ide-doubler", "-drive", "media=cdrom,file=%s,bus=1,unit=0%s" % (cue, drive)],
                   "xcd_toc=1 xcd_audio=%d:20 xcd_raw=3" % (frames + 5))
    passed(rc, log)
    got = []
    for line in cdt(log, "track"):
        t, ctrl, lba = re.match(r"track (\d+) ctrl (\d+) lba (-?\d+)", line).groups()
        got.append((int(t), int(lba), "leadout" if int(t) == 0xaa else "data" if int(ctrl) & 4 else "audio"))
    check(got == want, "the kernel's TOC %s equals cd-info's %s" % (got, want), log)
    check(cdt(log, "toc") == ["toc 1 3"], "TOC header", log)
    check(cdt(log, "session") == ["session 0 xa 0"], "one session starting at 0", log)
    check(cdt(log, "disc status") == ["disc status 105"], "a mixed disc", log)
    at = frames * 2352 + 5 * 2352
    check(cdt(log, "audio") == ["audio %d 20 %016x" % (frames + 5, fnv(disc[at:at + 20 * 2352]))],
          "CDROMREADAUDIO frames equal the BIN's bytes", log)
    check(cdt(log, "raw") == ["raw 3 %016x" % fnv(disc[3 * 2352:4 * 2352])],
          "a raw frame equals the BIN's bytes", log)


def case_sense(a, tmp):
    iso = make_iso(tmp, size_kb=200)
    rc, log = boot(a, tmp, ["-cdrom", iso], "xcd_sense=ff,28")
    passed(rc, log)
    senses = cdt(log, "sense")
    check(len(senses) == 2, "two refused commands", log)
    reports = re.findall(r"ATAPI device hdc:\n  Error: (.*) -- \(Sense key=0x(..)\)\n  (.*) -- "
                         r"\(asc=0x(..), ascq=0x(..)\)\n  The failed \"(.*)\" packet command", log)
    check(len(reports) == 2, "the kernel analysed both: %s" % reports, log)
    for line, report, command in zip(senses, reports, ("(unknown command)", "Read 10")):
        hexbytes = line.split()[1:]
        out = subprocess.run(["sg_decode_sense"] + hexbytes, capture_output=True, text=True).stdout
        key = re.search(r"Sense key: (.*)", out)
        add = re.search(r"Additional sense: (.*)", out)
        check(key and key.group(1).strip().lower() == report[0].lower(),
              "sense key name %r as sg_decode_sense says: %s" % (report[0], out))
        check(add and add.group(1).strip().lower() == report[2].lower(),
              "additional sense %r as sg_decode_sense says: %s" % (report[2], out))
        check(int(report[1], 16) == int(hexbytes[2], 16) & 15, "the key printed is the sense byte")
        check(report[5] == command, "the command named: %s" % report[5])


def case_speed_rate_wraps(a, tmp):
    iso = make_iso(tmp, size_kb=200)
    rc, log = boot(a, tmp, ["-cdrom", iso], "xcd_speed=1")
    passed(rc, log)
    check(cdt(log, "speed slow") == ["speed slow 176"], "speed 1 is 176 kB/s", log)
    check(cdt(log, "speed huge") == ["speed huge 4224"], "a huge speed asks for the drive's fastest", log)


def case_rules(a, tmp):
    iso = make_iso(tmp, size_kb=200)
    rc, log = boot(a, tmp, ["-cdrom", iso], "xcd_rules=1 xcd_info=1")
    passed(rc, log)
    info = log[log.find("cdt: info begin"):log.find("cdt: info end")]
    for row in ("drive name:\t\thdc", "drive # of slots:\t1", "Can close tray:\t\t1",
                "Can open tray:\t\t1", "Can lock tray:\t\t1", "Can play audio:\t\t1",
                "Can write CD-R:\t\t0", "Can read DVD:\t\t0"):
        check(row in info, "info has %r" % row, info)


def case_change(a, tmp):
    first = make_iso(os.path.join(tmp, "one") if os.makedirs(os.path.join(tmp, "one")) is None else tmp, size_kb=100)
    second_root = os.path.join(tmp, "two")
    os.makedirs(second_root)
    second = os.path.join(second_root, "other.iso")
    with open(os.path.join(second_root, "x.txt"), "w") as f:
        f.write("the second disc\n")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", "SECOND", "-o", second,
                    os.path.join(second_root, "x.txt")], check=True, capture_output=True)
    rc, log = boot(a, tmp, ["-cdrom", first, "-media-event", "4:hdc:eject", "-media-event",
                            "8:hdc:eject", "-media-event", "9:hdc:insert=%s" % second],
                   "xcd_change=1")
    passed(rc, log)
    vd = lambda path: "%016x" % fnv(open(path, "rb").read()[16 * 2048:17 * 2048])
    check(cdt(log, "volume before") == ["volume before " + vd(first)], "the first disc", log)
    check(cdt(log, "volume after") == ["volume after " + vd(second)], "the second disc", log)


def case_lock_after_change(a, tmp):
    first = make_iso(tmp, size_kb=100)
    rc, log = boot(a, tmp, ["-cdrom", first, "-media-event", "3:hdc:eject", "-media-event",
                            "4:hdc:insert=%s" % first, "-media-event", "6:hdc:eject"],
                   "xcd_lock_after_change=1")
    passed(rc, log)


BAD_EXPECT = {
    "short-mode-page": [], "oversized-mode-page": [], "short-sense": [], "no-door-lock": [],
    "toc-out-of-order": [r"cdt: bad toc -1 errno 5"], "toc-out-of-range": [],
    "odd-byte-count": [r"hdc: cdrom_read_intr: Bad transfer size 2000", r"Trying to limit transfer sizes"],
    "check-condition-loop": [], "no-read-cd": [], "no-disc-info": [],
}


def case_bad(a, tmp, fault):
    iso = make_iso(tmp, size_kb=400)
    data = open(iso, "rb").read()
    rc, log = boot(a, tmp, ["-ide-doubler", "-drive", "media=cdrom,file=%s,bus=1,unit=0,fault=%s" %
                            (iso, fault)], "xcd_bad=1", timeout=300)
    check(rc == 0 and "init: all programs passed" in log, "the program ends and the kernel lives", log)
    for e in BAD_EXPECT[fault]:
        check(re.search(e, log), "log shows " + e, log)
    again = cdt(log, "bad again")
    if fault in ("odd-byte-count", "short-mode-page", "oversized-mode-page", "short-sense", "no-door-lock"):
        check(again == ["bad again %016x" % fnv(data[:65536])], "data read correctly after the fault", log)


def case_lost_interrupt_without_progress(a, tmp):
    """A READ whose data phase announces 0 bytes and never moves on: the handler used to re-arm
    at every lost interrupt for ever. Now the lost interrupts without progress are counted and
    the request takes the error road: retries, resets, then an I/O error."""
    iso = make_iso(tmp, size_kb=400)
    # Each failed request waits out its lost interrupts: virtual time is cheap, so give it plenty.
    rc, log = peer.run(peer.emulator(a, "a4000", 40000, ["-initrd", make_initrd(a, tmp), "-ide-doubler", "-drive",
                                                         "media=cdrom,file=%s,bus=1,unit=0,fault=empty-chunk:20" % iso], 
                                     "console=ttyS0 ide=doubler root=/dev/ram0 ramdisk_size=2048 xcd_bad=1 cdromtest"),
                       300)
    peer.no_faults(log)
    check(rc == 0 and "init: all programs passed" in log, "the program ends and the kernel lives", log)
    check("hdc: lost interrupt: status=0x58 { DriveReady SeekComplete DataRequest }" in log,
          "the stalled request is reported on the error road", log)
    check("hdc: ATAPI reset complete" in log, "the error road resets the drive", log)
    check(cdt(log, "bad read") == ["bad read -1 errno 5"], "the read fails with EIO", log)
    check(cdt(log, "bad again") == ["bad again failed -1 errno 5"], "and fails again, ended the same way", log)


ZIP = "IOMEGA ZIP 100 ATAPI"
MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128",
          "-O", "none,filetype,sparse_super", "-r", "1"]
PART4_START, PART4_SECTORS = 64, 30000


def make_zip_disk(tmp, sectors=32768):
    """A ZIP disk as they come: one partition, the fourth, with an ext2 volume on it."""
    disk = os.path.join(tmp, "zip.img")
    peer.make_disk(disk, sectors, tmp, PART4_START, PART4_SECTORS, MKE2FS, slot="4 : ")
    return disk


def floppy_drive(disk, extra=""):
    return ["-ide-doubler", "-drive", "media=atapi-disk,file=%s,bus=1,unit=0,model=%s%s" %
            (disk, ZIP, extra)]


def case_floppy_zip(a, tmp):
    disk = make_zip_disk(tmp)
    image = open(disk, "rb").read()
    rc, log = boot(a, tmp, floppy_drive(disk), "xcd_dev=/dev/hdc4 xcd_floppy=read")
    passed(rc, log)
    check(re.search(r"hdc: 16384kB, 32768 blocks, 512 sector size", log), "capacity message", log)
    check(re.search(r" hdc: hdc4\n", log), "partition 4 found", log)
    part = image[PART4_START * 512:(PART4_START + PART4_SECTORS) * 512]
    want = "size %d bytes %d hash %016x" % (PART4_SECTORS, len(part), fnv(part))
    check(cdt(log, "size") == [want], "hdc4 reads as the host's partition", log)
    rc, log = boot(a, tmp, floppy_drive(disk), "xcd_dev=/dev/hdc4 xcd_floppy=mount")
    passed(rc, log)
    part_file = os.path.join(tmp, "out.img")
    subprocess.run(["dd", "if=" + disk, "of=" + part_file, "bs=512", "skip=%d" % PART4_START,
                    "count=%d" % PART4_SECTORS, "status=none"], check=True)
    fsck = subprocess.run(["e2fsck", "-fn", part_file], capture_output=True, text=True)
    check(fsck.returncode == 0, "e2fsck -fn clean after the guest wrote", fsck.stdout + fsck.stderr)
    got = os.path.join(tmp, "guest-file")
    subprocess.run(["debugfs", "-R", "dump /guest-file %s" % got, part_file], capture_output=True)
    data = open(got, "rb").read() if os.path.exists(got) else b""
    check(data == bytes((i * 13 + (i >> 8)) & 0xff for i in range(40000)),
          "the guest's file reads back on the host")


def case_floppy_format(a, tmp, progress):
    disk = os.path.join(tmp, "blank.img")
    with open(disk, "wb") as f:
        f.truncate(8192 * 512)
    rc, log = boot(a, tmp, floppy_drive(disk, ",formatted=off,progress=%s" % progress),
                   "xcd_floppy=format")
    passed(rc, log)
    caps = cdt(log, "capacities")
    check(caps and caps[0].startswith("capacities ") and int(caps[0].split()[1]) >= 1,
          "format capacities listed: %s" % caps, log)
    steps = [int(l.split()[1]) for l in cdt(log, "progress")]
    check(steps and steps[-1] == 0x10000, "the format ends: %s" % steps, log)
    if progress == "sense":
        check(any(0 < s < 0x10000 for s in steps), "progress reported on the way: %s" % steps, log)
        check(steps == sorted(steps), "progress only grows: %s" % steps, log)
    else:
        check(steps[0] == 0, "progress 0 while the drive formats: %s" % steps, log)


def case_floppy_refused_while_formatting(a, tmp, what):
    """A command the drive refuses while it formats (eject, lock) is an I/O error."""
    disk = os.path.join(tmp, "blank.img")
    with open(disk, "wb") as f:
        f.truncate(8192 * 512)
    rc, log = boot(a, tmp, floppy_drive(disk, ",formatted=off,progress=sense"),
                   "xcd_floppy=%s-formatting" % what)
    passed(rc, log)
    line = "%s while formatting" % what
    check(cdt(log, line) == [line + " -1 errno 5"], "the %s the drive refused is an I/O error" % what,
          log)


def case_floppy_failed_eject_unlocks_door(a, tmp):
    """An eject the drive could not carry out leaves the door locked under its user."""
    disk = os.path.join(tmp, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(8192 * 512)
    rc, log = boot(a, tmp, floppy_drive(disk, ",fault=stuck-eject") +
                   ["-media-event", "8:hdc:eject", "-trace", "board"],
                   "xcd_floppy=stuck-eject")
    passed(rc, log)
    check(cdt(log, "stuck eject") == ["stuck eject -1 errno 5"], "the failed eject is an I/O error", log)
    held = log.find("cdt: held until now")
    refused = log.find("the door is locked; the drive refused the media event")
    check(refused >= 0 and (held < 0 or refused < held), "the host's eject met a locked door", log)


def case_floppy_protected(a, tmp):
    disk = make_zip_disk(tmp)
    rc, log = boot(a, tmp, floppy_drive(disk, ",protect=on"), "xcd_floppy=protected")
    passed(rc, log)


def case_changer(a, tmp):
    discs = []
    for n, label in enumerate(("FIRST", "SECOND")):
        root = os.path.join(tmp, "d%d" % n)
        os.makedirs(root)
        with open(os.path.join(root, "f.txt"), "w") as f:
            f.write("disc %s\n" % label)
        iso = os.path.join(tmp, "d%d.iso" % n)
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", label, "-o", iso, root],
                       check=True, capture_output=True)
        discs.append(iso)
    rc, log = boot(a, tmp, ["-ide-doubler", "-drive", "media=cdrom,bus=1,unit=0,slots=3,file1=%s,file3=%s"
                            % (discs[0], discs[1])], "xcd_changer=1")
    passed(rc, log)
    check(re.search(r"hdc: ATAPI .*CD-ROM changer w/3 slots", log), "a changer of 3 slots", log)
    check(cdt(log, "slots") == ["slots 3"], "CDROM_CHANGER_NSLOTS", log)
    check(cdt(log, "slot 1 status") == ["slot 1 status 1"], "the empty slot", log)
    vd = lambda path: "%016x" % fnv(open(path, "rb").read()[16 * 2048:17 * 2048])
    check(cdt(log, "slot 0 volume") == ["slot 0 volume " + vd(discs[0])], "slot 0's disc", log)
    check(cdt(log, "slot 2 volume") == ["slot 2 volume " + vd(discs[1])], "slot 2's disc", log)


def case_floppy_short_page(a, tmp):
    disk = make_zip_disk(tmp)
    rc, log = boot(a, tmp, floppy_drive(disk, ",fault=short-flexible-page"), "xcd_floppy=read")
    passed(rc, log)
    m = re.search(r"hdc: The disk reports a capacity of (\d+) bytes, but the drive only handles (\d+)", log)
    check(m and int(m.group(1)) == 32768 * 512, "the page's smaller capacity is noticed", log)
    if m:
        sectors = int(m.group(2)) // 512
        check(cdt(log, "size") and cdt(log, "size")[0].startswith("size %d " % sectors),
              "the device has the page's size", log)


def case_floppy_short_read(a, tmp):
    """A READ the drive ends early used to complete with zeros for the missing part."""
    disk = make_zip_disk(tmp)
    image = open(disk, "rb").read()
    rc, log = boot(a, tmp, floppy_drive(disk, ",fault=short-read"), "xcd_dev=/dev/hdc4 xcd_floppy=read")
    check("Power down." in log, "the machine runs to its end", log)
    check(re.search(r"hdc: data underrun \(\d+ of \d+ bytes\)", log), "the short read is reported", log)
    part = image[PART4_START * 512:(PART4_START + PART4_SECTORS) * 512]
    for line in cdt(log, "size"):
        check(not line.endswith("bytes %d hash %016x" % (len(part), fnv(part))) and
              " bytes %d " % len(part) not in line, "no short read passes for the whole partition", log)


def case_floppy_read_never_answers(a, tmp):
    """The ZIP's late packet used to be sent again at every expiry: a read the drive never
    answers hung the boot at the partition check. Now the time-out road ends it."""
    disk = make_zip_disk(tmp)
    rc, log = boot(a, tmp, floppy_drive(disk, ",fault=hang-read"), "xcd_dev=/dev/hdc4 xcd_floppy=read")
    check("Power down." in log, "the boot goes on and the machine runs to its end", log)
    check(re.search(r"ide-floppy: hdc: I/O error|end_request: I/O error, dev 16:0", log),
          "the read fails with an I/O error", log)


def case_dvd(a, tmp):
    iso = make_iso(tmp, size_kb=300)
    frames = os.path.getsize(iso) // 2048
    rc, log = boot(a, tmp, ["-ide-doubler", "-drive", "media=cdrom,dvd=on,bus=1,unit=0,file=%s" % iso],
                   "xcd_dvd=1 xcd_info=1")
    passed(rc, log)
    check(re.search(r"hdc: ATAPI \d+X DVD-ROM drive", log), "a DVD-ROM drive", log)
    # Book type 0 and part version 1 come back in the record's nibble order.
    want = "dvd physical 10 20 10 00 first %d last %d" % (0x30000, 0x30000 + frames - 1)
    check(cdt(log, "dvd physical") == [want], "physical format %s" % want, log)
    check(cdt(log, "dvd bca") == ["dvd bca 64 b0 ef"], "burst cutting area", log)
    check(cdt(log, "dvd manufacturer") == ["dvd manufacturer 2048 RUZE DVD-ROM"], "manufacturer", log)
    info = log[log.find("cdt: info begin"):]
    check("Can read DVD:\t\t1" in info, "info says DVD", log)


def case_play(a, tmp):
    cue, binfile, frames = make_bincue(tmp)
    rc, log = boot(a, tmp, ["-ide-doubler", "-drive", "media=cdrom,file=%s,bus=1,unit=0" % cue],
                   "xcd_play=1")
    passed(rc, log)
    playing = cdt(log, "play playing")
    m = playing and re.match(r"play playing status 11 track 2 abs (\d+)", playing[0])
    check(m and int(m.group(1)) >= frames, "playing track 2: %s" % playing, log)
    check(cdt(log, "play paused") and cdt(log, "play paused")[0].startswith("play paused status 12 track 2"),
          "paused: %s" % cdt(log, "play paused"), log)
    check(cdt(log, "volume") == ["volume 80 40"], "the volume set reads back", log)


CASES = {
    "iso": lambda a, tmp: case_iso(a, tmp, 65536),
    "bincue": case_bincue,
    "play": case_play,
    "sense": case_sense,
    "speed-rate-wraps": case_speed_rate_wraps,
    "rules": case_rules,
    "change": case_change,
    "floppy-zip": case_floppy_zip,
    "floppy-format-sense": lambda a, tmp: case_floppy_format(a, tmp, "sense"),
    "floppy-format-dsc": lambda a, tmp: case_floppy_format(a, tmp, "dsc"),
    "floppy-short-page": case_floppy_short_page,
    "lock-after-change": case_lock_after_change,
    "floppy-short-read": case_floppy_short_read,
    "floppy-read-never-answers": case_floppy_read_never_answers,
    "floppy-refused-eject": lambda a, tmp: case_floppy_refused_while_formatting(a, tmp, "eject"),
    "floppy-refused-door-lock": lambda a, tmp: case_floppy_refused_while_formatting(a, tmp, "lock"),
    "floppy-protected": case_floppy_protected,
    "floppy-failed-eject-unlocks-door": case_floppy_failed_eject_unlocks_door,
    "changer": case_changer,
    "dvd": case_dvd,
    "iso-small-reads": lambda a, tmp: case_iso(a, tmp, 1536),
}


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--case")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        c = a.case
        if c in CASES:
            CASES[c](a, tmp)
        elif c == "lost-interrupt-without-progress":
            case_lost_interrupt_without_progress(a, tmp)
        elif c.startswith("bad-"):
            case_bad(a, tmp, c[4:])
        else:
            check(False, "unknown case " + c)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
