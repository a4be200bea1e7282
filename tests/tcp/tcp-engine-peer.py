#!/usr/bin/python3
"""The TCP engine against segments scapy encodes, decoded afterwards by tshark.

Cases: "script" feeds a hand-made connection (out of order, duplicates, PAWS, resets, urgent
data, FIN); "replay" records a download between two of the host's own sockets in a network
namespace with a packet socket, and feeds the sender's side, rebased, to the engine; "sack" answers
eight segments of the engine's with ACKs whose SACK blocks are sane, absurd or reneged on.

scapy writes the peer's side of a connection (sequence numbers from 0 on both sides, our
timestamps echoed from 0) into a capture that is handed over as the initial RAM disk; the
tcp_peer suite opens a connection, rebases and feeds each segment and prints the engine's
state after it, and the harness prints every segment in or out as hex. From those the host
rebuilds a capture of both directions, and tshark, an independent decoder, checks the
engine's checksums, flags, SACK and D-SACK blocks and timestamps.

Runs under the system interpreter, which has scapy.
"""
import os, re, shutil, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402
from peer import check  # noqa: E402

import logging  # noqa: E402
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import IP, TCP, Raw  # noqa: E402

PEER, LOCAL = "192.0.2.2", "192.0.2.1"


def seg(flags, seq, ack, data=b"", tsval=1000, tsecr=1, options=None, urg=0, window=4096):
    if options is None:
        options = [("NOP", None), ("NOP", None), ("Timestamp", (tsval, tsecr))]
    p = IP(src=PEER, dst=LOCAL) / TCP(sport=5000, dport=4000, seq=seq, ack=ack, flags=flags,
                                        window=window, urgptr=urg, options=options)
    return p / Raw(data) if data else p


def payload(start, n):
    return bytes((start + i) & 0xff for i in range(n))


# (segment, expected state afterwards, expected receive point, what the engine's answer holds)
SYNACK = seg("SA", 0, 1, options=[("MSS", 1460), ("SAckOK", b""), ("Timestamp", (1000, 1)),
                                  ("NOP", None), ("WScale", 7)], window=65535)
STEPS = [
    (SYNACK, 1, 1, "ack"),
    (seg("A", 1, 1, payload(1, 100), 1001), 1, 101, None),
    (seg("A", 201, 1, payload(201, 100), 1002), 1, 101, ("sack", [(201, 301)])),
    (seg("A", 301, 1, payload(301, 100), 1003), 1, 101, ("sack", [(201, 401)])),
    (seg("A", 101, 1, payload(101, 100), 1004), 1, 401, ("ack", 401)),
    (seg("A", 1, 1, payload(1, 100), 1005), 1, 401, ("sack", [(1, 101)])),      # D-SACK
    (seg("PA", 401, 1, payload(401, 10), 500), 1, 401, ("ack", 401)),            # PAWS: too old
    (seg("R", 100000, 0, tsval=1006), 1, 401, None),                              # out of window
    (seg("UA", 401, 1, payload(401, 10), 1007, urg=5), 1, 411, None),
    (seg("FA", 411, 1, tsval=1008), 8, 412, None),             # CLOSE_WAIT, its ACK delayed
    (seg("R", 412, 0, tsval=1009), 7, 412, None),                                 # CLOSE
]


def hex_blocks(log):
    """The segments the harness printed, in order: (direction, raw IPv4 bytes)."""
    out, way, lines = [], None, []
    for line in log.splitlines():
        m = re.match(r"tcp-harness (in|out) (begin|end)$", line.strip())
        if m and m.group(2) == "begin":
            way, lines = m.group(1), []
        elif m and way:
            out.append((way, bytes.fromhex("".join(lines))))
            way = None
        elif way:
            lines.append(line.strip())
    return out


def write_pcap(path, packets):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 101))
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", i, 0, len(p), len(p)))
            f.write(p)


def tshark(path, fields, display=None):
    cmd = ["tshark", "-r", path, "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE",
           "-T", "fields", "-E", "separator=|"]
    if display:
        cmd += ["-Y", display]
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, "tshark ran: " + r.stderr[-500:])
    return [line.split("|") for line in r.stdout.splitlines()]


def record_download(work, size, loss=False):
    """The segments of a download over the namespace's loopback, as raw IPv4, and what
    arrived. With loss, every 7th of the server's segments is dropped at the loopback's
    ingress, after it left the server's stack (which then retransmits it).

    A packet socket of our own records them: it reports its drops, and it is read until the
    server's acknowledgement of the client's FIN, so the record ends only once it is whole."""
    import select, socket, threading
    import netns
    netns.ip("link", "set", "lo", "mtu", "1500")
    if loss:
        netns.drop_guest_frames("lo", "tcp sport 5000 tcp flags & (syn | fin) == 0 numgen inc mod 7 == 3")
    # Every protocol, as only those taps see frames before the ingress hook drops them.
    eth_p_all, eth_p_ip, packet_outgoing, sol_packet, packet_statistics = 3, 0x0800, 4, 263, 6
    tap = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(eth_p_all))
    tap.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    tap.bind(("lo", eth_p_all))
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 5000))
    server.listen(1)

    def serve():
        c, _ = server.accept()
        c.sendall(payload(0, size))
        c.close()
    t = threading.Thread(target=serve)
    t.start()
    client = socket.socket()
    # A small window keeps the sender within what the engine offers.
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.connect(("127.0.0.1", 5000))
    got = b""
    while True:
        chunk = client.recv(65536)
        if not chunk:
            break
        got += chunk
    client.close()
    t.join()
    server.close()

    # Each frame on the loopback is seen leaving and arriving; the arriving copy is kept, as
    # it is the one seen before the ingress drops.
    packets, client_fin = [], None
    while True:
        if not select.select([tap], [], [], 10)[0]:
            check(False, "the capture saw the server acknowledge the client's FIN")
            break
        data, addr = tap.recvfrom(65536)
        if addr[1] != eth_p_ip or addr[2] == packet_outgoing or len(data) < 40 or data[9] != 6:
            continue
        ihl = (data[0] & 15) * 4
        sport, dport, seq, ack = struct.unpack("!HHII", data[ihl:ihl + 12])
        flags = data[ihl + 13]
        if 5000 not in (sport, dport):
            continue
        packets.append(data)
        if dport == 5000 and flags & 0x01:
            client_fin = seq + len(data) - ihl - (data[ihl + 12] >> 4) * 4 + 1
        if sport == 5000 and flags & 0x10 and client_fin is not None and ack == client_fin:
            break
    stats = tap.getsockopt(sol_packet, packet_statistics, 8)
    tap.close()
    check(struct.unpack("II", stats)[1] == 0, "the capture dropped nothing")
    return packets, got


def rebased_download(frames, loss=False):
    """The server's side, numbered from 0 on both sides and addressed as the harness's peer.
    With loss, the first copy of each segment sent twice is left out, as the real client
    never had it."""
    packets = [p for p in map(IP, frames) if TCP in p]
    syn = next(p for p in packets if p[TCP].dport == 5000 and p[TCP].flags.S)
    client_isn = syn[TCP].seq
    client_ts = dict((o[0], o[1]) for o in syn[TCP].options).get("Timestamp", (0, 0))[0]
    server = [p for p in packets if p[TCP].sport == 5000]
    server_isn = server[0][TCP].seq
    if loss:
        sent = {}
        for i, p in enumerate(server):
            if len(p[TCP].payload):
                sent.setdefault(p[TCP].seq, []).append(i)
        lost = set(i for copies in sent.values() for i in copies[:-1])
        check(lost, "the server retransmitted what the namespace dropped")
        server = [p for i, p in enumerate(server) if i not in lost]
    out = []
    for p in server:
        t = p[TCP]
        opts = []
        for name, value in t.options:
            if name == "Timestamp":
                value = (value[0], (value[1] - client_ts + 1) & 0xffffffff if value[1] else 0)
            opts.append((name, value))
        q = IP(src=PEER, dst=LOCAL, tos=p[IP].tos) / TCP(
            sport=5000, dport=4000, seq=(t.seq - server_isn) & 0xffffffff,
            ack=(t.ack - client_isn) & 0xffffffff if t.flags.A else 0, flags=t.flags,
            window=t.window, urgptr=t.urgptr, options=opts)
        data = bytes(t.payload)
        out.append(bytes(q / Raw(data)) if data else bytes(q))
    return out


def replay_case(a, work, loss=False):
    size = 20000
    frames, got = record_download(work, size, loss)
    check(got == payload(0, size), "the host's own client got the download")
    segments = rebased_download(frames, loss)
    check(len(segments) >= 4, "the download took %d segments" % len(segments))
    log, blocks = boot(a, work, segments)
    steps = [m for m in re.finditer(r"tcp-peer step (\d+) result (-?\d+) state (\d+) rcv (\d+)", log)]
    check(len(steps) == len(segments), "every segment fed (%d of %d)" % (len(steps), len(segments)))
    check(all(m.group(2) in ("0", "-1") for m in steps), "no segment asked for a reset")
    if steps:
        last = steps[-1]
        check(last.group(3) == "8", "the sender's FIN leaves CLOSE_WAIT (%s)" % last.group(3))
        check(int(last.group(4)) == size + 2, "every byte and the FIN arrived (rcv %s)" % last.group(4))
    capture = os.path.join(work, "both.pcap")
    write_pcap(capture, [b for _, b in blocks])
    bad = tshark(capture, ["frame.number"], "tcp.checksum.status == 0")
    check(not bad, "tshark finds every checksum good (bad frames: %s)" % bad)
    unseen = tshark(capture, ["frame.number"], "ip.src == %s && tcp.analysis.ack_lost_segment" % LOCAL)
    check(not unseen, "the engine acknowledges nothing it did not see (%s)" % unseen)
    if loss:
        sacks = tshark(capture, ["tcp.options.sack_le"], "ip.src == %s && tcp.options.sack_le" % LOCAL)
        check(sacks, "the engine reported the holes with SACK blocks")


def boot(a, work, segments, suite="tcp_peer"):
    feed = os.path.join(work, "peer.pcap")
    write_pcap(feed, segments)
    status, log = peer.run([a.ruze, "-kernel", a.kernel, "-m", "64", "-serial", "stdio", "-nographic",
                            "-initrd", feed, "-append", "debug=ser ktest=" + suite], 300)
    peer.no_faults(log, ("KERNEL: assertion",))
    check("ktest: 1 passed, 0 failed" in log, "the %s case passed" % suite, log)
    return log, hex_blocks(log)


def main():
    ap = peer.arguments("--ruze", "--kernel")
    ap.add_argument("--case", choices=("script", "replay", "replay-loss", "sack"), default="script")
    a = ap.parse_args()
    if a.case.startswith("replay"):
        import netns
        netns.isolate()
    work = tempfile.mkdtemp(prefix="tcp-engine-peer-")
    try:
        if a.case == "script":
            run_case(a, work)
        elif a.case == "sack":
            sack_case(a, work)
        else:
            replay_case(a, work, a.case == "replay-loss")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


def run_case(a, work):
    log, blocks = boot(a, work, [bytes(s[0]) for s in STEPS])

    steps = {int(m.group(1)): m for m in re.finditer(
        r"tcp-peer step (\d+) result (-?\d+) state (\d+) rcv (\d+) una (\d+) nxt (\d+) sacks (\d+) "
        r"ofo (\d+) error (\d+) urgent ([0-9a-f]+)", log)}
    for i, (_, state, rcv, _) in enumerate(STEPS):
        m = steps.get(i)
        if check(m is not None, "step %d reported" % i, log):
            check(int(m.group(3)) == state, "step %d: state %s, want %d" % (i, m.group(3), state))
            check(int(m.group(4)) == rcv, "step %d: rcv_nxt %s, want %d" % (i, m.group(4), rcv))
    if 8 in steps:
        check(steps[8].group(10) == "%x" % (0x100 | (405 & 0xff)),
              "the urgent byte is the one at 405: %s" % steps[8].group(10))
    if 10 in steps:
        check(int(steps[10].group(9)) == 32, "a reset in CLOSE_WAIT reports EPIPE")

    # Both directions as the wire saw them, for tshark.
    check(len(blocks) > len(STEPS), "the harness printed the segments (%d)" % len(blocks))
    capture = os.path.join(work, "both.pcap")
    write_pcap(capture, [b for _, b in blocks])
    bad = tshark(capture, ["frame.number"], "tcp.checksum.status == 0 || ip.checksum.status == 0")
    check(not bad, "tshark finds every checksum good (bad frames: %s)" % bad)
    rows = tshark(capture, ["frame.number", "ip.src", "tcp.flags", "tcp.seq", "tcp.ack",
                            "tcp.options.sack_le", "tcp.options.sack_re", "tcp.options.timestamp.tsecr",
                            "tcp.options.timestamp.tsval", "tcp.hdr_len", "tcp.window_size_value"])
    ours = [r for r in rows if r[1] == LOCAL]
    theirs = [r for r in rows if r[1] == PEER]
    check(len(theirs) == len(STEPS), "all %d peer segments decoded (%d)" % (len(STEPS), len(theirs)))
    if ours:
        syn = ours[0]
        check(int(syn[2], 16) & 0x3f == 0x02 and syn[9] == "40", "our SYN is a 40-byte header: %s" % syn)
    # The engine's answer after each step: the first segment it sent after the peer's one.
    order = [(w, b) for w, b in blocks]
    answers, step = {}, -1
    frame = 0
    for w, _ in order:
        frame += 1
        if w == "in":
            step += 1
        elif step >= 0 and step not in answers:
            answers[step] = frame
    by_frame = {int(r[0]): r for r in rows}
    for i, (_, _, _, want) in enumerate(STEPS):
        if not want or want == "ack":
            continue
        f = answers.get(i)
        if not check(f is not None, "step %d answered" % i):
            continue
        r = by_frame[f]
        if want[0] == "ack":
            check(r[4] == str(want[1]), "step %d: answer acknowledges %s (%s)" % (i, want[1], r))
            check(r[5] == "", "step %d: answer has no SACK block (%s)" % (i, r))
        else:
            le = [int(x) for x in r[5].split(",") if x]
            re_ = [int(x) for x in r[6].split(",") if x]
            got = list(zip(le, re_))
            check(got[:len(want[1])] == want[1], "step %d: SACK blocks %s, want %s" % (i, got, want[1]))
        # Our segments echo the peer's latest acceptable timestamp.
        check(r[7] != "", "step %d: the answer carries a timestamp" % i)


def sack_seg(ack, tsval, blocks=()):
    options = [("NOP", None), ("NOP", None), ("Timestamp", (tsval, 1))]
    if blocks:
        options += [("NOP", None), ("NOP", None), ("SAck", tuple(x for b in blocks for x in b))]
    return seg("A", 1, ack, tsval=tsval, options=options, window=65535)


# Our eight segments of 1000 bytes are 1..8001. (peer's ACK, SACK blocks, expected congestion
# state afterwards or None, expected snd_una, expected sacked_out or None)
SACK_STEPS = [
    (1001, [(2001, 3001)], None, 1001, 1),
    (1001, [(8001, 20001)], None, 1001, 1),             # beyond what was sent
    (1001, [(5001, 3001)], None, 1001, 1),              # start after end
    (1001, [(1, 501)], None, 1001, 1),                  # D-SACK naming nothing retransmitted
    (1001, [(0x80000001, 0x80001001)], None, 1001, 1),  # half the sequence space away
    (2001, [], 4, 2001, 0),                             # reneged: Loss, the head resent
    (2001, [(3001, 4001)], 4, 2001, 1),
    (3001, [], 4, 3001, 0),                             # and again
    (3001, [(4001, 5001)], 4, 3001, 1),
    (4001, [], 4, 4001, 0),
    (8001, [], None, 8001, 0),
]


def sack_case(a, work):
    synack = seg("SA", 0, 1, options=[("MSS", 1460), ("SAckOK", b""), ("Timestamp", (1000, 1))],
                 window=65535)
    segments = [bytes(synack)] + [bytes(sack_seg(ack, 1001 + i, blocks))
                                  for i, (ack, blocks, _, _, _) in enumerate(SACK_STEPS)]
    log, blocks = boot(a, work, segments, "tcp_peer_sack")
    steps = {int(m.group(1)): m for m in re.finditer(
        r"tcp-peer step (\d+) result (-?\d+) state (\d+) cong (\d+) una (\d+) nxt (\d+) sacked (\d+) "
        r"lost (\d+) retrans (\d+) packets (\d+)", log)}
    first = steps.get(0)
    if check(first is not None, "the SYN-ACK step reported", log):
        check(first.group(3) == "1" and first.group(6) == "8001", "established, 8000 bytes sent: %s" % first.group(0))
    for i, (ack, _, cong, una, sacked) in enumerate(SACK_STEPS, 1):
        m = steps.get(i)
        if not check(m is not None, "step %d reported" % i, log):
            continue
        check(int(m.group(5)) == una, "step %d: snd_una %s, want %d" % (i, m.group(5), una))
        if cong is not None:
            check(int(m.group(4)) == cong, "step %d: congestion state %s, want %d" % (i, m.group(4), cong))
        if sacked is not None:
            check(int(m.group(7)) == sacked, "step %d: sacked_out %s, want %d" % (i, m.group(7), sacked))
    last = steps.get(len(SACK_STEPS))
    if last:
        check(last.group(10) == "0" and last.group(8) == "0" and last.group(9) == "0",
              "everything acknowledged leaves nothing counted: %s" % last.group(0))
    capture = os.path.join(work, "both.pcap")
    write_pcap(capture, [b for _, b in blocks])
    bad = tshark(capture, ["frame.number"], "tcp.checksum.status == 0 || ip.checksum.status == 0")
    check(not bad, "tshark finds every checksum good (bad frames: %s)" % bad)
    # tshark's own analysis sees the heads the reneging peer threw away sent again.
    resent = tshark(capture, ["tcp.seq"], "ip.src == %s && tcp.analysis.retransmission" % LOCAL)
    seqs = sorted(set(int(r[0]) for r in resent if r[0]))
    check(all(s in seqs for s in (2001, 3001, 4001)), "the reneged heads were resent: %s" % seqs)


main()
