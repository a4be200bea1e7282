#!/usr/bin/python3
"""The TCP engine against segments scapy encodes, decoded afterwards by tshark.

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
import peer  # noqa: E402
from peer import check  # noqa: E402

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


def main():
    a = peer.arguments("--ruze", "--kernel").parse_args()
    work = tempfile.mkdtemp(prefix="tcp-engine-peer-")
    try:
        run_case(a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


def run_case(a, work):
    feed = os.path.join(work, "peer.pcap")
    write_pcap(feed, [bytes(s[0]) for s in STEPS])
    status, log = peer.run([a.ruze, "-kernel", a.kernel, "-m", "64", "-serial", "stdio", "-nographic",
                            "-initrd", feed, "-append", "debug=ser ktest=tcp_peer"], 300)
    peer.no_faults(log, ("KERNEL: assertion",))
    check("ktest: 1 passed, 0 failed" in log, "the tcp_peer case passed", log)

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
    blocks = hex_blocks(log)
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


main()
