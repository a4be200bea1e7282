#!/usr/bin/env python3
"""romfs images made by the host's genromfs, and damaged copies of them, mounted by the kernel.

usage: romfs-peer.py --ruze R --kernel K --userland DIR --case NAME

The guest program romfs-peer mounts the images given as IDE disks, lists them with getdents
and lstat, reads every file and prints what it saw; the host compares that with the tree
genromfs was given (modes, sizes, contents, link targets, device numbers, inode numbers from
the image's own headers) and checks that damaged images are refused or end a walk cleanly.
"""
import os, re, stat, struct, subprocess, sys, tempfile, shutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import check  # noqa: E402
from image_peer import pattern, fnv  # noqa: E402
import image_peer  # noqa: E402

def genromfs(src, img, volume):
    r = subprocess.run(["genromfs", "-d", src, "-f", img, "-V", volume], capture_output=True, text=True)
    check(r.returncode == 0, "genromfs " + img, r.stdout + r.stderr)
    image_peer.pad_image(img)


def make_tree(root):
    os.makedirs(root)
    files = {}
    for n, size in enumerate([0, 1, 1023, 1024, 4095, 4096, 4097, 10000, 70001]):
        files["size-%d" % size] = pattern(size, n)
    files["a" * 15] = b"fifteen\n"
    files["b" * 16] = b"sixteen\n"
    files["long-" + "n" * 95] = b"a hundred characters\n"
    files["sub/deeper/bottom"] = b"at the bottom\n"
    files["sub/inner"] = pattern(5000, 3)
    for name, data in files.items():
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, 0o644)
    with open(os.path.join(root, "run.sh"), "wb") as f:
        f.write(b"#!/bin/sh\n")
    os.chmod(os.path.join(root, "run.sh"), 0o755)
    os.symlink("sub/deeper/bottom", os.path.join(root, "to-bottom"))
    os.link(os.path.join(root, "size-10000"), os.path.join(root, "sub", "hard"))
    devices = os.geteuid() == 0
    if devices:
        os.mknod(os.path.join(root, "block-3-1"), 0o600 | stat.S_IFBLK, os.makedev(3, 1))
        os.mknod(os.path.join(root, "char-4-64"), 0o600 | stat.S_IFCHR, os.makedev(4, 64))
        os.mkfifo(os.path.join(root, "fifo"))
    return devices


def expected(root):
    """relative path -> (mode, size, detail) as the kernel should report it."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(p, root)
            st = os.lstat(p)
            m = st.st_mode
            if stat.S_ISREG(m):
                data = open(p, "rb").read()
                out[rel] = (0o100644 | (0o111 if m & 0o100 else 0), len(data), "%08x/%d" % (fnv(data), len(data)))
            elif stat.S_ISLNK(m):
                t = os.readlink(p)
                out[rel] = (0o120777, len(t), t)
            elif stat.S_ISDIR(m):
                out[rel] = (None, 0, "-")
            elif stat.S_ISBLK(m) or stat.S_ISCHR(m):
                kind = 0o60600 if stat.S_ISBLK(m) else 0o20600
                out[rel] = (kind, 0, "%x" % (os.major(st.st_rdev) << 8 | os.minor(st.st_rdev)))
            elif stat.S_ISFIFO(m):
                out[rel] = (0o10644, 0, "-")
    return out


def headers(img):
    """offset -> (next, type, spec, size, name) for every header reachable from the root."""
    data = open(img, "rb").read()
    vol = data[16:16 + 128].split(b"\0")[0]
    root = (16 + len(vol) + 1 + 15) & ~15
    out, todo = {}, [root]
    while todo:
        at = todo.pop()
        while at and at not in out:
            nxt, spec, size = struct.unpack_from(">III", data, at)
            name = data[at + 16:at + 16 + 128].split(b"\0")[0].decode()
            out[at] = (nxt & ~15, nxt & 7, spec, size, name)
            if nxt & 7 == 1 and name not in (".", ".."):
                todo.append(spec & ~15)
            at = nxt & ~15
    return root, out


def boot(a, tmp, script, images):
    return image_peer.boot(a, "romfs", tmp, script, images)


def results(log):
    return image_peer.results(log, "romfs")


def entries(log, mnt):
    return image_peer.entries(log, "romfs", mnt)


def dirents(log, mnt):
    return image_peer.dirents(log, "romfs", mnt)


def case_tree(a, tmp):
    """A full tree under two volume names: every entry, its contents and its numbers."""
    src = os.path.join(tmp, "src")
    devices = make_tree(src)
    want = expected(src)
    short = os.path.join(tmp, "short.img")
    longer = os.path.join(tmp, "long.img")
    genromfs(src, short, "short vol")        # name within 15 characters: root header at 32
    genromfs(src, longer, "a volume name 20")  # 16 to 31 characters: root header at 48
    script = ["mount /dev/hda /mnt/a", "walk /mnt/a", "statfs /mnt/a", "tail /mnt/a/size-10000",
              "tail /mnt/a/size-4097", "create /mnt/a/new", "mount /dev/hdb /mnt/b", "walk /mnt/b",
              "stat /mnt/b/sub", "umount /mnt/a", "umount /mnt/b", "mount-rw /dev/hda /mnt/a",
              "umount /mnt/a"]
    log = boot(a, tmp, script, [short, longer])
    r = results(log)
    for cmd in ("mount /dev/hda /mnt/a", "mount /dev/hdb /mnt/b", "umount /mnt/a", "umount /mnt/b"):
        check(r.get(cmd) == 0, cmd + " succeeds", log)
    check(r.get("create /mnt/a/new") == -30, "creating a file is refused read-only (-EROFS)", log)
    check(r.get("mount-rw /dev/hda /mnt/a") == 0, "a read-write mount comes up read-only", log)
    for img, mnt, root_at in ((short, "/mnt/a", 32), (longer, "/mnt/b", 48)):
        root, hdrs = headers(img)
        check(root == root_at, "genromfs put the root header of %s at %d" % (img, root_at))
        got = entries(log, mnt)
        check(set(got) == set(want), "%s lists the tree: missing %s, extra %s" %
              (mnt, sorted(set(want) - set(got)), sorted(set(got) - set(want))), log)
        for path, (mode, size, detail) in sorted(want.items()):
            if path not in got:
                continue
            gmode, gsize, gino, gdetail = got[path]
            if mode is None:
                check(gmode in (0o40644, 0o40755), "%s%s is a directory (%o)" % (mnt, path, gmode))
            else:
                check((gmode, gsize, gdetail) == (mode, size, detail), "%s%s: kernel %o/%d/%s, host %o/%d/%s" %
                      (mnt, path, gmode, gsize, gdetail, mode, size, detail))
            # The inode number is the offset of the file's own header (a hard link's target).
            h = hdrs.get(gino)
            check(h is not None and h[1] != 0, "%s%s has a header's offset as inode number" % (mnt, path))
        check(got.get("/sub/hard", (0, 0, 1))[2] == got.get("/size-10000", (0, 0, 2))[2]
              or hdrs.get(got.get("/sub/hard", (0, 0, 0))[2], (0, 9))[1] != 0,
              "the hard link reaches a real file")
        # The listing gives each entry's own header, a hard link's target and type 0.
        dents = dirents(log, mnt)
        offsets = {}
        for at, (nxt, typ, spec, size, name) in hdrs.items():
            offsets.setdefault(name, []).append(at)
        check(dents.get("/.", (0,))[0] == root, "%s/. lists the root's offset %d" % (mnt, root), log)
        for path, (ino, dtype) in dents.items():
            name = path.rsplit("/", 1)[1]
            cands = [hdrs[o] for o in offsets.get(name, [])]
            ok = any((h[1] == 0 and ino == h[2] and dtype == 0) or
                     (h[1] != 0 and dtype == (0, 4, 8, 10, 6, 2, 12, 1)[h[1]]) for h in cands)
            check(ok, "%s%s: listing ino %d type %d matches a header" % (mnt, path, ino, dtype))
        st = image_peer.statfs(log, "romfs", mnt)
        if mnt == "/mnt/a":
            size = struct.unpack_from(">I", open(img, "rb").read(), 8)[0]
            check(st == ("7275", "1024", str((size + 1023) >> 10), "0", "0", "0", "0", "128"),
                  "statfs of %s" % mnt, log)
    check(re.search(r"^romfs: tail /mnt/a/size-10000 nonzero=0$", log, re.M) is not None,
          "the last page of a file is zero past its data", log)
    check(re.search(r"^romfs: tail /mnt/a/size-4097 nonzero=0$", log, re.M) is not None,
          "a one-byte last page is zero past its data", log)
    if devices:
        check(entries(log, "/mnt/a").get("/block-3-1", (0, 0, 0, ""))[3] == "301", "block 3,1 is device 0x301")


def fix_checksum(data):
    data = bytearray(data)
    struct.pack_into(">I", data, 12, 0)
    n = min(struct.unpack_from(">I", data, 8)[0], 512) // 4
    s = sum(struct.unpack_from(">%dI" % n, data, 0)) & 0xffffffff
    struct.pack_into(">I", data, 12, (-s) & 0xffffffff)
    return bytes(data)


def case_bad(a, tmp):
    """Damaged images: refused at mount, or a walk that ends with an error and no fault."""
    src = os.path.join(tmp, "src")
    os.makedirs(os.path.join(src, "d"))
    for n in range(4):
        with open(os.path.join(src, "d", "f%d" % n), "wb") as f:
            f.write(pattern(3000 + n, n))
    with open(os.path.join(src, "big"), "wb") as f:
        f.write(pattern(9000, 7))
    good = os.path.join(tmp, "good.img")
    genromfs(src, good, "bad")
    data = open(good, "rb").read()
    root, hdrs = headers(good)
    by_name = {h[4]: at for at, h in hdrs.items()}

    checksum = bytearray(data)
    checksum[20] ^= 0x40                    # a byte of the volume name: the sum no longer is 0
    small = bytearray(data)
    struct.pack_into(">I", small, 8, 12)
    small = fix_checksum(small)
    # The file "big" claims more data than the image holds; "d"'s entries loop back.
    past = bytearray(data)
    at = by_name["big"]
    struct.pack_into(">I", past, at + 8, 0x7ffff000)
    d_first = hdrs[by_name["d"]][2] & ~15
    # The last entry of d points back to d's first entry.
    last = max(o for o, h in hdrs.items() if h[4].startswith("f"))
    nxt = struct.unpack_from(">I", past, last)[0]
    struct.pack_into(">I", past, last, (d_first & ~15) | (nxt & 15))
    # A hard link in d ("." or "..") made to point at itself.
    dot = next(o for o, h in hdrs.items() if h[1] == 0 and h[4] == "." and o >= d_first)
    struct.pack_into(">I", past, dot + 4, dot)
    # f3 made a hard link to itself: a chain of links that never reaches a file.
    f3 = by_name["f3"]
    struct.pack_into(">II", past, f3, struct.unpack_from(">I", past, f3)[0] & ~15, f3)
    past = fix_checksum(past)
    images = [os.path.join(tmp, n) for n in ("checksum.img", "past.img", "small.img")]
    for img, body in zip(images, (checksum, past, small)):
        with open(img, "wb") as f:
            f.write(bytes(body))
    script = ["mount /dev/hda /mnt/a", "mount /dev/hdb /mnt/b", "cat /mnt/b/big", "walk /mnt/b/d",
              "stat /mnt/b/d/.", "cat /mnt/b/d/f0", "stat /mnt/b/d/f3", "umount /mnt/b"]
    log = boot(a, os.path.join(tmp, "one"), script, images[:2])
    r = results(log)
    check(r.get("mount /dev/hda /mnt/a") == -22, "a bad checksum is refused with -EINVAL", log)
    check(re.search(r"^klog: romfs: bad initial checksum on dev \S+\.$", log, re.M) is not None,
          "the bad checksum is reported", log)
    check(r.get("mount /dev/hdb /mnt/b") == 0, "the image with damaged headers mounts", log)
    check(re.search(r"^romfs: cat /mnt/b/big read=-5$", log, re.M) is not None,
          "data past the image reads as -EIO", log)
    names = sorted(m.group(1) for m in re.finditer(r"^romfs: dirent /mnt/b/d/f(\d)\|", log, re.M))
    check(names == ["0", "1", "2", "3"], "the looping directory lists each entry once (%s)" % names, log)
    check(re.search(r"^klog: romfs: directory 0x[0-9a-f]+ loops at 0x[0-9a-f]+$", log, re.M) is not None,
          "the loop is reported", log)
    check(r.get("stat /mnt/b/d/.") is not None and r.get("stat /mnt/b/d/.") & 0o170000 == 0o040000,
          "the directory itself still answers", log)
    check(re.search(r"^romfs: cat /mnt/b/d/f0 [0-9a-f]{8}/3000$", log, re.M) is not None,
          "a file of the damaged directory still reads", log)
    check(r.get("stat /mnt/b/d/f3") == -2, "a hard link to itself looks up to nothing", log)
    check(re.search(r"^klog: romfs: read error for inode 0x%x$" % f3, log, re.M) is not None,
          "the endless link is reported", log)
    check(r.get("umount /mnt/b") == 0, "the damaged image unmounts", log)

    log = boot(a, os.path.join(tmp, "two"), ["mount /dev/hda /mnt/a"], images[2:])
    check(results(log).get("mount /dev/hda /mnt/a") == -22, "a size below 16 is refused", log)
    check(re.search(r"^klog: VFS: Can't find a romfs filesystem on dev \S+\.$", log, re.M) is not None,
          "the small size is reported", log)


CASES = {"tree": case_tree, "bad": case_bad}


def main():
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--case")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="romfs-peer-%s-" % a.case)
    try:
        CASES[a.case](a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
