"""A small Amiga file-system volume writer and reader for the tests, written from the on-disk
layout alone: 32-bit big-endian words; a boot block with the DOS type; a root block halfway
through the volume with its hash table, its bitmap pointers and their extension chain; bitmap
blocks (a set bit is a free block); file and directory headers, OFS and FFS data, extension
blocks, hard and soft links; every block with a sum of zero over its words.

    v = Volume(blocks=1760, bsize=512, dostype=0x444f5301, name="Work")
    d = v.mkdir(v.root, "dir")
    v.add_file(d, "a.txt", b"hello")
    image = v.image()          # bytes of the whole volume

    r = Reader(image, bsize=512)    # the reader walks what a kernel left
    r.tree()                        # {path: entry}
"""
import struct

EPOCH = 252460800  # 1 January 1978
ST_ROOT, ST_DIR, ST_SOFT, ST_LINKDIR, ST_FILE, ST_LINKFILE = 1, 2, 3, 4, -3, -4


def upper(c, intl):
    if 97 <= c <= 122 or (intl and 0xe0 <= c <= 0xfe and c != 0xf7):
        return c - 32
    return c


def name_hash(name, size, intl):
    name = name[:30]
    h = len(name)
    for c in name:
        h = (h * 13 + upper(c, intl)) & 0x7ff
    return h % size


def checksum(words):
    return (-sum(words)) & 0xffffffff


def datestamp(secs, minutes_west=0):
    s = max(0, secs - EPOCH - minutes_west * 60)
    return s // 86400, (s % 86400) // 60, (s % 60) * 50


def from_datestamp(d, m, t, minutes_west=0):
    return d * 86400 + m * 60 + t // 50 + EPOCH + minutes_west * 60


class Block:
    def __init__(self, bsize):
        self.w = [0] * (bsize // 4)

    def tail(self, off_from_end, value):
        self.w[len(self.w) + off_from_end // 4] = value & 0xffffffff

    def get_tail(self, off_from_end):
        return self.w[len(self.w) + off_from_end // 4]

    def name(self, off_from_end, text):
        raw = bytes([len(text)]) + text
        raw = raw + bytes(32 - len(raw))
        base = len(self.w) + off_from_end // 4
        for k in range(8):
            self.w[base + k] = struct.unpack(">I", raw[4 * k:4 * k + 4])[0]

    def fix(self, at=5):
        self.w[at] = 0
        self.w[at] = checksum(self.w)

    def pack(self):
        return struct.pack(">%dI" % len(self.w), *self.w)


class Node:
    def __init__(self, block, kind, name, parent):
        self.block, self.kind, self.name, self.parent = block, kind, name, parent
        self.children = []
        self.hdr = None


class Volume:
    def __init__(self, blocks, bsize=512, dostype=0x444f5301, name=b"Test", reserved=2,
                 when=1262304000, minutes_west=0, bm_flag=0xffffffff):
        self.blocks, self.bsize, self.dostype, self.reserved = blocks, bsize, dostype, reserved
        self.H = bsize // 4 - 56
        kind = dostype & 0xff
        self.ofs = kind in (0, 2, 4)
        self.intl = kind in (2, 3, 4, 5) or dostype == 0x6d754653
        self.data_size = bsize - 24 if self.ofs else bsize
        self.when, self.tz, self.bm_flag = when, minutes_west, bm_flag
        self.rootblk = (blocks + reserved - 1) // 2
        self.store = {}
        self.used = {self.rootblk}
        self.bits = (bsize - 4) * 8
        self.nbitmap = (blocks - reserved + self.bits - 1) // self.bits
        self.cursor = self.rootblk + 1
        self.bitmap_blocks = [self.alloc() for _ in range(self.nbitmap)]
        per_ext = bsize // 4 - 1
        self.bitmap_ext = [self.alloc() for _ in range(max(0, (self.nbitmap - 25 + per_ext - 1) // per_ext))]
        self.root = Node(self.rootblk, ST_ROOT, name, None)
        self.root.hdr = Block(bsize)
        self.volume_name = name

    def alloc(self):
        for _ in range(self.blocks):
            b = self.cursor
            self.cursor += 1
            if self.cursor >= self.blocks:
                self.cursor = self.reserved
            if b not in self.used and b >= self.reserved:
                self.used.add(b)
                return b
        raise RuntimeError("volume full")

    def header(self, parent, name, stype, prot=0, uid=0, gid=0, when=None):
        if isinstance(name, str):
            name = name.encode("latin-1")
        b = self.alloc()
        node = Node(b, stype, name, parent)
        h = Block(self.bsize)
        h.w[0], h.w[1] = 2, b
        h.tail(-196, (uid << 16) | gid)
        h.tail(-192, prot)
        d = datestamp(self.when if when is None else when, self.tz)
        for k in range(3):
            h.tail(-92 + 4 * k, d[k])
        h.name(-80, name[:30])
        h.tail(-12, parent.block)
        h.tail(-4, stype)
        node.hdr = h
        parent.children.append(node)
        return node

    def mkdir(self, parent, name, **kw):
        return self.header(parent, name, ST_DIR, **kw)

    def add_file(self, parent, name, data, **kw):
        node = self.header(parent, name, ST_FILE, **kw)
        node.hdr.tail(-188, len(data))
        D = self.data_size
        nblocks = (len(data) + D - 1) // D
        blocks = [self.alloc() for _ in range(nblocks)]
        tables = [node.hdr]
        for k, blk in enumerate(blocks):
            t = k // self.H
            if t == len(tables):
                e = Block(self.bsize)
                eb = self.alloc()
                e.w[0], e.w[1] = 16, eb
                e.tail(-12, node.block)
                e.tail(-4, ST_FILE)
                tables[-1].tail(-8, eb)
                tables.append(e)
                e.blk = eb
            tab = tables[t]
            pos = k % self.H
            tab.w[6 + self.H - 1 - pos] = blk
            tab.w[2] = pos + 1
            if pos == 0:
                tab.w[4] = blk
            chunk = data[k * D:(k + 1) * D]
            if self.ofs:
                db = Block(self.bsize)
                db.w[0], db.w[1], db.w[2], db.w[3] = 8, node.block, k, len(chunk)
                db.w[4] = blocks[k + 1] if k + 1 < nblocks else 0
                raw = chunk + bytes(D - len(chunk))
                db.w[6:] = list(struct.unpack(">%dI" % (D // 4), raw))
                db.fix()
                self.store[blk] = db.pack()
            else:
                self.store[blk] = chunk + bytes(D - len(chunk))
        for e in tables[1:]:
            e.fix()
            self.store[e.blk] = e.pack()
        node.data_blocks = blocks
        return node

    def hardlink(self, parent, name, target, **kw):
        node = self.header(parent, name, ST_LINKFILE if target.kind == ST_FILE else ST_LINKDIR, **kw)
        node.hdr.tail(-44, target.block)
        node.hdr.tail(-40, target.hdr.get_tail(-40))
        target.hdr.tail(-40, node.block)
        return node

    def softlink(self, parent, name, text, **kw):
        node = self.header(parent, name, ST_SOFT, **kw)
        raw = text.encode("latin-1") + b"\0"
        raw = raw + bytes((-len(raw)) % 4)
        for k in range(len(raw) // 4):
            node.hdr.w[6 + k] = struct.unpack(">I", raw[4 * k:4 * k + 4])[0]
        return node

    def _hash_in(self, node):
        for child in node.children:
            slot = name_hash(child.name, self.H, self.intl)
            head = node.hdr.w[6 + slot]
            if not head:
                node.hdr.w[6 + slot] = child.block
            else:
                cur = self._by_block[head]
                while cur.hdr.get_tail(-16):
                    cur = self._by_block[cur.hdr.get_tail(-16)]
                cur.hdr.tail(-16, child.block)
            self._hash_in(child)

    def _walk(self, node):
        yield node
        for c in node.children:
            yield from self._walk(c)

    def image(self):
        """The volume's bytes; calling it again gives the same."""
        self._by_block = {n.block: n for n in self._walk(self.root)}
        for n in self._by_block.values():
            if n is not self.root:
                if n.kind == ST_DIR:
                    n.hdr.w[6:6 + self.H] = [0] * self.H
                n.hdr.tail(-16, 0)
        self.root.hdr.w[6:6 + self.H] = [0] * self.H
        self._hash_in(self.root)
        r = self.root.hdr
        r.w[0], r.w[3] = 2, self.H
        r.tail(-200, self.bm_flag)
        for k in range(25):
            r.tail(-196 + 4 * k, self.bitmap_blocks[k] if k < self.nbitmap else 0)
        r.tail(-96, self.bitmap_ext[0] if self.bitmap_ext else 0)
        d = datestamp(self.when, self.tz)
        for base in (-92, -40, -28):
            for k in range(3):
                r.tail(base + 4 * k, d[k])
        r.name(-80, self.volume_name[:30])
        r.tail(-4, ST_ROOT)
        for n in self._by_block.values():
            n.hdr.fix()
            self.store[n.block] = n.hdr.pack()
        # Bitmap: set = free; bits past the end cleared.
        for i, bb in enumerate(self.bitmap_blocks):
            b = Block(self.bsize)
            for k in range(self.bits):
                blk = self.reserved + i * self.bits + k
                if blk < self.blocks and blk not in self.used:
                    b.w[1 + k // 32] |= 1 << (k % 32)
            b.fix(0)
            self.store[bb] = b.pack()
        rest = self.bitmap_blocks[25:]
        per = self.bsize // 4 - 1
        for j, eb in enumerate(self.bitmap_ext):
            e = Block(self.bsize)
            chunk = rest[j * per:(j + 1) * per]
            e.w[:len(chunk)] = chunk
            e.w[-1] = self.bitmap_ext[j + 1] if j + 1 < len(self.bitmap_ext) else 0
            self.store[eb] = e.pack()
        out = bytearray(self.blocks * self.bsize)
        out[0:4] = struct.pack(">I", self.dostype)
        for blk, data in self.store.items():
            out[blk * self.bsize:(blk + 1) * self.bsize] = data
        return bytes(out)


class Reader:
    """Walks a volume as found: every header's checksum and type checked, each chain bounded
    by the volume's size. Raises ValueError at the first thing wrong."""

    def __init__(self, image, bsize=512, reserved=2):
        self.img, self.bsize, self.reserved = image, bsize, reserved
        self.blocks = len(image) // bsize
        self.H = bsize // 4 - 56
        self.dostype = struct.unpack(">I", image[:4])[0]
        kind = self.dostype & 0xff
        self.ofs = kind in (0, 2, 4)
        self.intl = kind in (2, 3, 4, 5) or self.dostype == 0x6d754653
        self.rootblk = (self.blocks + reserved - 1) // 2
        self.used = set()

    def words(self, blk):
        if not self.reserved <= blk < self.blocks:
            raise ValueError("block %d outside the volume" % blk)
        return list(struct.unpack(">%dI" % (self.bsize // 4), self.img[blk * self.bsize:(blk + 1) * self.bsize]))

    def block(self, blk, ptype, at=5):
        w = self.words(blk)
        if sum(w) & 0xffffffff:
            raise ValueError("block %d: bad checksum" % blk)
        if ptype is not None and w[0] != ptype:
            raise ValueError("block %d: type %d, not %d" % (blk, w[0], ptype))
        self.used.add(blk)
        return w

    def t(self, w, off):
        return w[len(w) + off // 4]

    def name(self, w):
        base = (len(w) + (-80) // 4) * 4
        raw = struct.pack(">8I", *w[base // 4:base // 4 + 8])
        return raw[1:1 + min(raw[0], 30)]

    def file_data(self, hdr_blk, w):
        size = self.t(w, -188)
        D = self.bsize - 24 if self.ofs else self.bsize
        n = (size + D - 1) // D
        out, tab, k = bytearray(), w, 0
        ext_seen = 0
        while k < n:
            pos = k % self.H
            if k and pos == 0:
                nxt = self.t(tab, -8)
                ext_seen += 1
                if ext_seen > self.blocks:
                    raise ValueError("extension chain loops")
                tab = self.block(nxt, 16)
                if self.t(tab, -12) != hdr_blk:
                    raise ValueError("extension %d: parent %d" % (nxt, self.t(tab, -12)))
            blk = tab[6 + self.H - 1 - pos]
            if self.ofs:
                d = self.block(blk, 8)
                if d[1] != hdr_blk or d[2] != k:
                    raise ValueError("OFS block %d: header %d sequence %d" % (blk, d[1], d[2]))
                raw = struct.pack(">%dI" % (len(d) - 6), *d[6:])
                out += raw[:d[3]]
            else:
                self.words(blk)
                self.used.add(blk)
                out += self.img[blk * self.bsize:(blk + 1) * self.bsize]
            k += 1
        return bytes(out[:size])

    def tree(self):
        """{path: dict(kind, prot, size, date, uid, gid, data | target | link)}"""
        root = self.block(self.rootblk, 2)
        if self.t(root, -4) != ST_ROOT:
            raise ValueError("root secondary type")
        out = {}
        self._dir(self.rootblk, root, "", out)
        return out

    def _dir(self, blk, w, prefix, out):
        steps = 0
        for slot in range(self.H):
            nxt = w[6 + slot]
            while nxt:
                steps += 1
                if steps > self.blocks:
                    raise ValueError("hash chain loops")
                h = self.block(nxt, 2)
                if self.t(h, -12) != blk:
                    raise ValueError("header %d: parent %d, not %d" % (nxt, self.t(h, -12), blk))
                name = self.name(h)
                if name_hash(name, self.H, self.intl) != slot:
                    raise ValueError("header %d in the wrong slot" % nxt)
                path = prefix + name.decode("latin-1")
                st = self.t(h, -4)
                st = st - (1 << 32) if st & 0x80000000 else st
                e = dict(block=nxt, kind=st, prot=self.t(h, -192), size=self.t(h, -188),
                         date=tuple(self.t(h, -92 + 4 * k) for k in range(3)),
                         uid=self.t(h, -196) >> 16, gid=self.t(h, -196) & 0xffff)
                if st == ST_DIR:
                    self._dir(nxt, h, path + "/", out)
                elif st == ST_FILE:
                    e["data"] = self.file_data(nxt, h)
                elif st == ST_SOFT:
                    raw = struct.pack(">%dI" % self.H, *h[6:6 + self.H])
                    e["target"] = raw.split(b"\0")[0].decode("latin-1")
                elif st in (ST_LINKFILE, ST_LINKDIR):
                    e["link"] = self.t(h, -44)
                out[path] = e
                nxt = self.t(h, -16)

    def bitmap(self):
        """(free blocks by the bitmap, the bitmap flag); the bitmap blocks count as used."""
        root = self.words(self.rootblk)
        keys = [self.t(root, -196 + 4 * k) for k in range(25)]
        ext = self.t(root, -96)
        bits = (self.bsize - 4) * 8
        count = (self.blocks - self.reserved + bits - 1) // bits
        while len(keys) < count and ext:
            e = self.words(ext)
            self.used.add(ext)
            keys += e[:-1]
            ext = e[-1]
        free = set()
        for i, key in enumerate(keys[:count]):
            w = self.block(key, None, 0)
            for k in range(bits):
                if w[1 + k // 32] >> (k % 32) & 1:
                    blk = self.reserved + i * bits + k
                    if blk >= self.blocks:
                        raise ValueError("bit for block %d past the end is set" % blk)
                    free.add(blk)
        return free, self.t(root, -200)
