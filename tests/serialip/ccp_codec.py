"""The host's side of PPP compression, written from the wire formats: Deflate through Python's
zlib (raw streams, a sync flush per packet with its last four bytes 00 00 FF FF cut off) and
BSD-Compress as LZW of 9 up to 15-bit codes with the CLEAR code and the ratio check. Each codec
is one direction; `incomp` takes in a packet that the other side sent uncompressed, so that
both dictionaries stay equal. Frames are PPP frames from the protocol number on."""
import struct
import zlib

SYNC_TAIL = b"\x00\x00\xff\xff"


class Bad(Exception):
    """A compressed packet that cannot be rebuilt; `fatal` when a reset does not mend it."""

    def __init__(self, why, fatal):
        super().__init__(why)
        self.fatal = fatal


def _proto(frame):
    return frame[0] << 8 | frame[1]


def deflate_takes(proto):
    return proto <= 0x3fff and proto not in (0xfd, 0xfb)


def bsd_takes(proto):
    return 0x21 <= proto <= 0xf9


class Deflate:
    """Option 26 (or 24): window `bits`, the 16-bit sequence number before the data."""

    def __init__(self, bits):
        self.bits = bits
        self.reset()

    def reset(self):
        # zlib makes no raw 8-bit window; a 9-bit one reaches back no more than 250 bytes.
        self.c = zlib.compressobj(6, zlib.DEFLATED, -max(self.bits, 9), 8)
        self.d = zlib.decompressobj(-self.bits)
        self.seq = 0

    def compress(self, frame):
        """The 0x00fd frame to send, or None to send `frame` as it is."""
        proto = _proto(frame)
        if not deflate_takes(proto):
            return None
        data = frame[1:] if proto < 0x100 else frame
        out = self.c.compress(data) + self.c.flush(zlib.Z_SYNC_FLUSH)
        assert out.endswith(SYNC_TAIL)
        seq, self.seq = self.seq, (self.seq + 1) & 0xffff
        pkt = b"\x00\xfd" + struct.pack(">H", seq) + out[:-4]
        return pkt if len(pkt) < len(frame) else None

    def decompress(self, frame):
        body = frame[2:]
        if len(body) < 3:
            raise Bad("short packet", False)
        seq = body[0] << 8 | body[1]
        if seq != self.seq:
            raise Bad("sequence %d, expected %d" % (seq, self.seq), False)
        self.seq = (self.seq + 1) & 0xffff
        try:
            out = self.d.decompress(body[2:] + SYNC_TAIL)
        except zlib.error as e:
            raise Bad(str(e), True)
        if self.d.unconsumed_tail or self.d.unused_data or not out:
            raise Bad("packet does not end at a block boundary", True)
        return b"\x00" + out if out[0] & 1 else out

    def incomp(self, frame):
        proto = _proto(frame)
        if not deflate_takes(proto):
            return
        self.seq = (self.seq + 1) & 0xffff
        data = frame[1:] if proto < 0x100 else frame
        # As the data of stored blocks, which leave the stream where it stood: between blocks.
        for i in range(0, len(data), 0xffff):
            part = data[i:i + 0xffff]
            self.d.decompress(b"\x00" + struct.pack("<HH", len(part), len(part) ^ 0xffff) + part)


class BSDCompress:
    """Option 21: codes of up to `bits` bits (9-15)."""
    CLEAR = 256

    def __init__(self, bits):
        self.maxbits = bits
        self.maxmaxcode = (1 << bits) - 1
        self.reset()

    def reset(self):
        self.seq = 0
        self.clear()

    def clear(self):
        self.max_ent = 256
        self.n_bits = 9
        self.last_ratio = 0
        self.in_bytes = self.out_bytes = 0
        self.next_check = 10000
        self.codes = {}                                    # (prefix, byte) -> code
        self.strings = {i: bytes([i]) for i in range(256)}

    def ratio_check(self):
        if self.in_bytes < self.next_check:
            return False
        if self.in_bytes >= 0x7fffff or self.out_bytes >= 0x7fffff:
            self.in_bytes -= self.in_bytes // 4
            self.out_bytes -= self.out_bytes // 4
        self.next_check = self.in_bytes + 10000
        if self.max_ent < self.maxmaxcode:
            return False
        ratio = (self.in_bytes << 8) & 0xffffffff
        if self.out_bytes:
            ratio //= self.out_bytes
        if ratio < self.last_ratio or ratio < 256:
            self.clear()
            return True
        self.last_ratio = ratio
        return False

    def _add(self, prefix, byte):
        self.max_ent += 1
        self.codes[(prefix, byte)] = self.max_ent
        self.strings[self.max_ent] = self.strings[prefix] + bytes([byte])

    def compress(self, frame):
        proto = _proto(frame)
        if not bsd_takes(proto):
            return None
        codes = []                                         # (code, width)
        ent = frame[1]
        n_bits = self.n_bits
        mxcode = (1 << n_bits) - 1
        for c in frame[2:]:
            code = self.codes.get((ent, c))
            if code is not None:
                ent = code
                continue
            codes.append((ent, n_bits))
            if self.max_ent < self.maxmaxcode:
                if self.max_ent >= mxcode:
                    n_bits += 1
                    self.n_bits = n_bits
                    mxcode = (1 << n_bits) - 1
                self._add(ent, c)
            ent = c
        codes.append((ent, n_bits))
        max_ent = self.max_ent
        nbits = sum(w for _, w in codes)
        self.out_bytes += (nbits + 7) // 8
        self.in_bytes += len(frame) - 1
        seq, self.seq = self.seq, (self.seq + 1) & 0xffff
        if self.ratio_check():
            codes.append((self.CLEAR, n_bits))
        elif max_ent >= mxcode and max_ent < self.maxmaxcode:
            self.n_bits += 1
        acc, bits, out = 0, 0, bytearray()
        for code, w in codes:
            acc = acc << w | code
            bits += w
            while bits >= 8:
                bits -= 8
                out.append(acc >> bits & 0xff)
        if bits:
            out.append((acc << (8 - bits) | (0xff >> bits)) & 0xff)
        pkt = b"\x00\xfd" + struct.pack(">H", seq) + bytes(out)
        return pkt if len(pkt) < len(frame) else None

    def incomp(self, frame):
        self.compress(frame)

    def decompress(self, frame):
        body = frame[2:]
        if len(body) < 2:
            raise Bad("short packet", False)
        seq = body[0] << 8 | body[1]
        if seq != self.seq:
            raise Bad("sequence %d, expected %d" % (seq, self.seq), False)
        self.seq = (self.seq + 1) & 0xffff
        self.out_bytes += len(body) - 2
        out = bytearray()
        old = self.CLEAR
        acc, bits, cleared = 0, 0, False
        data = body[2:]
        for i, byte in enumerate(data):
            acc = acc << 8 | byte
            bits += 8
            if bits < self.n_bits:
                continue
            bits -= self.n_bits
            code = acc >> bits
            acc &= (1 << bits) - 1
            if code == self.CLEAR:
                if i != len(data) - 1:
                    raise Bad("CLEAR before the end", True)
                self.clear()
                cleared = True
                break
            if code > self.max_ent + 1 or code > self.maxmaxcode or (code > self.max_ent and old == self.CLEAR):
                raise Bad("code 0x%x past the dictionary (max 0x%x)" % (code, self.max_ent), True)
            if code > self.max_ent:
                s = self.strings[old] + self.strings[old][:1]
            else:
                s = self.strings[code]
            out += s
            if old != self.CLEAR and self.max_ent < self.maxmaxcode:
                self._add(old, s[0])
                if self.max_ent >= (1 << self.n_bits) - 1 and self.max_ent < self.maxmaxcode:
                    self.n_bits += 1
            old = code
        if not cleared:
            self.in_bytes += len(out)
        self.ratio_check()
        if not out:
            raise Bad("no protocol", False)
        return b"\x00" + bytes(out)


def codec(option):
    """The codec for one CCP option (type, data), or None for what we do not speak."""
    t, v = option
    if t in (24, 26) and len(v) == 2 and v[0] & 0x0f == 8 and v[1] == 0:
        return Deflate((v[0] >> 4) + 8)
    if t == 21 and len(v) == 1 and v[0] >> 5 == 1 and 9 <= v[0] & 0x1f <= 15:
        return BSDCompress(v[0] & 0x1f)
    return None


def option_bytes(kind, bits):
    """The option we ask for: ("deflate", bits), ("deflate24", bits) or ("bsd", bits)."""
    if kind == "bsd":
        return bytes([21, 3, 0x20 | bits])
    return bytes([24 if kind == "deflate24" else 26, 4, (bits - 8) << 4 | 8, 0])


if __name__ == "__main__":
    # Each codec against itself, with text, noise and packets that go uncompressed.
    import random
    rnd = random.Random(1)
    words = [b"ppp ", b"deflate ", b"the ", b"of ", b"dictionary ", b"lzw "]
    for make in (lambda: Deflate(8), lambda: Deflate(15), lambda: BSDCompress(9), lambda: BSDCompress(15)):
        tx, rx = make(), make()
        for i in range(3000):
            if i % 3 == 2:
                payload = bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 1400)))
            else:
                payload = b"".join(rnd.choice(words) for _ in range(rnd.randrange(1, 200)))[:1400]
            frame = b"\x00\x21" + payload
            pkt = tx.compress(frame)
            if pkt is None:
                rx.incomp(frame)
            else:
                assert rx.decompress(pkt) == frame, (type(tx).__name__, i)
    print("ok")
