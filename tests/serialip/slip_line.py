"""The host's end of a SLIP line: the framings (escapes, or the 6-bit code), and header
compression as the line's peer does it, written from RFC 1055 and RFC 1144."""
import struct

END, ESC, ESC_END, ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD


def frame(packet):
    out = bytearray([END])
    for b in packet:
        out += bytes([ESC, ESC_END]) if b == END else bytes([ESC, ESC_ESC]) if b == ESC else bytes([b])
    out.append(END)
    return bytes(out)


def frame6(packet):
    out, v, bits = bytearray([0x70]), 0, 0
    for b in packet:
        v, bits = (v << 8) | b, bits + 8
        while bits >= 6:
            bits -= 6
            out.append(0x30 + ((v >> bits) & 0x3F))
    if bits:
        out.append(0x30 + ((v << (6 - bits)) & 0x3F))
    out.append(0x70)
    return bytes(out)


class Deframer:
    """Bytes in, frames out; lone delimiters (an idle line's fill) are counted."""

    def __init__(self, six_bit):
        self.six, self.buf, self.esc, self.v, self.bits, self.fills = six_bit, bytearray(), False, 0, 0, 0

    def feed(self, data):
        frames = []
        for b in data:
            if b == (0x70 if self.six else END):
                if self.buf:
                    frames.append(bytes(self.buf))
                else:
                    self.fills += 1
                self.buf, self.esc, self.v, self.bits = bytearray(), False, 0, 0
            elif self.six:
                if 0x30 <= b <= 0x6F:
                    self.v, self.bits = (self.v << 6) | (b - 0x30), self.bits + 6
                    if self.bits >= 8:
                        self.bits -= 8
                        self.buf.append((self.v >> self.bits) & 0xFF)
            elif b == ESC:
                self.esc = True
            else:
                if self.esc and b in (ESC_END, ESC_ESC):
                    b = END if b == ESC_END else ESC
                self.esc = False
                self.buf.append(b)
        return frames


def ip_checksum(header):
    s = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


class Receiver:
    """Rebuilds the packets of a compressed stream. None for a packet it must drop."""

    def __init__(self, slots=16):
        self.slots, self.last, self.toss = [None] * slots, None, True
        self.compressed = self.uncompressed = 0

    def remember(self, f):
        p = bytearray(f)
        p[0] &= 0x4F
        slot, p[9] = p[9], 6
        ihl = (p[0] & 15) * 4
        thl = (p[ihl + 12] >> 4) * 4
        if slot >= len(self.slots) or ip_checksum(bytes(p[:ihl])):
            self.toss = True
            return None
        self.slots[slot] = [bytearray(p[:ihl]), bytearray(p[ihl:ihl + thl])]
        self.last, self.toss = slot, False
        self.uncompressed += 1
        return bytes(p)

    def uncompress(self, f):
        i, ch = 1, f[0]
        if ch & 0x40:
            self.last, self.toss, i = f[1], False, 2
        elif self.toss:
            return None
        if self.last is None or self.last >= len(self.slots) or self.slots[self.last] is None:
            self.toss = True
            return None
        ip, th = (bytearray(x) for x in self.slots[self.last])
        th[16:18] = f[i:i + 2]
        i += 2
        th[13] = th[13] | 0x08 if ch & 0x10 else th[13] & ~0x08

        def delta():
            nonlocal i
            v = f[i]
            i += 1
            if v == 0:
                v = (f[i] << 8) | f[i + 1]
                i += 2
            return v

        seq, ack = struct.unpack_from("!II", th, 4)
        win, = struct.unpack_from("!H", th, 14)
        hlen = len(ip) + len(th)
        prev, = struct.unpack_from("!H", ip, 2)
        low = ch & 0x0F
        if low == 0x0B:
            ack, seq = ack + prev - hlen, seq + prev - hlen
        elif low == 0x0F:
            seq += prev - hlen
        else:
            if ch & 0x01:
                th[13] |= 0x20
                struct.pack_into("!H", th, 18, delta())
            else:
                th[13] &= ~0x20
            if ch & 0x02:
                win = (win + delta()) & 0xFFFF
            if ch & 0x04:
                ack += delta()
            if ch & 0x08:
                seq += delta()
        ident, = struct.unpack_from("!H", ip, 4)
        ident = (ident + (delta() if ch & 0x20 else 1)) & 0xFFFF
        struct.pack_into("!II", th, 4, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF)
        struct.pack_into("!H", th, 14, win)
        data = f[i:]
        struct.pack_into("!HH", ip, 2, hlen + len(data), ident)
        struct.pack_into("!H", ip, 10, 0)
        struct.pack_into("!H", ip, 10, ip_checksum(bytes(ip)))
        self.slots[self.last] = [bytearray(ip), bytearray(th)]
        self.compressed += 1
        return bytes(ip) + bytes(th) + bytes(data)

    def take(self, f):
        """A frame off the line as IP, or None."""
        if f[0] & 0x80:
            return self.uncompress(f)
        if f[0] >= 0x70:
            return self.remember(f)
        return f


class Sender:
    """Sends TCP acknowledgement-flagged segments as uncompressed-TCP packets, each
    connection in a slot of its own, which is enough for a peer to learn the stream is
    compressed; everything else goes as plain IP."""

    def __init__(self, slots=16):
        self.conns, self.slots = {}, slots

    def give(self, p):
        if len(p) < 40 or p[9] != 6 or (p[0] >> 4) != 4:
            return p
        ihl = (p[0] & 15) * 4
        if p[ihl + 13] & 0x17 != 0x10 or struct.unpack_from("!H", p, 6)[0] & 0x3FFF:
            return p
        key = p[12:20] + p[ihl:ihl + 4]
        slot = self.conns.setdefault(key, len(self.conns) % self.slots)
        q = bytearray(p)
        q[0] |= 0x70
        q[9] = slot
        return bytes(q)


def pcap_ppp(path, frames):
    """Frames off the line as a PPP capture with a direction byte (link type 204, every frame
    sent by the guest, which tshark needs to keep compression state): compressed TCP as 0x2D,
    uncompressed TCP (first byte restored) as 0x2F, IP as 0x21. A compressed frame that left
    its connection number out (the one of the frame before) gets it written in: the same
    stream to an RFC 1144 receiver, and tshark keeps no connection across frames without it."""
    last = None
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 204))
        for n, f in enumerate(frames):
            if f[0] & 0x80:
                if f[0] & 0x40:
                    last = f[1]
                elif last is not None:
                    f = bytes([f[0] | 0x40, last]) + f[1:]
                body = b"\x01\xff\x03\x00\x2d" + f
            elif f[0] >= 0x70:
                last = f[9]
                body = b"\x01\xff\x03\x00\x2f" + bytes([f[0] & 0x4F]) + f[1:]
            else:
                body = b"\x01\xff\x03\x00\x21" + f
            out.write(struct.pack("<IIII", n, 0, len(body), len(body)) + body)


def tcp_checksum_ok(p):
    """Whether an IPv4 TCP segment's checksum holds over its pseudo-header and bytes."""
    ihl = (p[0] & 15) * 4
    total, = struct.unpack_from("!H", p, 2)
    seg = p[ihl:total]
    s = sum(struct.unpack("!4H", p[12:20])) + 6 + len(seg)
    if len(seg) % 2:
        seg += b"\0"
    s += sum(struct.unpack("!%dH" % (len(seg) // 2), seg))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s == 0xFFFF


class Compressor:
    """RFC 1144's compressor: (True, frame) for a compressed-TCP frame, (False, packet) for
    an uncompressed-TCP packet (the protocol byte holding the slot), None for plain IP. The
    first byte is left as PPP wants it; SLIP's marks (0x80, 0x70) are the caller's."""

    def __init__(self, slots=16):
        self.nslots, self.slots, self.conns = slots, [None] * slots, {}
        self.compressed = self.uncompressed = 0

    def give(self, p):
        if len(p) < 40 or (p[0] >> 4) != 4 or p[9] != 6 or struct.unpack_from("!H", p, 6)[0] & 0x3FFF:
            return None
        ihl = (p[0] & 15) * 4
        if len(p) < ihl + 20:
            return None
        thl = (p[ihl + 12] >> 4) * 4
        hlen = ihl + thl
        if thl < 20 or len(p) < hlen or p[ihl + 13] & 0x17 != 0x10:
            return None
        key = p[12:20] + p[ihl:ihl + 4]
        slot = self.conns.get(key)
        new = slot is None
        if new:
            slot = self.conns[key] = len(self.conns) % self.nslots
        old = self.slots[slot]
        self.slots[slot] = bytes(p[:hlen])
        if new or old is None:
            return self._plain(p, slot)
        oip, oth = old[:(old[0] & 15) * 4], old[(old[0] & 15) * 4:]
        ip, th = p[:ihl], p[ihl:hlen]

        def masked(h):
            return h[:2] + h[6:10] + h[12:]
        if len(oip) != ihl or len(oth) != thl or masked(oip) != masked(ip) or oth[20:] != th[20:]:
            return self._plain(p, slot)
        changes, deltas = 0, bytearray()

        def enc(v):
            deltas.extend(bytes([v]) if 1 <= v <= 255 else struct.pack("!BH", 0, v))
        if th[13] & 0x20:
            changes |= 0x01
            enc(struct.unpack_from("!H", th, 18)[0])
        elif th[18:20] != oth[18:20]:
            return self._plain(p, slot)
        win = (struct.unpack_from("!H", th, 14)[0] - struct.unpack_from("!H", oth, 14)[0]) & 0xFFFF
        if win:
            changes |= 0x02
            enc(win)
        ack = (struct.unpack_from("!I", th, 8)[0] - struct.unpack_from("!I", oth, 8)[0]) & 0xFFFFFFFF
        seq = (struct.unpack_from("!I", th, 4)[0] - struct.unpack_from("!I", oth, 4)[0]) & 0xFFFFFFFF
        if ack > 0xFFFF or seq > 0xFFFF:
            return self._plain(p, slot)
        if ack:
            changes |= 0x04
            enc(ack)
        if seq:
            changes |= 0x08
            enc(seq)
        olen = struct.unpack_from("!H", oip, 2)[0]
        odata = olen - hlen
        if changes == 0:
            if not (struct.unpack_from("!H", ip, 2)[0] != olen and olen == hlen):
                return self._plain(p, slot)
        elif changes in (0x0B, 0x0F):
            return self._plain(p, slot)
        elif changes == 0x0C and ack == seq == odata:
            changes, deltas = 0x0B, bytearray()
        elif changes == 0x08 and seq == odata:
            changes, deltas = 0x0F, bytearray()
        ident = (struct.unpack_from("!H", ip, 4)[0] - struct.unpack_from("!H", oip, 4)[0]) & 0xFFFF
        if ident != 1:
            changes |= 0x20
            enc(ident)
        if th[13] & 0x08:
            changes |= 0x10
        self.compressed += 1
        return True, bytes([changes | 0x40, slot]) + bytes(th[16:18]) + bytes(deltas) + bytes(p[hlen:])

    def _plain(self, p, slot):
        q = bytearray(p)
        q[9] = slot
        self.uncompressed += 1
        return False, bytes(q)
