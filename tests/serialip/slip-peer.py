"""SLIP on an IOBlix port against the host's stack: the guest's slipup attaches the port
(the guest's /dev/ttyS1, a pty here) and this script relays between the pty and a TUN device
in a network namespace of its own, framing and de-framing and, for the compressed modes,
rebuilding headers with its own RFC 1144 code. The host's stack checks every IP and TCP
checksum, so a header compressed from wrong state shows up as a lost transfer.

    slip-peer.py --ruze R --kernel K --userland U --case NAME
"""
import fcntl, os, re, select, socket, struct, subprocess, sys, threading, time, tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns, peer, serial_record, slip_line

BYTES = 32768
PORT = 7010
# mode, keepalive, outfill, bytes over TCP[, line rate]
CASES = {
    "slip": ("slip", 0, 0, BYTES),
    "cslip": ("cslip", 0, 0, 1 << 20, 460800),
    "slip6": ("slip6", 0, 0, BYTES),
    "cslip6": ("cslip6", 0, 0, BYTES),
    "adaptive": ("adaptive", 0, 0, BYTES),
    "keepalive": ("slip", 2, 0, 0),
    "outfill": ("slip", 0, 1, 0),
}


def tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH", name.encode(), 0x0001 | 0x1000))  # TUN, no info
    netns.ip("addr", "add", netns.HOST, "peer", netns.GUEST, "dev", name)
    netns.up(name)
    return fd


def sink(listener, got, nbytes):
    """Takes one connection, reads nbytes and closes it, which ends the guest's sender."""
    listener.settimeout(120)
    try:
        c, _ = listener.accept()
    except OSError:
        return
    c.settimeout(60)
    data = bytearray()
    try:
        while len(data) < nbytes:
            b = c.recv(65536)
            if not b:
                break
            data += b
    except OSError:
        pass
    c.close()
    got["bytes"] = bytes(data)


def run_case(a, work, name):
    mode, keepalive, outfill, nbytes = CASES[name][:4]
    # bench/serial-ip sets a larger transfer and the line's rate.
    nbytes = int(os.environ.get("SLIP_BENCH_BYTES", nbytes))
    speed = int(os.environ.get("SLIP_BENCH_SPEED", CASES[name][4] if len(CASES[name]) > 4 else 115200))
    tfd = tun("sltun")
    if mode != "slip":
        # Without timestamps most segments compress (a new timestamp each tick sends a
        # segment whole), and tshark's decoder, which mishandles TCP options, can follow.
        with open("/proc/sys/net/ipv4/tcp_timestamps", "w") as f:
            f.write("0")
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((netns.HOST, PORT))
    listener.listen(1)
    got = {}
    threading.Thread(target=sink, args=(listener, got, nbytes), daemon=True).start()

    image = peer.make_initrd(work, peer.programs(a.userland, "slip-link", bins=("slipup", "echoreq", "tcpsource")),
                             [peer.char("ttyS1", 4, 65, 0o666)],
                             files=[("test/slip-case", b"%s %d %d %d %d" % (mode.encode(), keepalive, outfill, nbytes, speed))])
    bench = "SLIP_BENCH_BYTES" in os.environ
    record = os.path.join(work, "line.rec")
    cmd = peer.emulator(a, "a4000", 900 if bench else 180, ["-initrd", image, "-ioblix", "-port", "ioblix.0.0=pty,record=" + record, "-stats"],
                        "console=ttyS0 root=/dev/ram0 slip-link")
    print("+ " + " ".join(cmd), flush=True)
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    pty = None
    deadline = time.time() + 30
    while pty is None and time.time() < deadline:
        m = re.search(r"ruze: ioblix\.0\.0 on (\S+)", p.stderr.readline().decode("latin-1"))
        if m:
            pty = os.open(m.group(1), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            tty.setraw(pty)
    if not peer.check(pty is not None, "the emulator names the port's pty"):
        p.kill()
        return
    os.set_blocking(p.stdout.fileno(), False)
    os.set_blocking(p.stderr.fileno(), False)

    six = mode in ("slip6", "cslip6")
    compressing = mode in ("cslip", "cslip6")
    deframer, receiver, sender = slip_line.Deframer(six), slip_line.Receiver(), slip_line.Sender()
    encode = slip_line.frame6 if six else slip_line.frame
    console, messages, frames, to_tun, pending, rebuilt = b"", b"", [], [], b"", {}
    began = time.time()
    silent = keepalive > 0  # the keepalive case answers nothing once the line is up
    fills_at_ready = None
    end = time.time() + (900 if bench else 200)
    while time.time() < end:
        fds = [p.stdout.fileno(), p.stderr.fileno(), pty, tfd]
        r, w, _ = select.select(fds, [pty] if pending else [], [], 0.1)
        if p.stdout.fileno() in r:
            data = os.read(p.stdout.fileno(), 65536)
            if not data and p.poll() is not None:
                break
            console += data
            if fills_at_ready is None and b"slip-link: ready" in console:
                fills_at_ready = deframer.fills
        if p.stderr.fileno() in r:
            try:
                messages += os.read(p.stderr.fileno(), 65536)
            except BlockingIOError:
                pass
        if pty in r:
            try:
                data = os.read(pty, 65536)
            except OSError:
                data = b""
            for f in deframer.feed(data):
                frames.append(f)
                packet = receiver.take(f)
                if packet is not None:
                    to_tun.append(packet)
                    if packet[9] == 6:
                        rebuilt[len(frames) - 1] = packet
                    os.write(tfd, packet)
                    # A peer that sees compressed frames may compress too.
                    compressing = compressing or mode == "adaptive"
        if tfd in r:
            packet = os.read(tfd, 65536)
            if not silent and packet[0] >> 4 == 4:
                pending += encode(sender.give(packet) if compressing or mode == "adaptive" else packet)
        if pty in w and pending:
            try:
                n = os.write(pty, pending[:4096])
                pending = pending[n:]
            except BlockingIOError:
                pass
        if p.poll() is not None:
            break
    if p.poll() is None:
        p.kill()
    p.wait()
    try:
        messages += p.stderr.read() or b""
    except (BlockingIOError, ValueError):
        pass
    stats = re.search(rb"ruze: (\d+) instructions, ([0-9.]+) s emulated", messages)
    if os.environ.get("SLIP_BENCH_BYTES") and stats:
        instructions, emulated = int(stats.group(1)), float(stats.group(2))
        print("serial-ip: %s at %d bit/s: %d bytes, %d frames from the guest, %.0f guest instructions "
              "per KB, %.1f frames per second of virtual time, %.1f s wall"
              % (mode, speed, nbytes, len(frames), instructions / (nbytes / 1024), len(frames) / emulated,
                 time.time() - began))
    log = console.decode("latin-1").replace("\r", "")
    if os.environ.get("SLIP_PEER_LOG"):
        print(log)
    peer.no_faults(log)
    peer.check(re.search(r"[1-9][0-9]* passed, 0 failed", log), "the guest's checks passed", log)

    if nbytes:
        data = got.get("bytes", b"")
        peer.check(len(data) == nbytes and data == bytes(i % 251 for i in range(nbytes)),
                   "the host took %d bytes of the pattern (got %d)" % (nbytes, len(data)))
    # Bare ACKs too: the one for the host's FIN once carried a stale sum.
    bad = [(n, pkt.hex()) for n, pkt in enumerate(to_tun) if pkt[9] == 6 and not slip_line.tcp_checksum_ok(pkt)]
    peer.check(not bad, "every TCP segment from the line carries its checksum (bad: %s)" % bad[:3])
    # The emulator's record of the line holds the frames this relay took off the pty.
    replay = slip_line.Deframer(six)
    recorded = replay.feed(serial_record.stream(record, "sent"))
    # (the guest may send more after the relay's last read)
    peer.check(recorded[:len(frames)] == frames and (frames or not nbytes),
               "the record holds the %d frames the relay saw (%d)" % (len(frames), len(recorded)))
    peer.check(replay.fills >= deframer.fills, "the record holds the line's lone delimiters (%d of %d)"
               % (replay.fills, deframer.fills))
    if mode in ("cslip", "cslip6", "adaptive"):
        peer.check(receiver.compressed > 0, "the guest sent compressed frames (%d compressed, %d uncompressed)"
                   % (receiver.compressed, receiver.uncompressed))
        if mode != "adaptive":
            check_with_tshark(work, recorded, rebuilt)
    if mode == "adaptive":
        peer.check("sl0: header compression turned on" in log, "adaptive mode turned compression on", log)
    if keepalive:
        peer.check("sl0: no packets received during keepalive timeout, hangup." in log,
                   "the silent line was hung up", log)
        peer.check("slipup: line hung up" in log, "slipup saw the hang-up", log)
    if outfill:
        fills = deframer.fills - (fills_at_ready or 0)
        peer.check(fills >= 2, "lone delimiters on the idle line: %d" % fills, log)


def check_with_tshark(work, frames, rebuilt):
    """tshark's own decoder of compressed TCP/IP, over the recorded frames as a PPP capture,
    must agree
    with what this relay rebuilt: the same identification, sequence and acknowledgement. Its
    decoder takes the previous segment's length wrongly when that came uncompressed with data
    (it leaves the TCP header in), and keeps the error from then on: so the frames compared
    are the compressed ones that follow another, and the adaptive case, whose first compressed
    frame follows such a segment, is checked by the checksums alone."""
    path = os.path.join(work, "line.pcap")
    slip_line.pcap_ppp(path, frames)
    r = subprocess.run(["tshark", "-2", "-r", path, "-T", "fields", "-e", "frame.number", "-e", "ip.id",
                        "-e", "tcp.seq_raw", "-e", "tcp.ack_raw"], capture_output=True, text=True)
    theirs = {}
    for line in r.stdout.splitlines():
        f = line.split("\t")
        if len(f) == 4 and all(f):
            theirs[int(f[0]) - 1] = tuple(int(x, 0) for x in f[1:])
    compared = agreed = 0
    for n, pkt in rebuilt.items():
        if n == 0 or not (frames[n][0] & 0x80 and frames[n - 1][0] & 0x80):
            continue
        ihl = (pkt[0] & 15) * 4
        ours = (struct.unpack_from("!H", pkt, 4)[0],) + struct.unpack_from("!II", pkt, ihl + 4)
        compared += 1
        agreed += theirs.get(n) == ours
    peer.check(compared and agreed == compared, "tshark decodes the compressed frames as this relay did (%d of %d)"
               % (agreed, compared), r.stderr[-2000:])


if __name__ == "__main__":
    netns.isolate()
    peer.case_main({name: (lambda a, work, name=name: run_case(a, work, name)) for name in CASES}, "slip-peer-")
