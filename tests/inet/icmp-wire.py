#!/usr/bin/python3
"""ICMP on "lo" read by independent decoders. The guest program inet-wire captures every ICMP
datagram while it sends an echo request (plain and with record route), a timestamp request, an
address-mask request, a datagram of protocol 253 and one with a bad record-route pointer, and
prints the capture as a pcap file (link type 101). tcpdump must read it, tshark must find every
IP and ICMP checksum good, and scapy checks each answer: the echo replies, the timestamp reply,
no address-mask reply, the protocol unreachable quoting the offending header and 548 bytes, and
the parameter problem pointing at the bad byte."""
import os, re, subprocess, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer

from scapy.all import ICMP, IP, rdpcap
from scapy.utils import checksum

LOOPBACK = "127.0.0.1"


def capture(a, work):
    image = peer.make_initrd(work, peer.programs(a.userland, "inet-wire"))
    status, log = peer.run(peer.emulator(a, "a4000", 300, ["-initrd", image],
                                         "console=ttyS0 root=/dev/ram0 inet-wire"), 300)
    peer.no_faults(log)
    peer.check(re.search(r"\n[1-9]\d* passed, 0 failed", log) is not None, "the guest's checks", log)
    dumps = re.findall(r"--- pcap begin\n(.*?)--- pcap end\n", log, re.S)
    if not peer.check(len(dumps) == 1, "one capture on the console", log):
        return None
    path = os.path.join(work, "icmp.pcap")
    with open(path, "wb") as f:
        f.write(bytes.fromhex(dumps[0].replace("\n", "")))
    return path


def case_wire(a, work):
    path = capture(a, work)
    if not path:
        return
    r = subprocess.run(["tcpdump", "-r", path, "-nn", "-v"], capture_output=True, text=True)
    peer.check(r.returncode == 0, "tcpdump reads the capture", r.stderr)
    peer.check("bad cksum" not in r.stdout, "tcpdump finds no bad IP checksum", r.stdout)
    r = subprocess.run(["tshark", "-r", path, "-o", "ip.check_checksum:TRUE", "-T", "fields",
                        "-e", "ip.checksum.status", "-e", "icmp.checksum_bad", "-e", "icmp.checksum.status"],
                       capture_output=True, text=True)
    peer.check(r.returncode == 0, "tshark reads the capture", r.stderr)
    # Status 1 is good, 0 bad, 2 not verified (the ICMP message inside a truncated quote).
    for line in r.stdout.splitlines():
        ip_status, _, icmp_status = line.split("\t")
        peer.check(set(ip_status.split(",")) == {"1"}, "tshark: IP checksums good in %r" % line)
        icmp = icmp_status.split(",")
        peer.check(icmp[0] == "1" and set(icmp[1:]) <= {"1", "2"}, "tshark: ICMP checksums good in %r" % line)

    packets = [bytes(p) for p in rdpcap(path)]
    peer.check(len(packets) >= 8, "datagrams captured: %d" % len(packets))
    for raw in packets:
        ihl = (raw[0] & 15) * 4
        peer.check(checksum(raw[:ihl]) == 0, "IP header checksum of %s" % raw[:ihl].hex())
        peer.check(checksum(raw[ihl:]) == 0, "ICMP checksum of a type %d message" % raw[ihl])
        peer.check(len(raw) == int.from_bytes(raw[2:4], "big"), "total length of a type %d message" % raw[ihl])
    ip = [IP(p) for p in packets]

    def find(kind, seq=None):
        return [p for p in ip if p.haslayer(ICMP) and p[ICMP].type == kind and
                (seq is None or (p[ICMP].id == 0x7777 and p[ICMP].seq == seq))]

    for seq in (1, 5):
        req, rep = find(8, seq), find(0, seq)
        if peer.check(len(req) == 1 and len(rep) == 1, "echo %d: one request, one reply" % seq):
            q, p = req[0], rep[0]
            peer.check(bytes(q[ICMP].payload) == bytes(p[ICMP].payload), "echo %d: the data comes back" % seq)
            peer.check(p.src == LOOPBACK and p.dst == LOOPBACK and p.ttl == 64, "echo %d: reply header" % seq)
    rr = find(0, 5)
    if rr:
        opts = [o for o in rr[0].options if o.option == 7]
        peer.check(len(opts) == 1 and LOOPBACK in opts[0].routers,
                   "the reply carries the record route with 127.0.0.1: %r" % rr[0].options)

    ts = find(14, 2)
    if peer.check(len(ts) == 1, "one timestamp reply"):
        t = ts[0][ICMP]
        peer.check(t.code == 0 and t.ts_ori == 0x01020304, "timestamp reply: originate kept")
        peer.check(t.ts_rx == t.ts_tx and t.ts_rx < 86400000, "timestamp reply: receive = transmit, ms of day")
    peer.check(not find(18), "no address-mask reply")

    unreach = [p for p in find(3) if p[ICMP].code == 2]
    if peer.check(len(unreach) == 1, "one protocol unreachable"):
        u = unreach[0]
        quoted = bytes(u[ICMP].payload)
        peer.check(u.tos == 0xc0 and u.len == 576, "protocol unreachable: TOS 0xc0, 576 bytes")
        peer.check(len(quoted) == 548, "548 bytes quoted, not %d" % len(quoted))
        q = IP(quoted[:20])
        peer.check(q.proto == 253 and q.len == 1500 and q.id == 0x2503 and checksum(quoted[:20]) == 0,
                   "the quoted header is the offender's: %r" % q)
        peer.check(quoted[20:] == bytes(i & 255 for i in range(20, 548)), "the quoted data is the offender's")

    problems = find(12)
    if peer.check(len(problems) == 1, "one parameter problem"):
        p = problems[0]
        quoted = bytes(p[ICMP].payload)
        peer.check(p[ICMP].ptr == 22, "pointer at the bad byte: %r" % p[ICMP].ptr)
        peer.check(quoted[20:24] == bytes([7, 3, 2, 0]) and quoted[24] == 8, "the offending echo is quoted")


if __name__ == "__main__":
    peer.case_main({"wire": case_wire}, "icmp-wire-")
