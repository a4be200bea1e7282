"""The relay's CCP: it answers the guest's Configure-Request for a method it speaks and asks
for one itself, compresses what it sends to the guest and rebuilds what the guest compressed
(tests/serialip/ccp_codec.py), takes the guest's uncompressed packets into its dictionary, and runs
the reset exchange: a packet it cannot rebuild makes it send a Reset-Request, and the guest's
Reset-Request resets its compressor. With `drop` it loses the 20th compressed frame of each
direction once, as a noisy line would."""
import struct

import ccp_codec

CCP = 0x80fd
DATA_PROTOS = (0x21, 0x57, 0x2d, 0x2f)


def _control(code, ident, data):
    return struct.pack(">HBBH", CCP, code, ident, len(data) + 4) + data


def _options(data):
    i, out = 0, []
    while i + 2 <= len(data) and data[i + 1] >= 2:
        out.append((data[i], data[i + 2:i + data[i + 1]]))
        i += data[i + 1]
    return out


class Relay:
    def __init__(self, send, ask, drop=False):
        self.send = send           # sends one frame to the guest
        self.ask = ask             # the option bytes we ask to receive
        self.drop = drop
        self.id = 1
        self.tx = self.rx = None
        self.acked = self.peer_acked = False
        self.rx_error = False
        self.guest_asked = None
        self.rejected = []         # options of ours the guest refused
        self.n = dict(rx_comp=0, rx_incomp=0, tx_comp=0, tx_incomp=0, rx_dropped=0, tx_dropped=0,
                      reset_req_to_guest=0, reset_ack_from_guest=0, reset_req_from_guest=0,
                      confreq_from_guest=0)
        self.bad = []              # why a packet of the guest could not be rebuilt

    def request(self):
        if not self.acked:
            self.send(_control(1, self.id, self.ask))

    def renegotiate(self, ask):
        """Starts over with a new request: what we receive stops until the guest acks it."""
        self.ask = ask
        self.acked = False
        self.rx = None
        self.id += 1
        self.request()

    def control(self, body):
        if len(body) < 4:
            return
        code, ident = body[0], body[1]
        data = body[4:body[2] << 8 | body[3]]
        if code == 1:
            self.n["confreq_from_guest"] += 1
            opts = _options(data)
            c = ccp_codec.codec(opts[0]) if len(opts) == 1 else None
            self.guest_asked = opts
            if c is None:
                self.send(_control(4, ident, data))
                return
            self.tx = c
            self.peer_acked = True
            self.send(_control(2, ident, data))
        elif code == 2 and ident == self.id:
            self.rx = ccp_codec.codec(_options(self.ask)[0])
            self.rx_error = False
            self.acked = True
        elif code in (3, 4) and ident == self.id:
            self.rejected.append(data)
        elif code == 5:
            self.send(_control(6, ident, b""))
        elif code == 14:
            self.n["reset_req_from_guest"] += 1
            if self.tx:
                self.tx.reset()
            self.send(_control(15, ident, b""))
        elif code == 15:
            self.n["reset_ack_from_guest"] += 1
            if self.rx:
                self.rx.reset()
            self.rx_error = False

    def from_guest(self, frame):
        """The guest's frame as it was before compression, or None when there is none."""
        proto = frame[0] << 8 | frame[1]
        if proto == 0x00fd:
            self.n["rx_comp"] += 1
            if self.drop and self.n["rx_comp"] == 20 and not self.n["rx_dropped"]:
                self.n["rx_dropped"] += 1
                return None
            if self.rx is None or self.rx_error:
                return None
            try:
                return self.rx.decompress(frame)
            except ccp_codec.Bad as e:
                self.bad.append(str(e))
                self.rx_error = True
                self.id += 1
                self.n["reset_req_to_guest"] += 1
                self.send(_control(14, self.id, b""))
                return None
        if self.rx and not self.rx_error and proto in DATA_PROTOS:
            self.n["rx_incomp"] += 1
            self.rx.incomp(frame)
        return frame

    def to_guest(self, frame):
        """The frame to put on the line for `frame`, or None when it is lost."""
        if not self.tx:
            return frame
        pkt = self.tx.compress(frame)
        if pkt is None:
            if (frame[0] << 8 | frame[1]) in DATA_PROTOS:
                self.n["tx_incomp"] += 1
            return frame
        self.n["tx_comp"] += 1
        if self.drop and self.n["tx_comp"] == 20 and not self.n["tx_dropped"]:
            self.n["tx_dropped"] += 1
            return None
        return pkt


def code_packet(seq, codes, width):
    """A BSD-Compress packet of the given codes, all `width` bits wide."""
    acc, bits, out = 0, 0, bytearray()
    for c in codes:
        acc = acc << width | c
        bits += width
        while bits >= 8:
            bits -= 8
            out.append(acc >> bits & 0xff)
    if bits:
        out.append((acc << (8 - bits) | (0xff >> bits)) & 0xff)
    return b"\x00\xfd" + struct.pack(">H", seq) + bytes(out)


class Hostile:
    """Packets the guest must refuse, one after the other as it recovers from each: a wrong
    sequence number (a reset mends it), then packets that are fatal (a new negotiation mends
    them); for BSD-Compress at last a request for 16-bit codes, which the guest must refuse."""

    def __init__(self, relay, kind):
        self.r = relay
        self.kind = kind
        self.step = 0
        self.mark = 0
        self.sent = []

    def _asked(self):
        return self.r.n["confreq_from_guest"]

    def poll(self):
        r, tx = self.r, self.r.tx
        # Each packet goes while CCP runs both ways; the refused request has stopped it.
        if self.step < 4 and not (r.acked and r.peer_acked and tx):
            return
        if self.step == 0:
            self.sent.append("wrong sequence")
            r.send(b"\x00\xfd" + struct.pack(">H", (tx.seq + 5) & 0xffff) + b"\x4a\x04\x00")
        elif self.step == 1:
            if r.n["reset_req_from_guest"] < 1:
                return
            if self.kind == "deflate":
                self.sent.append("bad stored length")
                r.send(b"\x00\xfd" + struct.pack(">H", tx.seq) + b"\x00\x05\x00\x00\x00abcde")
            else:
                self.sent.append("code past the dictionary")
                r.send(code_packet(tx.seq, [0x21, tx.max_ent + 5], tx.n_bits))
        elif self.step == 2:
            if self._asked() <= self.mark:
                return
            if self.kind == "deflate":
                self.sent.append("past the MRU")
                pkt = tx.compress(b"\x00\x21" + bytes(i % 7 for i in range(3000)))
                r.send(pkt)
            else:
                self.sent.append("CLEAR in the middle")
                r.send(code_packet(tx.seq, [0x41, 0x100, 0x42], tx.n_bits))
        elif self.step == 3:
            if self._asked() <= self.mark:
                return
            if self.kind == "deflate":
                self.step = 5
                return
            self.sent.append("16-bit codes")
            self.good = r.ask
            r.renegotiate(bytes([21, 3, 0x30]))
        elif self.step == 4:
            if not r.rejected:
                return
            r.renegotiate(self.good)
        else:
            return
        self.mark = self._asked()
        self.step += 1

    def done(self):
        return self.step >= 5
