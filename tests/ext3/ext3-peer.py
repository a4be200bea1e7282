#!/usr/bin/env python3
"""ext3 volumes made by the host's e2fsprogs, mounted by the kernel from the initial RAM disk.

usage: ext3-peer.py --ruze R --kernel K --case NAME

The ext2 cases' change script runs on ext3 in each data mode; the host rebuilds the image
from the blocks the kernel printed and checks it with e2fsck -fn and debugfs. Other cases
mount volumes whose journal the host wrote (recovery at mount), whose orphan chain the host
set, or whose journal is on a device of its own.
"""
import importlib.util, os, re, shutil

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("ext2peer", os.path.join(HERE, "..", "ext2", "ext2-peer.py"))
ext2peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ext2peer)
check, run, FAILURES = ext2peer.check, ext2peer.run, ext2peer.FAILURES
peer = ext2peer.peer

ext2peer.MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext3", "-I", "128", "-O",
                   "none,has_journal,filetype,sparse_super,large_file"]
ext2_boot = ext2peer.boot
EXTRA = {"append": ""}


def boot(a, image, append, timeout=600):
    log = ext2_boot(a, image, "e2type=ext3 " + EXTRA["append"] + " " + append, timeout)
    if os.environ.get("EXT3_PEER_LOG"):
        print(log)
    for bad in ("EXT3-fs panic", "Assertion failure", "EXT3-fs error", "aborting transaction",
                "invalidate: busy buffer"):
        check(bad not in log, f"'{bad}' in the log for {append}", log)
    return log


ext2peer.boot = boot


def state_of(image):
    return run(["dumpe2fs", "-h", image]).stdout


def case_write(a, work, mode, *options):
    EXTRA["append"] = f"e2opts=data={mode}"
    ext2peer.case_write(a, work, f"write-{mode}", *options)
    EXTRA["append"] = ""


def volume(work, name, size="8M", *options):
    image = os.path.join(work, name)
    r = run(ext2peer.MKE2FS + ["-b", "1024"] + list(options) + [image, size])
    check(r.returncode == 0, f"mke2fs: {r.stderr}")
    return image


def after_boot(work, image, log, label):
    blocks = ext2peer.changed_blocks(log)
    if not check(blocks is not None, f"{label}: no block dump", log):
        return None
    after = os.path.join(work, label + ".after.img")
    ext2peer.rebuild(image, blocks, after)
    r = run(["e2fsck", "-fn", after])
    check(r.returncode == 0, f"{label}: e2fsck -fn exit {r.returncode}:\n{r.stdout}{r.stderr}")
    check("needs_recovery" not in state_of(after), f"{label}: still needs recovery after unmount")
    return after


def case_recover(a, work):
    """A journal the host wrote is replayed at mount; the result matches e2fsck's replay."""
    image = volume(work, "recover.img")
    data = os.path.join(work, "data")
    with open(data, "wb") as f:
        f.write(bytes((i * 7 + 3) & 0xff for i in range(8 * 1024)))
    ext2peer.debugfs(image, f"write {data} logged", write=True)
    blocks = [int(x) for x in ext2peer.debugfs(image, "blocks logged").split() if x.isdigit()][:8]
    new = os.path.join(work, "new")
    with open(new, "wb") as f:
        f.write(bytes((i * 5 + 1) & 0xff for i in range(2 * 1024)))
    ext2peer.debugfs(image, "jo", f"jw -b {blocks[2]},{blocks[3]} {new}", "jc", write=True)
    check("needs_recovery" in state_of(image), "recover: the host's log does not ask for recovery")
    log = boot(a, image, "e2mount=rw")
    check("EXT3-fs: recovery complete." in log, "recover: no recovery message", log)
    after = after_boot(work, image, log, "recover")
    copy = os.path.join(work, "fsck.img")
    shutil.copyfile(image, copy)
    run(["e2fsck", "-fy", copy])
    if after:
        for n in blocks:
            with open(after, "rb") as f1, open(copy, "rb") as f2:
                f1.seek(n * 1024)
                f2.seek(n * 1024)
                check(f1.read(1024) == f2.read(1024), f"recover: block {n} differs from e2fsck's replay")


def case_orphans(a, work):
    """An inode left on the orphan chain with no links is deleted at mount; one with links is
    truncated to its size."""
    image = volume(work, "orphan.img")
    data = os.path.join(work, "data")
    with open(data, "wb") as f:
        f.write(bytes(i & 0xff for i in range(40 * 1024)))
    ext2peer.debugfs(image, f"write {data} gone", f"write {data} cut", write=True)
    gone = int(re.search(r"Inode: (\d+)", ext2peer.debugfs(image, "stat gone")).group(1))
    cut = int(re.search(r"Inode: (\d+)", ext2peer.debugfs(image, "stat cut")).group(1))
    # "gone" is unlinked but still has its blocks; "cut" is to shrink to 5000 bytes.
    ext2peer.debugfs(image, "unlink gone", f"sif <{gone}> links_count 0", f"sif <{gone}> dtime {cut}",
                     f"sif <{cut}> size 5000", f"sif <{cut}> dtime 0", f"ssv last_orphan {gone}", write=True)
    log = boot(a, image, "e2mount=rw")
    check("1 orphan inode deleted" in log, "orphans: the unlinked inode was not deleted", log)
    check("1 truncate cleaned up" in log, "orphans: the truncate was not finished", log)
    after = after_boot(work, image, log, "orphans")
    if after:
        check(re.search(r"Size: 5000\b", ext2peer.debugfs(after, "stat cut")), "orphans: size after clean-up")
        check(re.search(r"^Last orphan:", state_of(after), re.M) is None or
              re.search(r"^Last orphan:\s+0", state_of(after), re.M), "orphans: chain left in the super block")


def case_orphan_chain_loop(a, work):
    """An orphan chain that names its own head again ends the clean-up instead of holding
    the mount for ever."""
    image = volume(work, "loop.img")
    data = os.path.join(work, "data")
    with open(data, "wb") as f:
        f.write(bytes(i & 0xff for i in range(3000)))
    ext2peer.debugfs(image, f"write {data} loop", write=True)
    ino = int(re.search(r"Inode: (\d+)", ext2peer.debugfs(image, "stat loop")).group(1))
    ext2peer.debugfs(image, f"sif <{ino}> dtime {ino}", f"ssv last_orphan {ino}", write=True)
    log = boot(a, image, "e2mount=rw", timeout=120)
    check(f"orphan chain loops at inode {ino}" in log, "orphan-chain-loop: the loop was not reported", log)
    after_boot(work, image, log, "orphan-chain-loop")


def case_double_revoke(a, work):
    """A double-indirect block that is also its own single-indirect block: deleting the file
    would free (and revoke) it twice. The second free is reported and skipped, never a BUG."""
    image = volume(work, "revoke.img")
    data = os.path.join(work, "data")
    with open(data, "wb") as f:
        f.write(bytes(i & 0xff for i in range(3000)))
    ext2peer.debugfs(image, f"write {data} selfref", write=True)
    ino = int(re.search(r"Inode: (\d+)", ext2peer.debugfs(image, "stat selfref")).group(1))
    own = [int(x) for x in ext2peer.debugfs(image, "blocks selfref").split() if x.isdigit()][-1]
    with open(image, "r+b") as f:
        f.seek(own * 1024)
        f.write(own.to_bytes(4, "little") + bytes(1020))
    ext2peer.debugfs(image, f"sif <{ino}> block[2] 0", f"sif <{ino}> block[DIND] {own}",
                     "unlink selfref", f"sif <{ino}> links_count 0", f"sif <{ino}> dtime 0",
                     f"ssv last_orphan {ino}", write=True)
    log = ext2_boot(a, image, "e2type=ext3 e2mount=rw", 120)
    for bad in ("Assertion failure", "kernel BUG", "Kernel panic", "Oops"):
        check(bad not in log, f"double-revoke: '{bad}' in the log", log)
    check("block freed twice" in log, "double-revoke: the second free was not reported", log)


def case_block_pointer_out_of_range(a, work):
    """A file whose first block pointer names the inode table (ext2 and ext3): the write
    fails with EIO, the error is reported, and the table is never written through."""
    for kind in ("ext2", "ext3"):
        image = volume(work, f"pointer-{kind}.img") if kind == "ext3" else os.path.join(work, "pointer-ext2.img")
        if kind == "ext2":
            r = run(["mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-b", "1024", image, "8M"])
            check(r.returncode == 0, f"mke2fs: {r.stderr}")
        # The table's last block: it holds no inode in use, so nothing else changes it.
        table = int(re.search(r"Inode table at \d+-(\d+)", run(["dumpe2fs", image]).stdout).group(1))
        data = os.path.join(work, "data")
        with open(data, "wb") as f:
            f.write(bytes(i & 0xff for i in range(1000)))
        ext2peer.debugfs(image, f"write {data} victim", write=True)
        ino = int(re.search(r"Inode: (\d+)", ext2peer.debugfs(image, "stat victim")).group(1))
        ext2peer.debugfs(image, f"sif <{ino}> block[0] {table}", write=True)
        log = peer.ktest_boot(a, image, "ext2_peer", f"e2type={kind} e2mount=rw e2opts=errors=continue e2write=/e2/victim", 600)
        check("Oops" not in log and "kernel BUG" not in log, f"{kind}: oops in the log", log)
        check("e2write-result -5" in log, f"block-pointer {kind}: the write was not refused with EIO", log)
        check("block pointer out of range" in log, f"block-pointer {kind}: the bad pointer was not reported", log)
        blocks = ext2peer.changed_blocks(log)
        check(blocks is not None, f"block-pointer {kind}: no block dump", log)
        check(table not in (blocks or {}), f"block-pointer {kind}: inode table block {table} was written", log)


def case_rmdir_damaged(a, work):
    """A directory whose second block starts with an entry that fails its check, or cannot be
    read at all, may still name files there: it is not empty, and rmdir leaves it."""
    data = os.path.join(work, "data")
    with open(data, "wb") as f:
        f.write(b"x" * 100)
    # Names of 201 bytes take 212 of a 1024-byte block: four in block 0 after "." and "..".
    names = [f"n{k}" + "x" * 199 for k in range(6)]
    for kind in ("bad-entry", "unreadable"):
        image = volume(work, f"rmdir-{kind}.img")
        ext2peer.debugfs(image, "mkdir dir", "cd dir", *[f"write {data} {n}" for n in names],
                         *[f"rm {n}" for n in names[:4]], write=True)
        block = int(re.findall(r"^(\d+)$", ext2peer.debugfs(image, "bmap /dir 1"), re.M)[-1])
        if kind == "bad-entry":
            with open(image, "r+b") as f:
                f.seek(block * 1024 + 4)
                f.write(b"\0\0")
        else:
            ext2peer.debugfs(image, "sif /dir block[1] 3999999", write=True)
        log = raw_boot(a, image, "e2mount=rw e2opts=errors=continue e2rmdir=/e2/dir")
        check("e2rmdir-result -39" in log, f"rmdir-damaged {kind}: the directory was removed", log)


def case_add_entry_failed_claim(a, work):
    """The kernel's case adds a name under a handle whose claim of the block fails."""
    image = volume(work, "claim.img")
    log = raw_boot(a, image, "e2mount=rw e2opts=errors=continue e2ops=5")
    check("ktest: 1 passed" in log, "add-entry-failed-claim: the kernel's checks", log)


def case_bad_geometry(a, work):
    """Volumes whose geometry would divide by zero or shift past the word are refused."""
    cases = [("ssv blocks_per_group 0", "group descriptors corrupted"),
             ("ssv inodes_per_group 0", "group descriptors corrupted"),
             ("ssv first_data_block 9000", "group descriptors corrupted"),
             ("ssv inodes_count 99999", "group descriptors corrupted"),
             ("ssv log_block_size 30", "Unsupported filesystem blocksize")]
    for k, (change, message) in enumerate(cases):
        image = volume(work, f"bad{k}.img", "4M")
        ext2peer.debugfs(image, change, write=True)
        log = boot(a, image, "e2mount=rw e2expect=22")
        check(message in log, f"bad-geometry: '{change}' not refused with '{message}'", log)


def case_external(a, work):
    """A journal on a device of its own (RAM disk 1): taken when its identifier is the one the
    volume names, refused otherwise."""
    jdev = os.path.join(work, "journal.img")
    r = run(["mke2fs", "-q", "-F", "-O", "journal_dev", "-b", "1024", jdev, "2M"])
    check(r.returncode == 0, f"mke2fs journal_dev: {r.stderr}")
    image = os.path.join(work, "ext.img")
    r = run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-O",
             "none,filetype,sparse_super,large_file", image, "8M"])
    check(r.returncode == 0, f"mke2fs: {r.stderr}")
    uuid_of = lambda img: re.search(r"^Filesystem UUID:\s+(\S+)", state_of(img), re.M).group(1)
    # The volume names the device's journal; the journal counts the volume as its one user.
    ext2peer.debugfs(image, "feature has_journal", f"ssv journal_uuid {uuid_of(jdev)}", "ssv journal_dev 0x0101",
                     write=True)
    with open(jdev, "r+b") as f:
        f.seek(2048 + 64)
        f.write((1).to_bytes(4, "big"))
        f.seek(2048 + 256)
        f.write(bytes.fromhex(uuid_of(image).replace("-", "")))
    both = os.path.join(work, "both.img")
    for name, uuid in (("right", None), ("wrong", "01234567-89ab-cdef-0123-456789abcdef")):
        if uuid:
            ext2peer.debugfs(image, f"ssv journal_uuid {uuid}", write=True)
        with open(both, "wb") as f:
            f.write(open(image, "rb").read())
            f.write(open(jdev, "rb").read())
        expect = "0" if name == "right" else "22"
        log = boot(a, both, f"e2mount=rw e2expect={expect} e2jdev=8192 e2ops=1")
        if name == "right":
            check("external journal on ramdisk(1,1)" in log, "external: the journal device was not used", log)
            blocks = ext2peer.changed_blocks(log)
            after = os.path.join(work, "ext.after.img")
            ext2peer.rebuild(image, blocks or {}, after)
            fsck = run(["e2fsck", "-fn", "-j", jdev, after])
            check(fsck.returncode == 0, f"external: e2fsck -fn exit {fsck.returncode}:\n{fsck.stdout}{fsck.stderr}")
        else:
            check("EXT3-fs: journal UUID does not match" in log, "external: a journal of another volume was taken", log)



def raw_boot(a, image, append):
    """A boot whose log may end in a panic: only the emulator's own failure is checked."""
    log = peer.ktest_boot(a, image, "ext2_peer", "e2type=ext3 " + append, 600)
    check("Oops" not in log and "kernel BUG" not in log, f"oops in the log for {append}", log)
    return log


def case_calls(a, work):
    """Freeze and thaw, the flag and generation ioctls, and the remount rules, checked by the
    kernel's own case; the volume it leaves is checked here."""
    image = volume(work, "calls.img")
    log = boot(a, image, "e2mount=rw e2ops=4")
    check("ktest: 1 passed" in log, "calls: the kernel's checks", log)
    check("e3freeze clean 1 log start 0 barrier 1" in log, "calls: frozen volume clean with an empty log", log)
    after = after_boot(work, image, log, "calls")
    if after:
        stat = ext2peer.debugfs(after, "stat /flagged")
        check(re.search(r"Flags: 0x4040\b", stat), "calls: flags on the volume", stat)
        check(re.search(r"Generation: 305441741\b", stat), "calls: generation on the volume", stat)
        check(re.search(r"Size: 8000\b", stat), "calls: the file written after the append-only flag went", stat)
        listing = ext2peer.debugfs(after, "ls /")
        for name in ("after-thaw", "while-rw", "before-freeze"):
            check(name in listing, f"calls: {name} missing", listing)
        check("while-ro" not in listing, "calls: a directory made while read-only", listing)


def case_system_zone(a, work):
    """A bitmap showing inode-table blocks free: they are marked in use again and the file gets
    other blocks."""
    image = volume(work, "zone.img", "8M", "-g", "1024")
    m = re.search(r"Inode table at (\d+)-(\d+)", run(["dumpe2fs", image]).stdout)
    first, last = int(m.group(1)), int(m.group(2))
    start = first + (8 - (first - 1) % 8) % 8
    if start == first:
        start += 8
    check(start + 7 <= last, "system-zone: an aligned byte inside the inode table")
    # The counts agree with the damaged bitmap, so the group is searched.
    group_free = int(re.search(r"^\s+(\d+) free blocks,", run(["dumpe2fs", image]).stdout, re.M).group(1))
    total_free = int(re.search(r"^Free blocks:\s+(\d+)", state_of(image), re.M).group(1))
    ext2peer.debugfs(image, f"freeb {start} 8", f"set_bg 0 free_blocks_count {group_free + 8}",
                     f"ssv free_blocks_count {total_free + 8}", write=True)
    log = raw_boot(a, image, "e2mount=rw e2opts=errors=continue e2write=/e2/new")
    check("ktest: 1 passed" in log and "e2write-result 0" in log, "system-zone: the new file is written", log)
    check("Allocating block in system zone - block = %d" % start in log, "system-zone: the allocation reported", log)
    blocks = ext2peer.changed_blocks(log) or {}
    after = os.path.join(work, "zone-after.img")
    ext2peer.rebuild(image, blocks, after)
    r = run(["e2fsck", "-fn", after])
    check(r.returncode == 0, f"system-zone: e2fsck -fn exit {r.returncode}:\n{r.stdout}{r.stderr}")
    used = ext2peer.debugfs(after, f"testb {start} 8")
    check("not in use" not in used, "system-zone: inode-table blocks left free", used)
    file_blocks = [int(x) for x in ext2peer.debugfs(after, "blocks /new").split() if x.isdigit()]
    check(file_blocks and not [b for b in file_blocks if first <= b <= last],
          f"system-zone: file blocks {file_blocks} inside the table {first}-{last}")


def case_false_free_metadata(a, work):
    """The ext2 case on ext3's own allocator: the journal lies at the start of the volume."""
    image = volume(work, "false-free.img", "8M", "-g", "256", "-N", "128")
    ext2peer.false_free_metadata(a, work, image, raw_boot, "false-free-metadata")


def case_journal_options(a, work):
    """noload and a volume without a journal refused; journal=update on a version-1 log."""
    plain = os.path.join(work, "plain.img")
    r = run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-O",
             "none,filetype,sparse_super,large_file", plain, "8M"])
    check(r.returncode == 0, f"mke2fs: {r.stderr}")
    log = boot(a, plain, "e2mount=rw e2expect=22")
    check("ext3: No journal on filesystem on" in log, "journal-options: a volume without a journal taken", log)
    log = boot(a, volume(work, "noload.img"), "e2mount=rw e2opts=noload e2expect=22")
    check("ext3: No journal on filesystem on" in log, "journal-options: noload without a journal to make", log)
    # A version-1 log: journal data mode by default (no revoke records); converted on request.
    image = volume(work, "v1.img")
    jblock = int(re.findall(r"^(\d+)$", ext2peer.debugfs(image, "bmap <8> 0"), re.M)[-1])
    with open(image, "r+b") as f:
        f.seek(jblock * 1024 + 4)
        f.write((3).to_bytes(4, "big"))
    log = boot(a, image, "e2mount=rw")
    check("mounted filesystem with journal data mode" in log, "journal-options: data mode on a version-1 log", log)
    log = boot(a, image, "e2mount=rw e2opts=journal=update")
    check("JBD: Converting superblock from version 1 to 2." in log, "journal-options: no conversion", log)
    check("mounted filesystem with ordered data mode" in log, "journal-options: data mode after the update", log)
    after = after_boot(work, image, log, "journal-update")
    if after:
        with open(after, "rb") as f:
            f.seek(jblock * 1024 + 4)
            check(int.from_bytes(f.read(4), "big") == 4, "journal-options: log super block still version 1")


def case_created_journal_unmounts_clean(a, work):
    """journal=N makes a journal in a file the host wrote; the unmount leaves its log empty."""
    plain = os.path.join(work, "plain.img")
    r = run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-O",
             "none,filetype,sparse_super,large_file", plain, "8M"])
    check(r.returncode == 0, f"mke2fs: {r.stderr}")
    # Not zeros: the host's writer would leave holes, and a log has none.
    filler = os.path.join(work, "filler")
    with open(filler, "wb") as f:
        f.write(b"\xff" * (1024 * 1024))
    ext2peer.debugfs(plain, f"write {filler} .journal", write=True)
    ino = int(re.search(r"Inode: (\d+)", ext2peer.debugfs(plain, "stat .journal")).group(1))
    log = boot(a, plain, f"e2mount=rw e2opts=journal={ino} e2ops=1")
    check(f"EXT3-fs: creating new journal on inode {ino}" in log, "created journal: not made", log)
    check("ktest: 1 passed" in log, "created journal: the change script on it", log)
    after = after_boot(work, plain, log, "journal-made")
    if after:
        state = state_of(after)
        check("has_journal" in state and re.search(rf"^Journal inode:\s+{ino}$", state, re.M),
              "created journal: the volume does not name it", state)


def case_error_policies(a, work):
    """A damaged directory entry under each error policy: continue stays writable, remount-ro
    stops writes, panic stops the machine; the record's behaviour decides without the option."""
    def damaged(name, *extra):
        image = volume(work, name, "8M", *extra)
        ext2peer.debugfs(image, "mkdir bad", write=True)
        block = int(re.findall(r"^(\d+)$", ext2peer.debugfs(image, "bmap /bad 0"), re.M)[-1])
        with open(image, "r+b") as f:
            f.seek(block * 1024 + 4)
            f.write(b"\0\0")
        return image
    report = "rec_len is smaller than minimal"
    for label, opts, behaviour, mkdir, extra in (
            ("continue", "e2opts=errors=continue", None, "e2mkdir-result 0", None),
            ("remount-ro", "e2opts=errors=remount-ro", None, "e2mkdir-result -30", "Remounting filesystem read-only"),
            ("record-ro", "", "remount-ro", "e2mkdir-result -30", "Remounting filesystem read-only"),
            ("record-continue", "", "continue", "e2mkdir-result 0", None)):
        image = damaged(label + ".img")
        if behaviour:
            run(["tune2fs", "-e", behaviour, image])
        log = raw_boot(a, image, "e2mount=rw " + opts)
        check(report in log and "EXT3-fs error (device" in log, f"errors {label}: the damage not reported", log)
        check(mkdir in log, f"errors {label}: wanted {mkdir}", log)
        if extra:
            check(extra in log, f"errors {label}: no '{extra}'", log)
        blocks = ext2peer.changed_blocks(log)
        if check(blocks is not None, f"errors {label}: no block dump", log):
            after = os.path.join(work, label + ".after.img")
            ext2peer.rebuild(image, blocks, after)
            check(re.search(r"^Filesystem state:\s+clean with errors", state_of(after), re.M),
                  f"errors {label}: the errors state not recorded", state_of(after))
    log = raw_boot(a, damaged("panic.img"), "e2mount=rw e2opts=errors=panic")
    check("EXT3-fs (device ramdisk(1,0)): panic forced after error" in log, "errors panic: no panic", log)
    check("e2mkdir-result" not in log, "errors panic: went on after the error", log)


def case_read_only_recovery(a, work):
    """A read-only mount still replays the log and cleans the orphans, and stays read-only; a
    volume in the errors state keeps its orphans for the checker."""
    image = volume(work, "ro-log.img")
    data = os.path.join(work, "data")
    with open(data, "wb") as f:
        f.write(bytes((i * 3 + 1) & 0xff for i in range(4 * 1024)))
    ext2peer.debugfs(image, f"write {data} logged", write=True)
    blocks = [int(x) for x in ext2peer.debugfs(image, "blocks logged").split() if x.isdigit()]
    new = os.path.join(work, "new")
    with open(new, "wb") as f:
        f.write(bytes((i * 11 + 5) & 0xff for i in range(1024)))
    ext2peer.debugfs(image, "jo", f"jw -b {blocks[1]} {new}", "jc", write=True)
    log = boot(a, image, "e2mount=ro")
    for line in ("EXT3-fs: INFO: recovery required on readonly filesystem.",
                 "EXT3-fs: write access will be enabled during recovery.", "EXT3-fs: recovery complete.",
                 "e2mkdir-result -30"):
        check(line in log, f"read-only log: no '{line}'", log)
    after = ext2peer.changed_blocks(log)
    if check(after is not None, "read-only log: no block dump", log):
        out = os.path.join(work, "ro-log.after.img")
        ext2peer.rebuild(image, after, out)
        with open(out, "rb") as f:
            f.seek(blocks[1] * 1024)
            check(f.read(1024) == open(new, "rb").read(), "read-only log: the logged block not replayed")
        check("needs_recovery" not in state_of(out), "read-only log: still needs recovery")
        r = run(["e2fsck", "-fn", out])
        check(r.returncode == 0, f"read-only log: e2fsck -fn exit {r.returncode}:\n{r.stdout}")

    def orphaned(name, *sets):
        img = volume(work, name)
        with open(data, "wb") as f:
            f.write(bytes(i & 0xff for i in range(20 * 1024)))
        ext2peer.debugfs(img, f"write {data} gone", write=True)
        ino = int(re.search(r"Inode: (\d+)", ext2peer.debugfs(img, "stat gone")).group(1))
        ext2peer.debugfs(img, "unlink gone", f"sif <{ino}> links_count 0", f"ssv last_orphan {ino}", *sets,
                         write=True)
        return img, ino
    img, ino = orphaned("ro-orphan.img")
    log = boot(a, img, "e2mount=ro")
    check(re.search(r"EXT3-fs: .*: orphan cleanup on readonly fs", log), "read-only orphan: no message", log)
    check(re.search(r"EXT3-fs: .*: 1 orphan inode deleted", log), "read-only orphan: not deleted", log)
    check("e2mkdir-result -30" in log, "read-only orphan: the mount became writable", log)
    after = ext2peer.changed_blocks(log)
    if check(after is not None, "read-only orphan: no block dump", log):
        out = os.path.join(work, "ro-orphan.after.img")
        ext2peer.rebuild(img, after, out)
        r = run(["e2fsck", "-fn", out])
        check(r.returncode == 0, f"read-only orphan: e2fsck -fn exit {r.returncode}:\n{r.stdout}")
    img, ino = orphaned("errors-orphan.img", "ssv state 3")
    log = boot(a, img, "e2mount=rw")
    check("orphan inode" not in log, "errors-state orphan: cleaned up", log)
    after = ext2peer.changed_blocks(log)
    if check(after is not None, "errors-state orphan: no block dump", log):
        out = os.path.join(work, "errors-orphan.after.img")
        ext2peer.rebuild(img, after, out)
        check(re.search(r"^Last orphan:", state_of(out), re.M) is None, "errors-state orphan: chain kept",
              state_of(out))
        check(re.search(r"Links: 0\b", ext2peer.debugfs(out, f"stat <{ino}>")) and
              "marked in use" in ext2peer.debugfs(out, f"testi <{ino}>"), "errors-state orphan: the inode was freed")

CASES = {
    "write-ordered": lambda a, w: case_write(a, w, "ordered", "-b", "1024"),
    "write-journal": lambda a, w: case_write(a, w, "journal", "-b", "1024"),
    "write-writeback": lambda a, w: case_write(a, w, "writeback", "-b", "1024"),
    "write-4k": lambda a, w: case_write(a, w, "ordered", "-b", "4096"),
    "recover": case_recover,
    "orphans": case_orphans,
    "block-pointer-out-of-range": case_block_pointer_out_of_range,
    "double-revoke": case_double_revoke,
    "bad-geometry": case_bad_geometry,
    "rmdir-damaged": case_rmdir_damaged,
    "add-entry-failed-claim": case_add_entry_failed_claim,
    "orphan-chain-loop": case_orphan_chain_loop,
    "external": case_external,
    "calls": case_calls,
    "system-zone": case_system_zone,
    "false-free-metadata": case_false_free_metadata,
    "journal-options": case_journal_options,
    "created-journal-unmounts-clean": case_created_journal_unmounts_clean,
    "error-policies": case_error_policies,
    "read-only-recovery": case_read_only_recovery,
}


if __name__ == "__main__":
    peer.case_main(CASES, "ext3-peer-")
