#!/usr/bin/env python3
"""cramfs images made by the host's mkfs.cramfs (big-endian), and damaged copies of them,
mounted by the kernel.

usage: cramfs-peer.py --ruze R --kernel K --userland DIR --case NAME

The guest program cramfs-peer mounts the images given as IDE disks, lists them with getdents
and lstat, reads every file and prints what it saw; the host compares that with the tree
mkfs.cramfs was given and with what fsck.cramfs extracts (modes, owners with the group's low
8 bits, sizes, contents, link targets, device numbers, inode numbers from the image's own
records), and checks that damaged images are refused or read as errors.
"""
import os, stat, struct, subprocess, sys, tempfile, shutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import check  # noqa: E402
import image_peer  # noqa: E402
from image_peer import pattern, digest  # noqa: E402

FS = "cramfs"
MAGIC = 0x28cd3d45


def mkcramfs(src, img, *options):
    r = subprocess.run(["mkfs.cramfs", "-N", "big", "-b", "4096"] + list(options) + [src, img],
                       capture_output=True, text=True)
    check(r.returncode == 0, "mkfs.cramfs " + img, r.stdout + r.stderr)
    # Whole cylinders of the emulated disk's 16 heads and 63 sectors, so that the size the
    # drive reports is the image's own.
    image_peer.pad_image(img, 16 * 63 * 512)


def extract(img, out):
    r = subprocess.run(["fsck.cramfs", "-v", "--extract=" + out, img], capture_output=True, text=True)
    check(r.returncode == 0 and "endianness is big" in r.stdout + r.stderr,
          "fsck.cramfs accepts %s as big-endian" % img, r.stdout + r.stderr)


def records(img):
    """(super block offset, size, flags, {path: (mode, uid, size, gid, offset, at)}) from the image."""
    data = open(img, "rb").read()
    base = 0 if struct.unpack_from(">I", data, 0)[0] == MAGIC else 512
    size, flags = struct.unpack_from(">II", data, base + 4)

    def unpack(at):
        w0, w1, w2 = struct.unpack_from(">III", data, at)
        return w0 >> 16, w0 & 0xffff, w1 >> 8, w1 & 0xff, w2 >> 26, (w2 & 0x3ffffff) * 4

    out = {}

    def walk(dir_at, dir_size, path):
        pos = 0
        while pos < dir_size:
            mode, uid, fsize, gid, namelen, offset = unpack(dir_at + pos)
            name = data[dir_at + pos + 12:dir_at + pos + 12 + namelen * 4].rstrip(b"\0").decode()
            out[path + "/" + name] = (mode, uid, fsize, gid, offset, dir_at + pos)
            if stat.S_ISDIR(mode) and offset:
                walk(offset, fsize, path + "/" + name)
            pos += 12 + namelen * 4

    mode, uid, rsize, gid, namelen, root = unpack(base + 64)
    walk(root, rsize, "")
    return base, size, flags, root, out


def expected(root):
    """relative path -> (mode, uid, gid, size, detail) as the kernel should report it."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = "/" + os.path.relpath(p, root)
            st = os.lstat(p)
            m = st.st_mode
            owner = (st.st_uid & 0xffff, st.st_gid & 0xff)
            if stat.S_ISREG(m):
                data = open(p, "rb").read()
                out[rel] = (m, owner, len(data), digest(data))
            elif stat.S_ISLNK(m):
                t = os.readlink(p)
                out[rel] = (m, owner, len(t), t)
            elif stat.S_ISDIR(m):
                out[rel] = (m, owner, 0, "-")
            elif stat.S_ISBLK(m) or stat.S_ISCHR(m):
                out[rel] = (m, owner, 0, "%x" % (os.major(st.st_rdev) << 8 | os.minor(st.st_rdev)))
            else:
                out[rel] = (m, owner, 0, "-")
    return out


def write(path, data, mode=0o644, owner=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if owner:
        os.chown(path, *owner)


def make_tree(root):
    os.makedirs(root)
    for n, size in enumerate([1, 4095, 4096, 4097, 10000, 70001]):
        write(os.path.join(root, "size-%d" % size), pattern(size, n))
    write(os.path.join(root, "empty-a"), b"")
    write(os.path.join(root, "empty-b"), b"")
    # Pages of zeros between data: holes with -z, ordinary blocks without.
    write(os.path.join(root, "holes"), pattern(100, 1) + bytes(3 * 4096) + pattern(5000, 2) + bytes(4096))
    write(os.path.join(root, "n" * 252), b"the longest name\n")
    write(os.path.join(root, "x"), b"one letter\n", 0o4755)
    write(os.path.join(root, "run.sh"), b"#!/bin/sh\n", 0o750)
    root_owned = os.geteuid() == 0
    if root_owned:
        write(os.path.join(root, "owned"), b"owner and group\n", 0o640, (1234, 300))
        write(os.path.join(root, "sub", "owned-too"), b"\n", 0o600, (65535, 255))
    # Sorted entries: a lookup below the first name, between names and past the last.
    for name in ("b", "d", "f"):
        write(os.path.join(root, "sorted", name), name.encode())
    write(os.path.join(root, "sub", "deeper", "bottom"), b"at the bottom\n")
    os.symlink("sub/deeper/bottom", os.path.join(root, "to-bottom"))
    os.symlink("t" * 200, os.path.join(root, "long-link"))
    if root_owned:
        os.mknod(os.path.join(root, "block-3-1"), 0o600 | stat.S_IFBLK, os.makedev(3, 1))
        os.mknod(os.path.join(root, "char-4-64"), 0o620 | stat.S_IFCHR, os.makedev(4, 64))
    os.mkfifo(os.path.join(root, "fifo"))
    os.chmod(os.path.join(root, "sorted"), 0o711)
    return root_owned


def compare(log, mnt, want, recs, what):
    got = image_peer.entries(log, FS, mnt)
    own = image_peer.owners(log, FS, mnt)
    check(set(got) == set(want), "%s lists %s: missing %s, extra %s" %
          (mnt, what, sorted(set(want) - set(got)), sorted(set(got) - set(want))), log)
    for path, (mode, owner, size, detail) in sorted(want.items()):
        if path not in got:
            continue
        gmode, gsize, gino, gdetail = got[path]
        check((gmode, gsize if not stat.S_ISDIR(mode) else 0, gdetail) == (mode, size, detail),
              "%s%s: kernel %o/%d/%s, %s %o/%d/%s" % (mnt, path, gmode, gsize, gdetail, what, mode, size, detail))
        check(own.get(path) == owner, "%s%s: owner %s, %s %s" % (mnt, path, own.get(path), what, owner))
        rec = recs.get(path)
        if rec:
            ino = rec[4] if rec[4] else 1
            check(gino == ino, "%s%s: inode number %d, the record's %d" % (mnt, path, gino, ino))


def case_tree(a, tmp):
    """One tree as three images (plain, after a boot sector, with holes): every entry, its
    contents, owners and numbers, statfs and the listing's errors."""
    src = os.path.join(tmp, "src")
    devices = make_tree(src)
    want = expected(src)
    imgs = [os.path.join(tmp, n) for n in ("plain.img", "padded.img", "holes.img")]
    mkcramfs(src, imgs[0], "-n", "plain", "-e", "7")
    mkcramfs(src, imgs[1], "-p")
    mkcramfs(src, imgs[2], "-z")
    base, size, flags, root, recs = records(imgs[1])
    check(base == 512 and root == 588, "mkfs.cramfs -p put the super block at 512 and the root at 588")
    check(records(imgs[2])[2] & 0x100 != 0, "mkfs.cramfs -z marked the holes")
    # fsck.cramfs refuses the holes flag as unsupported: that image is checked on the source only.
    for img in imgs[:2]:
        out = os.path.join(tmp, "x-" + os.path.basename(img))
        extract(img, out)
        # The extracted tree must be the source itself, or the image is no fair fixture.
        ex = expected(out)
        check({p: v[2:] for p, v in ex.items()} == {p: v[2:] for p, v in want.items()},
              "fsck.cramfs extracts the source tree from %s" % img)
    script = ["mount /dev/hda /mnt/a", "mount /dev/hdb /mnt/b", "walk /mnt/a", "walk /mnt/b",
              "statfs /mnt/a", "tail /mnt/a/size-10000", "seekdir /mnt/a 6", "seekdir /mnt/a 0",
              "stat /mnt/a/sorted/a", "stat /mnt/a/sorted/c", "stat /mnt/a/sorted/g", "stat /mnt/a/sorted/d",
              "stat /mnt/a/" + "n" * 251, "umount /mnt/a", "umount /mnt/b",
              "mount-rw /dev/hda /mnt/d", "create /mnt/d/new", "umount /mnt/d"]
    log = image_peer.boot(a, FS, os.path.join(tmp, "one"), script, imgs[:2])
    holes_script = ["mount /dev/hda /mnt/c", "walk /mnt/c", "statfs /mnt/c", "umount /mnt/c"]
    holes_log = image_peer.boot(a, FS, os.path.join(tmp, "two"), holes_script, imgs[2:])
    r = image_peer.results(log, FS)
    r.update(image_peer.results(holes_log, FS))
    for cmd in script + holes_script:
        if cmd.startswith(("mount", "umount")):
            check(r.get(cmd) == 0, cmd + " succeeds", log)
    for img, mnt, lg in zip(imgs, ("/mnt/a", "/mnt/b", "/mnt/c"), (log, log, holes_log)):
        compare(lg, mnt, want, records(img)[4], "the source")
    check(set(image_peer.entries(log, FS, "/mnt/a")) >= {"/empty-a", "/empty-b"}, "both empty files listed")
    e = image_peer.entries(log, FS, "/mnt/a")
    check(e.get("/empty-a", (0, 0, 0))[2] == 1 and e.get("/empty-b", (0, 0, 0))[2] == 1,
          "empty files have inode number 1", log)
    for mnt, img, lg in (("/mnt/a", imgs[0], log), ("/mnt/c", imgs[2], holes_log)):
        hdr = open(img, "rb").read()
        blocks, files = struct.unpack_from(">II", hdr, 40)
        check(image_peer.statfs(lg, FS, mnt) == ("28cd3d45", "4096", str(blocks), "0", "0", str(files), "0", "252"),
              "statfs of %s: blocks %d, files %d" % (mnt, blocks, files), log)
    check(image_peer.has(log, FS, "tail /mnt/a/size-10000 nonzero=0"),
          "the third page of a 10000-byte file is zero past its 1808 bytes", log)
    check(r.get("seekdir /mnt/a 6") == -22, "a listing at position 6 is -EINVAL", log)
    check(r.get("seekdir /mnt/a 0") == 0, "a listing at position 0 works", log)
    for name, want_r in (("a", -2), ("c", -2), ("g", -2), ("d", 0o100644)):
        check(r.get("stat /mnt/a/sorted/" + name) == want_r, "sorted lookup of %s gives %s" % (name, want_r), log)
    check(r.get("stat /mnt/a/" + "n" * 251) == -2, "a 251-character prefix of a name does not match", log)
    check(r.get("create /mnt/d/new") == -30, "creating a file is refused read-only (-EROFS)", log)
    if devices:
        check(e.get("/block-3-1", (0, 0, 0, ""))[3] == "301", "block 3,1 is device 0x301", log)


def case_large(a, tmp):
    """A file just below the 16 MiB a record can hold: every page read back."""
    src = os.path.join(tmp, "src")
    unit = pattern(65536, 9)
    data = (unit * 256)[:(1 << 24) - 1]
    write(os.path.join(src, "large"), data)
    img = os.path.join(tmp, "large.img")
    mkcramfs(src, img)
    log = image_peer.boot(a, FS, tmp, ["mount /dev/hda /mnt/a", "cat /mnt/a/large", "umount /mnt/a"], [img])
    check(image_peer.has(log, FS, "cat /mnt/a/large " + digest(data)), "the 16 MiB - 1 file reads back whole", log)


def put(data, at, fmt, *values):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, *values)
    return bytes(data)


def case_bad(a, tmp):
    """Damaged images: refused at mount with the message, or reads that fail with -EIO (a
    corrupt stream reads as zeros) while the volume stays mounted."""
    src = os.path.join(tmp, "src")
    files = {"a": pattern(9000, 1), "b": pattern(12000, 2), "c": pattern(9000, 3), "d": pattern(9000, 4),
             "noise": os.urandom(60000), "z": pattern(9000, 5)}
    for name, data in files.items():
        write(os.path.join(src, name), data)
    write(os.path.join(src, "dir", "inner"), b"inner\n")
    write(os.path.join(src, "lost", "inner"), b"inner\n")
    good = os.path.join(tmp, "good.img")
    mkcramfs(src, good)
    data = open(good, "rb").read()
    base, size, flags, root, recs = records(good)

    def table(name):
        offset = recs["/" + name][4]
        return offset, list(struct.unpack_from(">%dI" % ((recs["/" + name][2] + 4095) // 4096), data, offset))

    def set_offset(img, path, offset):
        at = recs[path][5]
        w2 = struct.unpack_from(">I", img, at + 8)[0]
        return put(img, at + 8, ">I", (w2 & 0xfc000000) | (offset // 4))

    magic = put(data, 0, ">I", MAGIC ^ 1)
    features = put(data, 8, ">I", flags | 0x800)
    w2 = struct.unpack_from(">I", data, 64 + 8)[0]
    moved_root = put(data, 64 + 8, ">I", (w2 & 0xfc000000) | (80 // 4))
    broken = data
    at, t = table("a")          # page 1 ends before it starts
    broken = put(broken, at + 4, ">I", t[0] - 8)
    at, t = table("b")          # page 2 ends past the image
    broken = put(broken, at + 8, ">I", size + 4096)
    at, t = table("noise")      # page 0 longer than a read window from its start
    start0 = at + 4 * len(t)
    broken = put(broken, at, ">I", start0 + 20000)
    broken = put(broken, at + 4, ">I", start0 + 20000)
    at, t = table("c")          # page 1's stream is garbage
    page1 = bytearray(broken)
    for k in range(t[0] + 2, t[1]):
        page1[k] ^= 0x5a
    broken = bytes(page1)
    broken = set_offset(broken, "/lost", size + 8192)    # a directory outside the image
    images = [os.path.join(tmp, n + ".img") for n in ("magic", "features", "root", "broken")]
    for img, body in zip(images, (magic, features, moved_root, broken)):
        with open(img, "wb") as f:
            f.write(body)
    refused = image_peer.boot(a, FS, os.path.join(tmp, "one"), ["mount /dev/hda /mnt/a", "mount /dev/hdb /mnt/b"],
                              images[:2])
    r = image_peer.results(refused, FS)
    check(r.get("mount /dev/hda /mnt/a") == -22 and image_peer.klog(refused, "cramfs: wrong magic"),
          "a wrong magic is refused", refused)
    check(r.get("mount /dev/hdb /mnt/b") == -22 and image_peer.klog(refused, "cramfs: unsupported filesystem features"),
          "flag 0x800 is refused", refused)
    script = ["mount /dev/hda /mnt/c", "mount /dev/hdb /mnt/d", "cat /mnt/d/a", "cat /mnt/d/b", "cat /mnt/d/noise", "cat /mnt/d/c",
              "cat /mnt/d/d", "walk /mnt/d/lost", "stat /mnt/d/lost/inner", "cat /mnt/d/z",
              "walk /mnt/d/dir", "umount /mnt/d"]
    log = image_peer.boot(a, FS, os.path.join(tmp, "two"), script, images[2:])
    r = image_peer.results(log, FS)
    check(r.get("mount /dev/hda /mnt/c") == -22 and image_peer.klog(log, "cramfs: bad root offset 80"),
          "a root at 80 without flag 0x400 is refused", log)
    check(r.get("mount /dev/hdb /mnt/d") == 0, "the image with damaged files mounts", log)
    for name, why in (("a", "a pointer that runs backwards"), ("b", "a pointer past the image"),
                      ("noise", "a block longer than the read window")):
        check(image_peer.has(log, FS, "cat /mnt/d/%s read=-5" % name), "%s reads as -EIO" % why, log)
    zeroed = files["c"][:4096] + bytes(4096) + files["c"][8192:]
    check(image_peer.has(log, FS, "cat /mnt/d/c " + digest(zeroed)), "a corrupt stream reads as a page of zeros", log)
    check(image_peer.klog(log, r"Error -?\d+ while decompressing!"), "the corrupt stream is reported", log)
    for name in ("d", "z"):
        check(image_peer.has(log, FS, "cat /mnt/d/%s %s" % (name, digest(files[name]))),
              "the sound file %s still reads" % name, log)
    check(image_peer.has(log, FS, "getdents /mnt/d/lost -> -5"), "a directory outside the image lists as -EIO", log)
    check(r.get("stat /mnt/d/lost/inner") == -5, "and looks up as -EIO", log)
    check(image_peer.has(log, FS, "entry /mnt/d/dir/inner|100644|6|%d|%s" % (recs["/dir/inner"][4], digest(b"inner\n"))),
          "a sound directory still lists", log)
    check(r.get("umount /mnt/d") == 0, "the damaged image unmounts", log)


if __name__ == "__main__":
    cases = {"tree": case_tree, "large": case_large, "bad": case_bad}
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--case")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="cramfs-peer-%s-" % args.case)
    try:
        cases[args.case](args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")
