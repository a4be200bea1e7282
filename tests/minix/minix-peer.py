#!/usr/bin/env python3
"""minix volumes made by the host's mkfs.minix or by tests/minix/minix-image.py, turned to the
guest's byte order, mounted, read and changed by the kernel, then turned back and checked with
fsck.minix.

usage: minix-peer.py --ruze R --kernel K --userland DIR --case NAME

A volume goes host -> (mkfs.minix, or minix-image.py build) -> swap -> guest, and back
guest -> swap -> fsck.minix -f on the host.
"""
import importlib.util, os, re, stat, struct, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import peer  # noqa: E402
from peer import check  # noqa: E402
import image_peer  # noqa: E402
from image_peer import pattern, digest  # noqa: E402

spec = importlib.util.spec_from_file_location("minix_image", os.path.join(HERE, "minix-image.py"))
mi = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mi)

FS = "minix"
CYLINDER = 16 * 63 * 512     # whole cylinders, so that the drive's size is the image's


def mkfs(img, version, namelen, cylinders=8, *extra, blocks=None):
    with open(img, "wb") as f:
        f.truncate(cylinders * CYLINDER)
    r = subprocess.run(["mkfs.minix", "-%d" % version] + (["-n", str(namelen)] if namelen else []) + list(extra) +
                       [img] + ([str(blocks)] if blocks else []), capture_output=True, text=True)
    check(r.returncode == 0, "mkfs.minix " + img, r.stdout + r.stderr)


def swap_file(src, dst):
    with open(dst, "wb") as f:
        f.write(mi.swap(open(src, "rb").read()))


def to_guest(img):
    """The big-endian copy the guest mounts; swapping twice must give back the same bytes."""
    be = img + ".be"
    swap_file(img, be)
    check(mi.swap(open(be, "rb").read()) == open(img, "rb").read(), "swap of %s is its own inverse" % img)
    return be


def listed(path, namelen):
    """path as fsck.minix -l prints it: a name that fills its field loses its last character."""
    return "/".join(c[:namelen - 1] if len(c) == namelen else c for c in path.split("/"))


def fsck(be, what):
    """Swaps the guest's volume back and checks it: the names fsck.minix lists."""
    le = be + ".le"
    swap_file(be, le)
    r = subprocess.run(["fsck.minix", "-f", le], capture_output=True, text=True)
    check(r.returncode == 0, "fsck.minix -f is clean on %s (exit %d)" % (what, r.returncode), r.stdout + r.stderr)
    r = subprocess.run(["fsck.minix", "-f", "-l", le], capture_output=True, text=True)
    names = set(line.rstrip(":") for line in r.stdout.splitlines() if line.startswith("/"))
    return le, names


def state_word(img):
    v = mi.Volume(open(img, "rb").read())
    return v.state


def pad(img):
    image_peer.pad_image(img, CYLINDER)


# The guest's work on a fresh volume mounted at m, and what the tree must then hold: path ->
# (kind, size, detail); detail is the digest of a file's bytes or a link's target.
def rw_script(m, namelen, version):
    long_name = "n" * namelen
    script = [
        "mount-rw %s %s",
        "write %s/f-1 1 1", "write %s/f-10000 10000 2", "write %s/%s 10 4" % ("%s", long_name),
        "write %s/%s 10 4" % ("%s", long_name + "x"),
        "write %s/trunc-in 5000 5", "truncate %s/trunc-in 1500",
        "write %s/trunc-edge 5000 6", "truncate %s/trunc-edge 2048",
        "write %s/trunc-zero 9000 7", "truncate %s/trunc-zero 0",
        "write %s/long 600000 9",
        "write %s/sparse 3000 8 %d" % ("%s", 68000000 if version == 2 else 700000),
        "mkdir %s/d1", "mkdir %s/d2", "write %s/d1/inner 100 10", "mkdir %s/empty",
        "rename %s/d1 %s/empty", "info %s/empty", "info %s", "info %s/empty/..",
        "link %s/f-1 %s/f-1-link", "info %s/f-1",
        "mkdir %s/many", "write %s/many/t 1 1", "links %s/many/t " + ("250" if version == 1 else "249"),
        "symlink %s/sl1023 1023", "symlink %s/sl1024 1024",
        "mknod %s/blk b 3 1", "mknod %s/chr c 4 64",
        "mkdir %s/rmme", "rmdir %s/rmme", "write %s/gone 100 11", "unlink %s/gone",
        "mkdir %s/dots", "write %s/dots/... 1 12", "rmdir %s/dots",
        "write %s/owned 1 1", "chown %s/owned 1234 300",
        "statfs %s",
    ]
    out = []
    for line in script:
        n = line.count("%s")
        out.append(line % ((m,) * n) if n else line)
    out[0] = "mount-rw DEV %s" % m
    return out


def rw_expected(namelen, version):
    tree = {
        "/owned": pattern(1, 1), "/f-1": pattern(1, 1), "/f-1-link": pattern(1, 1), "/f-10000": pattern(10000, 2),
        "/" + "n" * namelen: pattern(10, 4), "/trunc-in": pattern(5000, 5)[:1500],
        "/trunc-edge": pattern(5000, 6)[:2048], "/trunc-zero": b"", "/long": pattern(600000, 9),
        "/empty/inner": pattern(100, 10), "/many/t": pattern(1, 1), "/dots/...": pattern(1, 12),
    }
    # fsck.minix counts at most 255 links: V2 stops short of its own limit.
    links = 249
    for k in range(links):
        tree["/many/t.%d" % k] = pattern(1, 1)
    at = 68000000 if version == 2 else 700000
    sparse_size = at + 3000
    dirs = {"/empty", "/d2", "/many", "/dots"}
    return tree, dirs, links, at, sparse_size


def check_rw(log, m, namelen, version, be, what):
    r = image_peer.results(log, FS)
    tree, dirs, links, at, sparse_size = rw_expected(namelen, version)
    check(r.get("write %s/%s 10 4" % (m, "n" * namelen + "x")) == -36,
          "%s: a name one past %d characters is -ENAMETOOLONG" % (what, namelen), log)
    for cmd in ("rename %s/d1 %s/empty" % (m, m), "symlink %s/sl1023 1023" % m, "rmdir %s/rmme" % m,
                "unlink %s/gone" % m, "mknod %s/blk b 3 1" % m, "truncate %s/trunc-zero 0" % m):
        check(r.get(cmd) == 0, "%s: %s" % (what, cmd), log)
    check(r.get("symlink %s/sl1024 1024" % m) == -36, "%s: a 1024-byte link target is -ENAMETOOLONG" % what, log)
    check(r.get("rmdir %s/dots" % m) == -39, "%s: a directory holding \"...\" is not empty" % what, log)
    check(image_peer.has(log, FS, "info %s/empty mode=40755 nlink=2 size=%d uid=0 gid=0" % (m, 3 * (namelen + 2))),
          "%s: the directory moved over an empty one has two links and its three entries" % what, log)
    check(image_peer.has(log, FS, "info %s/empty/.. mode=40755 nlink=4 size=%d uid=0 gid=0" % (m, 13 * (namelen + 2))),
          "%s: its \"..\" is the root, which lost the replaced directory's link" % what, log)
    check(image_peer.has(log, FS, "info %s/f-1 mode=100644 nlink=2 size=1 uid=0 gid=0" % m),
          "%s: a hard link counts" % what, log)
    stop = -31 if version == 1 else 0
    made = links
    check(image_peer.has(log, FS, "links %s/many/t made=%d stop=%d" % (m, links, stop)),
          "%s: hard links up to the limit (%d), then -EMLINK" % (what, links), log)
    # Read back after the remount: V1 keeps 8 bits of a group.
    check(image_peer.owners(log, FS, m).get("/owned") == (1234, 300 if version == 2 else 44),
          "%s: group 300 is stored as %s" % (what, 300 if version == 2 else 44), log)
    st = image_peer.statfs(log, FS, m)
    magic = {(1, 14): "137f", (1, 30): "138f", (2, 14): "2468", (2, 30): "2478"}[(version, namelen)]
    check(st is not None and st[0] == magic and st[1] == "1024" and st[7] == str(namelen),
          "%s: statfs type, block size and name length" % what, log)
    # The second mount's walk: what the first one left.
    got = image_peer.entries(log, FS, m)
    for path, data in tree.items():
        g = got.get(path)
        check(g is not None and g[3] == digest(data), "%s: %s reads back (%s)" % (what, path, g), log)
    for path in dirs:
        check(got.get(path, (0,))[0] & 0o170000 == 0o040000, "%s: %s is a directory" % (what, path))
    check(got.get("/sl1023", (0, 0, 0, ""))[3] == "l" * 1023, "%s: the 1023-byte link target reads back" % what)
    check(got.get("/blk", (0, 0, 0, ""))[3] == "301" and got.get("/chr", (0, 0, 0, ""))[3] == "440",
          "%s: device numbers" % what)
    check("/d1" not in got and "/rmme" not in got and "/gone" not in got, "%s: removed names are gone" % what)
    check(got.get("/sparse", (0, 0))[1] == sparse_size, "%s: the sparse file's size" % what, log)
    check(image_peer.has(log, FS, "readat %s/sparse %d %s" % (m, at, digest(pattern(3000, 8)))),
          "%s: the sparse file's data past the indirect trees" % what, log)
    check(image_peer.has(log, FS, "readat %s/sparse 4096 %s" % (m, digest(bytes(4096)))),
          "%s: the sparse file's hole reads as zeros" % what, log)
    # The host's checker on the volume the guest left.
    le, names = fsck(be, what)
    want = set(listed(p, namelen) for p in set(tree) | dirs | {"/sl1023", "/blk", "/chr", "/sparse"})
    check(want <= names and not ({"/d1", "/rmme", "/gone"} & names),
          "%s: fsck.minix -l lists the names: missing %s" % (what, sorted(want - names)[:5]))
    check(state_word(le) & 1 == 1, "%s: the state word is valid after a clean unmount" % what)


def writes_outside(a, log_path, lo, hi):
    """Sectors written outside [lo, hi) on any drive, from the emulator's disk log."""
    replay = os.path.join(os.path.dirname(a.ruze), "ruze-disk-replay")
    r = subprocess.run([replay, "-list", log_path], capture_output=True, text=True)
    check(r.returncode == 0, "ruze-disk-replay lists the disk log", r.stderr)
    writes = [int(p[4]) for p in (line.split() for line in r.stdout.splitlines()) if len(p) == 5 and p[3] == "write"]
    check(writes, "the disk log holds the guest's writes")
    return [w for w in writes if not lo <= w < hi]


# Volumes shorter than their disks: the guest must write nothing past them, nor the boot block.
VOLUME_BLOCKS = 3500


def case_rw(a, tmp, version):
    vols = []
    for namelen in (14, 30):
        img = os.path.join(tmp, "v%d-%d.img" % (version, namelen))
        mkfs(img, version, namelen, 8, "-i", "1024", blocks=VOLUME_BLOCKS)
        vols.append((namelen, to_guest(img)))
    script = []
    for (namelen, _), dev, m in zip(vols, ("/dev/hda", "/dev/hdb"), ("/mnt/a", "/mnt/b")):
        s = rw_script(m, namelen, version)
        s[0] = "mount-rw %s %s" % (dev, m)
        script += s + ["umount " + m, "mount %s %s" % (dev, m), "walk " + m,
                       "readat %s/sparse %d 3000" % (m, 68000000 if version == 2 else 700000),
                       "readat %s/sparse 4096 4096" % m, "umount " + m]
    disk_log = os.path.join(tmp, "disk.log")
    log = image_peer.boot(a, FS, tmp, script, [be for _, be in vols], disk_log=disk_log)
    r = image_peer.results(log, FS)
    check(all(v == 0 for k, v in r.items() if k.startswith(("mount", "umount"))), "every mount and unmount", log)
    outside = writes_outside(a, disk_log, 2, VOLUME_BLOCKS * 2)
    check(not outside, "no sector written outside the volumes: %s" % outside[:10])
    for (namelen, be), m in zip(vols, ("/mnt/a", "/mnt/b")):
        check_rw(log, m, namelen, version, be, "V%d/%d" % (version, namelen))


def make_tree(root, namelen):
    os.makedirs(os.path.join(root, "sub", "deeper"))
    files = {"one": pattern(1, 1), "page": pattern(4096, 2), "odd": pattern(10000, 3),
             "double": pattern(600000, 4), "n" * namelen: pattern(50, 5), "sub/deeper/bottom": b"bottom\n"}
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    with open(os.path.join(root, "sparse"), "wb") as f:
        f.write(pattern(2000, 6))
        f.seek(70 * 1024 * 1024)
        f.write(pattern(3000, 7))
    for k in range(12):
        os.link(os.path.join(root, "one"), os.path.join(root, "sub", "one-%d" % k))
    os.symlink("s" * 1023, os.path.join(root, "long-link"))
    os.symlink("sub/deeper/bottom", os.path.join(root, "to-bottom"))
    if os.geteuid() == 0:
        os.mknod(os.path.join(root, "blk"), 0o600 | stat.S_IFBLK, os.makedev(3, 1))
        os.mknod(os.path.join(root, "chr"), 0o620 | stat.S_IFCHR, os.makedev(4, 64))
    os.mkfifo(os.path.join(root, "fifo"))


def case_tree(a, tmp):
    """Volumes built by minix-image.py from a tree (V1/14, V2/30): the guest reads them exactly
    as the source, double and triple indirect trees and holes included."""
    imgs, wants = [], []
    for version, namelen in ((1, 14), (2, 30)):
        src = os.path.join(tmp, "src-%d" % version)
        make_tree(src, namelen)
        le = os.path.join(tmp, "tree-%d.img" % version)
        with open(le, "wb") as f:
            f.write(mi.build(src, version, namelen, "little", 8 * CYLINDER // 1024, 256))
        r = subprocess.run(["fsck.minix", "-f", "-s", le], capture_output=True, text=True)
        check(r.returncode == 0, "fsck.minix accepts the built V%d volume" % version, r.stdout + r.stderr)
        printed = subprocess.run(["fsck.minix", "-f", "-l", le], capture_output=True, text=True).stdout
        names = set(line.rstrip(":") for line in printed.splitlines() if line.startswith("/"))
        source = set(listed("/" + os.path.relpath(os.path.join(d, n), src), namelen)
                     for d, ds, fs in os.walk(src) for n in ds + fs)
        check(names == source, "fsck.minix lists the source's names in the built V%d volume" % version)
        imgs.append(to_guest(le))
        wants.append(src)
    script = ["mount /dev/hda /mnt/a", "mount /dev/hdb /mnt/b", "walk /mnt/a", "walk /mnt/b",
              "readat /mnt/a/sparse %d 3000" % (70 << 20), "readat /mnt/b/sparse %d 3000" % (70 << 20),
              "readat /mnt/b/sparse 0 2000", "readat /mnt/b/sparse 1048576 4096",
              "remount /dev/hdb /mnt/b rw", "write /mnt/b/added 5000 3", "remount /dev/hdb /mnt/b ro",
              "write /mnt/b/refused 10 1", "umount /mnt/a", "umount /mnt/b"]
    log = image_peer.boot(a, FS, tmp, script, imgs)
    for src, m in zip(wants, ("/mnt/a", "/mnt/b")):
        got = image_peer.entries(log, FS, m)
        owners = image_peer.owners(log, FS, m)
        for d, ds, fs in os.walk(src):
            for n in ds + fs:
                p = os.path.join(d, n)
                rel = "/" + os.path.relpath(p, src)
                st = os.lstat(p)
                g = got.get(rel)
                if g is None:
                    check(False, "%s%s is listed" % (m, rel), log)
                    continue
                if stat.S_ISREG(st.st_mode):
                    want = digest(open(p, "rb").read()) if st.st_size <= 32 << 20 else "large/%d" % st.st_size
                elif stat.S_ISLNK(st.st_mode):
                    want = os.readlink(p)
                elif stat.S_ISBLK(st.st_mode) or stat.S_ISCHR(st.st_mode):
                    want = "%x" % (os.major(st.st_rdev) << 8 | os.minor(st.st_rdev))
                else:
                    want = "-"
                size = 0 if stat.S_ISDIR(st.st_mode) or not (stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode)) \
                    else st.st_size
                check(g[0] == st.st_mode and g[3] == want and (stat.S_ISDIR(st.st_mode) or g[1] == size),
                      "%s%s: kernel %o/%d/%s, source %o/%d/%s" % (m, rel, g[0], g[1], g[3], st.st_mode, size, want))
                check(owners.get(rel) == (st.st_uid, st.st_gid & (0xff if m == "/mnt/a" else 0xffff)),
                      "%s%s owner" % (m, rel))
        check(got.get("/sub/one-3", (0, 0, 1))[2] == got.get("/one", (0, 0, 2))[2], "%s: hard links share an inode" % m)
        check(image_peer.has(log, FS, "readat %s/sparse %d %s" % (m, 70 << 20, digest(pattern(3000, 7)))),
              "%s: data past the double (V1) or in the triple (V2) indirect tree" % m, log)
    check(image_peer.has(log, FS, "readat /mnt/b/sparse 0 %s" % digest(pattern(2000, 6))), "the sparse file's start", log)
    r = image_peer.results(log, FS)
    check(r.get("remount /dev/hdb /mnt/b rw") == 0 and r.get("write /mnt/b/added 5000 3") == 0 and
          r.get("remount /dev/hdb /mnt/b ro") == 0 and r.get("write /mnt/b/refused 10 1") == -30,
          "a read-only mount remounted read-write takes a file, and read-only again refuses one", log)
    le, names = fsck(imgs[1], "the remounted V2 volume")
    check("/added" in names and state_word(le) & 1, "the remounted volume is clean and valid, with the file")
    check(image_peer.has(log, FS, "readat /mnt/b/sparse 1048576 %s" % digest(bytes(4096))), "a hole reads as zeros", log)


def lookup(v, path):
    """The inode number of path in volume v (host order), and the byte offset of its entry."""
    n, at = 1, None
    for name in [p for p in path.split("/") if p]:
        ino = v.inode(n)
        found = None
        for z in ino["zones"][:7]:
            if not z:
                continue
            for off in range(z * 1024, z * 1024 + 1024, v.dirsize):
                e = struct.unpack_from(v.order + "H", v.data, off)[0]
                stored = v.data[off + 2:off + 2 + v.namelen].split(b"\0")[0].decode()
                if e and stored == name:
                    found = (e, off)
        n, at = found
    return n, at


def case_bad(a, tmp):
    """Volumes refused at mount with the message, and damaged ones whose reads fail cleanly."""
    le = os.path.join(tmp, "le.img")
    mkfs(le, 2, 30, 2)
    v3 = os.path.join(tmp, "v3.img")
    mkfs(v3, 3, 0, 2)
    v3be = v3 + ".be"
    swap_file(v3, v3be)
    log = image_peer.boot(a, FS, os.path.join(tmp, "one"), ["mount-rw /dev/hda /mnt/a", "mount-rw /dev/hdb /mnt/b"],
                          [le, v3be])
    r = image_peer.results(log, FS)
    for dev, what in (("hda", "a little-endian volume"), ("hdb", "a version 3 volume")):
        check(r.get("mount-rw /dev/%s /mnt/%s" % (dev, "a" if dev == "hda" else "b")) == -22 and
              image_peer.klog(log, r"VFS: Can't find a Minix or Minix V2 filesystem on device %s\." % ("03:00" if dev == "hda" else "03:40")),
              "%s is refused with the Can't find message" % what, log)

    # Super blocks whose counts contradict the layout: data zones over the inode table, and
    # zones of two blocks.
    sound = os.path.join(tmp, "sound.img")
    mkfs(sound, 2, 30, 2)
    be = bytearray(open(to_guest(sound), "rb").read())
    overlap, zones2 = bytearray(be), bytearray(be)
    v = mi.Volume(be)
    struct.pack_into(">H", overlap, 1024 + 8, v.itable + 1)
    struct.pack_into(">H", zones2, 1024 + 10, 1)
    images = [os.path.join(tmp, n) for n in ("overlap.img", "zones2.img")]
    for img, body in zip(images, (overlap, zones2)):
        with open(img, "wb") as f:
            f.write(bytes(body))
    log = image_peer.boot(a, FS, os.path.join(tmp, "three"), ["mount-rw /dev/hda /mnt/a", "mount-rw /dev/hdb /mnt/b"],
                          images)
    r = image_peer.results(log, FS)
    check(r.get("mount-rw /dev/hda /mnt/a") == -22 and r.get("mount-rw /dev/hdb /mnt/b") == -22 and
          len(re.findall(r"^klog: MINIX-fs: bad superblock or unable to read bitmaps$", log, re.M)) == 2,
          "data zones over the inode table, and two-block zones, are refused", log)

    src = os.path.join(tmp, "src")
    os.makedirs(os.path.join(src, "d"))
    os.makedirs(os.path.join(src, "e"))
    for name, size in (("zone", 3000), ("ind", 20000), ("ok", 5000), ("nolinks", 2000), ("d/x", 10), ("d/y", 10), ("d/z", 10)):
        with open(os.path.join(src, name), "wb") as f:
            f.write(pattern(size, len(name)))
    data = bytearray(mi.build(src, 1, 14, "big", 2 * CYLINDER // 1024, 64))
    v = mi.Volume(data)
    # A zone past the volume in an inode, and in an indirect block.
    n_zone, _ = lookup(v, "/zone")
    struct.pack_into(">H", data, v.inode_at(n_zone) + 14 + 2, v.nzones + 50)
    n_ind, _ = lookup(v, "/ind")
    ind = v.inode(n_ind)["zones"][7]
    struct.pack_into(">H", data, ind * 1024 + 2, 0xfff0)
    # Directory entries naming inode 0 and an inode past the table.
    _, y_at = lookup(v, "/d/y")
    struct.pack_into(">H", data, y_at, 0)
    _, z_at = lookup(v, "/d/z")
    struct.pack_into(">H", data, z_at, v.ninodes + 5)
    # An empty directory counting one link fewer than it has.
    n_e, _ = lookup(v, "/e")
    data[v.inode_at(n_e) + 13] = 1
    # A file an entry names whose inode counts no links.
    n_nl, _ = lookup(v, "/nolinks")
    data[v.inode_at(n_nl) + 13] = 0
    # A maximum size past what a V1 tree can address; and an unchecked state.
    struct.pack_into(">I", data, 1024 + 12, 0xffffffff)
    struct.pack_into(">H", data, 1024 + 18, 0)
    bad = os.path.join(tmp, "bad.img")
    with open(bad, "wb") as f:
        f.write(bytes(data))
    script = ["mount-rw /dev/hda /mnt/a", "cat /mnt/a/zone", "readat /mnt/a/ind 0 7168", "cat /mnt/a/ind",
              "cat /mnt/a/ok", "walk /mnt/a/d", "stat /mnt/a/d/y", "stat /mnt/a/d/z",
              "write /mnt/a/far 10 1 300000000", "write /mnt/a/edge 10 1 268966902", "write /mnt/a/new 3000 2",
              "unlink /mnt/a/zone", "rmdir /mnt/a/e", "stat /mnt/a/nolinks", "umount /mnt/a", "mount /dev/hda /mnt/a", "cat /mnt/a/new", "umount /mnt/a"]
    log = image_peer.boot(a, FS, os.path.join(tmp, "two"), script, [bad])
    r = image_peer.results(log, FS)
    check(r.get("mount-rw /dev/hda /mnt/a") == 0, "the damaged volume mounts", log)
    check(image_peer.klog(log, "MINIX-fs: mounting unchecked file system, running fsck is recommended."),
          "an unchecked volume is reported", log)
    check(image_peer.has(log, FS, "cat /mnt/a/zone read=-5"), "a zone past the volume in an inode reads as -EIO", log)
    check(image_peer.has(log, FS, "readat /mnt/a/ind 0 %s" % digest(pattern(20000, 3)[:7168])),
          "the direct zones before a bad indirect entry read", log)
    check(image_peer.has(log, FS, "cat /mnt/a/ind read=-5"), "a zone past the volume in an indirect block is -EIO", log)
    check(image_peer.has(log, FS, "cat /mnt/a/ok " + digest(pattern(5000, 2))), "a sound file still reads", log)
    names = set(m.group(1) for m in re.finditer(r"^minix: dirent /mnt/a/d/([^|]+)\|", log, re.M))
    check("y" not in names and "x" in names, "an entry with inode 0 is not listed (%s)" % sorted(names), log)
    check(r.get("stat /mnt/a/d/y") == -2, "an entry with inode 0 looks up as nothing", log)
    check(r.get("stat /mnt/a/d/z") == -5, "an entry past the inode table looks up as -EIO", log)
    check(r.get("write /mnt/a/far 10 1 300000000") in (-22, -27), "a write past the V1 tree is refused", log)
    check(r.get("write /mnt/a/edge 10 1 268966902") == 0, "a write to the tree's last block works", log)
    check(image_peer.has(log, FS, "cat /mnt/a/new " + digest(pattern(3000, 2))), "a new file reads back", log)
    check(r.get("umount /mnt/a") == 0, "the damaged volume unmounts", log)
    after = mi.Volume(open(bad, "rb").read())
    check(after.state & 1 == 0, "an unchecked volume stays unchecked after a read-write mount")
    gone = after.inode(n_e)
    check(r.get("rmdir /mnt/a/e") == 0 and gone["nlinks"] == 0 and gone["mode"] == 0 and
          not after.data[2 * 1024 + n_e // 8] >> (n_e % 8) & 1,
          "a directory counting too few links is freed by rmdir (%s)" % gone, log)
    kept = after.inode(n_nl)
    check(r.get("stat /mnt/a/nolinks") == -5 and kept["mode"] and after.data[2 * 1024 + n_nl // 8] >> (n_nl % 8) & 1,
          "an inode with no links looks up as -EIO and is not freed (%s)" % kept, log)


CASES = {"rw-v1": lambda a, t: case_rw(a, t, 1), "rw-v2": lambda a, t: case_rw(a, t, 2),
         "tree": case_tree, "bad": case_bad}


if __name__ == "__main__":
    image_peer.main(CASES, FS)
