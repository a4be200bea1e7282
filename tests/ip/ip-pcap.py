#!/usr/bin/python3
"""IPv4 receive against scapy: crafted fragments, options and bad headers are written to a pcap,
the in-kernel suite ip_pcap feeds them through receive and prints what it delivered, and this
script compares that with scapy's own reassembly and with the option rules.

usage: ip-pcap.py --ruze R --kernel K --case NAME"""
import itertools, os, re, struct, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import check  # noqa: E402
from scapy.all import IP, UDP, Raw, fragment, defragment, raw  # noqa: E402

SRC, DST, PROTO = "192.0.2.1", "192.0.2.2", 253


def datagram(ident, payload):
    return IP(src=SRC, dst=DST, id=ident) / UDP(sport=4000, dport=5000) / Raw(payload)


def piece(ident, offset, data, more):
    return IP(src=SRC, dst=DST, id=ident, proto=17, flags="MF" if more else 0, frag=offset // 8) / Raw(data)


def checksum(header):
    total = sum(struct.unpack(">%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


def write_pcap(path, packets):
    """A capture of raw IPv4 packets (link type 101), scapy's or hand-spliced bytes."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101))
        for p in packets:
            b = p if isinstance(p, bytes) else raw(p)
            f.write(struct.pack("<IIII", 0, 0, len(b), len(b)) + b)


def boot(a, work, packets):
    path = os.path.join(work, "capture.pcap")
    write_pcap(path, packets)
    # The machine's default memory: the suite needs no more.
    cmd = [a.ruze, "-kernel", a.kernel, "-serial", "stdio", "-nographic", "-initrd", path,
           "-append", "debug=ser ktest=ip_pcap"]
    status, log = peer.run(cmd, 300)
    check(status == 0, f"emulator exit status {status}", log)
    for bad in ("Oops", "kernel BUG"):
        check(bad not in log, f"'{bad}' in the log", log)
    check("ktest: 1 passed, 0 failed" in log, "the capture suite ran", log)
    datagrams = [bytes.fromhex(m) for m in re.findall(r"^ip-datagram ([0-9a-f]+)", log, re.M)]
    counters = dict(re.findall(r"(\w+)=(\d+)", re.search(r"^ip-counters .*$", log, re.M).group(0)))
    return log, datagrams, {k: int(v) for k, v in counters.items()}


def without_checksum(b):
    return b[:10] + b"\0\0" + b[12:]


def by_ident(datagrams):
    return {struct.unpack(">H", d[4:6])[0]: d for d in datagrams}


def fragments(a, work):
    packets, expect = [], {}
    payload = bytes(range(56))
    ident = 0x100
    # Every order of four fragments, each whole datagram compared with scapy's reassembly.
    for order in itertools.permutations(range(4)):
        frags = fragment(datagram(ident, payload), fragsize=16)
        check(len(frags) == 4, "scapy cut four fragments")
        packets += [frags[i] for i in order]
        expect[ident] = raw(defragment(frags)[0])
        ident += 1
    # Duplicates before the datagram is whole change nothing.
    frags = fragment(datagram(ident, payload[::-1]), fragsize=16)
    packets += [frags[0], frags[1], frags[1], frags[2], frags[0], frags[3]]
    expect[ident] = raw(defragment(frags)[0])
    ident += 1
    # Overlaps: what came first wins on the left, what comes later wins on the right.
    left = [piece(ident, 0, b"a" * 16, True), piece(ident, 8, b"b" * 16, False)]
    packets += left
    expect[ident] = b"a" * 16 + b"b" * 8
    ident += 1
    right = [piece(ident, 8, b"c" * 8, True), piece(ident, 16, b"d" * 8, False),
             piece(ident, 0, b"a" * 16, True)]
    packets += right
    expect[ident] = b"a" * 16 + b"d" * 8
    ident += 1
    # A missing first fragment: never delivered.
    missing = ident
    packets += fragment(datagram(ident, payload), fragsize=16)[1:]
    ident += 1
    log, got, counters = boot(a, work, packets)
    got = by_ident(got)
    for i, want in expect.items():
        d = got.get(i)
        check(d is not None, f"datagram {i:#x} delivered", log)
        if d is None:
            continue
        if isinstance(want, bytes) and len(want) > 24 and want[0] == 0x45 and struct.unpack(">H", want[4:6])[0] == i:
            check(without_checksum(d) == without_checksum(want), f"datagram {i:#x} as scapy reassembles it:\n{d.hex()}\n{want.hex()}")
        else:
            check(d[20:] == want, f"datagram {i:#x} follows the overlap rules: {d[20:]!r}")
    check(missing not in got, "a datagram without its first fragment is not delivered")
    check(counters["ReasmOKs"] == len(expect), f"ReasmOKs {counters['ReasmOKs']}")
    check(counters["ReasmReqds"] == len(packets), f"ReasmReqds {counters['ReasmReqds']}")


def options_packet(ident, option_bytes):
    """scapy's header with the option bytes spliced in, malformed ones too."""
    base = raw(IP(src=SRC, dst=DST, id=ident, proto=PROTO) / Raw(b"abcd"))
    opts = option_bytes + b"\0" * (-len(option_bytes) % 4)
    header = bytearray(base[:20] + opts)
    header[0] = 0x40 | (len(header) // 4)
    header[2:4] = struct.pack(">H", len(header) + 4)
    header[10:12] = b"\0\0"
    header[10:12] = struct.pack(">H", checksum(bytes(header)))
    return bytes(header) + b"abcd"


def options(a, work):
    good = {
        1: b"\x07\x0b\x04" + b"\0" * 8 + b"\0",            # record route, two slots
        2: b"\x44\x0c\x05\x00" + b"\0" * 8,                 # timestamps only
        3: b"\x44\x14\x05\x01" + b"\0" * 16,                # address and timestamp
        4: b"\x83\x0b\x0c" + bytes([10, 0, 0, 1, 10, 0, 0, 2]) + b"\0",  # loose route, passed
        5: b"\x94\x04\x00\x00",                             # router alert
        6: b"\x01\x00\x07\x00",                             # noise after end of list
        7: b"\x44\x08\x09\xe0" + b"\0" * 4,                 # full timestamp, overflow 14
    }
    bad = [b"\x07\x07\x03" + b"\0" * 5, b"\x94\x01\x00\x00", b"\x94\x00\x00\x00",
           b"\x07\xff\x04\x00", b"\x44\x08\x09\xf0" + b"\0" * 4, b"\x44\x08\x04\x00" + b"\0" * 4]
    packets = [options_packet(i, o) for i, o in good.items()]
    packets += [options_packet(100 + k, o) for k, o in enumerate(bad)]
    # Headers receive refuses, each a header error.
    header = raw(IP(src=SRC, dst=DST, id=200, proto=PROTO) / Raw(b"abcd"))
    spoiled = [bytes([0x65]) + header[1:], bytes([0x44]) + header[1:], header[:10] + b"\x12\x34" + header[12:]]
    long_total = bytearray(header)
    long_total[2:4] = struct.pack(">H", len(header) + 1)
    long_total[10:12] = b"\0\0"
    long_total[10:12] = struct.pack(">H", checksum(bytes(long_total[:20])))
    spoiled.append(bytes(long_total))
    packets += spoiled
    log, got, counters = boot(a, work, packets)
    got = by_ident(got)
    check(counters["InHdrErrors"] == len(bad) + len(spoiled), f"InHdrErrors {counters['InHdrErrors']}", log)
    for k in range(len(bad)):
        check(100 + k not in got, f"malformed option {bad[k].hex()} dropped")
    for i in good:
        check(i in got, f"option packet {i} delivered", log)
    if any(i not in got for i in good):
        return
    dst = bytes([192, 0, 2, 2])
    rr = got[1][20:32]
    check(rr[2] == 8 and rr[3:7] == dst, f"record route took this host's address: {rr.hex()}")
    ts = got[2][20:32]
    stamp = struct.unpack(">I", ts[4:8])[0]
    check(ts[2] == 9 and 0 <= stamp < 86400000, f"timestamp written: {ts.hex()}")
    ta = got[3][20:40]
    check(ta[2] == 13 and ta[4:8] == dst and struct.unpack(">I", ta[8:12])[0] < 86400000,
          f"address and timestamp written: {ta.hex()}")
    records = re.findall(r"^ip-record (.*)$", log, re.M)
    replies = re.findall(r"^ip-reply first_hop=(\w+) srr=(\d+)", log, re.M)
    reply_bytes = re.findall(r"^ip-reply-bytes ([0-9a-f]*)$", log, re.M)
    check(len(records) == len(good), f"one record per option packet: {len(records)}", log)
    if len(records) == len(good):
        check("ra=20" in records[4], f"router alert found: {records[4]}")
        check("srr=20" in records[3], f"source route found: {records[3]}")
    if len(replies) >= 4 and len(reply_bytes) >= 4:
        # The reply goes back by the route reversed, this host closing it; the sender is
        # not a slot of its own.
        check(replies[3][0] == "0a000002", f"reply first hop {replies[3][0]}")
        check(reply_bytes[3] == "830b040a000001c000020200", f"reply route {reply_bytes[3]}")
    check(got[6][20:24] == b"\x01\x00\x00\x00", f"bytes after end of list cleared: {got[6][20:24].hex()}")
    check(got[7][23] == 0xf0, f"overflow count raised: {got[7][20:28].hex()}")


if __name__ == "__main__":
    peer.case_main({"fragments": fragments, "options": options}, "ip-pcap-")
