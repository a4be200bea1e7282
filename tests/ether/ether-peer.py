"""Ethernet ports against the host's stack, each case in a network namespace of its own:
paced time while a TAP is attached, what the port records, and exact runs without a cable.

    ether-peer.py --ruze R --kernel K --initrd I --case NAME
"""
import argparse, os, re, shutil, socket, struct, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import console, netns, peer

STATS = re.compile(r"ruze: (\d+) instructions, ([0-9.]+) s emulated, ([0-9.]+) s host")


Run = console.Run


def command(a, net, more=()):
    return peer.emulator(a, "a4000", 120, ["-initrd", a.initrd, "-stats"] + net + list(more),
                         "console=ttyS0 root=/dev/ram0 ether-paced")


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, = struct.unpack_from("<I", data)
    peer.check(magic == 0xa1b2c3d4 and struct.unpack_from("<I", data, 20)[0] == 1,
               "the pcap file has the header of an Ethernet capture")
    frames, at = [], 24
    while at + 16 <= len(data):
        _, _, incl, orig = struct.unpack_from("<IIII", data, at)
        frames.append(data[at + 16:at + 16 + incl])
        at += 16 + incl
    return frames


def arp_request(src_mac):
    """A 42-byte ARP request from the host, as its stack sends one before padding."""
    return (b"\xff" * 6 + src_mac + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + src_mac +
            socket.inet_aton(netns.HOST) + b"\x00" * 6 + socket.inet_aton(netns.GUEST))


def case_paced_sleep(a, work):
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    pcap = os.path.join(work, "port.pcap")
    run = Run(command(a, ["-net", "ariadne2,tap=tap0,pcap=" + pcap]))
    began = run.wait_for(r"ether-paced: sleeping", 120)
    if peer.check(began is not None, "the guest starts its sleep"):
        # Frames from the host while the guest sleeps: a 42-byte ARP request and a 54-byte frame.
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        s.bind(("tap0", 0))
        host_mac = s.getsockname()[4]
        s.send(arp_request(host_mac))
        s.send(b"\xff" * 6 + host_mac + b"\x88\xb5" + bytes(range(40)))
        s.close()
    ended = run.wait_for(r"ether-paced: slept", 60)
    status, log = run.finish(60)
    peer.no_faults(log)
    peer.check(status == 0 and re.search(r"[1-9][0-9]* passed, 0 failed", log), "the guest ran", log)
    if began is not None and ended is not None:
        print("the guest's 3 s sleep took %.3f s of host time" % (ended - began))
        # The first line can reach this reader late on a loaded machine, so the span seen here
        # may come out a little short; unpaced, the sleep would pass in a few milliseconds.
        peer.check(ended - began >= 2.5, "a 3 s guest sleep takes %.2f s of host time with a TAP attached"
                   % (ended - began), log)
    m = STATS.search(log)
    if peer.check(m is not None, "-stats line", log):
        peer.check(float(m.group(2)) <= float(m.group(3)) + 0.05,
                   "emulated time %s s does not pass host time %s s" % (m.group(2), m.group(3)), log)
    peer.check("ruze: time paced to the host clock" in log, "-stats says the run was paced", log)
    frames = read_pcap(pcap)
    arp = [f for f in frames if f[12:14] == b"\x08\x06"]
    short = [f for f in frames if f[12:14] == b"\x88\xb5"]
    peer.check(len(arp) >= 1 and all(len(f) == 60 for f in arp) and arp[0][:42] == arp_request(arp[0][6:12]),
               "the 42-byte ARP request was padded to 60: %s" % [len(f) for f in arp])
    peer.check(len(short) == 1 and len(short[0]) == 60 and short[0][14:54] == bytes(range(40)),
               "the 54-byte frame was padded to 60 with its bytes intact")

    # Asked not to pace, a TAP run is not paced.
    status, log = peer.run(command(a, ["-net", "ariadne2,tap=tap0", "-pace", "off"]), 120)
    peer.check(status == 0 and "ruze: time not paced" in log, "-pace off overrides the TAP", log)


def case_unplugged_replay(a, work):
    """Without a cable nothing is paced or polled: two runs give the same console and count."""
    results = []
    for _ in range(2):
        status, log = peer.run(command(a, ["-net", "ariadne2", "-net", "xsurf"]), 120)
        peer.no_faults(log)
        m = STATS.search(log)
        peer.check(status == 0 and m is not None and "ruze: time not paced" in log and
                   re.search(r"[1-9][0-9]* passed, 0 failed", log), "an unplugged run", log)
        console = [l for l in log.splitlines() if not l.startswith("ruze:")]
        results.append((m.group(1) if m else None, console))
    peer.check(results[0][0] is not None and results[0][0] == results[1][0],
               "the same instruction count twice: %s, %s" % (results[0][0], results[1][0]))
    peer.check(results[0][1] == results[1][1], "the same console twice")
    # An X-Surf without its Ethernet chip is passed over, and the Ariadne II after it found.
    status, log = peer.run(command(a, ["-ide-board", "xsurf", "-net", "ariadne2"]), 120)
    peer.no_faults(log, ("interrupt from stopped card",))
    peer.check(status == 0 and " not found.\neth0: Ariadne II at " in log and "X-Surf at" not in log,
               "the X-Surf without a chip is not taken for a board", log)


HOST_SIZES = (42, 54, 60, 61, 1000, 1514)   # each arrives; a 1519-byte frame is refused
GUEST_TYPE, HOST_TYPE, HOST_DONE, HOST_ECHO = 0x88b5, 0x88b6, 0x88b7, 0x88b8


def host_frame(dest, src, size, kind=HOST_TYPE):
    """size bytes: the guest checks that byte i of the payload is i & 0xff (the first two
    bytes carry the frame's length)."""
    head = dest + src + struct.pack("!H", kind) + struct.pack("<H", size)
    return head + bytes(i & 0xff for i in range(16, size))


def capture(sock, frames, stop, echo=False):
    """Keeps what the host's socket sees; with echo, answers the guest's frame number 100."""
    while not stop.is_set():
        try:
            f = sock.recv(4096)
        except socket.timeout:
            continue
        frames.append(f)
        if echo and f[12:14] == struct.pack("!H", GUEST_TYPE) and f[14] == 100:
            sock.send(host_frame(f[6:12], sock.getsockname()[4], 60, HOST_ECHO))


PCMCIA = ("ne2000", "ne1000")


def boot_mac(board, log):
    """The station address the board's boot lines give, or None; checks the lines name the
    board as its driver does."""
    mac_re = r"((?:[0-9a-f]{2}:){5}[0-9a-f]{2})"
    if board in PCMCIA:
        m = re.search(r"PCMCIA NE\*000 ethercard probe((?: [0-9a-f]{2}){6})\neth0: (\S+) found\.", log)
        if not m:
            return None
        mac = bytes(int(x, 16) for x in m.group(1).split())
        peer.check(m.group(2) == board.upper(), "the card is identified as an %s: %s" % (board.upper(), m.group(0)))
        return mac
    if board == "hydra":
        m = re.search(r"eth0: hydra at 0x([0-9a-f]{8}), address " + mac_re + r" \(hydra v3\.0alpha\)", log)
    else:
        m = re.search(r"eth0: (.*) at 0x([0-9a-f]{8}), Ethernet Address " + mac_re, log)
        if m:
            peer.check(m.group(1) == {"ariadne2": "Ariadne II", "xsurf": "X-Surf"}[board],
                       "the boot line names the board: " + m.group(0))
    return bytes(int(x, 16) for x in m.group(m.lastindex).split(":")) if m else None


def board_options(board):
    """The machine that holds the board: the PCMCIA cards sit in the a1200's slot."""
    return ["-machine", "a1200"] if board in PCMCIA else ["-m", "128"]


def wire(a, work, board, fault=None, delay_ms=0, trace=None):
    """The guest's ktest "ether" against the host: the board found, frames both ways, and
    with a fault switch the driver's recovery from it. With delay_ms the host sits behind
    the delay recipe and answers the guest's echo frame."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")   # no chatter of the host's own on the wire
    netns.tap("tap0")
    netns.ip("link", "set", "tap0", "mtu", "1600")
    host_dev = netns.delay("tap0", delay_ms, address=None) if delay_ms else "tap0"
    if delay_ms:
        netns.ip("link", "set", host_dev, "mtu", "1600")
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    sock.bind((host_dev, 0))
    sock.settimeout(0.2)
    host_mac = sock.getsockname()[4]
    frames, stop = [], threading.Event()
    catcher = threading.Thread(target=capture, args=(sock, frames, stop, bool(delay_ms)), daemon=True)
    catcher.start()
    net = board + ",tap=tap0" + (",fault=" + fault if fault else "")
    word = " ether=" + fault.split("@")[0] if fault else " ether=echo" if delay_ms else ""
    # A processor that dozes: the guest idles while it waits for the host.
    where = {"hydra": " etherboard=hydra", "ne2000": " etherboard=pcmcia", "ne1000": " etherboard=pcmcia"}
    run = Run([a.ruze, "-cpu", "750", "-kernel", a.kernel, "-serial", "stdio", "-nographic"] + board_options(board) +
              (["-trace", "board"] if trace else []) + ["-timeout-virtual", "120", "-net", net, "-append",
               "debug=ser debug ktest=ether" + word + where.get(board, "")], trace=trace)
    mac = None
    if run.wait_for(r"Ethernet Address|\(hydra v3|eth0: \S+ found", 60):
        mac = boot_mac(board, "\n".join(l for _, l in run.lines))
        peer.check(mac == bytes([0x02, 0x52, 0x55, 0x5a, 0x00, 0x01]), "the address from the board's PROM: %r" % mac)
    if peer.check(mac is not None and run.wait_for(r"ether: ready", 60) is not None, "the guest gets ready"):
        for size in HOST_SIZES + (1519,):
            sock.send(host_frame(mac, host_mac, size))
            time.sleep(0.05)
        # A frame to another station and a group outside the filter: the chip drops them.
        sock.send(host_frame(b"\x02\x00\x00\x00\x00\x99", host_mac, 60))
        sock.send(host_frame(b"\x01\x00\x5e\x01\x02\x03", host_mac, 60))
        time.sleep(0.05)
        sock.send(host_frame(mac, host_mac, 60, HOST_DONE))
    status, log = run.finish(120)
    stop.set()
    catcher.join(2)
    peer.no_faults(log)
    peer.check(status == 0 and "ktest: 1 passed, 0 failed" in log, "the guest's checks", log)
    peer.check("ether: down" in log, "the interface went down at the end", log)
    ours = [f for f in frames if f[12:14] == struct.pack("!H", GUEST_TYPE)]
    by_seq = {f[14]: f for f in ours}
    if fault and fault.startswith("tx-hang"):
        peer.check("NETDEV WATCHDOG: eth0: transmit timed out" in log and "eth0: Tx timed out," in log,
                   "the watchdog caught the transmit that never completed", log)
        peer.check(1 not in by_seq and all(s in by_seq for s in (3, 4, 5, 6)),
                   "after the restart the queued frames reach the host: %s" % sorted(by_seq))
        return
    peer.check(sorted(by_seq) == [1, 2, 3, 4, 5] + ([100] if delay_ms else []),
               "the guest's frames reach the host: %s" % sorted(by_seq))
    if delay_ms:
        m = re.search(r"ether: echo after (\d+) ms", log)
        if peer.check(m is not None, "the guest measured the echo's round trip", log):
            print("the echo through the 300 ms wire took %s ms by the guest's clock" % m.group(1))
    short = by_seq.get(1, b"")
    peer.check(len(short) == 60 and short[15:42] == bytes(i & 0xff for i in range(15, 42)) and
               short[42:] == bytes(18), "the guest's 42-byte frame arrives padded to 60 with zeros: %r" % short)
    full = by_seq.get(2, b"")
    peer.check(len(full) == 1514 and full[15:] == bytes(i & 0xff for i in range(15, 1514)),
               "the guest's 1514-byte frame arrives intact")
    if fault and fault.startswith("overrun"):
        peer.check("ether: received 5 frames" in log or re.search(r"ether: received [5-9] frames", log),
                   "after the overrun the frames that follow arrive", log)


def case_delay_echo(a, work):
    wire(a, work, "ariadne2", delay_ms=300)


def case_wire_ariadne2(a, work):
    wire(a, work, "ariadne2")


def case_wire_xsurf(a, work):
    wire(a, work, "xsurf")


def case_overrun(a, work):
    wire(a, work, "ariadne2", "overrun@3")


def case_tx_hang(a, work):
    wire(a, work, "xsurf", "tx-hang@1")


def case_bad_next(a, work):
    wire(a, work, "ariadne2", "bad-next@2")


def case_bad_count(a, work):
    wire(a, work, "ariadne2", "bad-count@2")


def case_wire_hydra(a, work):
    wire(a, work, "hydra")


def case_wire_ne2000(a, work):
    wire(a, work, "ne2000")


def case_wire_ne1000(a, work):
    wire(a, work, "ne1000")


def case_bad_next_hydra(a, work):
    """Ring headers in the Hydra's shared memory with a next page out of the ring, or a count
    out of range: dropped and counted, the frames after them intact."""
    wire(a, work, "hydra", "bad-next@2")


def case_bad_count_hydra(a, work):
    wire(a, work, "hydra", "bad-count@2")


def case_tx_hang_ne2000(a, work):
    """The card's reset after a transmit that never completes goes through the slot's reset,
    which forgets the card's configuration: the driver gives it back before the chip's reset,
    or the frames queued behind the hang never reach the host."""
    trace = os.path.join(work, "trace")
    wire(a, work, "ne2000", "tx-hang@1", trace=trace)
    with open(trace) as f:
        steps = re.findall(r"ne2000\.0: (slot reset|configuration \d+)", f.read())
    peer.check(steps.count("slot reset") >= 2 and steps[-2:] == ["slot reset", "configuration 1"],
               "the reset after the hang reset the slot and configured the card again: %s" % steps)


def disk_sum(data):
    """The guest's sum over the first 1 MB (ether-ifflags)."""
    total = 0
    for b in data[:1 << 20]:
        total = (total * 31 + b) & 0xffffffffffffffff
    return total & 0xffffffff


def case_shared_irq(a, work):
    """One X-Surf carries IDE and Ethernet and an Ariadne II sits beside it, all on irq 12:
    a disk read on the X-Surf runs while the host sends frames to both boards, and each
    handler leaves alone what is not its board's."""
    shared_irq(a, work, ["-net", "xsurf,tap=tap0", "-net", "ariadne2,tap=tap1"],
               r"eth0: X-Surf at .*\neth1: Ariadne II at ")


def case_shared_irq_hydra(a, work):
    """An Ariadne II and a Hydra carry traffic at once on irq 12, beside the X-Surf's disk."""
    shared_irq(a, work, ["-net", "ariadne2,tap=tap0", "-net", "hydra,tap=tap1"],
               r"eth0: Ariadne II at .*\n(?:.*\n)*?eth1: hydra at ")


def case_shared_irq_lance(a, work):
    """An Ariadne II, an A2065 and an Ariadne carry traffic at once on irq 12, beside the
    X-Surf's disk: each handler answers only for its own board."""
    shared_irq(a, work, ["-net", "ariadne2,tap=tap0", "-net", "a2065,tap=tap1", "-net", "ariadne,tap=tap2"],
               r"eth0: Ariadne II at .*\n(?:.*\n)*?eth1: A2065 at .*\n(?:.*\n)*?eth2: Ariadne at ")


def shared_irq(a, work, nets, probed):
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    taps = [netns.tap("tap%d" % i) for i in range(nets.count("-net"))]
    disk = os.path.join(work, "disk.img")
    data = os.urandom(2 << 20)
    with open(disk, "wb") as f:
        f.write(data)
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    image = peer.make_initrd(work, peer.programs(userland, "ether-ifflags"), nodes=(peer.block("hdc", 22, 0),),
                             files=(("test/ether-wait", b""),), size_kb=2048)
    run = Run([a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-initrd", image, "-serial", "stdio", "-nographic",
               "-timeout-virtual", "120", "-drive", "file=%s,if=xsurf" % disk,
               "-append", "console=ttyS0 root=/dev/ram0 ether-ifflags"] + nets)
    if peer.check(run.wait_for(r"ether-ifflags: ready", 90) is not None, "the guest brings both interfaces up"):
        # Each board's address ends in its port's number, whatever order the boards were found in.
        macs = {}
        for m in re.finditer(r"ether-ifflags: eth\d ((?:[0-9a-f]{2}:){5}([0-9a-f]{2}))", "\n".join(l for _, l in run.lines)):
            macs[int(m.group(2), 16)] = bytes(int(x, 16) for x in m.group(1).split(":"))
        socks = []
        for i, t in enumerate(taps):
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
            s.bind((t, 0))
            socks.append((s, macs.get(i + 1, b"\xff" * 6), s.getsockname()[4]))
        for n in range(200):
            for s, mac, src in socks:
                s.send(host_frame(mac, src, 100))
            time.sleep(0.002)
    status, log = run.finish(120)
    peer.no_faults(log, ("interrupt from stopped card", "DMAing conflict", "lost interrupt", "Too much work",
                         "mismatched read page"))
    peer.check(status == 0 and re.search(r"[1-9][0-9]* passed, 0 failed", log), "the guest's checks", log)
    peer.check(re.search(probed, log) is not None, "both boards probed", log)
    peer.check("No Ariadne II or X-Surf ethernet card found" not in log, "a board found is not reported missing", log)
    m = re.search(r"ether-ifflags: disk sum ([0-9a-f]{8})", log)
    peer.check(m is not None and int(m.group(1), 16) == disk_sum(data), "the disk read gives the image's bytes", log)

GUEST_MAC = bytes([0x02, 0x52, 0x55, 0x5a, 0x00, 0x01])   # the X-Surf's PROM, port 1


def mar_hash(mac):
    """The 8390's filter bit of a link address: CRC-32 with the bytes LSB first, shifted left,
    no final inversion; its top six bits choose the register and the bit."""
    crc = 0xffffffff
    for byte in mac:
        for i in range(8):
            bit = ((crc >> 31) ^ (byte >> i)) & 1
            crc = ((crc << 1) & 0xffffffff) ^ (0x04c11db7 if bit else 0)
    return crc >> 26


LANCE = ("a2065", "ariadne")


def ladrf_words(macs):
    """A LANCE's logical address filter as four 16-bit words: the reflected CRC-32 of each
    address (preset all ones, no inversion), its top six bits choosing word and bit."""
    words = [0] * 4
    for mac in macs:
        crc = 0xffffffff
        for byte in mac:
            for i in range(8):
                crc = (crc >> 1) ^ 0xedb88320 if (crc ^ (byte >> i)) & 1 else crc >> 1
        h = crc >> 26
        words[h >> 4] |= 1 << (h & 15)
    return ["%04x" % w for w in words]


def mar_bits(macs):
    regs = [0] * 8
    for m in macs:
        h = mar_hash(m)
        regs[h >> 3] |= 1 << (h & 7)
    return regs


# A group whose filter bit differs from all-hosts' and 239.1.2.3's: the chip drops its frames.
OUTSIDE_GROUP = next(m for m in (b"\x01\x00\x5e\x01\x02" + bytes([i]) for i in range(256))
                     if mar_hash(m) not in (mar_hash(b"\x01\x00\x5e\x00\x00\x01"),
                                            mar_hash(b"\x01\x00\x5e\x01\x02\x03")))
OUTSIDE_GROUP_IP = "239.1.2.%d" % OUTSIDE_GROUP[5]


def arp_frame(dest, src, op, sha, spa, tha, tpa, hw_type=1, proto=0x0800, hw_len=6, proto_len=4):
    return (dest + src + b"\x08\x06" + struct.pack("!HHBBH", hw_type, proto, hw_len, proto_len, op) + sha +
            socket.inet_aton(spa) + tha + socket.inet_aton(tpa))


def arp_replies(frames):
    """The guest's ARP replies among frames, as (eth dest, sha, spa, tha, tpa)."""
    out = []
    for f in frames:
        if f[12:14] == b"\x08\x06" and f[6:12] == GUEST_MAC and f[20:22] == b"\x00\x02":
            out.append((f[0:6], f[22:28], socket.inet_ntoa(f[28:32]), f[32:38], socket.inet_ntoa(f[38:42])))
    return out


def case_arp(a, work):
    """The guest's ARP against the host: requests answered, the host's entry, published
    entries and the proxy switches with media, gratuitous and unsolicited replies, probes,
    addresses never answered with the host-unreachable errors that follow, and malformed
    packets (the guest program ether-arp)."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    sock.bind(("tap0", 0))
    sock.settimeout(0.2)
    host_mac = sock.getsockname()[4]
    netns.ip("addr", "add", "192.0.2.3/24", "dev", "tap0")
    timed, stop = [], threading.Event()

    def catch():
        while not stop.is_set():
            try:
                timed.append((time.monotonic(), sock.recv(4096)))
            except socket.timeout:
                pass

    catcher = threading.Thread(target=catch, daemon=True)
    catcher.start()
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    image = peer.make_initrd(work, peer.programs(userland, "ether-arp", bins=("nbr", "echoreq")), size_kb=2048)
    run = Run([a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-initrd", image, "-serial", "stdio",
               "-nographic", "-timeout-virtual", "400", "-net", "xsurf,tap=tap0", "-net", "ariadne2", "-trace", "board",
               "-append", "console=ttyS0 root=/dev/ram0 ether-arp"], trace=os.path.join(work, "trace"))

    def answered(target, wait=4):
        r = subprocess.run(["arping", "-I", "tap0", "-f", "-w", str(wait), target], capture_output=True, text=True)
        return r.returncode == 0 and "[02:52:55:5A:00:01]" in r.stdout.upper()

    def unanswered(target):
        return subprocess.run(["arping", "-I", "tap0", "-f", "-w", "2", target], capture_output=True).returncode != 0

    def marker(n):
        sock.send(arp_frame(GUEST_MAC, host_mac, 1, host_mac, "192.0.2.%d" % (100 + n), bytes(6), netns.GUEST))

    def at_step(n):
        return run.wait_for(r"ether-arp: step %d " % n, 120) is not None

    if peer.check(run.wait_for(r"ether-arp: ready", 120) is not None, "the guest configures eth0 and eth1"):
        peer.check(answered(netns.GUEST), "arping for the guest is answered by the X-Surf's address")
        marker(0)
        line = run.wait_for(r"ether-arp: host is at", 60)
        m = re.search(r"ether-arp: host is at (\S+)", "\n".join(l for _, l in run.lines))
        peer.check(line is not None and m and m.group(1) == ":".join("%02x" % b for b in host_mac),
                   "the guest's entry for the host has the host's address")
    if at_step(1):
        peer.check(answered("198.51.100.5"), "the published address behind eth1 is answered")
        peer.check(unanswered("198.51.100.6"), "an address behind eth1 that is not published is not")
        marker(1)
    if at_step(2):
        peer.check(unanswered("198.51.100.6"), "proxy_arp with both devices on medium 1: no answer")
        marker(2)
    if at_step(3):
        peer.check(answered("198.51.100.6"), "proxy_arp with media 1 and 2: answered")
        marker(3)
    if at_step(4):
        peer.check(unanswered("198.51.100.5") and unanswered("198.51.100.6"),
                   "with the entry gone and proxy_arp off nothing behind eth1 is answered")
        marker(4)
    if at_step(5):
        time.sleep(1.5)   # the lock time since the host's last request updated its entry
        bcast = b"\xff" * 6
        for mac in (b"\x02\x00\x00\x00\xaa\x01", b"\x02\x00\x00\x00\xaa\x02"):
            sock.send(arp_frame(bcast, host_mac, 2, mac, netns.HOST, bcast, netns.HOST))
        sock.send(arp_frame(GUEST_MAC, host_mac, 2, host_mac, "192.0.2.77", GUEST_MAC, netns.GUEST))
        time.sleep(0.3)
        marker(5)
    if at_step(6):
        since = len(timed)
        zero = bytes(6)
        sock.send(arp_frame(b"\xff" * 6, host_mac, 1, host_mac, "0.0.0.0", zero, netns.GUEST))
        sock.send(arp_frame(b"\xff" * 6, host_mac, 1, host_mac, "0.0.0.0", zero, "192.0.2.99"))
        for target in ("127.0.0.1", "224.0.0.1"):
            sock.send(arp_frame(b"\xff" * 6, host_mac, 1, host_mac, netns.HOST, zero, target))
        sock.send(arp_frame(b"\xff" * 6, host_mac, 1, host_mac, netns.GUEST, zero, netns.GUEST))
        good = dict(dest=GUEST_MAC, src=host_mac, op=1, sha=host_mac, spa=netns.HOST, tha=zero, tpa=netns.GUEST)
        for bad in (dict(hw_len=0), dict(hw_len=255), dict(proto_len=16), dict(hw_type=0x99),
                    dict(proto=0x86dd), dict(op=3)):
            sock.send(arp_frame(**dict(good, **bad)))
        whole = arp_frame(**good)
        sock.send(whole[:14 + 8])                     # the fixed head alone
        sock.send(whole[:14] + whole[14:20] + b"\xff\xff")  # a head cut short
        time.sleep(1.5)
        replies = arp_replies([f for _, f in timed[since:]])
        peer.check(replies == [(host_mac, GUEST_MAC, netns.GUEST, GUEST_MAC, netns.GUEST)],
                   "only the probe from 0.0.0.0 for the guest's address is answered, as the guest's "
                   "address on both sides: %r" % replies)
        peer.check(answered(netns.GUEST), "after the odd and malformed packets the guest still answers")
        marker(6)
    if at_step(7):
        for dest in (b"\x01\x00\x5e\x00\x00\x01", OUTSIDE_GROUP):
            for _ in range(20):
                sock.send(host_frame(dest, host_mac, 60))
                time.sleep(0.005)   # a burst the guest can take
        time.sleep(0.3)
        marker(7)
    if at_step(8):
        requests = [(t, f) for t, f in timed if f[12:14] == b"\x08\x06" and f[6:12] == GUEST_MAC and
                    f[20:22] == b"\x00\x01" and f[0:6] == b"\xff" * 6]
        three = [t for t, f in requests if f[38:42] == socket.inet_aton("192.0.2.3")]
        lost = [t for t, f in requests if f[38:42] == socket.inet_aton("192.0.2.99")]
        gaps = [round(b - a, 2) for a, b in zip(lost, lost[1:])]
        print("the guest's requests for 192.0.2.99 came %s s apart" % gaps)
        peer.check(len(three) == 1, "one broadcast request for 192.0.2.3, which the host answered: %d" % len(three))
        # A second apart by the guest's clock; a busy guest may lag the host's clock a little
        # and catch up, so the host sees each gap somewhat shorter. Unpaced they would come
        # milliseconds apart.
        peer.check(len(lost) == 3 and all(g >= 0.5 for g in gaps) and sum(gaps) >= 1.5,
                   "three broadcast requests for 192.0.2.99, about a second apart in host time: %s" % gaps)
        listed = "\n".join(l for _, l in run.lines)
        peer.check("192.0.2.99 dev eth0 failed" in listed and
                   re.search(r"192\.0\.2\.3 dev eth0 lladdr %s reachable" % ":".join("%02x" % b for b in host_mac),
                             listed), "then 192.0.2.99 failed and 192.0.2.3 reachable", listed)
        marker(8)
    if at_step(9):
        r = subprocess.run(["ping", "-c", "3", "-W", "2", netns.GUEST], capture_output=True, text=True)
        peer.check(r.returncode == 0 and " 0% packet loss" in r.stdout, "the host pings the guest", r.stdout)
        marker(9)
    if at_step(10):
        marker(10)
    status, log = run.finish(120)
    peer.check("3 packets transmitted, 3 received" in log, "the guest pings the host", log)
    peer.check("From 192.0.2.2 icmp_seq=1 type 3 code 1" in log,
               "an echo request to an address nobody answers comes back as host unreachable", log)
    stop.set()
    catcher.join(2)
    peer.no_faults(log)
    peer.check(status == 0 and re.search(r"[1-9][0-9]* passed, 0 failed", log), "the guest's checks", log)
    # Up, eth0 joined all-hosts: its bit is the only one in the X-Surf's filter.
    with open(os.path.join(work, "trace")) as f:
        filters = re.findall(r"xsurf\.\d: filter ((?:[0-9a-f]{2} ){8})rcr", f.read())
    want = mar_bits([b"\x01\x00\x5e\x00\x00\x01"])
    peer.check(filters and filters[-1].split() == ["%02x" % b for b in want],
               "the X-Surf's filter holds the all-hosts bit: %s, want %s" % (filters, want), log)
    # The host's later requests put its own address back.
    m = re.search(r"^192\.0\.2\.1 +0x1 +0x2 +((?:[0-9A-F]{2}:){5}[0-9A-F]{2}) +\* +eth0$", log, re.M)
    peer.check(m is not None and m.group(1) == ":".join("%02X" % b for b in host_mac),
               "/proc/net/arp shows the host's entry", log)



def pattern(number, size):
    """A datagram of udpio's: its number in four bytes, then byte i is (number + i) & 0xff."""
    head = struct.pack("!I", number)[:size]
    return head + bytes((number + i) & 0xff for i in range(4, size))


def take(sock, want_bytes, silence=10.0):
    """Datagrams until want_bytes arrived or silence: (count, bytes, bad, missing)."""
    sock.settimeout(silence)
    count = got = bad = 0
    highest = -1
    while got < want_bytes:
        try:
            d = sock.recv(65536)
        except socket.timeout:
            break
        count += 1
        got += len(d)
        n = struct.unpack("!I", d[:4])[0] if len(d) >= 4 else 0
        if d != pattern(n, len(d)):
            bad += 1
        highest = max(highest, n)
    return count, got, bad, highest + 1 - count


ECHO_SIZES = (1, 2, 17, 64, 100, 512, 1000, 1471, 1472)
UDP_BYTES = 1 << 20


def udp_wire(a, work, board):
    """UDP and ICMP between the guest and the host over one board (the guest program
    ether-udp with the udpio and echoreq tools): echoes of 1 to 1,472 bytes, a transfer each
    way, a multicast group joined and left, pings both ways."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    image = peer.make_initrd(work, peer.programs(userland, "ether-udp", bins=("udpio", "echoreq")), size_kb=2048,
                             files=(("test/ether-udp-bytes", b"%d" % UDP_BYTES),))
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sink.bind((netns.HOST, 7003))
    machine = "a1200" if board in PCMCIA else "a4000"
    pcap = os.path.join(work, "port.pcap")
    run = Run([a.ruze, "-machine", machine, "-kernel", a.kernel, "-initrd", image, "-serial", "stdio",
               "-nographic", "-timeout-virtual", "600", "-net", board + ",tap=tap0,pcap=" + pcap, "-trace", "board",
               "-append", "console=ttyS0 root=/dev/ram0 ether-udp"], trace=os.path.join(work, "trace"))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((netns.HOST, 0))
    s.settimeout(5)
    if peer.check(run.wait_for(r"udpio: echoing on 7000", 120) is not None, "the guest's echo starts"):
        echoed = []
        for n, size in enumerate(ECHO_SIZES):
            d = pattern(n, size)
            s.sendto(d, (netns.GUEST, 7000))
            try:
                echoed.append(s.recv(65536) == d)
            except socket.timeout:
                echoed.append(False)
        peer.check(all(echoed), "datagrams of %s bytes come back intact: %s" % (ECHO_SIZES, echoed))
        r = subprocess.run(["ping", "-c", "3", "-W", "2", netns.GUEST], capture_output=True, text=True)
        peer.check(r.returncode == 0 and " 0% packet loss" in r.stdout, "the host pings the guest", r.stdout)
    if peer.check(run.wait_for(r"udpio: listening on 7002", 60) is not None, "the guest's sink starts"):
        number = sent = 0
        began = time.monotonic()
        while sent < UDP_BYTES:
            size = min(1472, UDP_BYTES - sent)
            s.sendto(pattern(number, size), (netns.GUEST, 7002))
            sent += size
            number += 1
            # Bursts the card's ring can hold: the NE1000's 8 KB keeps three full frames.
            if number % (2 if board == "ne1000" else 8) == 0:
                time.sleep(0.02)
        print("host to guest: %d bytes in %.1f s" % (sent, time.monotonic() - began))
        line = run.wait_for(r"receive-queue drops", 60)
        log = "\n".join(l for _, l in run.lines)
        m = re.search(r"udpio: (\d+) datagrams, (\d+) bytes, (\d+) bad, (-?\d+) missing\n.*\n?ether-udp: receive-queue "
                      r"drops (\d+)", log)
        if peer.check(line is not None and m is not None, "the guest reports the transfer", log):
            print("the guest took %s datagrams, %s missing, %s receive-queue drops" % (m.group(1), m.group(4),
                                                                                       m.group(5)))
            peer.check(m.group(3) == "0" and m.group(4) == m.group(5),
                       "every datagram intact; each one missing was a counted receive-queue drop", log)
    count, got, bad, missing = take(sink, UDP_BYTES, 30)
    print("guest to host: %d datagrams, %d bytes, %d bad, %d missing" % (count, got, bad, missing))
    peer.check(got == UDP_BYTES and bad == 0 and missing == 0, "the guest's transfer arrives whole")
    if peer.check(run.wait_for(r"udpio: joined 239\.1\.2\.3", 60) is not None, "the guest joins 239.1.2.3"):
        time.sleep(0.2)
        m = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        m.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(netns.HOST))
        for n in range(10):
            m.sendto(pattern(n, 100), ("239.1.2.3", 7001))
            m.sendto(pattern(n, 100), (OUTSIDE_GROUP_IP, 7001))
            time.sleep(0.01)
    run.wait_for(r"ether-udp: done", 60)
    status, log = run.finish(120)
    peer.no_faults(log)
    peer.check(status == 0 and re.search(r"[1-9][0-9]* passed, 0 failed", log), "the guest's checks", log)
    peer.check("udpio: 10 datagrams, 1000 bytes, 0 bad, 0 missing\nudpio: left 239.1.2.3" in log,
               "the group's datagrams reached the socket, the other group's did not", log)
    with open(os.path.join(work, "trace")) as f:
        trace = f.read()
    all_hosts, group = b"\x01\x00\x5e\x00\x00\x01", b"\x01\x00\x5e\x01\x02\x03"
    if board in LANCE:
        filters = [f.split() for f in re.findall(board + r"\.\d: filter ((?:[0-9a-f]{4} ){4})mode", trace)]
        if board == "ariadne":
            # The Ariadne opens its whole filter for any group at all.
            hosts = joined = ["ffff"] * 4
        else:
            hosts, joined = ladrf_words([all_hosts]), ladrf_words([all_hosts, group])
    else:
        filters = [f.split() for f in re.findall(board + r"\.\d: filter ((?:[0-9a-f]{2} ){8})rcr", trace)]
        hosts = ["%02x" % b for b in mar_bits([all_hosts])]
        joined = ["%02x" % b for b in mar_bits([all_hosts, group])]
    peer.check(joined in filters and filters[-1] == hosts and
               len(filters) - 1 - filters[::-1].index(joined) > filters.index(hosts),
               "the join set the group's filter bit and the leave cleared it: %s" % filters)
    peer.check("3 packets transmitted, 3 received" in log, "the guest pings the host", log)
    sent = [f for f in read_pcap(pcap) if f[6:12] == GUEST_MAC or f[6:9] in (b"\x00\x80\x10", b"\x00\x60\x30")]
    peer.check(sent and min(len(f) for f in sent) >= 60,
               "the guest's short frames (the 1-byte echo's) reach the wire padded to 60: shortest %d" %
               min([len(f) for f in sent] or [0]))


def case_udp_ariadne2(a, work):
    udp_wire(a, work, "ariadne2")


def case_udp_xsurf(a, work):
    udp_wire(a, work, "xsurf")


# The PCMCIA slot's cards and what the probe makes of each: the -net option (None: an empty
# slot) and the lines the boot must show.
PCMCIA_PROBES = (
    (None, [r"Looking for PCMCIA ethernet card : NO PCMCIA card inserted"]),
    ("ne2000,cis=other", [r"Looking for PCMCIA ethernet card : not an ethernet card"]),
    ("ne2000,prom=ctron,mac=00:00:1d:01:02:03", [r"ethercard probe 00 00 1d 01 02 03\neth0: Ctron-16 found\."]),
    ("ne1000,prom=ctron,mac=00:00:1d:01:02:03", [r"ethercard probe 00 00 1d 01 02 03\neth0: Ctron-8 found\."]),
    ("ne2000,prom=ctron,mac=02:00:00:01:02:03", [r"PCMCIA NE\*000 ethercard probe not found\.\n"]),
    ("ne2000,fault=no-reset-ack", [r"PCMCIA NE\*000 ethercard probe not found \(no reset ack\)\.\n"]),
    ("ne2000,cis=base-past-end", [r"ethernet PCMCIA card inserted\nPCMCIA: configuration register 0x203f8 lies past "
                                  r"attribute memory"]),
    ("ne2000,cis=short-entry", [r"ethernet PCMCIA card inserted\nLooking for PCMCIA"]),
)


def case_pcmcia_probe(a, work):
    """The card in the a1200's slot identified or refused; once a card is set up, the boot
    records after the first pass it by at once; an a4000 has no slot to look in."""
    for net, lines in PCMCIA_PROBES:
        status, log = peer.run(peer.emulator(a, "a1200", 60, ["-initrd", a.initrd] + (["-net", net] if net else []),
                                             "console=ttyS0 root=/dev/ram0 ether-paced"), 120)
        peer.no_faults(log)
        peer.check(status == 0 and re.search(r"[1-9][0-9]* passed, 0 failed", log), "%s: the guest ran" % net, log)
        for line in lines:
            peer.check(re.search(line, log) is not None, "%s: the boot shows %r" % (net, line), log)
        found = re.search(r"eth0: \S+ found\.", log) is not None
        peer.check(found == ("ctron,mac=00:00:1d" in (net or "")), "%s: a device only for a card taken" % net, log)
        if found:
            peer.check(log.count("Looking for PCMCIA ethernet card") == 1,
                       "%s: the records after the card's own do not look for it again" % net, log)
    status, log = peer.run(peer.emulator(a, "a4000", 60, ["-initrd", a.initrd],
                                         "console=ttyS0 root=/dev/ram0 ether-paced"), 120)
    peer.check(status == 0 and "Looking for PCMCIA" not in log, "an a4000 does not look in a slot it lacks", log)


def case_udp_hydra(a, work):
    """Beside the echoes and the group, the transfer runs the Hydra's receive ring round many
    times: frames that wrap at its stop page come out whole through the driver's own wrap."""
    udp_wire(a, work, "hydra")


def case_udp_ne2000(a, work):
    udp_wire(a, work, "ne2000")


def case_udp_ne1000(a, work):
    udp_wire(a, work, "ne1000")


# What each fault switch must leave in the board trace and on the console before traffic runs
# again: (fault, trace line, console line or None).
LANCE_FAULTS = (
    ("miss@1", "frame missed", None),
    ("merr@1", "memory error", r"eth0: Bus master arbitration failure, status"),
    ("rx-error@1", "frame stored with a bad descriptor", None),
    ("long-count@1", "frame stored with a bad descriptor", None),
    ("short-count@1", "frame stored with a bad descriptor", None),
    ("tx-hang@2", "transmit hangs", r"eth0: transmit timed out, status"),
)


def lance_faults(a, work, board):
    """Each fault switch in turn on a guest that echoes: the fault happens, no oops, and the
    host's pings come back again afterwards."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    image = peer.make_initrd(work, peer.programs(userland, "ether-udp", bins=("udpio", "echoreq")), size_kb=2048,
                             files=(("test/ether-udp-bytes", b"%d" % 1472),))
    for fault, traced, said in LANCE_FAULTS:
        trace = os.path.join(work, "trace")
        run = Run([a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-initrd", image, "-serial", "stdio",
                   "-nographic", "-timeout-virtual", "120", "-net", "%s,tap=tap0,fault=%s" % (board, fault),
                   "-trace", "board", "-append", "console=ttyS0 root=/dev/ram0 ether-udp"], trace=trace)
        if peer.check(run.wait_for(r"udpio: echoing on 7000", 90) is not None, "%s: the guest's echo starts" % fault):
            # Three answers, within the transmit watchdog's 5 s and a restart.
            r = subprocess.run(["ping", "-c", "3", "-i", "0.2", "-w", "15", netns.GUEST], capture_output=True,
                               text=True)
            m = re.search(r"(\d+) received", r.stdout)
            got = int(m.group(1)) if m else 0
            peer.check(got >= 3, "%s: pings come back after the fault: %d" % (fault, got), r.stdout[-400:])
        run.p.kill()
        status, log = run.finish(10)
        peer.no_faults(log)
        with open(trace) as f:
            peer.check(traced in f.read(), "%s: the model made the fault (%s)" % (fault, traced))
        if said:
            peer.check(re.search(said, log) is not None, "%s: the driver says %r" % (fault, said), log)


def case_lance_probe(a, work):
    """The A2065 under each of its three ids and the Ariadne: the boot line and the address
    built from the maker's prefix and the board's serial number; an Am79C960 of another part
    refused at open, with nothing sent."""
    for net, line in (("a2065,serial=0x00abcdef", "A2065 at 0x00eb0000, Ethernet Address 00:80:10:ab:cd:ef"),
                      ("a2065,id=0x02027000,serial=0x7f000102", "A2065 at 0x00eb0000, Ethernet Address 00:80:10:00:01:02"),
                      ("a2065,id=0x041d0100,serial=0x00123456", "A2065 at 0x00eb0000, Ethernet Address 00:00:9f:12:34:56"),
                      ("ariadne,serial=0x00010203", "Ariadne at 0x00eb0000, Ethernet Address 00:60:30:01:02:03")):
        status, log = peer.run(peer.emulator(a, "a4000", 60, ["-initrd", a.initrd, "-net", net],
                                             "console=ttyS0 root=/dev/ram0 ether-paced"), 120)
        peer.no_faults(log)
        peer.check(status == 0 and "eth0: " + line in log, "%s: the boot says %r" % (net, line), log)
    pcap = os.path.join(work, "port.pcap")
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    image = peer.make_initrd(work, peer.programs(userland, "ether-ifflags"), size_kb=2048)
    status, log = peer.run(peer.emulator(a, "a4000", 60, ["-initrd", image, "-net", "ariadne,part=0x2260,pcap=" + pcap],
                                         "console=ttyS0 root=/dev/ram0 ether-ifflags"), 120)
    peer.no_faults(log)
    peer.check("ariadne_open: Couldn't find Am79C960 (Wrong part number = 8800)" in log and
               re.search(r"FAIL up and running", log) is not None, "another part number: open fails", log)
    peer.check(read_pcap(pcap) == [], "and nothing is sent")


def lance_runt(a, work, board):
    """A descriptor whose message count covers less than a link header and its FCS (the
    second frame stored): the guest's ktest "lance_wire" finds it dropped and counted, and no
    frame shorter than its link header handed up."""
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    netns.tap("tap0")
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    sock.bind(("tap0", 0))
    host_mac = sock.getsockname()[4]
    run = Run([a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-serial", "stdio", "-nographic",
               "-timeout-virtual", "120", "-net", board + ",tap=tap0,fault=runt-count@2", "-append",
               "debug=ser debug ktest=lance_wire etherboard=" + board])
    if peer.check(run.wait_for(r"lance: ready", 60) is not None, "the guest gets ready"):
        for size in (60, 100, 200, 1000):
            sock.send(host_frame(b"\xff" * 6, host_mac, size))
            time.sleep(0.05)
        sock.send(host_frame(b"\xff" * 6, host_mac, 60, HOST_DONE))
    status, log = run.finish(120)
    peer.no_faults(log)
    peer.check(status == 0 and "ktest: 1 passed, 0 failed" in log, "the guest's checks", log)


def case_runt_a2065(a, work):
    lance_runt(a, work, "a2065")


def case_runt_ariadne(a, work):
    lance_runt(a, work, "ariadne")


def case_faults_a2065(a, work):
    lance_faults(a, work, "a2065")


def case_faults_ariadne(a, work):
    lance_faults(a, work, "ariadne")


def case_udp_a2065(a, work):
    udp_wire(a, work, "a2065")


def case_udp_ariadne(a, work):
    udp_wire(a, work, "ariadne")


CASES = {"arp": case_arp, "udp-ariadne2": case_udp_ariadne2, "udp-xsurf": case_udp_xsurf, "shared-irq": case_shared_irq, "paced-sleep": case_paced_sleep, "unplugged-replay": case_unplugged_replay,
         "wire-ariadne2": case_wire_ariadne2, "wire-xsurf": case_wire_xsurf, "overrun": case_overrun,
         "tx-hang": case_tx_hang, "delay-echo": case_delay_echo, "bad-next": case_bad_next, "bad-count": case_bad_count,
         "wire-hydra": case_wire_hydra, "wire-ne2000": case_wire_ne2000, "wire-ne1000": case_wire_ne1000,
         "bad-next-hydra": case_bad_next_hydra, "bad-count-hydra": case_bad_count_hydra,
         "tx-hang-ne2000": case_tx_hang_ne2000, "udp-hydra": case_udp_hydra, "udp-ne2000": case_udp_ne2000,
         "udp-ne1000": case_udp_ne1000, "pcmcia-probe": case_pcmcia_probe,
         "shared-irq-hydra": case_shared_irq_hydra, "udp-a2065": case_udp_a2065, "udp-ariadne": case_udp_ariadne,
         "faults-a2065": case_faults_a2065, "faults-ariadne": case_faults_ariadne,
         "shared-irq-lance": case_shared_irq_lance, "lance-probe": case_lance_probe,
         "runt-a2065": case_runt_a2065, "runt-ariadne": case_runt_ariadne}


def main():
    ap = argparse.ArgumentParser()
    for n in ("--ruze", "--kernel", "--initrd"):
        ap.add_argument(n, required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    a = ap.parse_args()
    netns.isolate()
    work = tempfile.mkdtemp(prefix="ether-peer-")
    try:
        CASES[a.case](a, work)
    finally:
        netns.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


main()
