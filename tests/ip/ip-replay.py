#!/usr/bin/python3
"""A pcap replayed into the guest: scapy writes fragment sets in three orders, a datagram
padded past its length and five bad headers into a raw-IP capture on the root image; the
guest's ip-replay sends it through a packet socket on "lo" and reports what its UDP socket got
and how the Ip counters moved. What arrived must be scapy's defragment() of the good packets,
and each counter what the capture should cause.

    ip-replay.py --ruze R --kernel K --userland U
"""
import os, random, re, struct, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer

from scapy.all import IP, UDP, Raw, defragment, fragment, wrpcap
from scapy.utils import checksum

SRC, DST, PORT = "198.51.100.2", "192.0.2.1", 5000


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def datagram(ident, n, size):
    return IP(src=SRC, dst=DST, id=ident) / UDP(sport=4000, dport=PORT) / Raw(bytes((n * 7 + i) & 255 for i in range(size)))


def bad_headers():
    """Five headers receive must refuse: version 6, IHL 4, a bad checksum, a total length past
    the packet and one below the header's own length."""
    good = bytearray(bytes(datagram(0x300, 9, 30)))
    out = []
    for change in ("version", "ihl", "sum", "long", "short"):
        b = bytearray(good)
        if change == "version":
            b[0] = 0x65
        elif change == "ihl":
            b[0] = 0x44
        elif change == "long":
            b[2:4] = struct.pack("!H", len(b) + 40)
        elif change == "short":
            b[2:4] = struct.pack("!H", 16)
        if change != "sum":
            b[10:12] = b"\0\0"
            b[10:12] = struct.pack("!H", checksum(bytes(b[:(b[0] & 15) * 4])))
        else:
            b[10:12] = struct.pack("!H", struct.unpack("!H", b[10:12])[0] ^ 0x0101)
        out.append(bytes(b))
    return out


def main():
    a = peer.arguments("--ruze", "--kernel", "--userland").parse_args()
    rnd = random.Random(3900)
    good, sets = [datagram(0x100, 0, 100)], []
    for n, order in ((1, "reversed"), (2, "shuffled"), (3, "duplicated")):
        pieces = fragment(datagram(0x200 + n, n, 3000), fragsize=1000)
        if order == "reversed":
            pieces = pieces[::-1]
        elif order == "shuffled":
            rnd.shuffle(pieces)
        else:
            pieces = pieces[:1] + pieces[1:2] * 2 + pieces[2:]
        sets += pieces
    good += sets
    padded = bytes(datagram(0x400, 4, 34)) + bytes(18)   # 62 bytes of datagram in 80
    packets = [bytes(p) for p in good] + [padded] + bad_headers()
    # scapy's defragment() takes a duplicated piece for a second datagram: it is given each
    # piece once, in the order the guest got them.
    unique = list(dict.fromkeys(bytes(p) for p in good))
    want = sorted((len(bytes(p[UDP].payload)), fnv(bytes(p[UDP].payload)))
                  for p in defragment([IP(p) for p in unique]) if p.haslayer(UDP))
    want = sorted(want + [(34, fnv(bytes(datagram(0x400, 4, 34)[UDP].payload)))])
    with tempfile.TemporaryDirectory(prefix="ip-replay-") as work:
        path = os.path.join(work, "packets.pcap")
        wrpcap(path, [IP(p) if p is not padded else Raw(p) for p in packets], linktype=101)
        with open(path, "rb") as f:
            capture = f.read()
        image = peer.make_initrd(work, peer.programs(a.userland, "ip-replay"), files=(("test/packets.pcap", capture),),
                                 size_kb=2048)
        status, log = peer.run(peer.emulator(a, "a4000", 120, ["-initrd", image],
                                             "console=ttyS0 root=/dev/ram0 ip-replay"), 300)
    peer.no_faults(log)
    peer.check(re.search(r"\n[1-9]\d* passed, 0 failed", log) is not None, "the guest's checks", log)
    peer.check("ip-replay: sent %d\n" % len(packets) in log, "the guest sent the %d packets" % len(packets), log)
    got = sorted((int(n), int(h, 16)) for n, h in re.findall(r"ip-replay: got (\d+) ([0-9a-f]{8})", log))
    peer.check(got == want, "the socket got defragment()'s datagrams and the trimmed one: %s, want %s" % (got, want), log)
    moved = {k: int(v) for k, v in re.findall(r"ip-replay: Ip (\w+) (-?\d+)", log)}
    expect = {"InReceives": len(packets), "InHdrErrors": 5, "InDelivers": len(want),
              "ReasmReqds": len(sets), "ReasmOKs": 3, "ReasmFails": 0}
    for name, value in expect.items():
        peer.check(moved.get(name) == value, "Ip %s moved by %s, want %d" % (name, moved.get(name), value), log)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


main()
