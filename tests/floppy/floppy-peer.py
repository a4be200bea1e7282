#!/usr/bin/env python3
"""The floppy driver against disks the host made: ADFs with a byte pattern per block and
MS-DOS images from mkfs.fat, read and written by a guest program through /dev/fd*, then
checked on the host (byte offsets, fsck.fat, mtools); formatting, write protection, a disk
change, every drive type and damaged tracks."""
import argparse, os, random, re, shutil, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402

failures = 0


def check(ok, what, log=""):
    global failures
    print(("PASS " if ok else "FAIL ") + what)
    if not ok:
        failures += 1
        if log:
            print(log[-6000:])
    return ok


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def pattern_adf(path, blocks, seed=0):
    data = bytearray()
    for b in range(blocks):
        data += bytes(((b * 7 + k + seed) ^ (b >> 3)) & 0xff for k in range(512))
    open(path, "wb").write(data)
    return bytes(data)


def make_initrd(a, tmp, extra=()):
    drives = [peer.block("fd%d" % m, 2, m) for m in range(9)]
    return peer.make_initrd(tmp, peer.programs(a.userland, "floppy"), drives, size_kb=4096,
                            dirs=("sbin", "test", "dev", "proc", "tmp"), files=extra)


def boot(a, tmp, floppy_args, env, extra=(), timeout=280):
    initrd = make_initrd(a, tmp, extra)
    _, log = peer.run(peer.emulator(a, "a4000", 600, ["-initrd", initrd] + floppy_args,
                                    "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 %s floppy" % env),
                      timeout)
    check("init: all programs passed" in log, "guest program passed", log)
    peer.no_faults(log, check=check)
    return log


def patch_records(blocks):
    return b"".join(struct.pack(">I", b) + data for b, data in blocks)


def case_amiga(a, tmp):
    adf = os.path.join(tmp, "disk.adf")
    data = pattern_adf(adf, 1760)
    rnd = random.Random(5)
    changes = [(b, bytes(rnd.randrange(256) for _ in range(512))) for b in (0, 12, 21, 880, 1759)]
    log = boot(a, tmp, ["-fd0", adf], "xfd_dev=0 xfd_blocks=1760 xfd_hash=%d xfd_do=read,patch"
               % fnv(data), [("patch", patch_records(changes))])
    check("fd0: accessing DD 3.5-disk with Amiga-layout" in log, "drive 0 opened as DD, Amiga")
    want = bytearray(data)
    for b, d in changes:
        want[b * 512:(b + 1) * 512] = d
    got = open(adf, "rb").read()
    check(got == bytes(want), "the guest's writes landed at their offsets, nothing else moved")


def case_racing_open(a, tmp):
    # Another process on the same drive shared the controller with the reader: its selects
    # and its identification of the drive moved the drive lines under the reader's transfers.
    adf = os.path.join(tmp, "disk.adf")
    data = pattern_adf(adf, 1760)
    log = boot(a, tmp, ["-fd0", adf], "xfd_dev=0 xfd_blocks=1760 xfd_hash=%d xfd_do=race" % fnv(data))
    check("Deselecting drive" not in log, "the drive stayed selected under the reader's work", log)


def case_writer_starved_by_a_looping_format(a, tmp):
    # A process formatting in a loop claimed the controller again as soon as it let it go, so
    # the writer never had it. A format may also not take the track buffer between a write
    # request's load of its track and its change of a block there.
    adf = os.path.join(tmp, "disk.adf")
    data = pattern_adf(adf, 1760)
    boot(a, tmp, ["-fd0", adf], "xfd_dev=0 xfd_blocks=1760 xfd_do=fmtloop")
    got = open(adf, "rb").read()
    lost = [b for b in range(33, 77)
            if got[b * 512:(b + 1) * 512] != bytes((b * 13 + k + 1) & 0xff for k in range(512))]
    check(not lost, "every written block reached the disk (lost: %s)" % lost)
    check(got[:33 * 512] == data[:33 * 512] and got[77 * 512:100 * 11 * 512] == data[77 * 512:100 * 11 * 512],
          "the tracks before and after are untouched")


def case_msdos(a, tmp):
    img = os.path.join(tmp, "dos.img")
    subprocess.run(["mkfs.fat", "-C", img, "720"], check=True, capture_output=True)
    before = open(img, "rb").read()
    # The same file system with a file added by mtools: the guest writes the blocks that differ.
    note = os.path.join(tmp, "NOTE.TXT")
    open(note, "wb").write(b"written through the floppy driver\n" * 40)
    after_img = os.path.join(tmp, "after.img")
    shutil.copy(img, after_img)
    subprocess.run(["mcopy", "-i", after_img, note, "::NOTE.TXT"], check=True, capture_output=True)
    after = open(after_img, "rb").read()
    changes = [(b, after[b * 512:(b + 1) * 512]) for b in range(1440)
               if after[b * 512:(b + 1) * 512] != before[b * 512:(b + 1) * 512]]
    log = boot(a, tmp, ["-fd0", img], "xfd_dev=4 xfd_blocks=1440 xfd_hash=%d xfd_do=read,patch"
               % fnv(before), [("patch", patch_records(changes))])
    check("fd0: accessing DD 3.5-disk with MS-Dos-layout" in log, "drive 0 opened as MS-DOS")
    check(open(img, "rb").read() == after, "the image equals the one mtools made")
    fsck = subprocess.run(["fsck.fat", "-n", img], capture_output=True, text=True)
    check(fsck.returncode == 0, "fsck.fat -n clean", fsck.stdout + fsck.stderr)
    out = subprocess.run(["mtype", "-i", img, "::NOTE.TXT"], capture_output=True)
    check(out.stdout == open(note, "rb").read(), "mtype reads the file back")


def case_format(a, tmp):
    adf = os.path.join(tmp, "disk.adf")
    data = pattern_adf(adf, 1760)
    log = boot(a, tmp, ["-fd0", adf], "xfd_dev=0 xfd_blocks=1760 xfd_do=format")
    got = open(adf, "rb").read()
    check(got[3 * 11 * 512:4 * 11 * 512] == b"\xf6" * 11 * 512, "track 3 formatted")
    check(got[:3 * 11 * 512] == data[:3 * 11 * 512] and got[4 * 11 * 512:] == data[4 * 11 * 512:],
          "the other tracks untouched")


def case_protect(a, tmp):
    adf = os.path.join(tmp, "disk.adf")
    data = pattern_adf(adf, 1760)
    boot(a, tmp, ["-floppy", "0:%s,wp=on" % adf], "xfd_dev=0 xfd_do=protect")
    check(open(adf, "rb").read() == data, "the protected disk is unchanged")


def case_flush_clean_buffer(a, tmp):
    adf = os.path.join(tmp, "disk.adf")
    data = pattern_adf(adf, 1760)
    boot(a, tmp, ["-fd0", adf], "xfd_dev=0 xfd_do=flush")
    check(open(adf, "rb").read() == data, "flushing a clean or empty track buffer writes nothing")


def case_change(a, tmp):
    first, second = os.path.join(tmp, "a.adf"), os.path.join(tmp, "b.adf")
    open(first, "wb").write(b"\xa1" * 901120)
    open(second, "wb").write(b"\xb2" * 901120)
    boot(a, tmp, ["-fd0", first, "-fd-event", "40:0:eject", "-fd-event", "41:0:insert=" + second],
         "xfd_dev=0 xfd_do=change xfd_wait=50")


def case_unplugged_drive_keeps_no_stale_size(a, tmp):
    # Drive 1 leaves the cable while a file holds it open: the change found "No Drive", whose
    # sector factor is 0, but the drive kept the old size and layout.
    disk = os.path.join(tmp, "a.adf")
    open(disk, "wb").write(b"\xa1" * 901120)
    log = boot(a, tmp, ["-floppy", "1:" + disk, "-fd-type", "1:dd35", "-fd-event", "40:1:unplug"],
               "xfd_dev=1 xfd_do=unplug xfd_wait=50")
    check("fd1: accessing DD 3.5-disk with Amiga-layout" in log, "drive 1 opened as DD", log)


def case_unplugged_drive_under_waiting_requests(a, tmp):
    # A read or a format that found the geometry, then waited for the controller behind the
    # open that found the drive gone, went on with no layout.
    disk = os.path.join(tmp, "a.adf")
    open(disk, "wb").write(b"\xa1" * 901120)
    boot(a, tmp, ["-floppy", "1:" + disk, "-fd-type", "1:dd35", "-fd-event", "40:1:unplug"],
         "xfd_dev=1 xfd_do=gonewait xfd_wait=60")


def case_format_refused(a, tmp):
    first, second = os.path.join(tmp, "a.adf"), os.path.join(tmp, "b.adf")
    open(first, "wb").write(b"\xa1" * 901120)
    data = b"\xb2" * 901120
    open(second, "wb").write(data)
    boot(a, tmp, ["-fd0", first, "-fd-event", "40:0:eject", "-fd-event", "41:0:insert=%s,wp=on" % second],
         "xfd_dev=0 xfd_do=swapwp xfd_wait=50")
    check(open(second, "rb").read() == data, "the protected disk is unchanged")


def case_types(a, tmp):
    adfs = []
    for n, size in ((0, 901120), (1, 1802240), (2, 450560)):
        path = os.path.join(tmp, "d%d.adf" % n)
        open(path, "wb").write(bytes(size))
        adfs += ["-floppy", "%d:%s" % (n, path)]
    log = boot(a, tmp, adfs + ["-fd-type", "1:hd35", "-fd-type", "2:dd525", "-fd-type", "3:none"],
               "xfd_dev=0 xfd_do=params,rawtrack")
    check(re.search(r"found .*fd0 fd1 fd2 \n", log) is not None, "three drives found", log)


def case_df0_default(a, tmp):
    log = boot(a, tmp, ["-fd-type", "0:none"], "xfd_do=none")
    check("fd: drive 0 didn't identify, setting default ffffffff" in log,
          "drive 0 answering 0 is taken as DD 3.5", log)
    check(re.search(r"\nfd0 \n", log) is not None, "and found", log)


def case_faults(a, tmp):
    for fault, message in (("bad-header-checksum", "MFM_HEADER: "),
                           ("bad-data-checksum", "MFM_DATA: "),
                           ("wrong-track", "MFM_TRACK: "),
                           ("no-sync", "can't find sync for sector")):
        adf = os.path.join(tmp, "disk.adf")
        pattern_adf(adf, 1760)
        log = boot(a, tmp, ["-fd0", adf, "-fd-fault", "0:5:" + fault],
                   "xfd_dev=0 xfd_do=eio xfd_bad_block=%d" % (5 * 11 + 2))
        # Twelve attempts for each request that reaches the damaged track.
        n = log.count(message)
        check(n >= 12 and n % 12 == 0, fault + ": twelve attempts, each reported", log)
        check(re.search(r"end_request: I/O error, dev 02:00 \(floppy\), sector 5[67]\n", log)
              is not None, fault + ": the I/O error named", log)


def case_no_sync_at_all(a, tmp):
    # No sync word on the track: each attempt's transfer never ends unless timed out.
    adf = os.path.join(tmp, "disk.adf")
    pattern_adf(adf, 1760)
    log = boot(a, tmp, ["-fd0", adf, "-fd-fault", "0:5:no-sync-at-all"],
               "xfd_dev=0 xfd_do=eio xfd_bad_block=%d" % (5 * 11 + 2))
    n = log.count("fd0: no transfer from track 5\n")
    check(n >= 12 and n % 12 == 0, "twelve timed-out attempts for each request", log)
    check(re.search(r"end_request: I/O error, dev 02:00 \(floppy\), sector 5[67]\n", log)
          is not None, "the I/O error named", log)


def case_empty_drive(a, tmp):
    # A drive with no disk: the first timed-out transfer ends the request.
    log = boot(a, tmp, [], "xfd_dev=0 xfd_do=empty")
    check("fd0: no transfer from track 0\n" in log, "the transfer timed out", log)
    check(log.count("fd0: no transfer from track 0\n") == log.count("(floppy), sector"),
          "one attempt for each failed request, no retries", log)
    check(re.search(r"end_request: I/O error, dev 02:00 \(floppy\), sector 0\n", log)
          is not None, "the I/O error named", log)


def case_eject_during_write(a, tmp):
    # The disk leaves while its track is written back: the write DMA never ends.
    first, second = os.path.join(tmp, "a.adf"), os.path.join(tmp, "b.adf")
    open(first, "wb").write(b"\xa1" * 901120)
    open(second, "wb").write(b"\xb2" * 901120)
    log = boot(a, tmp, ["-fd0", first, "-fd-event", "40:0:eject", "-fd-event", "50:0:insert=" + second],
               "xfd_dev=0 xfd_do=ejectwrite xfd_wait=15")
    check(re.search(r"fd0: disk removed, changes to track 3 lost\n", log) is not None,
          "the lost track named", log)
    check(open(second, "rb").read() == b"\xb2" * 901120, "nothing of it reached the next disk")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ruze", required=True)
    p.add_argument("--kernel", required=True)
    p.add_argument("--userland", required=True)
    p.add_argument("--case", required=True)
    a = p.parse_args()
    usage = subprocess.run([a.ruze, "-help"], capture_output=True, text=True)
    if "-fd-fault" not in usage.stdout + usage.stderr:
        print("SKIP: this emulator has no floppy drives")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as tmp:
        globals()["case_" + a.case.replace("-", "_")](a, tmp)
    print("%s: %s" % (a.case, "failed" if failures else "passed"))
    sys.exit(1 if failures else 0)


main()
