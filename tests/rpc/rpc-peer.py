#!/usr/bin/python3
"""The RPC client and the guest's port mapper against independent peers, in a network
namespace of the test's own with the emulator's Ethernet port on a TAP:

    rpc-peer.py --ruze R --kernel K [--userland U] --case NAME

  host-rpcbind  the kernel's suite rpc_host calls the host's rpcbind (started here, with a
                tmpfs of its own over /run): tshark must decode every datagram and segment as
                well-formed RPC and port-mapper traffic, find one GETPORT per lookup, the
                AUTH_UNIX credential the suite set, and reserved source ports only for the
                privileged calls.
  host-server   the kernel's suite rpc_peer calls the misbehaving test server of rpc_server.py
                over UDP and TCP, with nftables between the peers dropping every other call
                datagram to one port, every other reply from another (after it left the
                host's stack), everything to a dead port, and everything to a last port until
                the hard client reports the server not responding; and a server breaking the
                TCP stream on every call, where a soft call ends with EIO.
  host-delay    the suite rpc_delay calls the same server behind a wirefilter that delays
                every frame by 150 ms each way: the estimator learns the round trip and a lost
                call is sent again after the learned timeout.
  host-lossy    the suite rpc_lossy calls the same server behind a wirefilter that loses and
                duplicates 15% of the frames each way: every call completes once with its own
                value, the resends the kernel counts are the calls seen again on the guest's
                wire under the same XID, and duplicated replies reached the guest.
  host-echo     the suite rpc_echo calls the echo program of rpc_echo.x (built here with the
                host's rpcgen and RPC library, registered with the host's rpcbind) over UDP and
                TCP: the AUTH_UNIX credential the program printed is the caller's, field by
                field, and is what came back to the kernel; a reply that fills the kernel's
                receive buffer is taken, one a byte longer is refused, each sent once.
  host-restart  the suite rpc_restart calls the echo program, which is then restarted on another
                port: the call to the old port is refused by the host's stack (ICMP port
                unreachable), and the client asks rpcbind again at once and calls the new port,
                with nothing more sent to the old one.
  rpcmap        the guest's port mapper answered by the host's rpcinfo over UDP and TCP, and
                a SET from off the host refused.
  capture-reader
                the capture reader the other cases check tshark with, on hand-made captures:
                a spoiled file fails clearly, malformed frames in a sound one are passed over.
"""
import contextlib, io, os, re, shutil, socket, struct, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns, peer
import rpc_server

RPCBIND = ("unshare -m --propagation private sh -c "
           "'mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind && exec rpcbind -f -w'")


def start_rpcbind():
    p = subprocess.Popen(RPCBIND, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        r = subprocess.run(["rpcinfo", "-p", netns.HOST], capture_output=True, text=True)
        if r.returncode == 0 and "portmapper" in r.stdout:
            return p
        time.sleep(0.1)
    peer.check(False, "rpcbind answers on the host")
    return p


def tshark(pcap, *fields, filt="rpc"):
    # The test server's program is unknown to tshark: its calls are decoded as RPC all the same.
    args = ["tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-o", "rpc.dissect_unknown_programs:TRUE",
            "-Y", filt, "-T", "fields"]
    for f in fields:
        args += ["-e", f]
    r = subprocess.run(args, capture_output=True, text=True)
    peer.check(r.returncode == 0, "tshark reads the capture", r.stderr)
    return [l.split("\t") for l in r.stdout.splitlines()]


def udp_rpc(pcap):
    """The RPC messages over UDP in the capture, read here without tshark: (frame number,
    source address, source port, destination port, XID, message type, procedure or 0) per
    datagram. A file that is not an Ethernet capture, or a capture that ends inside a record,
    fails the check, so a run whose capture was cut short or spoiled is no pass."""
    with open(pcap, "rb") as f:
        data = f.read()
    order = {b"\xd4\xc3\xb2\xa1": "<", b"\xa1\xb2\xc3\xd4": ">"}.get(data[:4])
    if not peer.check(len(data) >= 24 and order is not None,
                      "%s is a capture file (%d bytes, begins %s)" % (pcap, len(data), data[:4].hex())):
        return []
    linktype = struct.unpack(order + "I", data[20:24])[0]
    if not peer.check(linktype == 1, "%s holds Ethernet frames (link type %d)" % (pcap, linktype)):
        return []
    calls, at, number, whole = [], 24, 0, True
    while at < len(data):
        if at + 16 > len(data):
            whole = False
            break
        length = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + length]
        whole = len(frame) == length
        at += 16 + length
        number += 1
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00" or frame[14 + 9] != 17:
            continue
        # Only a whole or first fragment begins with the UDP header.
        ihl = (frame[14] & 15) * 4
        if ihl < 20 or struct.unpack("!H", frame[20:22])[0] & 0x1fff:
            continue
        udp = frame[14 + ihl:]
        if len(udp) < 8 + 24:
            continue
        sport, dport = struct.unpack("!HH", udp[:4])
        xid, mtype, _, _, _, proc = struct.unpack("!6I", udp[8:32])
        if mtype in (0, 1):
            calls.append((number, socket.inet_ntoa(frame[26:30]), sport, dport, "0x%08x" % xid, mtype,
                          proc if mtype == 0 else 0))
    peer.check(whole, "the capture ends on a whole record (%d frames read)" % number)
    return calls


def decoded(pcap, filt, read, what):
    """tshark's (frame number, XID) for filt, which must be the datagrams the reader found:
    a capture tshark does not decode as RPC fails here instead of passing checks on nothing."""
    got = [(int(l[0]), l[1]) for l in tshark(pcap, "frame.number", "rpc.xid", filt="!icmp && (%s)" % filt)]
    want = [(r[0], r[4]) for r in read]
    peer.check(want and got == want, "tshark decodes as RPC the %d %s the capture holds: %d decoded, first %s / %s" %
               (len(want), what, len(got), got[:3], want[:3]))
    return [x for _, x in want]


def case_host_rpcbind(a, work):
    netns.isolate()
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    server = start_rpcbind()
    pcap = os.path.join(work, "rpc.pcap")
    try:
        status, log = peer.run(peer.emulator(a, "a4000", 300, ["-net", "ariadne2,tap=tap0,pcap=" + pcap],
                                             "debug=ser ktest=rpc_host"), 300)
    finally:
        server.terminate()
        server.wait()
        netns.cleanup()
    if os.environ.get("RPC_PEER_LOG"):
        with open(os.environ["RPC_PEER_LOG"], "w") as f:
            f.write(log)
        shutil.copy(pcap, os.environ["RPC_PEER_LOG"] + ".pcap")
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9]\d* passed, 0 failed", log) is not None, "the kernel's suite rpc_host", log)
    for line in ("null udp done", "null tcp done", "unix credential sent", "unprivileged done", "unregistered done"):
        peer.check("rpc_host: " + line in log, "the suite reached '%s'" % line, log)

    malformed = tshark(pcap, "frame.number", filt="_ws.malformed || _ws.expert.severity == error")
    peer.check(not malformed, "tshark finds nothing malformed: %s" % malformed)
    calls = tshark(pcap, "rpc.xid", "rpc.program", "rpc.procedure", "udp.srcport", "tcp.srcport",
                   filt="rpc.msgtyp == 0")
    replies = tshark(pcap, "rpc.xid", filt="rpc.msgtyp == 1")
    # The TCP client's first call may find its connect still under way and ask for the port
    # again, so its lookups are counted apart.
    tcp_calls = [c for c in calls if c[4]]
    peer.check(len(calls) - len(tcp_calls) == 9 and len(tcp_calls) >= 3 and len(replies) == len(calls),
               "over UDP five lookups and four NULL calls, over TCP a lookup and two NULL calls, each "
               "answered: %d calls (%d over TCP), %d replies" % (len(calls), len(tcp_calls), len(replies)))
    bad = tshark(pcap, "frame.number", filt="tcp.checksum.status == 0 && ip.src == %s" % netns.GUEST)
    peer.check(not bad, "every TCP segment from the guest carries a good checksum: %s" % bad)
    getports = tshark(pcap, "portmap.prog", "portmap.proto", filt="portmap.procedure_v2 == 3 && rpc.msgtyp == 0")
    progs = [g[0] for g in getports]
    # One lookup per port-mapper client over UDP (plain, credential, unprivileged), and one per
    # call of the unregistered program.
    peer.check(progs.count("300999") == 2, "the unregistered program is asked for twice: %s" % getports)
    peer.check(getports.count(["100000", "17"]) == 3 and ["100000", "6"] in getports,
               "one GETPORT per port-mapper client over UDP, and the TCP client's: %s" % getports)

    creds = tshark(pcap, "rpc.auth.machinename", "rpc.auth.uid", "rpc.auth.gid",
                   filt="rpc.auth.flavor == 1 && rpc.msgtyp == 0")
    peer.check(len(creds) >= 1, "an AUTH_UNIX call on the wire")
    # The gid field lists the group id, then the supplementary groups.
    want = ",".join(["4321"] + [str(500 + i) for i in range(16)])
    for name, uid, gids in creds:
        peer.check(uid == "1234" and gids == want,
                   "the credential carries fs uid 1234, gid 4321 and the first 16 groups: %s %s" % (uid, gids))
        peer.check(0 < len(name) <= 32, "the machine name: %r" % name)

    ports = [int(c[3] or c[4]) for c in calls]
    low = [p for p in ports if p <= 800]
    high = [p for p in ports if p >= 1024]
    peer.check(low and high and len(low) + len(high) == len(ports),
               "reserved source ports for the privileged calls, the stack's own for the other: %s" % ports)


def case_host_server(a, work):
    netns.isolate()
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0")
    netns.host_via_veth("tap0")
    udp = "meta protocol ip ip protocol udp udp"
    netns.drop_guest_frames("tap0", udp + " dport 4101 numgen inc mod 2 0", table="calls")
    netns.drop_host_frames(udp + " sport 4102 numgen inc mod 2 0", table="replies")
    netns.drop_guest_frames("tap0", "meta protocol ip ip protocol { udp, tcp } th dport 4103", table="dead")
    netns.drop_guest_frames("tap0", udp + " dport 4104", table="back")
    # Every reply from 4105 reaches the guest twice: a copy goes straight out of its TAP.
    netns.ingress("vwire", udp + ' sport 4105 dup to "tap0"', "twice")
    server = rpc_server.Server(netns.HOST)
    pcap = os.path.join(work, "rpc.pcap")
    cmd = peer.emulator(a, "a4000", 400, ["-net", "ariadne2,tap=tap0,pcap=" + pcap], "debug=ser ktest=rpc_peer")
    run = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, lifted = [], None
    try:
        for raw in run.stdout:
            line = raw.decode("latin-1").replace("\r", "").rstrip("\n")
            lines.append(line)
            if lifted is None and "rpcpeer: server peer not responding, still trying" in line:
                netns.sh("nft", "delete", "table", "netdev", "back")
                lifted = len(lines)
        run.wait(30)
    finally:
        if run.poll() is None:
            run.kill()
        server.stop()
        netns.cleanup()
    log = "\n".join(lines)
    if os.environ.get("RPC_PEER_LOG"):
        with open(os.environ["RPC_PEER_LOG"], "w") as f:
            f.write(log)
        shutil.copy(pcap, os.environ["RPC_PEER_LOG"] + ".pcap")
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9]\d* passed, 0 failed", log) is not None, "the kernel's suite rpc_peer", log)
    for what in ("replies udp", "replies tcp", "lost calls", "lost replies", "duplicated replies", "backlog udp",
                 "backlog tcp", "soft", "soft tcp", "soft tcp with a long timeout", "breaks", "hard"):
        peer.check("rpc_peer: %s done" % what in log, "the suite reached '%s'" % what, log)
    peer.check(lifted is not None and "rpcpeer: server peer OK" in "\n".join(lines[lifted:]),
               "the hard client reported the server not responding, then OK once the drop was lifted", log)
    peer.check("rpcpeer: server peer not responding, timed out" in log, "the soft client's message", log)
    table = re.search(r"rpc_peer: task table\n(.*?)rpc_peer: task table done", log, re.S)
    rows = table.group(1).splitlines() if table else []
    peer.check(rows[:1] == ["-pid- proc flgs status -client- -prog- --rqstp- -timeout -rpcwait -action- --exit--"] and
               any(re.match(r"\d{5} 0001 [0-9a-f]{4} -?\d{5,6} +\S+ +300100 +\S+ +-?\d{7,8} +(xprt_pending|schedq) ", r)
                   for r in rows[1:]),
               "writing rpc_debug printed the task table with the hard client's waiting ECHO: %s" % rows)

    # What the guest sent, read without tshark first: the checks for nothing malformed below
    # then stand on a capture known to hold the calls.
    read = udp_rpc(pcap)
    for port in (4100, 4101, 4102, 4103, 4104, 4105):
        decoded(pcap, "ip.src == %s && udp.dstport == %d && rpc.msgtyp == 0" % (netns.GUEST, port),
                [r for r in read if r[1] == netns.GUEST and r[3] == port and r[5] == 0], "calls to %d" % port)
    malformed = tshark(pcap, "frame.number", filt="ip.src == %s && (_ws.malformed || _ws.expert.severity == error)"
                       % netns.GUEST)
    peer.check(not malformed, "tshark finds nothing malformed in what the guest sent: %s" % malformed)
    bad = tshark(pcap, "frame.number", filt="tcp.checksum.status == 0 && ip.src == %s" % netns.GUEST)
    peer.check(not bad, "every TCP segment from the guest carries a good checksum: %s" % bad)
    # The dead port: one XID sent four times, each wait at least the base timeout (0.3 s)
    # and never longer than the longest (0.9 s), with some slack for the wire.
    dead = tshark(pcap, "frame.time_relative", "rpc.xid", filt="udp.dstport == 4103 && rpc.msgtyp == 0")
    peer.check(len(dead) == 4 and len({d[1] for d in dead}) == 1,
               "four transmissions of one XID to the dead port: %s" % dead)
    times = [float(d[0]) for d in dead]
    gaps = [round(b - t, 3) for t, b in zip(times, times[1:])]
    peer.check(gaps and all(0.28 <= g <= 1.1 for g in gaps) and all(b >= a - 0.05 for a, b in zip(gaps, gaps[1:])),
               "the gaps between them grow from 0.3 s and stay within 0.9 s: %s" % gaps)
    # Every call of the lost-reply port was seen twice on the wire, each with its one XID.
    lost = tshark(pcap, "rpc.xid", filt="udp.dstport == 4102 && rpc.msgtyp == 0")
    xids = [l[0] for l in lost]
    peer.check(len(xids) == 6 and all(xids.count(x) == 2 for x in xids),
               "three calls to the lost-reply port, each sent twice: %s" % xids)
    twice = [l[0] for l in tshark(pcap, "rpc.xid", filt="udp.srcport == 4105 && rpc.msgtyp == 1")]
    peer.check(len(twice) == 6 and all(twice.count(x) == 2 for x in twice),
               "three replies from the duplicating port, each twice on the guest's wire: %s" % twice)


def case_host_delay(a, work):
    netns.isolate()
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0")
    netns.delay("tap0", 150)
    server = rpc_server.Server(netns.HOST)
    try:
        status, log = peer.run(peer.emulator(a, "a4000", 300, ["-net", "ariadne2,tap=tap0"],
                                             "debug=ser ktest=rpc_delay"), 300)
    finally:
        server.stop()
        netns.cleanup()
    if os.environ.get("RPC_PEER_LOG"):
        with open(os.environ["RPC_PEER_LOG"], "w") as f:
            f.write(log)
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9]\d* passed, 0 failed", log) is not None and "rpc_delay: done" in log,
               "the kernel's suite rpc_delay", log)
    # What came through the wirefilter to the server.
    calls = [e for e in server.log if e[3] == 1]
    peer.check(len(calls) == 42, "forty calls and the lost one sent twice reached the server: %d" % len(calls))
    # On the host's clock, which the guest's lag cannot shorten: each of the forty calls came a
    # round trip of 300 ms after the one before, and the lost call was sent again no sooner
    # than the timeout the guest learned (less a tick it may have lagged).
    times = [e[0] for e in calls]
    gaps = [round(b - t, 3) for t, b in zip(times[:40], times[1:40])]
    peer.check(len(gaps) == 39 and min(gaps) >= 0.29, "the calls a round trip of 300 ms apart: %s" % gaps)
    m = re.search(r"rpc_delay: \d+ ticks a call, smoothed \d+, timeout (\d+)", log)
    peer.check(m is not None, "the suite's estimate line", log)
    lost = [e[0] for e in calls[40:] if e[2] == calls[-1][2]]
    if m and len(lost) == 2:
        peer.check(lost[1] - lost[0] >= (int(m.group(1)) - 1) / 100,
                   "the lost call sent again after the learned %s ticks: %.3f s" % (m.group(1), lost[1] - lost[0]))
    else:
        peer.check(False, "the lost call reached the server twice: %s" % calls[40:])


def case_host_lossy(a, work):
    netns.isolate()
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0")
    netns.delay("tap0", 5, extra=("-l", "15", "-D", "15"))
    server = rpc_server.Server(netns.HOST)
    pcap = os.path.join(work, "rpc.pcap")
    try:
        status, log = peer.run(peer.emulator(a, "a4000", 300, ["-net", "ariadne2,tap=tap0,pcap=" + pcap],
                                             "debug=ser ktest=rpc_lossy"), 300)
    finally:
        server.stop()
        netns.cleanup()
    if os.environ.get("RPC_PEER_LOG"):
        with open(os.environ["RPC_PEER_LOG"], "w") as f:
            f.write(log)
        shutil.copy(pcap, os.environ["RPC_PEER_LOG"] + ".pcap")
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9]\d* passed, 0 failed", log) is not None and "rpc_lossy: done" in log,
               "the kernel's suite rpc_lossy", log)
    m = re.search(r"rpc_lossy: (\d+) calls right, (\d+) resent", log)
    peer.check(m is not None, "the suite's summary line", log)
    resent = int(m.group(2))
    # The ECHO calls as the guest sent them, before the wirefilter: 30 XIDs, and as many
    # sends past the first as the kernel counted resends.
    read = udp_rpc(pcap)
    sent = decoded(pcap, "udp.dstport == 4100 && rpc.msgtyp == 0 && rpc.procedure == 1",
                   [r for r in read if r[3] == 4100 and r[5] == 0 and r[6] == 1], "ECHO calls")
    xids = set(sent)
    peer.check(len(xids) == 30 and len(sent) - len(xids) == resent,
               "30 calls on the guest's wire, resent %d times as the kernel counted: %d sends" % (resent, len(sent)))
    # Replies the wirefilter doubled came to the guest; the calls still each took one value.
    replies = decoded(pcap, "udp.srcport == 4100 && rpc.msgtyp == 1", [r for r in read if r[2] == 4100 and r[5] == 1],
                      "replies")
    peer.check(any(replies.count(x) > 1 for x in xids), "some reply to a call reached the guest twice: %s" % replies)
    calls = [e for e in server.log if e[3] == 1]
    peer.check(len({e[2] for e in calls}) == 30 and len(calls) >= 30,
               "the server saw the 30 XIDs, %d sends in all" % len(calls))


ECHO_SOURCES = ("rpc_echo.x", "rpc_echo_server.c")


def build_echo(work):
    """The echo program from its .x file: rpcgen's header, XDR routines and dispatcher, and
    the procedures and main of rpc_echo_server.c, against the host's RPC library."""
    here = os.path.dirname(os.path.abspath(__file__))
    for f in ECHO_SOURCES:
        shutil.copy(os.path.join(here, f), work)
    for flag, out in (("-h", "rpc_echo.h"), ("-c", "rpc_echo_xdr.c"), ("-m", "rpc_echo_svc.c")):
        r = subprocess.run(["rpcgen", flag, "-o", out, "rpc_echo.x"], cwd=work, capture_output=True, text=True)
        peer.check(r.returncode == 0, "rpcgen %s" % flag, r.stderr)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libtirpc"], capture_output=True, text=True)
    peer.check(flags.returncode == 0, "pkg-config finds the RPC library", flags.stderr)
    cc = shutil.which("cc") or "clang"
    r = subprocess.run([cc, "-O1", "-I.", "-o", "rpc_echo_server", "rpc_echo_server.c", "rpc_echo_svc.c",
                        "rpc_echo_xdr.c"] + flags.stdout.split(), cwd=work, capture_output=True, text=True)
    peer.check(r.returncode == 0, "the echo program builds", r.stderr)
    return os.path.join(work, "rpc_echo_server")


def start_echo(program, log):
    """rpcbind and the echo program in one private mount namespace, so that the program
    registers through rpcbind's socket under the tmpfs /run."""
    script = ("mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind && { rpcbind -f -w & } && "
              "for i in $(seq 100); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done; "
              "exec %s" % program)
    p = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script], stdout=log,
                         stderr=subprocess.STDOUT, start_new_session=True)
    for _ in range(100):
        r = subprocess.run(["rpcinfo", "-p", netns.HOST], capture_output=True, text=True)
        if re.search(r"300200\s+1\s+udp", r.stdout) and re.search(r"300200\s+1\s+tcp", r.stdout):
            return p
        time.sleep(0.1)
    peer.check(False, "the echo program is registered over UDP and TCP", r.stdout + r.stderr)
    return p


def case_host_echo(a, work):
    netns.isolate()
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    program = build_echo(work)
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    pcap = os.path.join(work, "rpc.pcap")
    server_log = os.path.join(work, "echo.log")
    with open(server_log, "w") as out:
        server = start_echo(program, out)
        try:
            status, log = peer.run(peer.emulator(a, "a4000", 300, ["-net", "ariadne2,tap=tap0,pcap=" + pcap],
                                                 "debug=ser ktest=rpc_echo"), 300)
        finally:
            os.killpg(server.pid, 15)
            server.wait()
            netns.cleanup()
    with open(server_log) as f:
        printed = f.read()
    if os.environ.get("RPC_PEER_LOG"):
        with open(os.environ["RPC_PEER_LOG"], "w") as f:
            f.write(log + "\n--- echo program ---\n" + printed)
        shutil.copy(pcap, os.environ["RPC_PEER_LOG"] + ".pcap")
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9]\d* passed, 0 failed", log) is not None and "rpc_echo: cred done" in log and
               "rpc_echo: sized done" in log, "the kernel's suite rpc_echo", log)

    # What the program decoded with the host's library: the caller's fs ids, its first 16
    # groups, the node name cut to 32 bytes, a stamp of seconds since boot.
    creds = re.findall(r"^echo: cred (\d+) (\d+) (\S+) (\d+) (\d+) (\S*)$", printed, re.M)
    groups = ",".join(str(500 + i) for i in range(16))
    peer.check(len(creds) == 4, "four credential calls reached the program: %s" % creds, printed)
    for flavor, stamp, machine, uid, gid, gids in creds:
        peer.check((flavor, machine, uid, gid, gids) == ("1", "echo-node-0123456789-abcdefghij-", "1234", "4321", groups)
                   and 2 <= int(stamp) < 300, "the program received the caller's credential: %s" %
                   " ".join((flavor, stamp, machine, uid, gid, gids)))
    # And the kernel got back what the program received, call by call.
    echoed = re.findall(r"^rpc_echo: (?:udp|tcp) (?:a?sync) cred (.*)$", log, re.M)
    peer.check(echoed == [" ".join(c) for c in creds], "the kernel got back what the program received: %s / %s" %
               (echoed, creds))

    sizes = re.findall(r"^echo: sized (\d+)$", printed, re.M)
    peer.check(sizes == ["8676", "8677", "16", "8676"] * 2,
               "each SIZED call reached the program once, over UDP then TCP: %s" % sizes)
    results = re.findall(r"^rpc_echo: (udp|tcp) sized (\d+): (-?\d+)$", log, re.M)
    want = [(p, s, r) for p in ("udp", "tcp") for s, r in (("8676", "0"), ("8677", "-5"), ("16", "0"), ("8676", "0"))]
    peer.check(results == want, "the full reply taken, the longer one refused, the client still usable: %s" % results)

    malformed = tshark(pcap, "frame.number", filt="_ws.malformed || _ws.expert.severity == error")
    peer.check(not malformed, "tshark finds nothing malformed: %s" % malformed)
    calls = tshark(pcap, "rpc.auth.machinename", "rpc.auth.uid", "rpc.auth.gid",
                   filt="rpc.program == 300200 && rpc.procedure == 1 && rpc.msgtyp == 0")
    peer.check(len(calls) == 4 and all(c == ["echo-node-0123456789-abcdefghij-", "1234", "4321," + groups]
                                       for c in calls), "tshark reads the same credential in the calls: %s" % calls)
    # The UDP replies were sent whole: 8704 and 8708 bytes of RPC after the UDP header.
    lengths = [int(l[0]) - 8 for l in tshark(pcap, "udp.length", filt="rpc.msgtyp == 1 && udp && ip.src == %s && "
                                             "udp.length > 8000" % netns.HOST)]
    peer.check(lengths == [8704, 8708, 8704], "the long UDP replies on the wire: %s" % lengths)


def echo_udp_port():
    r = subprocess.run(["rpcinfo", "-p", netns.HOST], capture_output=True, text=True)
    m = re.search(r"300200\s+1\s+udp\s+(\d+)", r.stdout)
    return int(m.group(1)) if m else None


def case_host_restart(a, work):
    netns.isolate()
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    program = build_echo(work)
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    pcap = os.path.join(work, "rpc.pcap")
    out = open(os.path.join(work, "echo.log"), "w")
    server = start_echo(program, out)
    ports = [echo_udp_port()]
    cmd = peer.emulator(a, "a4000", 300, ["-net", "ariadne2,tap=tap0,pcap=" + pcap], "debug=ser ktest=rpc_restart")
    run = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    try:
        for raw in run.stdout:
            line = raw.decode("latin-1").replace("\r", "").rstrip("\n")
            lines.append(line)
            if "rpc_restart: restart the server" in line:
                # rpcbind and the program again, until the program's port is another one.
                for _ in range(10):
                    os.killpg(server.pid, 15)
                    server.wait()
                    server = start_echo(program, out)
                    if echo_udp_port() != ports[0]:
                        break
                ports.append(echo_udp_port())
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"go", (netns.GUEST, 7001))
        run.wait(30)
    finally:
        if run.poll() is None:
            run.kill()
        os.killpg(server.pid, 15)
        server.wait()
        out.close()
        netns.cleanup()
    log = "\n".join(lines)
    if os.environ.get("RPC_PEER_LOG"):
        with open(os.environ["RPC_PEER_LOG"], "w") as f:
            f.write(log)
        shutil.copy(pcap, os.environ["RPC_PEER_LOG"] + ".pcap")
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9]\d* passed, 0 failed", log) is not None and "rpc_restart: done" in log,
               "the kernel's suite rpc_restart", log)
    peer.check(len(ports) == 2 and None not in ports and ports[0] != ports[1],
               "the program came back on another port: %s" % ports)
    if len(ports) != 2 or None in ports:
        return
    old, new = ports
    peer.check("rpc_restart: port %d\n" % old in log + "\n" and
               re.search(r"rpc_restart: port %d after \d+ ticks, status 0" % new, log) is not None,
               "the client called port %d, then port %d" % (old, new), log)

    malformed = tshark(pcap, "frame.number", filt="_ws.malformed || _ws.expert.severity == error")
    peer.check(not malformed, "tshark finds nothing malformed: %s" % malformed)
    frames = lambda filt: [int(l[0]) for l in tshark(pcap, "frame.number", filt=filt)]
    to_old = frames("ip.src == %s && !icmp && udp.dstport == %d && rpc.msgtyp == 0" % (netns.GUEST, old))
    refused = frames("ip.src == %s && icmp.type == 3 && icmp.code == 3 && udp.dstport == %d" % (netns.HOST, old))
    lookups = frames("ip.src == %s && portmap.procedure_v2 == 3 && portmap.prog == 300200 && rpc.msgtyp == 0"
                     % netns.GUEST)
    to_new = frames("ip.src == %s && udp.dstport == %d && rpc.msgtyp == 0" % (netns.GUEST, new))
    answered = frames("ip.src == %s && udp.srcport == %d && rpc.msgtyp == 1" % (netns.HOST, new))
    peer.check(refused and to_old and to_new and len(answered) == len(to_new) == 2,
               "calls to the old port, its refusal, and two answered calls to the new one: %s %s %s %s" %
               (to_old, refused, to_new, answered))
    if not (refused and to_old and to_new):
        return
    after = [f for f in lookups if f > refused[0]]
    peer.check(max(to_old) < refused[0], "nothing went to the old port after its refusal: %s, %s" % (to_old, refused))
    peer.check(len(after) == 1 and after[0] < min(to_new),
               "one GETPORT after the refusal, before the call to the new port: %s" % lookups)


def pmap_call(sock, xid, proc, args=b"", tcp=False):
    msg = struct.pack("!IIIIII", xid, 0, 2, 100000, 2, proc) + b"\0" * 16 + args
    if tcp:
        sock.sendall(struct.pack("!I", 0x80000000 | len(msg)) + msg)
        head = sock.recv(4, socket.MSG_WAITALL)
        return sock.recv(struct.unpack("!I", head)[0] & 0x7fffffff, socket.MSG_WAITALL)
    sock.sendto(msg, (netns.GUEST, 111))
    return sock.recv(4096)


def case_rpcmap(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    image = peer.make_initrd(work, peer.programs(a.userland, "rpc-map", bins=("rpcmap",)))
    cmd = peer.emulator(a, "a4000", 300, ["-initrd", image, "-net", "ariadne2,tap=tap0"],
                        "console=ttyS0 root=/dev/ram0 rpc-map")
    run = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    try:
        for raw in run.stdout:
            line = raw.decode("latin-1").rstrip("\r\n")
            lines.append(line)
            if "rpc-map: waiting" in line:
                break
        r = subprocess.run(["rpcinfo", "-p", netns.GUEST], capture_output=True, text=True, timeout=30)
        peer.check(r.returncode == 0 and re.search(r"100000\s+2\s+udp\s+111", r.stdout) and
                   re.search(r"300999\s+1\s+tcp\s+4001", r.stdout),
                   "rpcinfo -p lists the port mapper and the guest's registration", r.stdout + r.stderr)
        for proto in ("-u", "-t"):
            r = subprocess.run(["rpcinfo", proto, netns.GUEST, "100000", "2"], capture_output=True, text=True, timeout=30)
            peer.check(r.returncode == 0 and "ready and waiting" in r.stdout, "rpcinfo %s NULL" % proto, r.stdout + r.stderr)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        reply = pmap_call(s, 7, 1, struct.pack("!IIII", 400000, 1, 17, 999))
        peer.check(reply[-4:] == b"\0\0\0\0", "a SET from the host is refused: %s" % reply.hex())
        reply = pmap_call(s, 8, 3, struct.pack("!IIII", 400000, 1, 17, 0))
        peer.check(reply[-4:] == b"\0\0\0\0", "and the program stays unknown: %s" % reply.hex())
        reply = pmap_call(s, 9, 99)
        peer.check(struct.unpack("!I", reply[-4:])[0] == 3, "an unknown procedure: PROC_UNAVAIL: %s" % reply.hex())
        t = socket.create_connection((netns.GUEST, 111), timeout=5)
        reply = pmap_call(t, 10, 3, struct.pack("!IIII", 300999, 1, 6, 0), tcp=True)
        peer.check(struct.unpack("!I", reply[-4:])[0] == 4001, "GETPORT over TCP: %s" % reply.hex())
        t.close()
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"done", (netns.GUEST, 7000))
    finally:
        try:
            run.wait(60)
        except subprocess.TimeoutExpired:
            run.kill()
        lines += [raw.decode("latin-1").rstrip("\r\n") for raw in run.stdout]
        netns.cleanup()
    log = "\n".join(lines)
    peer.no_faults(log)
    peer.check("init: all programs passed" in log, "the guest's programs", log)


def frame(sport, dport, payload, ihl=5, frag=0):
    """An Ethernet frame of a UDP datagram from the guest to the host, the IP header ihl words
    long (options of zeros), frag the fragment field."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(udp), 1, frag, 64, 17, 0,
                     socket.inet_aton(netns.GUEST), socket.inet_aton(netns.HOST))
    ip += bytes(max(0, ihl * 4 - 20))
    return b"\x02\0\0\0\0\1\x02\0\0\0\0\2\x08\0" + ip + udp


def capture(frames, magic=0xa1b2c3d4, linktype=1, cut=0):
    data = struct.pack("<IHHiIII", magic, 2, 4, 0, 0, 65535, linktype)
    for f in frames:
        data += struct.pack("<IIII", 0, 0, len(f), len(f)) + f
    return data[:len(data) - cut]


def case_capture_reader(a, work):
    """The reader the other cases trust: a spoiled capture fails with what is wrong with it, a
    malformed frame in a sound one is passed over, and a sound one is read whole."""
    call = struct.pack("!6I", 0x1234, 0, 2, 400123, 1, 7) + bytes(16)
    reply = struct.pack("!6I", 0x1234, 1, 0, 0, 0, 0)
    good = [frame(800, 4000, call), frame(4000, 800, reply)]
    bad = [frame(800, 4000, call[:8], ihl=15), frame(800, 4000, call, ihl=2),
           frame(800, 4000, call, frag=185), frame(800, 4000, call[:20]), frame(800, 4000, call, ihl=15)[:70]]
    rows = [
        ("a sound capture", capture(good), None, 2),
        ("malformed frames among sound ones", capture(bad[:2] + good + bad[2:]), None, 2),
        ("an empty file", b"", "is a capture file", 0),
        ("a header of zeros", bytes(24), "is a capture file", 0),
        ("a header cut short", capture(good)[:20], "is a capture file", 0),
        ("a block-format capture", bytes.fromhex("0a0d0d0a1c0000004d3c2b1a") + bytes(16), "is a capture file", 0),
        ("frames of another link type", capture(good, linktype=101), "holds Ethernet frames", 0),
        ("a record cut short", capture(good, cut=5), "ends on a whole record", 1),
        ("a record header cut short", capture(good)[:24 + 16 + len(good[0]) + 9], "ends on a whole record", 1),
    ]
    for what, data, fails, count in rows:
        path = os.path.join(work, "c.pcap")
        with open(path, "wb") as f:
            f.write(data)
        outer, peer.FAILURES = peer.FAILURES, []
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                read = udp_rpc(path)
            seen = peer.FAILURES
        except Exception as e:
            read, seen = [], ["raised %r" % e]
        finally:
            peer.FAILURES = outer
        if fails:
            peer.check(len(seen) == 1 and fails in seen[0], "%s fails: %s (%s)" % (what, fails, seen))
        else:
            peer.check(not seen, "%s is read without a failure: %s" % (what, seen))
        peer.check(len(read) == count, "%s: %d RPC messages read, %d wanted: %s" % (what, len(read), count, read))
        if count == 2:
            peer.check([r[1:] for r in read] == [(netns.GUEST, 800, 4000, "0x00001234", 0, 7),
                                                 (netns.GUEST, 4000, 800, "0x00001234", 1, 0)],
                       "%s: the call and its reply" % what, repr(read))


if __name__ == "__main__":
    peer.case_main({"host-rpcbind": case_host_rpcbind, "host-server": case_host_server, "host-delay": case_host_delay, "host-lossy": case_host_lossy,
                    "host-echo": case_host_echo, "host-restart": case_host_restart, "rpcmap": case_rpcmap,
                    "capture-reader": case_capture_reader}, "rpc-peer-")
