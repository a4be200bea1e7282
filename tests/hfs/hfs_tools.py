"""The host side of the HFS tests: volumes made, filled and read back by hfsutils, each test with
a HOME of its own (hfsutils keeps its current volume there), MacBinary files that carry
resource forks into hcopy -m, and the Apple partition maps that no Debian tool writes."""
import os, re, struct, subprocess

HFS_EPOCH = 2082844800  # seconds from 1904 to 1970


class Tools:
    def __init__(self, home):
        self.home = home
        os.makedirs(home, exist_ok=True)

    def run(self, *cmd, ok=True, data=None):
        env = dict(os.environ, HOME=self.home, TZ="UTC")
        args = [c.encode("latin-1") if isinstance(c, str) else c for c in cmd]
        r = subprocess.run(args, capture_output=True, env=env, cwd=self.home, input=data)
        if ok and r.returncode:
            raise RuntimeError("%s failed: %s" % (" ".join(cmd), (r.stdout + r.stderr).decode("latin-1")))
        return r

    def out(self, *cmd, ok=True):
        return self.run(*cmd, ok=ok).stdout.decode("latin-1")

    def put(self, host_bytes, hfs_path, mode="-r", name="upload"):
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(host_bytes)
        self.run("hcopy", mode, path, hfs_path)

    def get(self, hfs_path, mode="-r"):
        path = os.path.join(self.home, "download")
        if os.path.exists(path):
            os.unlink(path)
        self.run("hcopy", mode, hfs_path, path)
        with open(path, "rb") as f:
            return f.read()


def crc16_xmodem(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xffff
    return crc


def macbinary(name, data, rsrc, ftype=b"TEXT", creator=b"ttxt", when=0):
    """A MacBinary II file: a 128-byte header, then each fork padded to 128 bytes."""
    h = bytearray(128)
    h[1] = len(name)
    h[2:2 + len(name)] = name
    h[65:69] = ftype
    h[69:73] = creator
    struct.pack_into(">II", h, 83, len(data), len(rsrc))
    struct.pack_into(">II", h, 91, when + HFS_EPOCH, when + HFS_EPOCH)
    h[122] = h[123] = 129
    struct.pack_into(">H", h, 124, crc16_xmodem(bytes(h[:124])))
    pad = lambda b: b + bytes(-len(b) % 128)
    return bytes(h) + pad(data) + pad(rsrc)


def parse_macbinary(blob):
    n = blob[1]
    dlen, rlen = struct.unpack_from(">II", blob, 83)
    dstart = 128
    rstart = dstart + dlen + (-dlen % 128)
    return {"name": blob[2:2 + n], "type": blob[65:69], "creator": blob[69:73],
            "data": blob[dstart:dstart + dlen], "rsrc": blob[rstart:rstart + rlen]}


def new_map(disk_sectors, parts):
    """A new-style map: "ER" at block 0, "PM" entries from block 1 (the map itself first).
    parts: [(start, size, type)] in 512-byte blocks. Returns {block: bytes}."""
    entries = [(1, 63, b"Apple_partition_map")] + list(parts)
    blocks = {}
    er = bytearray(512)
    struct.pack_into(">HHI", er, 0, 0x4552, 512, disk_sectors)
    blocks[0] = bytes(er)
    for k, (start, size, kind) in enumerate(entries):
        pm = bytearray(512)
        struct.pack_into(">HHIII", pm, 0, 0x504d, 0, len(entries), start, size)
        pm[16:16 + 8] = b"part%d" % k
        pm[48:48 + len(kind)] = kind
        struct.pack_into(">III", pm, 80, 0, size, 0x37)
        blocks[1 + k] = bytes(pm)
    return blocks


def old_map(parts):
    """An old-style map: "TS" at block 1 with {start, size, "TFS1"} entries."""
    b = bytearray(512)
    struct.pack_into(">H", b, 0, 0x5453)
    for k, (start, size, kind) in enumerate(parts):
        struct.pack_into(">II4s", b, 2 + 12 * k, start, size, kind)
    return {1: bytes(b)}


def write_blocks(path, blocks):
    with open(path, "r+b") as f:
        for n, data in blocks.items():
            f.seek(n * 512)
            f.write(data)


class Image:
    """A volume image in memory, to find and damage catalog nodes: bytearray data, volume at
    sector 0."""

    def __init__(self, data):
        self.data = bytearray(data)
        mdb = self.data[1024:1536]
        self.blksz, = struct.unpack_from(">I", mdb, 20)
        self.first, = struct.unpack_from(">H", mdb, 28)
        self.runs = [struct.unpack_from(">HH", mdb, 150 + 4 * k) for k in range(3)]

    def node_at(self, n):
        """The byte offset of catalog node n."""
        per = self.blksz // 512
        for start, count in self.runs:
            if n < count * per:
                return self.first * 512 + start * self.blksz + n * 512
            n -= count * per
        raise ValueError("node past the catalog's runs")

    def node(self, n):
        at = self.node_at(n)
        return self.data[at:at + 512]

    def header(self):
        h = self.node(0)
        depth, root, nrecs, fnode, lnode = struct.unpack_from(">HIIII", h, 14)
        return {"depth": depth, "root": root, "first": fnode, "last": lnode}

    def leaves(self):
        out, n = [], self.header()["first"]
        while n and len(out) < 10000:
            out.append(n)
            n, = struct.unpack_from(">I", self.node(n), 0)
        return out

    def poke(self, n, offset, raw):
        at = self.node_at(n) + offset
        self.data[at:at + len(raw)] = raw

    def record_offset(self, n, rec):
        return struct.unpack_from(">H", self.node(n), 510 - 2 * rec)[0]

    def nrecs(self, n):
        return struct.unpack_from(">H", self.node(n), 10)[0]
