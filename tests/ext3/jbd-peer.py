#!/usr/bin/env python3
"""The journal against the host's e2fsprogs: logs written by debugfs are replayed by the
kernel and compared with what e2fsck -fy makes of the same log; logs written by the kernel
are read back with debugfs logdump and replayed by e2fsck.

usage: jbd-peer.py --ruze R --kernel K --case NAME
"""
import importlib.util, os, re, shutil, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("ext2peer", os.path.join(HERE, "..", "ext2", "ext2-peer.py"))
ext2peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ext2peer)
check, run, changed_blocks, rebuild, FAILURES = (ext2peer.check, ext2peer.run, ext2peer.changed_blocks,
                                                 ext2peer.rebuild, ext2peer.FAILURES)
peer = ext2peer.peer

MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext3", "-b", "1024", "-I", "128", "-O",
          "none,has_journal,filetype,sparse_super,large_file"]
MAGIC = b"\xc0\x3b\x39\x98"
BS = 1024


def boot(a, image, append, timeout=300, memory=128):
    log = peer.ktest_boot(a, image, "jbd_peer", append, timeout,
                          ("Oops", "kernel BUG", "Kernel panic", "Assertion failure", "Unable to handle"), memory)
    check("ktest: 1 passed, 0 failed" in log, f"suite failed for {append}", log)
    return log


def debugfs(image, *commands, write=False):
    with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as f:
        f.write("\n".join(commands) + "\n")
    r = run(["debugfs"] + (["-w"] if write else []) + ["-f", f.name, image])
    os.unlink(f.name)
    return r.stdout + r.stderr


def file_blocks(image, path):
    out = debugfs(image, f"blocks {path}")
    return [int(x) for x in out.split() if x.isdigit()]


def log_block(image, index):
    """The file-system block that holds log index `index` of the journal inode."""
    out = debugfs(image, f"bmap <8> {index}")
    return int(re.findall(r"^(\d+)$", out, re.M)[-1])


def logdump(image):
    return debugfs(image, "logdump -a")


def read_block(image, n):
    with open(image, "rb") as f:
        f.seek(n * BS)
        return f.read(BS)


def patch(image, offset, data):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(data)


def make_volume(work):
    """An ext3 volume with one file of eight blocks whose blocks the logs change."""
    image = os.path.join(work, "vol.img")
    r = run(MKE2FS + [image, "16M"])
    check(r.returncode == 0, f"mke2fs: {r.stderr}")
    victim = os.path.join(work, "victim")
    with open(victim, "wb") as f:
        f.write(bytes((i * 3 + (i >> 10)) & 0xff for i in range(8 * BS)))
    debugfs(image, f"write {victim} victim", write=True)
    return image, file_blocks(image, "victim")[:8]


def data_file(work, name, blocks, seed, magic=False):
    data = bytearray(((i * 11 + seed * 29) >> 1) & 0xff for i in range(blocks * BS))
    if magic:
        data[0:4] = MAGIC
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path, bytes(data)


def host_log(work, image, b):
    """Seven transactions: two blocks; a revoke of the first; a block beginning with the
    magic number; a block, its revoke and the block logged again; and a last block whose
    commit is then wiped. Returns what each block of the file must hold after replay."""
    d1, v1 = data_file(work, "d1", 2, 1)
    dm, vm = data_file(work, "dm", 1, 2, magic=True)
    da, va = data_file(work, "da", 1, 3)
    db, vb = data_file(work, "db", 1, 4)
    dc, vc = data_file(work, "dc", 1, 5)
    before = {n: read_block(image, n) for n in b}
    debugfs(image, "jo", f"jw -b {b[0]},{b[1]} {d1}", f"jw -r {b[0]}", f"jw -b {b[2]} {dm}",
            f"jw -b {b[3]} {da}", f"jw -r {b[3]}", f"jw -b {b[3]} {db}", f"jw -b {b[4]} {dc}", "jc", write=True)
    dump = logdump(image)
    commits = [int(m) for m in re.findall(r"sequence \d+, type 2 \(commit block\) at block (\d+)", dump)]
    check(len(commits) == 7, f"debugfs wrote {len(commits)} commits:\n{dump}")
    # The last transaction loses its commit block: it must not be replayed.
    patch(image, log_block(image, commits[-1]) * BS, bytes(BS))
    want = dict(before)
    want[b[1]] = v1[BS:]
    want[b[2]] = vm
    want[b[3]] = vb
    return want, dump


def compare_with_fsck(work, image, after, blocks, want, label, fsck_replays=True):
    """The kernel's replay against the wanted blocks and, when the host's checker takes the
    log as it is, against its replay of a copy."""
    if fsck_replays:
        fsck_copy = os.path.join(work, "fsck.img")
        shutil.copyfile(image, fsck_copy)
        r = run(["e2fsck", "-fy", fsck_copy])
        check(r.returncode in (0, 1), f"{label}: e2fsck -fy exit {r.returncode}: {r.stdout}")
    for n in blocks:
        mine = read_block(after, n)
        if fsck_replays:
            theirs = read_block(fsck_copy, n)
            check(mine == theirs, f"{label}: block {n}: kernel {mine[:8].hex()} e2fsck {theirs[:8].hex()}")
        if n in want:
            check(mine == want[n], f"{label}: block {n} holds {mine[:8].hex()}, wanted {want[n][:8].hex()}")
    r = run(["e2fsck", "-fn", after])
    check(r.returncode == 0, f"{label}: e2fsck -fn exit {r.returncode}:\n{r.stdout}{r.stderr}")


def kernel_result(work, image, log, label):
    blocks = changed_blocks(log)
    if not check(blocks is not None, f"{label}: no block dump", log):
        return None
    after = os.path.join(work, "after.img")
    rebuild(image, blocks, after)
    return after


def case_recover(a, work):
    image, b = make_volume(work)
    want, _ = host_log(work, image, b)
    log = boot(a, image, "jbdcase=recover")
    check("jbd-load 0 sequence 8\n" in log, "recover: load result or next transaction number", log)
    after = kernel_result(work, image, log, "recover")
    if after:
        compare_with_fsck(work, image, after, b, want, "recover")
        check(re.search(r"^Journal start:\s+0$", run(["dumpe2fs", "-h", after]).stdout, re.M),
              "recover: the log is not empty after the kernel's recovery")


def refused(a, work, image, label, expect, message):
    """The load fails (or goes on) with the message, and nothing outside the log changes."""
    log = boot(a, image, f"jbdcase=recover jbdexpect={expect}")
    check(message in log, f"{label}: no '{message}' message", log)
    return log


def case_revoke_count(a, work):
    image, b = make_volume(work)
    want, dump = host_log(work, image, b)
    index = int(re.search(r"type 5 \(revoke table\) at block (\d+)", dump).group(1))
    # lr_bytes far past the block: the reader must stay inside it.
    patch(image, log_block(image, index) * BS + 12, (0x7ffffff0).to_bytes(4, "big"))
    log = refused(a, work, image, "revoke-count", "0", "claims 2147483632 bytes in a 1024-byte block")
    after = kernel_result(work, image, log, "revoke-count")
    # The host's checker gives up on such a log; the kernel reads the entries the block holds.
    if after:
        compare_with_fsck(work, image, after, b, want, "revoke-count", fsck_replays=False)


def case_tag_outside(a, work):
    image, b = make_volume(work)
    host_log(work, image, b)
    dump = logdump(image)
    index = int(re.search(r"type 1 \(descriptor block\) at block (\d+)", dump).group(1))
    # The first tag names a block far past the 16 MB volume.
    patch(image, log_block(image, index) * BS + 12, (0x00ffff00).to_bytes(4, "big"))
    log = refused(a, work, image, "tag-outside", "5", "past the end of the file system")
    check("JBD: recovery failed" in log, "tag-outside: recovery not reported as failed", log)
    blocks = changed_blocks(log)
    check(blocks is not None and all(n < 16384 for n in blocks), "tag-outside: a write outside the volume")
    # The log stays for the checker.
    after = kernel_result(work, image, log, "tag-outside")
    if after:
        check(not re.search(r"^Journal start:\s+0$", run(["dumpe2fs", "-h", after]).stdout, re.M),
              "tag-outside: a failed recovery emptied the log")


def case_revoke_flood(a, work):
    """A 4 MB log whose one transaction is all revoke blocks, a million entries naming blocks
    past the 9 MB volume: they guard nothing and are left out, so recovery on a 48 MB machine
    neither runs out of memory nor waits for it."""
    image = os.path.join(work, "flood.img")
    r = run(MKE2FS + ["-J", "size=4", image, "9M"])
    check(r.returncode == 0, f"mke2fs: {r.stderr}")
    # Log index to volume block, from the extents stat lists; the indirect blocks left out.
    where = {}
    for lo, hi, start in re.findall(r"\((\d+)(?:-(\d+))?\):(\d+)", debugfs(image, "stat <8>")):
        for k in range(int(lo), int(hi or lo) + 1):
            where[k] = int(start) + k - int(lo)
    sb = bytearray(read_block(image, where[0]))
    maxlen, first, sequence = (int.from_bytes(sb[o:o + 4], "big") for o in (16, 20, 24))
    check(maxlen == 4096 and len(where) >= maxlen, f"revoke-flood: a log of {maxlen} blocks, {len(where)} mapped")
    per_block = (BS - 16) // 4
    revokes = maxlen - first - 2
    header = lambda kind: MAGIC + kind.to_bytes(4, "big") + sequence.to_bytes(4, "big")
    with open(image, "r+b") as f:
        for k in range(revokes):
            entries = b"".join((0x01000000 + k * per_block + e).to_bytes(4, "big") for e in range(per_block))
            f.seek(where[first + k] * BS)
            f.write(header(5) + BS.to_bytes(4, "big") + entries)
        f.seek(where[first + revokes] * BS)
        f.write(header(2) + bytes(BS - 12))
        sb[28:32] = first.to_bytes(4, "big")
        f.seek(where[0] * BS)
        f.write(sb)
    debugfs(image, "feature needs_recovery", write=True)
    log = boot(a, image, "jbdcase=recover", memory=48)
    check(f"JBD: {revokes * per_block} revoked blocks past the end of the file system skipped" in log,
          "revoke-flood: the entries past the volume were not skipped", log)
    check(f"jbd-load 0 sequence {sequence + 2}\n" in log, "revoke-flood: load result or next transaction", log)


def journal_sb_offset(image):
    return log_block(image, 0) * BS


def case_wrong_block_size(a, work):
    image, b = make_volume(work)
    host_log(work, image, b)
    patch(image, journal_sb_offset(image) + 12, (2048).to_bytes(4, "big"))
    log = refused(a, work, image, "wrong-block-size", "22", "JBD: no valid journal superblock found")
    blocks = changed_blocks(log)
    # Only the cleared recovery mark in the super block.
    check(blocks is not None and set(blocks) <= {1}, f"wrong-block-size: blocks changed {sorted(blocks or {})}")


def case_journal_too_short(a, work):
    # A log of 1000 blocks: creation refuses it, and so does the load, or every delete would
    # ask for more credits than its largest transaction holds.
    image, b = make_volume(work)
    patch(image, journal_sb_offset(image) + 16, (1000).to_bytes(4, "big"))
    refused(a, work, image, "journal-too-short", "22", "JBD: journal too short")


def case_bad_tail(a, work):
    image, b = make_volume(work)
    host_log(work, image, b)
    patch(image, journal_sb_offset(image) + 28, (5000).to_bytes(4, "big"))
    refused(a, work, image, "bad-tail", "22", "JBD: no valid journal superblock found")


def case_sequence_jump(a, work):
    image, b = make_volume(work)
    want, dump = host_log(work, image, b)
    # The third transaction's first block carries a number five ahead: the log ends before it.
    third = int(re.search(r"Found expected sequence 3, type \d \([a-z ]+\) at block (\d+)", dump).group(1))
    patch(image, log_block(image, third) * BS + 8, (8).to_bytes(4, "big"))
    # The first two transactions stand: the second block is replayed, the first revoked.
    want = {n: read_block(image, n) for n in b}
    want[b[1]] = data_file(work, "d1", 2, 1)[1][BS:]
    log = boot(a, image, "jbdcase=recover")
    check("jbd-load 0 sequence 4\n" in log, "sequence-jump: the log did not end at the jump", log)
    after = kernel_result(work, image, log, "sequence-jump")
    if after:
        compare_with_fsck(work, image, after, b, want, "sequence-jump")


def kernel_pattern(k):
    data = bytearray((i * 13 + k * 7 + 1) & 0xff for i in range(BS))
    if k == 0:
        data[0:4] = MAGIC
    return bytes(data)


def case_log(a, work):
    image, b = make_volume(work)
    chosen = ",".join(str(n) for n in b[:4])
    log = boot(a, image, f"jbdcase=log jbdblocks={chosen}")
    m = re.search(r"jbd-log (\d+) (\d+) committed (\d+)", log)
    if not check(m, "log: no transactions", log):
        return
    first, second = int(m.group(1)), int(m.group(2))
    mid = kernel_result(work, image, log, "log")
    if not mid:
        return
    dump = logdump(mid)
    tags = re.findall(r"FS block (\d+) logged at journal block \d+ \(flags (0x[0-9a-f]+)\)", dump)
    check(tags == [(str(b[0]), "0x1"), (str(b[1]), "0x2"), (str(b[2]), "0xa")], f"log: tags {tags}:\n{dump}")
    check(f"Found expected sequence {first}, type 2 (commit block)" in dump, f"log: no commit of {first}:\n{dump}")
    check(re.search(rf"Revoke FS block {b[3]}\b", dump), f"log: no revoke of {b[3]}:\n{dump}")
    check(f"Found expected sequence {second}, type 2 (commit block)" in dump, f"log: no commit of {second}:\n{dump}")
    # The host's checker replays the kernel's log.
    debugfs(mid, "feature needs_recovery", write=True)
    want = {b[k]: kernel_pattern(k) for k in range(3)}
    want[b[3]] = read_block(image, b[3])
    r = run(["e2fsck", "-fy", mid])
    check(r.returncode in (0, 1), f"log: e2fsck -fy exit {r.returncode}: {r.stdout}")
    for n, data in want.items():
        check(read_block(mid, n) == data, f"log: block {n} after e2fsck's replay: {read_block(mid, n)[:8].hex()}")


def case_log_end(a, work):
    image, b = make_volume(work)
    chosen = ",".join(str(n) for n in b[:4])
    log = boot(a, image, f"jbdcase=log-end jbdblocks={chosen}")
    after = kernel_result(work, image, log, "log-end")
    if not after:
        return
    for k in range(3):
        check(read_block(after, b[k]) == kernel_pattern(k), f"log-end: block {b[k]} not written home")
    check(read_block(after, b[3]) == read_block(image, b[3]), "log-end: the revoked block changed")
    r = run(["e2fsck", "-fn", after])
    check(r.returncode == 0, f"log-end: e2fsck -fn exit {r.returncode}:\n{r.stdout}{r.stderr}")
    check(re.search(r"^Journal start:\s+0$", run(["dumpe2fs", "-h", after]).stdout, re.M),
          "log-end: the log is not empty after the journal's end")


CASES = {"recover": case_recover, "revoke-count": case_revoke_count, "revoke-flood": case_revoke_flood, "tag-outside": case_tag_outside,
         "wrong-block-size": case_wrong_block_size, "bad-tail": case_bad_tail,
         "journal-too-short": case_journal_too_short,
         "sequence-jump": case_sequence_jump, "log": case_log, "log-end": case_log_end}


if __name__ == "__main__":
    peer.case_main(CASES, "jbd-peer-")
