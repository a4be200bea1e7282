#!/usr/bin/env python3
"""ext2 volumes made by the host's e2fsprogs, mounted by the kernel from the initial RAM disk.

usage: ext2-peer.py --ruze R --kernel K --case NAME

Each case makes images with mke2fs (explicit options: 128-byte inodes and only the features
the kernel knows), boots the test image with the ext2_peer suite, and checks what the kernel
did against the host's tools: the kernel's listing against the tree the image was made from
or against debugfs, its writes with e2fsck -fn after rebuilding the image from the blocks the
kernel printed, its statistics against dumpe2fs -h, and its messages for options, errors and
damaged volumes.
"""
import os, re, shutil, stat, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import check, FAILURES  # noqa: E402

MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", "-O", "none,filetype,sparse_super,large_file"]
peer.LOG_TAIL = 4000


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def fnv(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def make_tree(root, big=True):
    """Files of sizes around the indirect-block boundaries, holes, deep directories, links."""
    os.makedirs(root)
    sizes = [0, 1, 1023, 1024, 4095, 4096, 12 * 1024, 12 * 1024 + 1, 268 * 1024, 268 * 1024 + 1,
             300 * 1024 + 77]
    for n, size in enumerate(sizes):
        with open(os.path.join(root, f"size-{size}"), "wb") as f:
            f.write(bytes((i * 7 + n + (i >> 10)) & 0xff for i in range(size)))
    with open(os.path.join(root, "holes"), "wb") as f:
        f.write(b"start")
        f.seek(40 * 1024)
        f.write(b"middle")
        f.seek(290 * 1024 + 3)
        f.write(b"end")
    if big:
        # Past the double-indirect range of 1024-byte blocks: the triple-indirect tree.
        with open(os.path.join(root, "triple"), "wb") as f:
            f.write(b"head")
            f.seek((12 + 256 + 65536) * 1024 + 500)
            f.write(b"tail of a triple-indirect file")
    d = root
    for k in range(25):
        d = os.path.join(d, f"level{k}")
        os.mkdir(d)
    with open(os.path.join(d, "bottom"), "w") as f:
        f.write("at the bottom\n")
    os.mkdir(os.path.join(root, "wide"))
    for k in range(150):
        with open(os.path.join(root, "wide", f"entry-{k:04d}-" + "x" * (k % 40)), "w") as f:
            f.write(str(k) * k)
    os.symlink("f" * 59, os.path.join(root, "fast-59"))
    os.symlink("s" * 60, os.path.join(root, "slow-60"))
    os.symlink("wide/" + "t" * 300, os.path.join(root, "slow-long"))
    os.symlink("size-1", os.path.join(root, "to-size-1"))
    os.link(os.path.join(root, "size-1023"), os.path.join(root, "hard-1"))
    os.link(os.path.join(root, "size-1023"), os.path.join(root, "wide", "hard-2"))
    with open(os.path.join(root, "remove-me"), "w") as f:
        f.write("going away\n")
    with open(os.path.join(root, "append-me"), "w") as f:
        f.write("first part\n")
    if os.geteuid() == 0:
        os.mknod(os.path.join(root, "char-4-64"), 0o620 | stat.S_IFCHR, os.makedev(4, 64))
        os.mknod(os.path.join(root, "block-3-1"), 0o660 | stat.S_IFBLK, os.makedev(3, 1))
        os.mkfifo(os.path.join(root, "fifo"))


def host_listing(root):
    """path -> "mode|size|nlink|detail" in the form the kernel prints."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(p, root)
            st = os.lstat(p)
            mode = st.st_mode
            detail = "-"
            size = st.st_size
            if stat.S_ISREG(mode):
                with open(p, "rb") as f:
                    if st.st_size > 8 << 20:
                        data = f.read(65536)
                        f.seek(st.st_size - 65536)
                        data += f.read(65536)
                    else:
                        data = f.read()
                detail = "%08x/%d" % (fnv(data), st.st_size)
            elif stat.S_ISLNK(mode):
                detail = os.readlink(p)
            elif stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
                detail = "%d,%d" % (os.major(st.st_rdev), os.minor(st.st_rdev))
            if stat.S_ISDIR(mode):
                size = 0
            out[rel] = "%o|%d|%d|%s" % (mode, size, st.st_nlink, detail)
        dirnames.sort()
    return out


def boot(a, image, append, timeout=600):
    return peer.ktest_boot(a, image, "ext2_peer", append, timeout,
                           ("Oops", "kernel BUG", "Kernel panic", "EXT2-fs panic", "Unable to handle"))


def kernel_listing(log):
    m = re.search(r"e2list-begin\n(.*?)e2list-end", log, re.S)
    if not m:
        return None
    out = {}
    for line in m.group(1).splitlines():
        if line.startswith("e2 "):
            path, rest = line[3:].split("|", 1)
            out[path] = rest
    return out


def changed_blocks(log):
    m = re.search(r"e2dump-begin (\d+)\n(.*?)e2dump-end", log, re.S)
    if not m:
        return None
    blocks = {}
    for line in m.group(2).splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] == "e2b":
            blocks.setdefault(int(parts[1]), {})[int(parts[2])] = bytes.fromhex(parts[3])
    return {n: b"".join(v[k] for k in sorted(v)) for n, v in blocks.items()}


def rebuild(image, blocks, out):
    shutil.copyfile(image, out)
    with open(out, "r+b") as f:
        for n, data in blocks.items():
            f.seek(n * 1024)
            f.write(data)


def statfs_of(log):
    m = re.search(r"e2statfs type=(\w+) bsize=(\d+) blocks=(\d+) bfree=(\d+) bavail=(\d+) files=(\d+) ffree=(\d+)", log)
    return m and {"type": m.group(1), "bsize": int(m.group(2)), "blocks": int(m.group(3)), "bfree": int(m.group(4)),
                  "bavail": int(m.group(5)), "files": int(m.group(6)), "ffree": int(m.group(7))}


def dumpe2fs_counts(image):
    text = run(["dumpe2fs", "-h", image]).stdout
    get = lambda key: int(re.search(r"^" + key + r":\s+(\d+)", text, re.M).group(1))
    return {"bfree": get("Free blocks"), "ffree": get("Free inodes"), "files": get("Inode count"),
            "blocks": get("Block count"), "reserved": get("Reserved block count")}


def debugfs(image, *commands, write=False):
    cmd = ["debugfs"] + (["-w"] if write else [])
    for c in commands:
        cmd += ["-R", c] if len(commands) == 1 else []
    if len(commands) > 1:
        with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as f:
            f.write("\n".join(commands) + "\n")
        cmd += ["-f", f.name]
    r = run(cmd + [image])
    return r.stdout + r.stderr


def mkimage(work, name, tree, size, *options):
    image = os.path.join(work, name)
    r = run(MKE2FS + list(options) + (["-d", tree] if tree else []) + [image, size])
    check(r.returncode == 0, f"mke2fs {options}: {r.stderr}")
    return image


def compare_listing(got, want, what):
    if got is None:
        return check(False, f"{what}: no listing from the kernel")
    for path in sorted(set(want) | set(got)):
        if path == "/":
            continue
        check(got.get(path) == want.get(path), f"{what}: {path}: kernel {got.get(path)} host {want.get(path)}")


def no_changes(log, what):
    blocks = changed_blocks(log)
    check(blocks is not None, f"{what}: no block dump")
    check(not blocks, f"{what}: blocks changed on a refused or read-only mount: {sorted(blocks or {})[:10]}")


# ---------------------------------------------------------------------------------------------

def case_read(a, work, label, *options):
    tree = os.path.join(work, "tree")
    make_tree(tree, big="-b" in options and options[options.index("-b") + 1] == "1024")
    image = mkimage(work, "read.img", tree, "12M", *options)
    log = boot(a, image, "e2mount=ro")
    check("ktest: 1 passed, 0 failed" in log, f"{label}: suite failed", log)
    compare_listing(kernel_listing(log), host_listing(tree), label)
    no_changes(log, label)
    st, host = statfs_of(log), dumpe2fs_counts(image)
    check(st and st["bfree"] == host["bfree"] and st["ffree"] == host["ffree"] and st["files"] == host["files"],
          f"{label}: statfs {st} against dumpe2fs {host}")
    check(st and st["bavail"] == max(0, host["bfree"] - host["reserved"]), f"{label}: available blocks {st}")
    # Total blocks leave out what dumpe2fs shows as the groups' own: super-block and
    # descriptor copies, bitmaps and inode tables.
    full = run(["dumpe2fs", image]).stdout
    field = lambda key: int(re.search(r"^" + key + r":\s+(\d+)", full, re.M).group(1))
    groups = len(re.findall(r"^Group \d+:", full, re.M))
    copies = len(re.findall(r"[Ss]uperblock at", full))
    descriptor_blocks = (groups * 32 + field("Block size") - 1) // field("Block size")
    overhead = field("First block") + copies * (1 + descriptor_blocks) + groups * (2 + field("Inode blocks per group"))
    check(st and st["blocks"] == host["blocks"] - overhead, f"{label}: total blocks {st} against {host['blocks']} - {overhead}")


def case_write(a, work, label, *options):
    tree = os.path.join(work, "tree")
    make_tree(tree, big=False)
    image = mkimage(work, "write.img", tree, "12M", *options)
    log = boot(a, image, "e2mount=rw e2ops=1")
    check("ktest: 1 passed, 0 failed" in log, f"{label}: suite failed", log)
    blocks = changed_blocks(log)
    if not check(blocks, f"{label}: no changed blocks", log):
        return
    after = os.path.join(work, "after.img")
    rebuild(image, blocks, after)
    fsck = run(["e2fsck", "-fn", after])
    check(fsck.returncode == 0, f"{label}: e2fsck -fn exit {fsck.returncode}:\n{fsck.stdout}{fsck.stderr}")
    # The tree as debugfs extracts it, with link counts from its stat, against the kernel's.
    out = os.path.join(work, "extracted")
    os.mkdir(out)
    debugfs(after, f"rdump / {out}")
    extracted = os.path.join(out, os.listdir(out)[0]) if len(os.listdir(out)) == 1 else out
    want = host_listing(extracted)
    want.pop("/lost+found", None)
    got = kernel_listing(log)
    got.pop("/after-listing", None)
    names = sorted(got)
    stats = debugfs(after, *[f"stat \"{p}\"" for p in names])
    records = re.split(r"(?m)^(?=Inode: \d+)", stats)[1:]
    check(len(records) == len(names), f"{label}: debugfs stat found {len(records)} of {len(names)} names")
    kinds = {0o020000: "character special", 0o060000: "block special", 0o010000: "FIFO"}
    for path, record in zip(names, records):
        fields = got[path].split("|")
        links = re.search(r"Links: (\d+)", record)
        check(links and int(links.group(1)) == int(fields[2]),
              f"{label}: {path}: kernel links {fields[2]}, debugfs {links and links.group(1)}")
        kind = kinds.get(int(fields[0], 8) & 0o170000)
        if kind:
            # rdump leaves device nodes and FIFOs out: their type and number come from stat.
            check(f"Type: {kind}" in record, f"{label}: {path}: debugfs type {record[:60]}")
            if fields[3] != "-":
                major, minor = (int(x) for x in fields[3].split(","))
                check(f"Device major/minor number: {major:02d}:{minor:02d}" in record,
                      f"{label}: {path}: device {fields[3]} against {record[-80:]}")
            got.pop(path)
    got.pop("/", None)
    want.pop("/", None)
    # rdump writes hard links as copies: compare all but the link counts.
    for path in sorted(set(want) | set(got)):
        g, w = got.get(path), want.get(path)
        if g and w:
            g, w = g.split("|"), w.split("|")
            del g[2], w[2]
            g, w = "|".join(g), "|".join(w)
        check(g == w, f"{label}: {path}: kernel {g} debugfs {w}")
    st, host = statfs_of(log), dumpe2fs_counts(after)
    check(st and st["bfree"] == host["bfree"] and st["ffree"] == host["ffree"],
          f"{label}: statfs {st} against dumpe2fs -h {host}")
    state = run(["dumpe2fs", "-h", after]).stdout
    check(re.search(r"^Filesystem state:\s+clean", state, re.M), f"{label}: not clean after unmount")
    check(re.search(r"^Mount count:\s+1$", state, re.M), f"{label}: mount count not raised")


def case_options(a, work):
    def volume(name, *sets):
        image = mkimage(work, name, None, "4M", "-b", "1024")
        for s in sets:
            debugfs(image, s, write=True)
        return image

    # Mount-count and check-interval warnings; a negative maximum turns the count check off.
    log = boot(a, volume("count.img", "ssv max_mnt_count 3", "ssv mnt_count 7"), "e2mount=rw")
    check("EXT2-fs warning: maximal mount count reached, running e2fsck is recommended" in log, "mount-count warning", log)
    log = boot(a, volume("nocount.img", "ssv max_mnt_count -1", "ssv mnt_count 700"), "e2mount=rw")
    check("maximal mount count" not in log, "mount-count warning with a maximum of -1", log)
    log = boot(a, volume("interval.img", "ssv checkinterval 10", "ssv lastcheck 1000"), "e2mount=rw")
    check("EXT2-fs warning: checktime reached, running e2fsck is recommended" in log, "check-interval warning", log)
    # Reserved blocks: every free block reserved.
    image = volume("reserved.img")
    free = dumpe2fs_counts(image)["bfree"]
    debugfs(image, f"ssv r_blocks_count {free}", write=True)
    log = boot(a, image, "e2mount=rw e2ops=3")
    check("ktest: 1 passed" in log and "e2reserved user -28" in log and "e2reserved root 0" in log,
          "reserved blocks kept from an ordinary user", log)
    image = volume("remount.img")
    log = boot(a, image, "e2mount=rw e2ops=2")
    check("ktest: 1 passed" in log and "e2remount 0 -30 0 0" in log, "remount read-only and back", log)
    after = os.path.join(work, "remount-after.img")
    rebuild(image, changed_blocks(log) or {}, after)
    fsck = run(["e2fsck", "-fn", after])
    state = run(["dumpe2fs", "-h", after]).stdout
    check(fsck.returncode == 0 and re.search(r"^Mount count:\s+2$", state, re.M) and
          re.search(r"^Filesystem state:\s+clean", state, re.M), f"after the remounts: {fsck.stdout}{state}")
    check("while-rw" in debugfs(after, "ls /"), "a directory made after the remount is on the volume")
    log = boot(a, volume("minixdf.img"), "e2mount=ro e2opts=minixdf")
    check(re.search(r"e2statfs type=ef53 bsize=1024 blocks=4096 ", log), "minixdf counts every block", log)
    log = boot(a, volume("debug.img"), "e2mount=rw e2opts=debug,errors=continue,resuid=0x10,resgid=017")
    check(re.search(r"\[EXT II FS 0\.5b, 95/08/09, bs=1024, fs=1024, gc=1, bpg=8192, ipg=\d+, mo=0018\]", log),
          "debug line", log)
    for opts, text in (("errors", "EXT2-fs: the errors option requires an argument"),
                       ("errors=sometimes", "EXT2-fs: Invalid errors option: sometimes"),
                       ("resuid=12x", "EXT2-fs: Invalid resuid option: x"),
                       ("sb", "EXT2-fs: the sb option requires an argument"),
                       ("colour=blue", "EXT2-fs: Unrecognized mount option colour")):
        log = boot(a, volume("opt.img"), f"e2mount=rw e2opts={opts} e2expect=22")
        check(text in log and "ktest: 1 passed" in log, f"option {opts}", log)
        no_changes(log, f"option {opts}")


def case_features(a, work):
    def volume(name, *sets):
        image = mkimage(work, name, None, "4M", "-b", "1024")
        for s in sets:
            debugfs(image, s, write=True)
        return image

    # Revision 0, and a revision above 1 that is mounted read-only whatever was asked.
    tree = os.path.join(work, "rev0tree")
    os.makedirs(os.path.join(tree, "d"))
    open(os.path.join(tree, "d", "f"), "w").write("revision 0\n")
    image = os.path.join(work, "rev0.img")
    run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-r", "0", "-O", "none", "-d", tree, image, "4M"])
    log = boot(a, image, "e2mount=rw")
    check("ktest: 1 passed" in log and "e2mkdir-result 0" in log, "revision 0 read-write", log)
    compare_listing(kernel_listing(log), host_listing(tree), "revision 0")
    # The super-block copy of group 1 and the descriptors after it.
    image = os.path.join(work, "backup.img")
    run(MKE2FS + ["-b", "1024", "-d", tree, image, "12M"])
    with open(image, "r+b") as f:
        f.seek(1024 + 56)
        f.write(b"\0\0")
    log = boot(a, image, "e2mount=ro")
    check("VFS: Can't find ext2 filesystem on dev" in log, "the damaged primary super block is refused", log)
    log = boot(a, image, "e2mount=ro e2opts=sb=8193")
    check("ktest: 1 passed" in log, "mounted from the copy at 8193", log)
    compare_listing(kernel_listing(log), host_listing(tree), "sb=8193")
    log = boot(a, volume("rev2.img", "ssv rev_level 2"), "e2mount=rw")
    check("EXT2-fs warning: revision level too high, forcing read-only mode" in log and "e2mkdir-result -30" in log,
          "revision 2 forced read-only", log)
    # Feature words.
    log = boot(a, volume("incompat.img", "ssv feature_incompat 0x102"), "e2mount=ro e2expect=22")
    check(re.search(r"EXT2-fs: [^:]+: couldn't mount because of unsupported optional features \(100\)", log),
          "unknown incompatible feature refused", log)
    log = boot(a, volume("recover.img", "ssv feature_compat 4", "ssv feature_incompat 6"), "e2mount=ro e2expect=22")
    check(re.search(r"couldn't mount because of unsupported optional features \(4\)", log), "journal recovery refused", log)
    log = boot(a, volume("journal.img", "ssv feature_compat 4"), "e2mount=ro")
    check(re.search(r"EXT2-fs warning \(device .+?\): ext2_read_super: mounting ext3 filesystem as ext2", log),
          "journalled volume mounted with the warning", log)
    log = boot(a, volume("rocompat.img", "ssv feature_ro_compat 0x83"), "e2mount=rw e2expect=22")
    check(re.search(r"couldn't mount RDWR because of unsupported optional features \(80\)", log), "read-write refused", log)
    log = boot(a, volume("rocompat.img", "ssv feature_ro_compat 0x83"), "e2mount=ro")
    check("ktest: 1 passed" in log and "e2mkdir-result -30" in log, "read-only mount of an unknown ro feature", log)
    # errors=remount-ro after a damaged directory entry.
    image = volume("errors.img", "mkdir bad")
    block = int(re.findall(r"^(\d+)$", debugfs(image, "bmap /bad 0"), re.M)[-1])
    with open(image, "r+b") as f:
        f.seek(block * 1024 + 4)
        f.write(b"\0\0")
    log = boot(a, image, "e2mount=rw e2opts=errors=remount-ro")
    check(re.search(r"EXT2-fs error \(device .+?\): ext2_check_page: bad entry in directory #\d+: "
                    r"rec_len is smaller than minimal - offset=0, inode=\d+, rec_len=0, name_len=1", log),
          "the damaged entry reported", log)
    check("Remounting filesystem read-only" in log and "e2mkdir-result -30" in log, "remounted read-only", log)


def damaged_volume(work, name, *sets, patch=None):
    tree = os.path.join(work, name + ".tree")
    os.makedirs(os.path.join(tree, "dir"))
    open(os.path.join(tree, "dir", "file"), "w").write("data\n" * 100)
    image = mkimage(work, name, tree, "4M", "-b", "1024", "-g", "1024")
    for s in sets:
        debugfs(image, s, write=True)
    if patch:
        patch(image)
    return image


def case_bad(a, work):
    def damaged(name, *sets, patch=None):
        return damaged_volume(work, name, *sets, patch=patch)

    def dir_block(image, path):
        return int(re.findall(r"^(\d+)$", debugfs(image, f"bmap {path} 0"), re.M)[-1])

    def poke(offset_of, data):
        def patch(image):
            with open(image, "r+b") as f:
                f.seek(offset_of(image))
                f.write(data)
        return patch

    refused = [
        ("bpg0.img", ["ssv blocks_per_group 0"], None, "EXT2-fs: group descriptors corrupted!"),
        ("ipg0.img", ["ssv inodes_per_group 0"], None, "EXT2-fs: group descriptors corrupted!"),
        ("groups.img", ["ssv blocks_count 3000000"], None, "not in group"),
        ("inodes.img", ["ssv inodes_count 100000"], None, "EXT2-fs: group descriptors corrupted!"),
        ("table.img", ["set_bg 2 inode_table 99999999"], None,
         "ext2_check_descriptors: Inode table for group 2 not in group (block 99999999)!"),
        ("bitmap.img", ["set_bg 1 block_bitmap 5"], None,
         "ext2_check_descriptors: Block bitmap for group 1 not in group (block 5)!"),
        # Group 1 (blocks 1025-2048) holds the super-block copy at 1025 and its descriptors at 1026.
        ("bitmap-on-copy.img", ["set_bg 1 block_bitmap 1025"], None,
         "ext2_check_descriptors: Block bitmap for group 1 inside its super-block copy (block 1025)!"),
        ("table-on-copy.img", ["set_bg 3 inode_table 3074"], None,
         "ext2_check_descriptors: Inode table for group 3 inside its super-block copy (block 3074)!"),
        ("ipgodd.img", ["ssv inodes_per_group 1001"], None, "EXT2-fs: group descriptors corrupted!"),
        ("bpgbig.img", ["ssv blocks_per_group 9000"], None, "EXT2-fs: #blocks per group too big: 9000"),
        ("logbs.img", ["ssv log_block_size 7"], None, "VFS: Unsupported blocksize on dev"),
        ("frag.img", ["ssv log_cluster_size 1"], None, "EXT2-fs: fragsize 2048 != blocksize 1024 (not supported yet)"),
        ("isize.img", ["ssv inode_size 256"], None, "EXT2-fs: unsupported inode size: 256"),
        ("rootfile.img", ["sif <2> mode 0100644"], None, "EXT2-fs: corrupt root inode, run e2fsck"),
        ("rootgone.img", ["sif <2> links_count 0", "sif <2> dtime 1"], None,
         "EXT2-fs: corrupt root inode, run e2fsck"),
        ("magic.img", [], poke(lambda im: 1024 + 56, b"\x34\x12"), "VFS: Can't find ext2 filesystem on dev"),
    ]
    for name, sets, patch, text in refused:
        log = boot(a, damaged(name, *sets, patch=patch), "e2mount=ro e2expect=22")
        check("ktest: 1 passed" in log and text in log, f"{name}: refused with '{text}'", log)
        no_changes(log, name)
    # Damage below a mounted volume: the operation fails with the message, nothing changes.
    cases = [
        ("reclen0.img", lambda im: dir_block(im, "/dir") * 1024 + 4, b"\0\0",
         "bad entry in directory #12: rec_len is smaller than minimal"),
        ("reclen-past.img", lambda im: dir_block(im, "/dir") * 1024 + 16, b"\x00\x08",
         "bad entry in directory #12: directory entry across blocks"),
        ("reclen-odd.img", lambda im: dir_block(im, "/dir") * 1024 + 4, b"\x0e\x00",
         "bad entry in directory #12: unaligned directory entry"),
    ]
    for name, where, data, text in cases:
        log = boot(a, damaged(name, patch=poke(where, data)), "e2mount=ro")
        # The page that fails its check is passed over: the directory lists empty.
        check("ktest: 1 passed" in log and text in log and "e2 /dir/file" not in log, f"{name}: '{text}'", log)
        no_changes(log, name)
    log = boot(a, damaged("pointer.img", "sif /dir/file block[0] 3999999"), "e2mount=ro")
    check("ktest: 1 passed" in log and re.search(r"e2 /dir/file\|100644\|500\|1\|[0-9a-f]{8}/-5", log),
          "a block pointer past the device fails the read", log)
    no_changes(log, "pointer.img")


def case_rmdir_damaged(a, work):
    # A directory whose block fails its check may still name files: it is not empty, and
    # removing it would leave them allocated with no name.
    def zero_first_reclen(image):
        block = int(re.findall(r"^(\d+)$", debugfs(image, "bmap /dir 0"), re.M)[-1])
        with open(image, "r+b") as f:
            f.seek(block * 1024 + 4)
            f.write(b"\0\0")
    image = damaged_volume(work, "rmdir.img", patch=zero_first_reclen)
    log = boot(a, image, "e2mount=rw e2opts=errors=continue e2rmdir=/e2/dir")
    check("ktest: 1 passed" in log and "e2rmdir-result -39" in log, "the damaged directory is not removed", log)
    check(re.search(r"^e2 /dir\|40755\|", log, re.M), "the damaged directory is still listed", log)
    blocks = changed_blocks(log)
    check(blocks is not None, "rmdir: no block dump", log)
    after = os.path.join(work, "rmdir-after.img")
    rebuild(image, blocks or {}, after)
    state = debugfs(after, "testi <12>")
    check("marked in use" in state, "the damaged directory's inode is still in use", state)
    state = debugfs(after, "testi <13>")
    check("marked in use" in state, "the file's inode is still in use", state)


def case_system_zone(a, work):
    # Blocks of a group's inode table stay its own whatever a file or the bitmap claims.
    def inode_table(image):
        m = re.search(r"Inode table at (\d+)-(\d+)", run(["dumpe2fs", image]).stdout)
        return int(m.group(1)), int(m.group(2))
    probe = damaged_volume(work, "probe.img")
    first, last = inode_table(probe)
    # A file whose block lies in the table: removing it must not free the table block.
    image = damaged_volume(work, "free.img", f"sif /dir/file block[0] {first}")
    log = boot(a, image, "e2mount=rw e2opts=errors=continue e2unlink=/e2/dir/file")
    check("ktest: 1 passed" in log and "e2unlink-result 0" in log, "the file is removed", log)
    check("Freeing blocks in system zones - Block = %d, count = 1" % first in log, "the free reported", log)
    blocks = changed_blocks(log)
    check(blocks is not None, "free: no block dump", log)
    after = os.path.join(work, "free-after.img")
    rebuild(image, blocks or {}, after)
    state = debugfs(after, f"testb {first}")
    check("marked in use" in state, "the inode-table block stays in use", state)
    # A bitmap that shows a whole byte of the table free: a new file must not get those blocks.
    start = first + (8 - (first - 1) % 8) % 8
    if start == first:
        start += 8
    check(start + 7 <= last, "an aligned byte inside the inode table")
    image = damaged_volume(work, "alloc.img", f"freeb {start} 8")
    log = boot(a, image, "e2mount=rw e2opts=errors=continue e2write=/e2/new")
    check("ktest: 1 passed" in log and "e2write-result 0" in log, "the new file is written", log)
    check("Allocating block in system zone - block = %d" % start in log, "the allocation reported", log)
    blocks = changed_blocks(log) or {}
    after = os.path.join(work, "alloc-after.img")
    rebuild(image, blocks, after)
    ino = int(re.search(r"Inode:\s+(\d+)", debugfs(after, "stat /new")).group(1))
    per_group = int(re.search(r"Inodes per group:\s+(\d+)", run(["dumpe2fs", "-h", image]).stdout).group(1))
    # Only the blocks holding the root and the new inode (128 bytes each) may change.
    holders = {first, first + (ino - 1) % per_group * 128 // 1024}
    overwritten = sorted(b for b in blocks if first <= b <= last and b not in holders)
    check(not overwritten, f"inode-table blocks overwritten: {overwritten}", log)


def groups_of(image):
    """Per group: first block, the blocks of its own records (super-block and descriptor
    copies, bitmaps, inode table) as one run, and its free-block count."""
    out = []
    for m in re.finditer(r"^Group (\d+): \(Blocks (\d+)-(\d+)\)(.*?)(?=^Group |\Z)", run(["dumpe2fs", image]).stdout,
                         re.M | re.S):
        text = m.group(4)
        table = re.search(r"Inode table at (\d+)-(\d+)", text)
        out.append({"start": int(m.group(2)), "copy": "superblock at" in text,
                    "bitmap": int(re.search(r"Block bitmap at (\d+)", text).group(1)),
                    "table_end": int(table.group(2)),
                    "free": int(re.search(r"^\s+(\d+) free blocks,", text, re.M).group(1))})
    return out


def fill_pattern(seed, n):
    return bytes(((k * 131 + seed + (k >> 10)) & 0xff) for k in range(n))


def false_free_metadata(a, work, image, boot, label):
    """A bitmap (and counts) calling a group's super-block copy, descriptor copy, bitmaps and
    inode table free; files written until the allocation reaches that group: the records are
    marked in use again, no file gets them and nothing of them is overwritten."""
    groups = groups_of(image)
    # The first group with copies that the files reach by filling the group before it.
    g = next(k for k in range(1, len(groups)) if groups[k]["copy"] and groups[k - 1]["free"])
    first, last = groups[g]["start"], groups[g]["table_end"]
    count = last - first + 1
    total_free = int(re.search(r"^Free blocks:\s+(\d+)", run(["dumpe2fs", "-h", image]).stdout, re.M).group(1))
    debugfs(image, f"freeb {first} {count}", f"set_bg {g} free_blocks_count {groups[g]['free'] + count}",
            f"ssv free_blocks_count {total_free + count}", write=True)
    # 17 blocks a file (one indirect); past the free blocks before the group by some 40.
    files = (sum(x["free"] for x in groups[:g]) + 40) // 17 + 1
    log = boot(a, image, f"e2mount=rw e2opts=errors=continue e2fill={files}")
    check("ktest: 1 passed" in log and "e2fill-result 0" in log, f"{label}: the files are written", log)
    check(f"Allocating block in system zone - block = {first}" in log,
          f"{label}: the super-block copy's allocation reported", log)
    blocks = changed_blocks(log)
    if not check(blocks is not None, f"{label}: no block dump", log):
        return
    # The copies stay as they were; the bitmaps and the table change only as records.
    original = open(image, "rb").read()
    for b in range(first, groups[g]["bitmap"]):
        check(b not in blocks or blocks[b] == original[b * 1024:(b + 1) * 1024],
              f"{label}: group {g}'s copy block {b} overwritten")
    after = os.path.join(work, label + ".after.img")
    rebuild(image, blocks, after)
    # e2fsck may find the false free blocks the allocation never reached, and nothing else.
    fsck = run(["e2fsck", "-fn", after])
    report = f"{label}: e2fsck -fn exit {fsck.returncode}:\n{fsck.stdout}{fsck.stderr}"
    problems = [line for line in fsck.stdout.splitlines() if line.strip() and not re.match(
        r"Pass \d|Fix\? no|Free blocks count wrong|.*WARNING: Filesystem still has errors|\S+: \d+/\d+ files", line)]

    def only_false_free(line):
        m = re.match(r"Block bitmap differences:\s+(.*)", line)
        runs = re.findall(r"\+\(?(\d+)(?:--(\d+))?\)?", m.group(1)) if m else []
        return m and len(runs) == len(m.group(1).split()) and \
            all(first <= int(lo) and int(hi or lo) <= last for lo, hi in runs)
    check(fsck.returncode in (0, 4) and all(only_false_free(line) for line in problems), report)
    used = debugfs(after, f"testb {first}")
    check("marked in use" in used, f"{label}: the super-block copy left free", used)
    for k in range(files):
        owned = [int(x) for x in debugfs(after, f"blocks /fill-{k}").split() if x.isdigit()]
        check(not [b for b in owned if first <= b <= last], f"{label}: /fill-{k} has blocks {owned}")
        got = os.path.join(work, f"fill-{k}")
        debugfs(after, f"dump /fill-{k} {got}")
        data = open(got, "rb").read() if os.path.exists(got) else b""
        check(data == fill_pattern(k, 16 * 1024), f"{label}: /fill-{k} reads back")


def case_false_free_metadata(a, work):
    image = mkimage(work, "false-free.img", None, "4M", "-b", "1024", "-g", "256", "-N", "128")
    false_free_metadata(a, work, image, boot, "false-free-metadata")


def case_prealloc_past_end(a, work):
    """The last group's bitmap goes on past the volume's end; a bitmap calling those bits free
    must not let a file's preallocation run off the volume. One group of blocks 1-995: only
    993-995 free, in the bitmap's last byte within the volume, the padding after them cleared."""
    image = mkimage(work, "past-end.img", None, "996K", "-b", "1024", "-g", "1024", "-N", "64")
    text = run(["dumpe2fs", image]).stdout
    free = int(re.search(r"^\s+Free blocks: (\d+)-", text, re.M).group(1))
    bitmap = int(re.search(r"Block bitmap at (\d+)", text).group(1))
    debugfs(image, f"setb {free} {993 - free}", "set_bg 0 free_blocks_count 3", "ssv free_blocks_count 3",
            "ssv r_blocks_count 0", write=True)
    with open(image, "r+b") as f:
        # Bits 995-1023 stand for blocks past the end; bits 992-994 (blocks 993-995) are free.
        f.seek(bitmap * 1024 + 124)
        f.write(bytes(4))
    log = boot(a, image, "e2mount=rw e2opts=errors=continue e2write=/e2/new")
    # Three blocks on the volume for a page of four.
    check("ktest: 1 passed" in log and "e2write-result -28" in log, "the fourth block finds no space", log)
    check("not in datazone" not in log and "blocks count" not in log, "no block past the end taken", log)
    blocks = changed_blocks(log)
    if not check(blocks is not None, "past-end: no block dump", log):
        return
    after = os.path.join(work, "past-end-after.img")
    rebuild(image, blocks, after)
    owned = [int(x) for x in debugfs(after, "blocks /new").split() if x.isdigit()]
    check(all(b < 996 for b in owned), f"the file's blocks {owned}")


def case_direct_hole_pointer(a, work):
    # A block pointer of all ones is the value direct I/O uses for a hole: writing through it
    # fails with an I/O error instead of stopping the kernel.
    image = damaged_volume(work, "direct.img", "sif /dir/file block[0] 0xffffffff")
    log = boot(a, image, "e2mount=rw e2opts=errors=continue e2direct=/e2/dir/file")
    check("ktest: 1 passed" in log and "e2direct-result -5" in log, "the direct write fails with -EIO", log)


def case_indirect_read_error(a, work):
    # An indirect block that cannot be read leaves the blocks behind it unread: reading them
    # fails instead of returning whatever the page held.
    tree = os.path.join(work, "ind.tree")
    os.makedirs(tree)
    open(os.path.join(tree, "big"), "wb").write(bytes(range(256)) * 80)
    image = mkimage(work, "ind.img", tree, "4M", "-b", "1024", "-g", "1024")
    debugfs(image, "sif /big block[IND] 3999999", write=True)
    log = boot(a, image, "e2mount=ro")
    check("ktest: 1 passed" in log and re.search(r"e2 /big\|100644\|20480\|1\|[0-9a-f]{8}/-5", log),
          "reading past the unreadable indirect block fails", log)
    no_changes(log, "ind.img")


def case_unlinked_inode_named(a, work):
    # An entry naming an inode whose link count is 0: using it on a read-only mount must not
    # delete it, or the disk changes under a mount that promised not to change it.
    image = damaged_volume(work, "nlink0.img", "sif /dir/file links_count 0")
    log = boot(a, image, "e2mount=ro")
    check("ktest: 1 passed" in log, "the read-only mount is listed", log)
    no_changes(log, "nlink0.img")


def case_release_past_a_cleared_bit(a, work):
    """A file's blocks already free in a damaged group's bitmap are reported, and the release
    goes on: the blocks of the healthy groups must not stay marked in use and owned by nothing."""
    tree = os.path.join(work, "rel.tree")
    os.makedirs(tree)
    open(os.path.join(tree, "big"), "wb").write(bytes(range(256)) * 6144)
    image = mkimage(work, "rel.img", tree, "4M", "-b", "1024", "-g", "1024")
    owned = [int(x) for x in debugfs(image, "blocks /big").split() if x.isdigit()]
    check(any(b < 1025 for b in owned) and any(1025 <= b < 2049 for b in owned),
          f"the file spans groups 0 and 1: {owned[:3]}..{owned[-3:]}")
    bitmap = int(re.search(r"Block bitmap at (\d+)", run(["dumpe2fs", image]).stdout).group(1))
    with open(image, "r+b") as f:
        f.seek(bitmap * 1024)
        f.write(bytes(128))
    log = boot(a, image, "e2mount=rw e2opts=errors=continue e2unlink=/e2/big")
    check("e2unlink-result 0" in log, "the unlink succeeds", log)
    check("bit already cleared" in log, "the free bits are reported", log)
    blocks = changed_blocks(log)
    if not check(blocks is not None, "release: no block dump", log):
        return
    after = os.path.join(work, "rel-after.img")
    rebuild(image, blocks, after)
    text = run(["e2fsck", "-fn", after]).stdout
    m = re.search(r"Block bitmap differences: +(.*)", text)
    stale = [r for r in (m.group(1).split() if m else []) if r.startswith("-")]
    check(not stale, f"blocks left marked in use: {stale}", text)


CASES = {
    "read-1k": lambda a, w: case_read(a, w, "read-1k", "-b", "1024", "-g", "2048", "-r", "1"),
    "read-2k": lambda a, w: case_read(a, w, "read-2k", "-b", "2048", "-g", "1024", "-r", "1"),
    "read-4k": lambda a, w: case_read(a, w, "read-4k", "-b", "4096", "-r", "1", "-N", "400"),
    "write-1k": lambda a, w: case_write(a, w, "write-1k", "-b", "1024", "-g", "1024", "-r", "1"),
    "write-4k": lambda a, w: case_write(a, w, "write-4k", "-b", "4096", "-r", "1"),
    "options": case_options,
    "features": case_features,
    "bad-input": case_bad,
    "rmdir-damaged": case_rmdir_damaged,
    "system-zone": case_system_zone,
    "false-free-metadata": case_false_free_metadata,
    "prealloc-past-end": case_prealloc_past_end,
    "direct-hole-pointer": case_direct_hole_pointer,
    "indirect-read-error": case_indirect_read_error,
    "unlinked-inode-named": case_unlinked_inode_named,
    "release-past-a-cleared-bit": case_release_past_a_cleared_bit,
}


if __name__ == "__main__":
    peer.case_main(CASES, "ext2-peer-")
