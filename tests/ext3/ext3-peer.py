#!/usr/bin/env python3
"""ext3 volumes made by the host's e2fsprogs, mounted by the kernel from the initial RAM disk.

usage: ext3-peer.py --ruze R --kernel K --case NAME

The ext2 cases' change script runs on ext3 in each data mode; the host rebuilds the image
from the blocks the kernel printed and checks it with e2fsck -fn and debugfs. Other cases
mount volumes whose journal the host wrote (recovery at mount), whose orphan chain the host
set, or whose journal is on a device of its own.
"""
import argparse, importlib.util, os, re, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("ext2peer", os.path.join(HERE, "..", "ext2", "ext2-peer.py"))
ext2peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ext2peer)
check, run, FAILURES = ext2peer.check, ext2peer.run, ext2peer.FAILURES

ext2peer.MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext3", "-I", "128", "-O",
                   "none,has_journal,filetype,sparse_super,large_file"]
ext2_boot = ext2peer.boot
EXTRA = {"append": ""}


def boot(a, image, append, timeout=600):
    log = ext2_boot(a, image, "e2type=ext3 " + EXTRA["append"] + " " + append, timeout)
    if os.environ.get("EXT3_PEER_LOG"):
        print(log)
    for bad in ("EXT3-fs panic", "Assertion failure", "EXT3-fs error", "aborting transaction"):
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


CASES = {
    "write-ordered": lambda a, w: case_write(a, w, "ordered", "-b", "1024"),
    "write-journal": lambda a, w: case_write(a, w, "journal", "-b", "1024"),
    "write-writeback": lambda a, w: case_write(a, w, "writeback", "-b", "1024"),
    "write-4k": lambda a, w: case_write(a, w, "ordered", "-b", "4096"),
    "recover": case_recover,
    "orphans": case_orphans,
    "bad-geometry": case_bad_geometry,
    "orphan-chain-loop": case_orphan_chain_loop,
    "external": case_external,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ext3-peer-")
    try:
        CASES[a.case](a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
