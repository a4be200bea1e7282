#!/usr/bin/env python3
"""minix volumes for the tests: swap one between byte orders, or build one from a tree.

usage: minix-image.py swap IN OUT
       minix-image.py build DIR OUT [--version 1|2] [--namelen 14|30] [--order big|little]
                                    [--blocks N] [--inodes N]

Written from the volume layout alone: block 1 is the super block, then the inode bitmap, the
zone bitmap, the inode table (32-byte V1 or 64-byte V2 inodes) and the data zones. Swapping
turns every multi-byte field around: the super block, every inode, the zone numbers of every
indirect block and the inode numbers of every directory entry. The bitmaps are byte strings
and stay as they are.
"""
import os, stat, struct, sys

BLOCK = 1024
MAGICS = {0x137f: (1, 14), 0x138f: (1, 30), 0x2468: (2, 14), 0x2478: (2, 30)}
V3_MAGIC = 0x4d5a
V1_INODE = "HHIIBB9H"      # mode uid size time gid nlinks zones
V2_INODE = "HHHHIIII10I"   # mode nlinks uid gid size atime mtime ctime zones
V1_MAX = (7 + 512 + 512 * 512) * BLOCK
V2_MAX = 0x7fffffff


class Volume:
    """The fields of a volume's super block, read in the order it is in."""

    def __init__(self, data):
        self.data = data
        for order in "<>":
            magic = struct.unpack_from(order + "H", data, BLOCK + 16)[0]
            if magic in MAGICS:
                self.order = order
                self.version, self.namelen = MAGICS[magic]
                break
            if struct.unpack_from(order + "H", data, BLOCK + 24)[0] == V3_MAGIC:
                self.order, self.version, self.namelen = order, 3, 60
                break
        else:
            raise ValueError("no minix super block")
        if self.version == 3:
            return
        (self.ninodes, nzones, self.imap, self.zmap, self.firstdata, self.log_zone, self.max_size,
         self.magic, self.state, zones) = struct.unpack_from(self.order + "HHHHHHIHHI", data, BLOCK)
        self.nzones = nzones if self.version == 1 else zones
        self.dirsize = self.namelen + 2
        self.isize = 32 if self.version == 1 else 64
        self.fan = BLOCK // (2 if self.version == 1 else 4)
        self.itable = 2 + self.imap + self.zmap

    def inode_at(self, n):
        return self.itable * BLOCK + (n - 1) * self.isize

    def inode(self, n, order=None):
        fmt = (order or self.order) + (V1_INODE if self.version == 1 else V2_INODE)
        f = struct.unpack_from(fmt, self.data, self.inode_at(n))
        if self.version == 1:
            return {"mode": f[0], "uid": f[1], "size": f[2], "gid": f[4], "nlinks": f[5], "zones": list(f[6:15])}
        return {"mode": f[0], "nlinks": f[1], "uid": f[2], "gid": f[3], "size": f[4], "zones": list(f[8:18])}


def swap_words(data, at, fmt, order):
    """Rewrites the fields at `at` from `order` into the other order."""
    other = ">" if order == "<" else "<"
    values = struct.unpack_from(order + fmt, data, at)
    struct.pack_into(other + fmt, data, at, *values)
    return values


def swap(image):
    data = bytearray(image)
    v = Volume(data)
    if v.version == 3:
        swap_words(data, BLOCK, "IHHHHHHIIH", v.order)
        return bytes(data)
    zone_fmt = "H" if v.version == 1 else "I"
    seen = set()

    def indirect(zone, level, on_data):
        # Each indirect block is turned once, whatever points at it.
        if not zone or zone >= len(data) // BLOCK or (zone, level) in seen:
            return
        seen.add((zone, level))
        children = swap_words(data, zone * BLOCK, "%d%s" % (v.fan, zone_fmt), v.order)
        for c in children:
            if level > 1:
                indirect(c, level - 1, on_data)
            elif c:
                on_data(c)

    def dir_block(zone):
        if zone >= len(data) // BLOCK or ("d", zone) in seen:
            return
        seen.add(("d", zone))
        for at in range(zone * BLOCK, zone * BLOCK + BLOCK, v.dirsize):
            swap_words(data, at, "H", v.order)

    for n in range(1, v.ninodes + 1):
        ino = v.inode(n)
        swap_words(data, v.inode_at(n), V1_INODE if v.version == 1 else V2_INODE, v.order)
        kind = stat.S_IFMT(ino["mode"])
        if not ino["mode"] or kind not in (stat.S_IFDIR, stat.S_IFREG, stat.S_IFLNK):
            continue
        on_data = dir_block if kind == stat.S_IFDIR else (lambda z: None)
        for z in ino["zones"][:7]:
            if z:
                on_data(z)
        for level, z in enumerate(ino["zones"][7:], 1):
            indirect(z, level, on_data)
    swap_words(data, BLOCK, "HHHHHHIHHI", v.order)
    return bytes(data)


class Builder:
    def __init__(self, version, namelen, order, blocks, inodes):
        self.version, self.namelen, self.order = version, namelen, order
        self.dirsize = namelen + 2
        self.isize = 32 if version == 1 else 64
        self.fan = BLOCK // (2 if version == 1 else 4)
        self.zfmt = "H" if version == 1 else "I"
        self.blocks, self.ninodes = blocks, inodes
        self.imap = (inodes + 1 + 8191) // 8192
        itable = (inodes * self.isize + BLOCK - 1) // BLOCK
        self.zmap = 1
        while True:
            self.firstdata = 2 + self.imap + self.zmap + itable
            need = (blocks - self.firstdata + 1 + 8191) // 8192
            if need <= self.zmap:
                break
            self.zmap = need
        self.data = bytearray(blocks * BLOCK)
        self.next_zone = self.firstdata
        self.used_inodes = set()

    def zone(self):
        if self.next_zone >= self.blocks:
            raise ValueError("volume full")
        z = self.next_zone
        self.next_zone += 1
        return z

    def tree(self, level, pieces):
        """An indirect block of `level` over the list of data zones `pieces` (0 for holes)."""
        if not any(pieces):
            return 0
        z = self.zone()
        span = self.fan ** (level - 1)
        slots = []
        for k in range(0, len(pieces), span):
            part = pieces[k:k + span]
            slots.append(self.tree(level - 1, part) if level > 1 else part[0])
        slots += [0] * (self.fan - len(slots))
        struct.pack_into(self.order + "%d%s" % (self.fan, self.zfmt), self.data, z * BLOCK, *slots)
        return z

    def contents(self, body):
        """The inode's zone array for the bytes of body; blocks of zeros are holes."""
        pieces = []
        for at in range(0, len(body), BLOCK):
            chunk = body[at:at + BLOCK]
            if chunk.strip(b"\0"):
                z = self.zone()
                self.data[z * BLOCK:z * BLOCK + len(chunk)] = chunk
                pieces.append(z)
            else:
                pieces.append(0)
        zones = pieces[:7] + [0] * (7 - len(pieces[:7]))
        rest = pieces[7:]
        for level in range(1, (3 if self.version == 1 else 4)):
            span = self.fan ** level
            zones.append(self.tree(level, rest[:span]))
            rest = rest[span:]
        if rest:
            raise ValueError("file too large for the zone tree")
        return zones

    def inode(self, n, mode, uid, gid, size, mtime, nlinks, zones):
        self.used_inodes.add(n)
        at = (2 + self.imap + self.zmap) * BLOCK + (n - 1) * self.isize
        if self.version == 1:
            struct.pack_into(self.order + V1_INODE, self.data, at, mode, uid & 0xffff, size, mtime,
                             gid & 0xff, nlinks, *zones[:9])
        else:
            struct.pack_into(self.order + V2_INODE, self.data, at, mode, nlinks, uid & 0xffff, gid & 0xffff,
                             size, mtime, mtime, mtime, *zones[:10])

    def finish(self):
        def set_bits(first_block, count, used, bits):
            for k in range(count * 8192):
                if k == 0 or k in used or k >= bits:
                    self.data[first_block * BLOCK + k // 8] |= 1 << (k % 8)
        set_bits(2, self.imap, self.used_inodes, self.ninodes + 1)
        used_zones = set(range(1, self.next_zone - self.firstdata + 1))
        set_bits(2 + self.imap, self.zmap, used_zones, self.blocks - self.firstdata + 1)
        magic = {(1, 14): 0x137f, (1, 30): 0x138f, (2, 14): 0x2468, (2, 30): 0x2478}[(self.version, self.namelen)]
        struct.pack_into(self.order + "HHHHHHIHHI", self.data, BLOCK, self.ninodes,
                         self.blocks if self.version == 1 else 0, self.imap, self.zmap, self.firstdata, 0,
                         V1_MAX if self.version == 1 else V2_MAX, magic, 1,
                         0 if self.version == 1 else self.blocks)
        return bytes(self.data)


def build(src, version=2, namelen=30, order="big", blocks=8192, inodes=1024):
    b = Builder(version, namelen, ">" if order == "big" else "<", blocks, inodes)
    numbers = {}     # (st_dev, st_ino) of the source -> inode number
    names = {}       # directory path -> [(name, inode number)]
    counts = {}      # inode number -> links
    order_of = []

    def number(path):
        st = os.lstat(path)
        key = (st.st_dev, st.st_ino)
        if key not in numbers:
            numbers[key] = len(numbers) + 1
            order_of.append(path)
        return numbers[key], st

    root_no, _ = number(src)
    parents = {src: root_no}
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        mine = parents[dirpath]
        entries = [(".", mine), ("..", parents.get(os.path.dirname(dirpath), mine) if dirpath != src else mine)]
        for name in sorted(dirnames + filenames):
            if len(name.encode()) > namelen:
                raise ValueError("name too long: " + name)
            p = os.path.join(dirpath, name)
            n, st = number(p)
            if stat.S_ISDIR(st.st_mode):
                parents[p] = n
            entries.append((name, n))
        names[dirpath] = entries
    for entries in names.values():
        for name, n in entries:
            if name != ".":
                counts[n] = counts.get(n, 0) + 1
    counts[root_no] = counts.get(root_no, 0) + 1 - 1   # the root's ".." names itself
    if len(numbers) > inodes:
        raise ValueError("too many files")
    for path in order_of:
        n, st = number(path)
        m = st.st_mode
        zones = [0] * 10
        size = 0
        if stat.S_ISDIR(m):
            body = b"".join(struct.pack(b.order + "H", ino) + name.encode().ljust(namelen, b"\0")
                            for name, ino in names[path])
            zones, size = b.contents(body), len(body)
            links = 1 + sum(1 for name, ino in names[path] if name != "." and name != ".." and
                            stat.S_ISDIR(os.lstat(os.path.join(path, name)).st_mode)) + 1
        elif stat.S_ISREG(m):
            body = open(path, "rb").read()
            zones, size, links = b.contents(body), len(body), counts[n]
        elif stat.S_ISLNK(m):
            body = os.readlink(path).encode()
            zones, size, links = b.contents(body), len(body), counts[n]
        else:
            if stat.S_ISCHR(m) or stat.S_ISBLK(m):
                zones[0] = os.major(st.st_rdev) << 8 | os.minor(st.st_rdev)
            links = counts[n]
        b.inode(n, m, st.st_uid, st.st_gid, size, int(st.st_mtime), links, zones + [0] * 10)
    return b.finish()


def main(argv):
    if len(argv) == 3 and argv[0] == "swap":
        data = open(argv[1], "rb").read()
        with open(argv[2], "wb") as f:
            f.write(swap(data))
        return 0
    if len(argv) >= 3 and argv[0] == "build":
        opts = dict(zip(argv[3::2], argv[4::2]))
        image = build(argv[1], int(opts.get("--version", 2)), int(opts.get("--namelen", 30)),
                      opts.get("--order", "big"), int(opts.get("--blocks", 8192)), int(opts.get("--inodes", 1024)))
        with open(argv[2], "wb") as f:
            f.write(image)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
