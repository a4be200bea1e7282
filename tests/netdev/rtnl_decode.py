"""Routing-netlink link messages as the guest's kernel writes them (big-endian), decoded from
their layout: a 16-byte header (length including the header, type, flags, sequence, port),
a 16-byte link payload (family, padding, hardware type, index, flags, change mask), then
attributes (16-bit length counting its 4-byte head but not the padding, 16-bit type, payload,
the next one at the length rounded up to 4). Every malformed piece raises ValueError."""
import struct

NAMES = {1: "address", 2: "broadcast", 3: "name", 4: "mtu", 5: "link", 6: "qdisc", 7: "stats", 10: "master"}
# The order a link message gives its attributes in.
ORDER = [3, 1, 2, 4, 5, 6, 10, 7]
STATS = ["rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors", "rx_dropped",
         "tx_dropped", "multicast", "collisions", "rx_length_errors", "rx_over_errors", "rx_crc_errors",
         "rx_frame_errors", "rx_fifo_errors", "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors",
         "tx_fifo_errors", "tx_heartbeat_errors", "tx_window_errors", "rx_compressed", "tx_compressed"]


def messages(data):
    """(type, flags, seq, port, payload) of each message of one read."""
    out, at = [], 0
    while at < len(data):
        if len(data) - at < 16:
            raise ValueError("%d bytes left, less than a header" % (len(data) - at))
        length, kind, flags, seq, port = struct.unpack_from(">IHHII", data, at)
        if length < 16 or at + length > len(data):
            raise ValueError("message length %d at %d of %d" % (length, at, len(data)))
        out.append((kind, flags, seq, port, data[at + 16:at + length]))
        at += (length + 3) & ~3
    return out


def link(payload):
    """A link message's payload as a dict: family, hw_type, index, flags, change, and each
    attribute by name (name and qdisc as text, mtu/link/master as numbers, stats as a dict)."""
    if len(payload) < 16:
        raise ValueError("a link payload of %d bytes" % len(payload))
    family, _, hw_type, index, flags, change = struct.unpack_from(">BBHiII", payload, 0)
    d = {"family": family, "hw_type": hw_type, "index": index, "flags": flags, "change": change, "order": []}
    at = 16
    while at < len(payload):
        if len(payload) - at < 4:
            raise ValueError("%d bytes left, less than an attribute head" % (len(payload) - at))
        length, kind = struct.unpack_from(">HH", payload, at)
        if length < 4 or at + length > len(payload):
            raise ValueError("attribute length %d at %d of %d" % (length, at, len(payload)))
        body = payload[at + 4:at + length]
        name = NAMES.get(kind, "type%d" % kind)
        d["order"].append(kind)
        if kind in (3, 6):
            if not body.endswith(b"\0"):
                raise ValueError("%s without its NUL" % name)
            d[name] = body[:-1].decode("latin-1")
        elif kind in (4, 5, 10):
            if len(body) != 4:
                raise ValueError("%s of %d bytes" % (name, len(body)))
            d[name] = struct.unpack(">I", body)[0]
        elif kind == 7:
            if len(body) != 92:
                raise ValueError("statistics of %d bytes" % len(body))
            d[name] = dict(zip(STATS, struct.unpack(">23I", body)))
        else:
            d[name] = body
        at += (length + 3) & ~3
    known = [k for k in d["order"] if k in ORDER]
    if known != sorted(known, key=ORDER.index) or len(set(d["order"])) != len(d["order"]):
        raise ValueError("attributes out of order: %s" % d["order"])
    return d
