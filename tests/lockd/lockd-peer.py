#!/usr/bin/python3
"""The lock manager against the host's lock servers, in a network namespace of the test's own
with the emulator's Ethernet port on a TAP:

    lockd-peer.py --ruze R --kernel K --userland U --case NAME

  ganesha-locks, ganesha-locks-tcp
               nfs-ganesha's NLM version 4 on a version-3 mount, the host's rpc.statd beside it
               (rpcbind, ganesha and statd under a private mount namespace with fresh /run and
               /var/lib/nfs, and an /etc/hosts that names the guest): the guest program
               lockd-locks with rpcmap and statmon; F_GETLK on free and held ranges, F_SETLK
               refused, F_SETLKW granted once a host process lets go, the locks seen from the
               host; every packet checked by tshark.
  ganesha-reclaim
               ganesha killed, sm-notify to the guest, ganesha started again with a fresh grace
               period: the status monitor's callback, the lock reclaimed, a new lock re-sent
               every 15 s in the grace period, both held on the host afterwards.
  files        the guest's own lockd with the lockd_files module serving its /tmp/lockd: the host's
               locks, tests, blocked locks granted by GRANTED_MSG with their LOCK's cookie,
               cancels, shares with deny modes and FREE_ALL, from two host addresses; the
               guest's processes see the host's locks.
  statmon      the guest's status monitor called from the host by smpeer (sm_inter.x) once the
               lock manager watches the server: every procedure, the local-only ones refused,
               a notice that makes the lock manager reclaim, malformed calls.
  v2-locks     a version-2 mount of nfspeer with nlmpeer's version-1 lock server: F_GETLK,
               F_SETLK refused, -EIO past 2 GB, unlock at exit, F_SETLKW granted by
               GRANTED_MSG once the server's own owner lets go, unlock at close.
  server       the guest's own lockd (ports from the boot line), started by a version-2 mount
               of nfspeer: nlmpeer calls every procedure of every version over UDP and TCP in
               the grace period and after it and serves the _RES callbacks; then the calls the
               service must drop or refuse, TCP record markers, and the connection limit.
NFS_PEER_LOG=FILE keeps the console, the server's log and the capture.
"""
import fcntl, importlib.util, os, re, select, shutil, signal, socket, struct, subprocess, sys, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import netns, peer


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


nfs_peer = load("nfs_peer", os.path.join(HERE, "..", "nfs", "nfs-peer.py"))
nfs_v3 = load("nfs_v3", os.path.join(HERE, "..", "nfs", "nfs-v3.py"))

NODENAME = "nfsguest"
NLM_FIXED_PORT = 32803  # kept across a restart of the server


class LockServer:
    """nfs-ganesha with its NLM, rpcbind and rpc.statd, as nfs-v3.py's server with statd added:
    ganesha asks statd to monitor the guest, and statd must find the guest's name."""

    def __init__(self, work, nlm_port=None):
        self.export = os.path.join(work, "export")
        os.makedirs(self.export, exist_ok=True)
        self.logfile = os.path.join(work, "ganesha.log")
        conf = os.path.join(work, "ganesha.conf")
        text = nfs_v3.GANESHA_CONF % {"path": self.export, "squash": "No_Root_Squash", "privileged": "true"}
        if nlm_port:
            text = text.replace("Enable_NLM = true;", "Enable_NLM = true; NLM_Port = %d;" % nlm_port)
        with open(conf, "w") as f:
            f.write(text)
        hosts = os.path.join(work, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s nfshost\n%s %s\n" % (netns.HOST, netns.GUEST, NODENAME))
        self.pids = [os.path.join(work, n) for n in ("rpcbind.pid", "statd.pid")]
        self.statd_log = os.path.join(work, "statd.log")
        script = ("mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib/nfs && mount --bind %s /etc/hosts && "
                  "mkdir -p /run/rpcbind /var/lib/nfs/ganesha /var/lib/nfs/sm /var/lib/nfs/sm.bak && "
                  "{ rpcbind -f -w & echo $! > %s; } && sleep 0.5 && "
                  "{ rpc.statd -F -d --no-notify 2> %s & echo $! > %s; } && sleep 0.5 && "
                  "exec ganesha.nfsd -F -f %s -L %s -p /run/ganesha.pid") % (hosts, self.pids[0], self.statd_log, self.pids[1], conf,
                                                                            self.logfile)
        peer.check(shutil.which("ganesha.nfsd") and shutil.which("rpc.statd"), "nfs-ganesha and rpc.statd are installed")
        self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(150):
            r = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True)
            if r.returncode == 0 and all(re.search(p, r.stdout) for p in
                                         (r"100003\s+3\s+udp", r"100005\s+3\s+tcp", r"100021\s+4\s+udp",
                                          r"100021\s+4\s+tcp", r"100024\s+1\s+udp")):
                break
            time.sleep(0.2)
        else:
            self.stop()
            peer.check(False, "ganesha registers NFS 3, MOUNT 3 and NLM 4, and statd 100024: %s" % r.stdout, self.log())
        self.rpcinfo = r.stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for p in self.pids:
            try:
                with open(p) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
            except (OSError, ValueError):
                pass

    def log(self):
        text = ""
        for name in (self.logfile, self.statd_log):
            try:
                with open(name) as f:
                    text += f.read()[-3000:]
            except OSError:
                pass
        return text


FLOCK = "hh4xqqi4x"


def host_lock_state(path, start, length):
    """The lock type a host process's F_GETLK sees on the range (F_UNLCK when free)."""
    fd = os.open(path, os.O_RDWR)
    try:
        got = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack(FLOCK, fcntl.F_WRLCK, os.SEEK_SET, start, length, 0))
    finally:
        os.close(fd)
    return struct.unpack(FLOCK, got)[0]


HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, int(sys.argv[3]), int(sys.argv[2]))
print("held", flush=True)
sys.stdin.read()
"""


def lock_actions(srv):
    exp = srv.export
    holders = []

    def hold(name, start, length):
        h = subprocess.Popen([sys.executable, "-c", HOLDER, os.path.join(exp, name), start, length],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = h.stdout.readline().decode()
        holders.append(h)
        if line.strip() != "held":
            return "the host could not lock %s %s+%s: %s" % (name, start, length, line)

    def release_later(name, secs):
        def release():
            for h in holders:
                h.stdin.close()
                h.wait()
            holders.clear()
        threading.Timer(float(secs), release).start()

    def held(name, start, length):
        t = host_lock_state(os.path.join(exp, name), int(start), int(length))
        if t == fcntl.F_UNLCK:
            return "%s %s+%s is free on the host" % (name, start, length)

    def free(name, start, length):
        # An exiting process's unlock goes out without waiting: give it a moment.
        for _ in range(50):
            t = host_lock_state(os.path.join(exp, name), int(start), int(length))
            if t == fcntl.F_UNLCK:
                return None
            time.sleep(0.1)
        return "%s %s+%s is still locked on the host (type %d)" % (name, start, length, t)

    return {"hold": hold, "release-later": release_later, "held": held, "free": free}


def nlm_calls(pcap, src):
    return nfs_peer.per_call(nfs_peer.tshark(pcap, "nlm.procedure_v4", filt="nlm && rpc.msgtyp == 0 && ip.src == %s" % src))


def lockd_lookups_and_ports(pcap, vers, proto=17, what="the lock traffic"):
    """The guest's lock manager finds the server's lockd through the server's port mapper
    (GETPORT of 100021, the NLM version and the transport), and every NLM call it sends
    leaves from a reserved port."""
    look = nfs_peer.per_call(nfs_peer.tshark(pcap, "portmap.prog", "portmap.version", "portmap.proto", "portmap.port",
                                             filt="portmap.procedure_v2 == 3 && rpc.msgtyp == 0 && ip.src == %s && "
                                                  "portmap.prog == 100021" % netns.GUEST))
    peer.check(look and all(r[1] == str(vers) and r[3] == "0" for r in look) and
               any(r[2] == str(proto) for r in look),
               "%s: the guest's GETPORT asks for 100021 version %d, over %d: %s" % (what, vers, proto, look))
    got = nfs_peer.tshark(pcap, "portmap.port", filt="portmap.procedure_v2 == 3 && rpc.msgtyp == 1 && ip.dst == %s"
                                                    % netns.GUEST)
    peer.check(got and all(r[0] not in ("", "0") for r in got), "%s: the host's port mapper answers a port: %s" % (what, got))
    rows = nfs_peer.tshark(pcap, "udp.srcport", "tcp.srcport", filt="nlm && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST)
    ports = {int(r[0] or r[1]) for r in rows}
    peer.check(ports and all(p < 1024 for p in ports),
               "%s: every NLM call of the guest leaves from a reserved port: %s" % (what, sorted(ports)))


def case_ganesha_locks(a, work, tcp=False):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = LockServer(work)
    with open(os.path.join(srv.export, "lk"), "wb") as f:
        f.write(b"x" * 4096)
    os.chmod(os.path.join(srv.export, "lk"), 0o666)
    proto = "tcp" if tcp else "udp"
    try:
        log, pcap = nfs_peer.boot(a, work, "lockd-locks", srv, timeout=900, virtual=800, opts="vers=3,%s" % proto,
                                  bins=("mount", "rpcmap", "statmon"), actions=lock_actions(srv))
    finally:
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    m = re.search(r"lockd-locks: mounts: (.*)", log)
    peer.check(m and ",v3," in m.group(1) and "nolock" not in m.group(1), "a version-3 mount with locks: %r" % (m and m.group(1)))
    peer.check(re.search(r"statmon: monitoring %s for %s \(100021/4/16\)" % (re.escape(netns.HOST), NODENAME), log),
               "the guest's status monitor was asked to watch the server at the first lock", log)
    peer.check(re.search(r"Received SM_MON for (%s|%s) " % (re.escape(netns.GUEST), NODENAME), srv.log()),
               "the server's statd was asked to watch the guest", srv.log())
    nfs_peer.wire_clean(pcap, "the lock traffic")
    lockd_lookups_and_ports(pcap, 4, 6 if tcp else 17)
    calls = nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.time_relative", "nlm.procedure_v4", "nlm.cookie", "rpc.xid",
                                              filt="nlm && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
    sent = {int(c[1]) for c in calls if c[1]}
    # TEST, LOCK, CANCEL, UNLOCK, all in version 4.
    peer.check({1, 2, 3, 4} <= sent, "the guest's NLM version-4 calls: %s" % sorted(sent))
    v1 = nfs_peer.tshark(pcap, "frame.number", filt="(nlm.procedure_v1 || nlm.procedure_v3) && ip.src == %s" % netns.GUEST)
    peer.check(not v1, "no NLM version 1 or 3 call from the guest on a version-3 mount")
    # The server's grace period: the first TEST is asked again every 15 s.
    first = [c for c in calls if c[1] == "1" and calls and c[2] == calls[0][2]]
    gaps = [float(b[0]) - float(a_[0]) for a_, b in zip(first, first[1:])]
    peer.check(len(first) >= 2 and all(14.5 <= g <= 16.5 for g in gaps),
               "a request refused in the server's grace period is sent again every 15 s: %s" % gaps)
    # The server's grant callback carries a cookie of its own choosing, longer than the ones
    # the guest issues (24 bytes): it is taken, the wait ends at once, and GRANTED_RES brings
    # the cookie back.
    grants = nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.time_relative", "nlm.cookie",
                                               filt="nlm.procedure_v4 == 10 && rpc.msgtyp == 0 && ip.src == %s" % netns.HOST))
    peer.check(grants and len(grants[0][1].replace(":", "")) // 2 > 8,
               "the server sent GRANTED_MSG, with a long cookie, when the host let go: %s" % grants)
    peer.check("bad cookie size" not in log, "the server's cookie is taken", log)
    results = nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.time_relative", "nlm.cookie",
                                                filt="nlm.procedure_v4 == 15 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
    peer.check(grants and any(r[1] == grants[0][1] and 0 <= float(r[0]) - float(grants[0][0]) < 3 for r in results),
               "GRANTED_RES carries the server's cookie back at once: grants %s, results %s" % (grants[:2], results[:4]))
    res = nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.time_relative", "nlm.cookie", "nlm.stat",
                                            filt="nlm.procedure_v4 == 2 && rpc.msgtyp == 1 && ip.src == %s" % netns.HOST))
    blocked = [r for r in res if r[2] == "3"]
    again = [r for r in res if blocked and r[1] == blocked[-1][1] and float(r[0]) > float(blocked[-1][0])]
    peer.check(blocked and grants and not again and 0 <= float(grants[-1][0]) - float(blocked[-1][0]) < 25,
               "the blocked LOCK is granted by the callback, without being sent again: blocked %s, grants %s, "
               "answers after %s" % (blocked[-1:], grants[-1:], again[:2]))


def case_ganesha_reclaim(a, work):
    """A server reboot: ganesha is killed and started again with a fresh grace period, and
    sm-notify tells the guest's status monitor; the guest reclaims its lock."""
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = LockServer(work, nlm_port=NLM_FIXED_PORT)
    conf = os.path.join(work, "ganesha.conf")
    with open(os.path.join(srv.export, "lk"), "wb") as f:
        f.write(b"x" * 4096)
    os.chmod(os.path.join(srv.export, "lk"), 0o666)
    actions = lock_actions(srv)
    restarted = []

    def restart():
        with open(srv.pids[0]) as f:
            ns = f.read().strip()
        # As at a boot: the notices go out before the server is back (which forgets, as it
        # starts, whom statd watched for it); its lock manager keeps its port.
        srv.proc.kill()
        srv.proc.wait()
        r = subprocess.run(["nsenter", "-t", ns, "-m", "sm-notify", "-f", "-d"], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            return "sm-notify: %s %s" % (r.stdout, r.stderr)
        g = subprocess.Popen(["nsenter", "-t", ns, "-m", "ganesha.nfsd", "-F", "-f", conf, "-L", srv.logfile,
                              "-p", "/run/ganesha.pid"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        restarted.append(g)
        for _ in range(150):
            r = subprocess.run(["rpcinfo", "-T", "udp", "127.0.0.1", "100021", "4"], capture_output=True, text=True)
            if r.returncode == 0:
                break
            time.sleep(0.2)
        else:
            return "ganesha did not come back: %s" % r.stdout

    actions["restart"] = restart
    try:
        log, pcap = nfs_peer.boot(a, work, "lockd-reclaim", srv, timeout=900, virtual=800, opts="vers=3,udp",
                                  bins=("mount", "rpcmap", "statmon"), actions=actions)
    finally:
        for g in restarted:
            g.terminate()
            try:
                g.wait(timeout=20)
            except subprocess.TimeoutExpired:
                g.kill()
                g.wait()
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    m = re.search(r"statmon: \S+ reports state (\d+) \(from ([0-9.]+)", log)
    peer.check(m and m.group(2) == netns.HOST, "the guest's status monitor got the server's SM_NOTIFY", log)
    peer.check(re.search(r"statmon: told 100021/4 about %s state" % re.escape(netns.HOST), log),
               "and called the lock manager with it", log)
    nfs_peer.wire_clean(pcap, "the reclaim traffic")
    notices = nfs_peer.tshark(pcap, "frame.time_relative", "stat.mon_id.name", "stat.state",
                              filt="stat.procedure_v1 == 6 && rpc.msgtyp == 0 && ip.src == %s" % netns.HOST)
    peer.check(notices, "sm-notify's SM_NOTIFY on the wire")
    # The notice names the server (sm-notify takes the host's own name) and brings an odd
    # state (up again).
    peer.check(notices and all(n[1] in (socket.gethostname(), netns.HOST) and n[2].isdigit() and int(n[2]) % 2 == 1
                               for n in notices), "the notice's name and state: %s" % notices)
    answers = nfs_peer.tshark(pcap, "rpc.replystat", "rpc.state_accept",
                              filt="stat && rpc.msgtyp == 1 && ip.src == %s" % netns.GUEST)
    peer.check(answers and all(a_ == ["0", "0"] for a_ in answers), "statmon accepts the notice: %s" % answers)
    calls = nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.time_relative", "nlm.procedure_v4", "nlm.reclaim", "nlm.lock.l_offset64",
                                              filt="nlm.procedure_v4 == 2 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
    after = [c for c in calls if notices and float(c[0]) > float(notices[0][0])]
    reclaims = [c for c in after if c[2] in ("1", "True") and c[3] == "0"]
    peer.check(reclaims, "the lock is sent again with reclaim set after the notice: %s" % after[:6])
    fresh = [float(c[0]) for c in after if c[3] == "300" and c[2] not in ("1", "True")]
    gaps = [b - a_ for a_, b in zip(fresh, fresh[1:])]
    peer.check(len(fresh) >= 2 and all(14.5 <= g <= 16.5 for g in gaps),
               "the new lock refused in the server's grace period is sent again every 15 s: %s" % gaps)


# ---- The guest's own service, driven from the host ----

LOCKD_UDP, LOCKD_TCP = 0x1000, 8  # "lockd.udpport=0x1000 lockd.tcpport=010"
NLM_PROG = 100021


def nlmpeer_path(a):
    return os.path.join(os.path.dirname(os.path.abspath(a.userland)), "tests", "lockd", "nlmpeer")


def rpc_call(xid, prog, vers, proc, body=b"", cred=(0, b""), verf=(0, b""), rpcvers=2, mtype=0):
    return struct.pack("!IIIIII", xid, mtype, rpcvers, prog, vers, proc) + \
        struct.pack("!I", cred[0]) + nfs_peer.xstr(cred[1]) + struct.pack("!I", verf[0]) + nfs_peer.xstr(verf[1]) + body


def udp_exchange(msg, timeout=2.0, src=None, port=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        if src:
            s.bind((src, 0))
        s.sendto(msg, (netns.GUEST, port or LOCKD_UDP))
        return s.recv(65536)
    except socket.timeout:
        return None
    finally:
        s.close()


def tcp_connect():
    s = socket.create_connection((netns.GUEST, LOCKD_TCP), timeout=5)
    s.settimeout(5)
    return s


def tcp_record(s):
    """One whole reply record, or None when the connection closed."""
    data = b""
    while True:
        head = b""
        while len(head) < 4:
            c = s.recv(4 - len(head))
            if not c:
                return None
            head += c
        mark = struct.unpack("!I", head)[0]
        want = mark & 0x7fffffff
        while want:
            c = s.recv(want)
            if not c:
                return None
            data += c
            want -= len(c)
        if mark & 0x80000000:
            return data


def answer(r):
    """("accepted", accept status, results) or ("denied", reject status, data words)."""
    if r is None or len(r) < 12:
        return None
    xid, mtype, stat = struct.unpack_from("!III", r)
    if stat == 1:
        return ("denied",) + struct.unpack_from("!I", r, 12) + (struct.unpack("!%dI" % ((len(r) - 16) // 4), r[16:]),)
    vlen = struct.unpack_from("!I", r, 16)[0]
    at = 20 + (vlen + 3) // 4 * 4
    return ("accepted", struct.unpack_from("!I", r, at)[0], r[at + 4:])


def unix_cred(groups):
    return (1, struct.pack("!I", 0) + nfs_peer.xstr("nlmhost") + struct.pack("!III", 0, 0, len(groups)) +
            struct.pack("!%dI" % len(groups), *groups))


def nlm_lock(vers, fh=bytes(32), caller=b"nlmhost", oh=b"7@nlmhost", svid=7, off=0, length=10):
    body = nfs_peer.xstr(caller) + nfs_peer.xstr(fh) + nfs_peer.xstr(oh) + struct.pack("!I", svid)
    return body + (struct.pack("!QQ", off, length) if vers == 4 else struct.pack("!II", off, length))


def sweep_actions(a, work, results):
    """The steps of lockd-server: the sweeps of nlmpeer over UDP and TCP, then the raw calls."""
    tool = nlmpeer_path(a)

    def getport(v, proto):
        msg = rpc_call(0x7000 + v * 100 + proto, 100000, 2, 3, struct.pack("!IIII", NLM_PROG, v, proto, 0))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        try:
            s.sendto(msg, (netns.GUEST, 111))
            r = answer(s.recv(1024))
        except OSError:
            return None
        finally:
            s.close()
        return struct.unpack("!I", r[2])[0] if r and r[:2] == ("accepted", 0) and len(r[2]) == 4 else None

    def sweep(phase):
        if phase == "grace":
            results["ports"] = {(v, proto): getport(v, proto) for v in (1, 3, 4) for proto in (17, 6)}
        for proto, port in (("udp", LOCKD_UDP), ("tcp", LOCKD_TCP)):
            tag = "%s-%s" % (phase, proto)
            r = subprocess.run([tool, "sweep", netns.GUEST, proto, str(port), tag], capture_output=True, text=True,
                               timeout=100)
            results[tag] = dict(re.findall(r"^%s ((?:other )?v\d+ p\d+(?: reclaim)?): (.*)$" % tag, r.stdout, re.M))
            if r.returncode != 0 or not results[tag]:
                return "nlmpeer sweep %s: %s %s" % (tag, r.stdout[-500:], r.stderr[-500:])

    def wire():
        out = results["wire"] = {}
        null = lambda xid, **kw: rpc_call(xid, NLM_PROG, 4, 0, **kw)
        out["short"] = udp_exchange(struct.pack("!5I", 0x7100, 0, 2, NLM_PROG, 4), timeout=1.5)
        out["a reply"] = udp_exchange(null(0x7101, mtype=1), timeout=1.5)
        out["rpc version 3"] = answer(udp_exchange(null(0x7102, rpcvers=3)))
        out["null cred of 4 bytes"] = answer(udp_exchange(null(0x7103, cred=(0, b"abcd"))))
        out["unix verifier"] = answer(udp_exchange(null(0x7104, verf=(1, b""))))
        out["17 groups"] = answer(udp_exchange(null(0x7105, cred=unix_cred(range(17)))))
        out["16 groups"] = answer(udp_exchange(null(0x7106, cred=unix_cred(range(16)))))
        out["flavour 9"] = answer(udp_exchange(null(0x7107, cred=(9, b""))))
        # Arguments that run past their limits or past the datagram.
        test = lambda xid, vers, cookie, lock: rpc_call(xid, NLM_PROG, vers, 1, nfs_peer.xstr(cookie) +
                                                        struct.pack("!I", 1) + lock)
        out["cookie of 1025"] = answer(udp_exchange(test(0x7110, 1, b"c" * 1025, nlm_lock(1))))
        out["cookie of 1024"] = answer(udp_exchange(test(0x7111, 1, b"c" * 1023 + b"x", nlm_lock(1))))
        out["v1 handle of 28"] = answer(udp_exchange(test(0x7112, 1, b"ck", nlm_lock(1, fh=bytes(28)))))
        out["v4 handle of 65"] = answer(udp_exchange(test(0x7113, 4, b"ck", nlm_lock(4, fh=bytes(65)))))
        out["owner of 1025"] = answer(udp_exchange(test(0x7114, 4, b"ck", nlm_lock(4, oh=b"o" * 1025))))
        out["caller past the end"] = answer(udp_exchange(test(0x7115, 4, b"ck", struct.pack("!I", 5000) + b"abcd")))
        out["cut in the range"] = answer(udp_exchange(test(0x7116, 4, b"ck", nlm_lock(4))[:-4]))
        lock = lambda xid, vers, lk: rpc_call(xid, NLM_PROG, vers, 2, nfs_peer.xstr(b"ck") + struct.pack("!II", 0, 1) +
                                              lk + struct.pack("!II", 0, 3))
        out["end before start"] = answer(udp_exchange(lock(0x7117, 4, nlm_lock(4, off=100, length=(1 << 64) - 50))))
        notify = lambda xid, name: rpc_call(xid, NLM_PROG, 1, 16, nfs_peer.xstr(name) + struct.pack("!I", 3) + bytes(16))
        out["notice with a 1025-byte name"] = answer(udp_exchange(notify(0x7118, b"n" * 1025)))
        out["notice from the host"] = answer(udp_exchange(notify(0x7119, b"192.0.2.1")))
        # TCP: a marker in two pieces, a marker without the last-fragment bit.
        s = tcp_connect()
        msg = null(0x7120)
        mark = struct.pack("!I", 0x80000000 | len(msg))
        s.sendall(mark[:2])
        time.sleep(0.5)
        s.sendall(mark[2:] + msg)
        out["marker 2 + 2"] = answer(tcp_record(s))
        s.sendall(struct.pack("!I", len(msg)) + msg)
        try:
            out["non-terminal marker"] = tcp_record(s)
        except socket.timeout:
            out["non-terminal marker"] = "still open"
        except OSError:
            out["non-terminal marker"] = None
        s.close()
        # With one thread, the forty-first temporary connection makes the service close one.
        conns = [tcp_connect() for _ in range(41)]
        closed = 0
        until = time.time() + 10
        while time.time() < until and not closed:
            ready = select.select(conns, [], [], 0.5)[0]
            for c in ready:
                try:
                    if c.recv(1) == b"":
                        closed += 1
                except OSError:
                    closed += 1
        out["closed of 41"] = closed
        for c in conns:
            c.close()

    idle = {}

    def eof_within(s, secs):
        """True when the peer closed s within secs seconds."""
        until = time.time() + secs
        while time.time() < until:
            if select.select([s], [], [], 0.2)[0]:
                try:
                    return s.recv(1) == b""
                except OSError:
                    return True
        return False

    def idle_open():
        s = idle["conn"] = tcp_connect()
        msg = rpc_call(0x7400, NLM_PROG, 4, 0)
        s.sendall(struct.pack("!I", 0x80000000 | len(msg)) + msg)
        results["idle answered"] = answer(tcp_record(s))
        # A call elsewhere makes the service look at its connections: a fresh one stays.
        udp_exchange(rpc_call(0x7401, NLM_PROG, 4, 0))
        results["idle kept while fresh"] = not eof_within(s, 2)

    def idle_close():
        udp_exchange(rpc_call(0x7402, NLM_PROG, 4, 0))
        results["idle closed"] = eof_within(idle["conn"], 5)
        idle["conn"].close()

    return {"sweep": sweep, "wire": wire, "idle-open": idle_open, "idle": idle_close}


# What the service answers without a file server: (version, procedure) -> answer, by phase.
def expected_sweep(grace):
    lock_answer = "stat 4" if grace else "stat 2"
    want = {}
    for v, procs in ((1, range(18)), (3, range(24)), (4, range(25))):
        for p in procs:
            if p in (1, 2, 3, 4, 20, 21, 22):
                w = lock_answer
            elif p == 5:
                w = "stat 1"
            elif p == 16:
                w = "rpc SYSTEMERROR"
            elif (v == 1 and p == 17) or p == 24:
                w = "rpc PROCUNAVAIL"
            else:
                w = "void"
            want["v%d p%d" % (v, p)] = w
    want["v1 p2 reclaim"] = want["v4 p2 reclaim"] = "stat 2"
    want["v2 p0"] = "rpc PROGVERSMISMATCH 1-4"
    want["other v1 p0"] = "rpc PROGUNAVAIL"
    return want


def case_server(a, work):
    """The guest's lockd, started by a version-2 mount of nfspeer, driven by nlmpeer over UDP
    and TCP; nlmpeer also serves the callbacks of the _MSG calls."""
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    tool = nlmpeer_path(a)
    peer.check(os.access(tool, os.X_OK), "nlmpeer is built: %s" % tool)
    srv = nfs_peer.Server(a, work)
    cb_log = os.path.join(work, "callbacks.log")
    cb = subprocess.Popen(["nsenter", "-t", str(srv.rpcbind.pid), "-m", tool, "serve", cb_log],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = cb.stdout.readline().decode()
    results = {}
    program = "lockd-server"
    try:
        peer.check(line.startswith("nlmpeer: serving"), "nlmpeer serves the callbacks: %r" % line)
        image = peer.make_initrd(work, peer.programs(a.userland, program, bins=("mount", "rpcmap", "statmon")),
                                 files=[("test/nfs.opts", b"vers=2,udp")], size_kb=2048, dirs=nfs_peer.MOUNT_DIRS)
        pcap = os.path.join(work, "tap.pcap")
        cmd = peer.emulator(a, "a4000", 600, ["-m", "64", "-initrd", image, "-net", "ariadne2,tap=tap0,pcap=" + pcap],
                            "console=ttyS0 root=/dev/ram0 lockd.udpport=0x1000 lockd.tcpport=010 " + program)
        steps = nfs_peer.Steps(sweep_actions(a, work, results))
        try:
            status, log = peer.run(cmd, 700)
        finally:
            steps.stop()
        if os.environ.get("NFS_PEER_LOG"):
            with open(os.environ["NFS_PEER_LOG"], "w") as f:
                f.write(log)
            shutil.copy(pcap, os.environ["NFS_PEER_LOG"] + ".pcap")
    finally:
        cb.terminate()
        cb.wait()
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    for phase, grace in (("grace", True), ("after", False)):
        want = expected_sweep(grace)
        for proto in ("udp", "tcp"):
            got = results.get("%s-%s" % (phase, proto), {})
            wrong = {k: (got.get(k), w) for k, w in want.items() if got.get(k) != w}
            peer.check(not wrong, "every procedure's answer %s the grace period over %s (got, want): %s" %
                       ("in" if grace else "after", proto, wrong))
    # The _MSG calls answer through _RES calls to nlmpeer, with their cookies and statuses.
    with open(cb_log) as f:
        calls = re.findall(r"^call v(\d+) p(\d+) cookie ([0-9a-f]*) stat (-?\d+)$", f.read(), re.M)
    got = {(bytes.fromhex(c).decode("latin-1"), int(p), int(st)) for v, p, c, st in calls}
    missing = []
    for phase, grace in (("grace", True), ("after", False)):
        for proto in ("udp", "tcp"):
            for v in (1, 3, 4):
                for p in range(6, 11):
                    st = 1 if p == 10 else (4 if grace else 2)
                    key = ("%s-%s-%d-%d" % (phase, proto, v, p), p + 5, st)
                    if key not in got:
                        missing.append(key)
    peer.check(not missing, "the _RES callbacks with the cookie and status of each _MSG call: missing %s of %d seen" %
               (missing[:6], len(got)))
    w = results.get("wire", {})
    checks = [
        ("short", None), ("a reply", None),
        ("rpc version 3", ("denied", 0, (2, 2))),
        ("null cred of 4 bytes", ("denied", 1, (1,))),
        ("unix verifier", ("denied", 1, (3,))),
        ("17 groups", ("denied", 1, (1,))),
        ("16 groups", ("accepted", 0, b"")),
        ("flavour 9", ("denied", 1, (1,))),
        ("cookie of 1025", ("accepted", 4, b"")),
        ("v1 handle of 28", ("accepted", 4, b"")),
        ("v4 handle of 65", ("accepted", 4, b"")),
        ("owner of 1025", ("accepted", 4, b"")),
        ("caller past the end", ("accepted", 4, b"")),
        ("cut in the range", ("accepted", 4, b"")),
        ("notice with a 1025-byte name", ("accepted", 4, b"")),
        ("notice from the host", ("accepted", 5, b"")),
        ("end before start", ("accepted", 0, nfs_peer.xstr(b"ck") + struct.pack("!I", 2))),
        ("cookie of 1024", ("accepted", 0, nfs_peer.xstr(b"c" * 1023 + b"x") + struct.pack("!I", 2))),
        ("marker 2 + 2", ("accepted", 0, b"")),
        ("non-terminal marker", None),
    ]
    for name, want in checks:
        peer.check(name in w and w[name] == want, "%s: got %r, want %r" % (name, w.get(name, "(not run)"), want))
    peer.check("lockd: bad cookie size 1025 (only cookies of up to 1024 bytes are supported.)" in log,
               "the long cookie's message names the limit exactly", log)
    peer.check(results.get("idle answered") == ("accepted", 0, b"") and results.get("idle kept while fresh"),
               "a fresh connection is served and kept: %s, %s" % (results.get("idle answered"),
                                                                 results.get("idle kept while fresh")))
    peer.check(results.get("idle closed"), "a connection silent past 359 s is closed at the next call")
    peer.check(w.get("closed of 41", 0) >= 1, "the forty-first connection closes one: %s closed" % w.get("closed of 41"))
    # The ports of the boot line, registered with the guest's port mapper for every version.
    want = {(v, proto): port for v in (1, 3, 4) for proto, port in ((17, LOCKD_UDP), (6, LOCKD_TCP))}
    peer.check(results.get("ports") == want, "GETPORT of the guest's port mapper: %s, want %s" % (results.get("ports"), want))
    # The host's calls above are malformed on purpose: what the guest sends must not be. The
    # service's ports are RPC whatever the host client's port would suggest.
    r = subprocess.run(["tshark", "-r", pcap, "-d", "tcp.port==%d,rpc" % LOCKD_TCP, "-d", "udp.port==%d,rpc" % LOCKD_UDP,
                        "-Y", "(_ws.malformed || _ws.expert.severity == error) && ip.src == %s && "
                              "!tcp.analysis.retransmission && !tcp.analysis.fast_retransmission" % netns.GUEST,
                        "-T", "fields", "-e", "frame.number", "-e", "_ws.col.Info"], capture_output=True, text=True)
    peer.check(r.returncode == 0 and not r.stdout.strip(),
               "the guest's traffic: tshark finds nothing malformed: %s %s" % (r.stdout[:800], r.stderr[-300:]))
    replies = nfs_peer.tshark(pcap, "frame.number", filt="nlm && rpc.msgtyp == 1 && ip.src == %s" % netns.GUEST)
    peer.check(len(replies) > 100, "tshark dissects the guest's NLM replies: %d" % len(replies))


def case_v2_locks(a, work):
    """Locks on a version-2 mount of nfspeer against nlmpeer's version-1 lock server, whose own
    owner holds bytes 100 to 109 of every file until SIGUSR1."""
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    tool = nlmpeer_path(a)
    peer.check(os.access(tool, os.X_OK), "nlmpeer is built: %s" % tool)
    srv = nfs_peer.Server(a, work)
    with open(os.path.join(srv.export, "lk"), "wb") as f:
        f.write(b"x" * 4096)
    os.chmod(os.path.join(srv.export, "lk"), 0o666)
    nlm_log = os.path.join(work, "nlmpeer.log")
    nlm = subprocess.Popen(["nsenter", "-t", str(srv.rpcbind.pid), "-m", tool, "serve", nlm_log, "--locks", "100", "10"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = nlm.stdout.readline().decode()

    def text():
        with open(nlm_log) as f:
            return f.read()

    def release_later(secs):
        threading.Timer(float(secs), lambda: nlm.send_signal(signal.SIGUSR1)).start()

    def all_free():
        t = text()
        after = t[t.find("grant "):] if "grant " in t else ""
        for off in (0, 100):
            if not re.search(r"^lock v1 p4 svid \d+ off (%d len 10|0 len 0) " % off, after, re.M):
                return "no UNLOCK of bytes %d to %d after the grant: %s" % (off, off + 9, t[-1500:])

    try:
        peer.check(line.startswith("nlmpeer: serving"), "nlmpeer serves locks: %r" % line)
        log, pcap = nfs_peer.boot(a, work, "lockd-v2locks", srv, timeout=600, virtual=400, opts="vers=2,udp",
                                  bins=("mount", "rpcmap", "statmon"),
                                  actions={"release-later": release_later, "all-free": all_free})
    finally:
        nlm.terminate()
        nlm.wait()
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    t = text()
    locks = re.findall(r"^lock v1 p(\d) svid (\d+) off (\d+) len (\d+) block (\d) excl (\d) reclaim \d -> (\d)$", t, re.M)
    seen = lambda p, off, length, block, st: any(l[0] == p and l[2] == off and l[3] == length and l[4] == block and l[6] == st
                                                for l in locks)
    for what, ok in (("TEST of a free range granted", seen("1", "0", "10", "0", "0")),
                     ("TEST of the host's range denied", seen("1", "95", "10", "0", "1")),
                     ("LOCK of the host's range denied", seen("2", "100", "10", "0", "1")),
                     ("LOCK of a free range granted", seen("2", "0", "10", "0", "0")),
                     ("the child's LOCK granted", seen("2", "200", "10", "0", "0")),
                     ("the child's range unlocked at its exit", seen("4", "200", "10", "0", "0")),
                     ("the blocking LOCK answered blocked", seen("2", "100", "10", "1", "3"))):
        peer.check(ok, "%s: %s" % (what, locks))
    waits = [l for l in locks if l[0] == "2" and l[2] == "100" and l[4] == "1"]
    peer.check(len(waits) == 1, "the blocked LOCK is not sent again: %s" % waits)
    peer.check(re.search(r"^grant svid %s off 100 len 10 to %s: sent$" % (waits[0][1] if waits else "-", re.escape(netns.GUEST)), t, re.M),
               "the server granted the waiter by GRANTED_MSG", t)
    peer.check(re.search(r"^call v1 p15 cookie [0-9a-f]+ stat 0$", t, re.M), "the guest answered GRANTED_RES granted", t)
    peer.check(not [l for l in locks if int(l[2]) >= 0x80000000], "no range past 2 GB on the wire: %s" % locks)
    peer.check(re.search(r"statmon: monitoring %s for %s \(100021/1/16\)" % (re.escape(netns.HOST), NODENAME), log),
               "the guest's status monitor was asked to watch the server at the first lock", log)
    nfs_peer.wire_clean(pcap, "the lock traffic")
    lockd_lookups_and_ports(pcap, 1)
    v1 = nfs_peer.tshark(pcap, "nlm.procedure_v1", filt="nlm && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST)
    other = nfs_peer.tshark(pcap, "frame.number", filt="(nlm.procedure_v3 || nlm.procedure_v4) && ip.src == %s" % netns.GUEST)
    peer.check(v1 and not other, "the guest speaks NLM version 1 on a version-2 mount: %d calls, %d others" % (len(v1), len(other)))


# ---- The guest's own service with a file server behind it ----

SECOND = "192.0.2.3"  # another client host, on the host's side of the TAP
FILES_DROP = "filesdrop"


def fhandle(name):
    """The lockd_files module's handle: the file's name in /tmp/lockd, zero-padded."""
    return name.encode("latin-1").ljust(32, b"\0")


class NlmClient:
    """Calls to the guest's lockd over UDP, from the host's address or another one, and their
    results taken apart."""

    def __init__(self):
        self.xid = 0x9000

    def call(self, vers, proc, body, src=None):
        self.xid += 1
        return answer(udp_exchange(rpc_call(self.xid, NLM_PROG, vers, proc, body), timeout=3, src=src))

    @staticmethod
    def status(ans):
        """The NLM status after the cookie, or what came instead."""
        if not ans or ans[:2] != ("accepted", 0):
            return ans
        res = ans[2]
        at = 4 + (struct.unpack_from("!I", res)[0] + 3) // 4 * 4
        return struct.unpack_from("!I", res, at)[0]

    @staticmethod
    def lock_body(vers, name, svid, off, length):
        return nlm_lock(vers, fh=fhandle(name), oh=b"%d@nlmhost" % svid, svid=svid, off=off, length=length)

    def lock(self, vers, name, svid, off, length, block=0, excl=1, reclaim=0, cookie=b"ck", src=None):
        body = nfs_peer.xstr(cookie) + struct.pack("!II", block, excl) + self.lock_body(vers, name, svid, off, length)
        return self.status(self.call(vers, 2, body + struct.pack("!II", reclaim, 3), src))

    def test(self, vers, name, svid, off, length, src=None):
        """The status and, when denied, the holder (exclusive, svid, owner, offset, length)."""
        ans = self.call(vers, 1, nfs_peer.xstr(b"ck") + struct.pack("!I", 1) + self.lock_body(vers, name, svid, off, length), src)
        st = self.status(ans)
        if st != 1:
            return st, None
        res = ans[2]
        at = 4 + (struct.unpack_from("!I", res)[0] + 3) // 4 * 4 + 4
        excl, hsvid, olen = struct.unpack_from("!III", res, at)
        owner = res[at + 12:at + 12 + olen]
        at += 12 + (olen + 3) // 4 * 4
        off_, len_ = struct.unpack_from("!QQ" if vers == 4 else "!II", res, at)
        return st, (excl, hsvid, owner, off_, len_)

    def cancel(self, vers, name, svid, off, length, cookie=b"ck", src=None):
        body = nfs_peer.xstr(cookie) + struct.pack("!II", 1, 1) + self.lock_body(vers, name, svid, off, length)
        return self.status(self.call(vers, 3, body, src))

    def unlock(self, vers, name, svid, off, length, src=None):
        return self.status(self.call(vers, 4, nfs_peer.xstr(b"ck") + self.lock_body(vers, name, svid, off, length), src))

    def share(self, vers, name, owner, mode, access, proc=20, reclaim=0, src=None):
        body = nfs_peer.xstr(b"sh") + nfs_peer.xstr(b"nlmhost") + nfs_peer.xstr(fhandle(name)) + nfs_peer.xstr(owner)
        return self.status(self.call(vers, proc, body + struct.pack("!III", mode, access, reclaim), src))

    def free_all(self, vers, src=None):
        return self.call(vers, 23, nfs_peer.xstr(b"nlmhost") + struct.pack("!I", 3), src)


def files_actions(cb_log):
    """The host's side of lockd-files: each step's calls and the answers they must get."""
    nlm = NlmClient()

    def expect(table):
        wrong = ["%s: got %r, want %r" % (what, got, want) for what, got, want in table if got != want]
        return "; ".join(wrong) or None

    def grants(cookie):
        try:
            with open(cb_log) as f:
                return len(re.findall(r"^call v4 p10 cookie %s stat" % cookie.hex(), f.read(), re.M))
        except OSError:
            return 0

    def wait_grants(cookie, n, secs):
        until = time.time() + secs
        while time.time() < until and grants(cookie) < n:
            time.sleep(0.2)
        return grants(cookie)

    def nohook():
        return expect([("LOCK in the grace period, no file server", nlm.lock(4, "fa", 1, 0, 10), 4),
                       ("a reclaim, no file server", nlm.lock(4, "fa", 1, 0, 10, reclaim=1), 2)])

    def grace():
        return expect([("LOCK in the grace period", nlm.lock(4, "fa", 1, 0, 10), 4),
                       ("TEST in the grace period", nlm.test(4, "fa", 1, 0, 10), (4, None)),
                       ("SHARE in the grace period", nlm.share(4, "fb", b"o1", 0, 1), 4),
                       ("a reclaim in the grace period", nlm.lock(4, "fc", 9, 0, 10, reclaim=1), 0),
                       ("UNLOCK in the grace period", nlm.unlock(4, "fc", 9, 0, 10), 4)])

    def locks():
        return expect([("UNLOCK of the reclaimed lock", nlm.unlock(4, "fc", 9, 0, 10), 0),
                       ("LOCK", nlm.lock(4, "fa", 1, 0, 10), 0),
                       ("TEST of another owner", nlm.test(4, "fa", 2, 5, 1), (1, (1, 1, b"", 0, 10))),
                       ("TEST in version 1", nlm.test(1, "fa", 2, 5, 1), (1, (1, 1, b"", 0, 10))),
                       ("TEST of a free range", nlm.test(4, "fa", 2, 10, 5), (0, None)),
                       ("LOCK of another owner", nlm.lock(4, "fa", 2, 5, 1), 1),
                       ("LOCK of the other file", nlm.lock(4, "fb", 2, 5, 1), 0),
                       ("a blocking LOCK", nlm.lock(4, "fa", 3, 0, 4, block=1, cookie=GRANT_COOKIE), 3)])

    def local_conflict():
        st, holder = nlm.test(4, "fa", 2, 20, 1)
        return expect([("TEST against a guest process's lock", (st, holder and holder[3:]), (1, (20, 1))),
                       ("LOCK against it", nlm.lock(4, "fa", 2, 20, 1), 1)])

    def grant():
        got = [("the holder's UNLOCK", nlm.unlock(4, "fa", 1, 0, 10), 0),
               ("GRANTED_MSG with the LOCK's cookie to the host's lockd", wait_grants(GRANT_COOKIE, 1, 10), 1),
               ("the first owner is refused now", nlm.lock(4, "fa", 1, 0, 1), 1)]
        return expect(got)

    def cancel():
        got = [("a second blocking LOCK", nlm.lock(4, "fa", 4, 2, 1, block=1, cookie=CANCEL_COOKIE), 3),
               ("its CANCEL", nlm.cancel(4, "fa", 4, 2, 1, cookie=CANCEL_COOKIE), 0),
               ("the granted waiter's UNLOCK", nlm.unlock(4, "fa", 3, 0, 4), 0)]
        time.sleep(1.5)
        got.append(("no grant for the cancelled request", grants(CANCEL_COOKIE), 0))
        return expect(got)

    def shares():
        return expect([
            ("SHARE denying writes", nlm.share(4, "fb", b"o1", 2, 1), 0),
            ("another owner's write access", nlm.share(4, "fb", b"o2", 0, 2), 1),
            ("its read access", nlm.share(4, "fb", b"o2", 0, 1), 0),
            ("the first owner drops its deny mode", nlm.share(4, "fb", b"o1", 0, 1), 0),
            ("write access now", nlm.share(4, "fb", b"o3", 0, 2), 0),
            ("UNSHARE", nlm.share(4, "fb", b"o3", 0, 2, proc=21), 0),
            ("a version-3 SHARE denying all", nlm.share(3, "fe", b"o4", 3, 3), 0),
            ("read access beside it in version 4", nlm.share(4, "fe", b"o5", 0, 1), 1),
            # Handles that name no file of the folder.
            ("a stale handle in version 4", nlm.lock(4, "nosuch", 1, 0, 1), 7),
            ("a stale handle in version 3", nlm.lock(3, "nosuch", 1, 0, 1), 2),
            ("a handle with a path in it", nlm.lock(4, "../lockd/fa", 1, 0, 1), 7),
            ("a handle with bytes after its name", nlm.test(4, "fa\0x", 1, 0, 1), (7, None)),
            ("a handle naming a link out of the folder", nlm.lock(4, "ln", 1, 0, 1), 7),
            ("a handle naming a directory", nlm.lock(4, "dir", 1, 0, 1), 7),
            # Ranges past the signed offsets leave the start of the file free.
            ("version 3 at 2^31", nlm.lock(3, "fc", 7, 0x80000000, 10, src=SECOND), 0),
            ("version 4 at 2^63", nlm.lock(4, "fe", 8, 1 << 63, 10, src=SECOND), 0),
            ("the start of that file", nlm.lock(4, "fc", 1, 0, 10), 0),
            ("and of the other", nlm.lock(4, "fe", 1, 0, 10), 0)])

    def same_cookie():
        # Two hosts wait with one cookie; the grant to the first hangs on its port mapper,
        # which gets nothing from the guest for a while; the second's goes out meanwhile.
        got = [("a holder", nlm.lock(4, "fd", 1, 0, 10), 0),
               ("another holder", nlm.lock(4, "fd", 2, 100, 10), 0),
               ("the other host waits", nlm.lock(4, "fd", 5, 0, 5, block=1, cookie=b"dupc", src=SECOND), 3),
               ("this host waits with the same cookie", nlm.lock(4, "fd", 6, 100, 5, block=1, cookie=b"dupc"), 3)]
        netns.drop_guest_frames("tap0", "ip daddr %s udp dport 111" % SECOND, FILES_DROP)
        got.append(("the first holder lets go", nlm.unlock(4, "fd", 1, 0, 10), 0))
        time.sleep(1)
        got.append(("the second holder lets go", nlm.unlock(4, "fd", 2, 100, 10), 0))
        got.append(("this host's grant goes out", wait_grants(b"dupc", 1, 10), 1))
        netns.sh("nft", "delete", "table", "netdev", FILES_DROP)
        return expect(got)

    # The guest asks again and again while the other host's grant waits for the next lookup;
    # each answer comes within two seconds, so no request is left behind for the next step.
    def same_cookie_wait():
        wait_grants(b"dupc", 2, 2)

    def same_cookie_done():
        return expect([("the other host's grant follows once its port mapper answers", grants(b"dupc"), 2)])

    def free_all():
        got = []
        for vers in (4, 3):
            for src in (None, SECOND):
                got.append(("FREE_ALL v%d from %s" % (vers, src or netns.HOST), nlm.free_all(vers, src), ("accepted", 0, b"")))
        got += [("another owner's share after FREE_ALL", nlm.share(4, "fb", b"o9", 3, 3, src=SECOND), 0),
                ("and in version 3", nlm.share(3, "fe", b"o9", 3, 3, src=SECOND), 0),
                ("UNSHARE", nlm.share(4, "fb", b"o9", 3, 3, proc=21, src=SECOND), 0),
                ("UNSHARE in version 3", nlm.share(3, "fe", b"o9", 3, 3, proc=21, src=SECOND), 0),
                ("an other host's lock after FREE_ALL", nlm.lock(4, "fd", 9, 0, 200, src=SECOND), 0),
                ("its UNLOCK", nlm.unlock(4, "fd", 9, 0, 200, src=SECOND), 0)]
        return expect(got)

    def nohook_after():
        return expect([("LOCK after the hook's unload", nlm.lock(4, "fa", 1, 0, 10), 2),
                       ("TEST after it", nlm.test(4, "fa", 1, 0, 10), (2, None))])

    return {"nohook": nohook, "grace": grace, "locks": locks, "local-conflict": local_conflict, "grant": grant,
            "cancel": cancel, "shares": shares, "same-cookie": same_cookie, "same-cookie-wait": same_cookie_wait,
            "same-cookie-done": same_cookie_done, "free-all": free_all,
            "nohook-after": nohook_after}


GRANT_COOKIE = b"granted-by-its-lock-cookie"  # longer than the 8 bytes the guest issues
CANCEL_COOKIE = b"cancelled"


def case_files(a, work):
    """The guest's lockd with the lockd_files module: the host's locks, tests, blocked locks,
    cancels, shares and FREE_ALL on the guest's own files; nlmpeer serves the grants."""
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    netns.ip("addr", "add", "%s/%d" % (SECOND, netns.PREFIX), "dev", "tap0")
    tool = nlmpeer_path(a)
    peer.check(os.access(tool, os.X_OK), "nlmpeer is built: %s" % tool)
    module = os.path.join(os.path.dirname(os.path.abspath(a.userland)), "modules", "lockd_files.o")
    peer.check(os.path.exists(module), "the lockd_files module is built: %s" % module)
    srv = nfs_peer.Server(a, work)
    cb_log = os.path.join(work, "callbacks.log")
    cb = subprocess.Popen(["nsenter", "-t", str(srv.rpcbind.pid), "-m", tool, "serve", cb_log],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = cb.stdout.readline().decode()
    program = "lockd-files"
    try:
        peer.check(line.startswith("nlmpeer: serving"), "nlmpeer serves the callbacks: %r" % line)
        copies = peer.programs(a.userland, program, bins=("mount", "rpcmap", "statmon")) + \
            [(os.path.join(a.userland, t), "sbin/" + t) for t in ("insmod", "rmmod")] + \
            [(module, "lib/modules/lockd_files.o")]
        image = peer.make_initrd(work, copies, files=[("test/nfs.opts", b"vers=2,udp")], size_kb=2048,
                                 dirs=nfs_peer.MOUNT_DIRS + ("lib", "lib/modules"))
        pcap = os.path.join(work, "tap.pcap")
        cmd = peer.emulator(a, "a4000", 600, ["-m", "64", "-initrd", image, "-net", "ariadne2,tap=tap0,pcap=" + pcap],
                            "console=ttyS0 root=/dev/ram0 lockd.udpport=0x1000 lockd.tcpport=010 " + program)
        steps = nfs_peer.Steps(files_actions(cb_log))
        try:
            status, log = peer.run(cmd, 700)
        finally:
            steps.stop()
        if os.environ.get("NFS_PEER_LOG"):
            with open(os.environ["NFS_PEER_LOG"], "w") as f:
                f.write(log)
            shutil.copy(pcap, os.environ["NFS_PEER_LOG"] + ".pcap")
    finally:
        cb.terminate()
        cb.wait()
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    want_steps = ["nohook", "grace", "locks", "local-conflict", "grant", "cancel", "shares", "same-cookie",
                  "same-cookie-done", "free-all", "nohook-after"]
    ran = [s for s in steps.ran if s != "same-cookie-wait"]
    peer.check(ran == want_steps, "every step ran: %s" % ran)
    peer.check(log.count("lockd_files: serving /tmp/lockd/") == 1 and "lockd_files: unloaded" in log,
               "the module came and went", log)
    peer.check("lockd_files: the lock manager has a file server already" in log, "a second hook is refused", log)
    # What the guest's grants said, and to whom.
    rows = nfs_peer.per_call(nfs_peer.tshark(pcap, "ip.dst", "nlm.cookie", "nlm.lock.svid", "nlm.lock.l_offset64",
                                             "nlm.lock.l_len64", "nlm.exclusive",
                                             filt="nlm.procedure_v4 == 10 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
    got = {(r[0], bytes.fromhex(r[1].replace(":", "")), int(r[2]), int(r[3]), int(r[4])) for r in rows if r[1]}
    want = {(netns.HOST, GRANT_COOKIE, 3, 0, 4), (netns.HOST, b"dupc", 6, 100, 5), (SECOND, b"dupc", 5, 0, 5)}
    peer.check(got == want, "the guest's GRANTED_MSG calls (to, cookie, svid, offset, length): %s, want %s" % (got, want))
    peer.check(all(r[5] in ("1", "True") for r in rows), "every grant is of an exclusive lock: %s" % rows)
    lockd_lookups_and_ports(pcap, 4, what="the grants")
    r = subprocess.run(["tshark", "-r", pcap, "-d", "tcp.port==%d,rpc" % LOCKD_TCP, "-d", "udp.port==%d,rpc" % LOCKD_UDP,
                        "-Y", "(_ws.malformed || _ws.expert.severity == error) && ip.src == %s" % netns.GUEST,
                        "-T", "fields", "-e", "frame.number", "-e", "_ws.col.Info"], capture_output=True, text=True)
    peer.check(r.returncode == 0 and not r.stdout.strip(),
               "the guest's traffic: tshark finds nothing malformed: %s %s" % (r.stdout[:800], r.stderr[-300:]))


# ---- The guest's status monitor, called from the host ----

SM_PROG = 100024


def smpeer_path(a):
    return os.path.join(os.path.dirname(os.path.abspath(a.userland)), "tests", "lockd", "smpeer")


def statmon_actions(a, nlm_log, results):
    """The step of lockd-smhost: smpeer's calls, the malformed ones, and the reclaim that the
    notice starts."""

    def statmon():
        r = subprocess.run([smpeer_path(a), netns.GUEST, netns.HOST, "7", NODENAME], capture_output=True, text=True,
                           timeout=60)
        results["smpeer"] = dict(re.findall(r"^([a-z_0-9 ]+): (.*)$", r.stdout, re.M))
        port = int(results["smpeer"].get("port", "0"))
        if not port:
            return "smpeer found no status monitor: %s %s" % (r.stdout, r.stderr)
        # The reclaim first: the notice's callback runs while the calls below go on.
        until = time.time() + 15
        while time.time() < until:
            with open(nlm_log) as f:
                if re.search(r"^lock v1 p2 svid \d+ off 0 len 10 block 0 excl 1 reclaim 1 -> 0$", f.read(), re.M):
                    results["reclaimed"] = True
                    break
            time.sleep(0.2)
        out = results["wire"] = {}
        sm = lambda xid, proc, body=b"", **kw: rpc_call(xid, SM_PROG, 1, proc, body, **kw)
        x = lambda msg: answer(udp_exchange(msg, timeout=1.5, port=port))
        name = nfs_peer.xstr
        my_id = name(NODENAME.encode()) + struct.pack("!III", 100021, 1, 16)
        out["short"] = udp_exchange(struct.pack("!I", 0x7300), timeout=1.5, port=port)
        out["a reply"] = udp_exchange(sm(0x7301, 0, mtype=1), timeout=1.5, port=port)
        out["rpc version 3"] = x(sm(0x7302, 0, rpcvers=3))
        out["a name of 1025 bytes"] = x(sm(0x7303, 1, name(b"n" * 1025)))
        out["a name of 1024 bytes"] = x(sm(0x7304, 1, name(b"n" * 1024)))
        out["a name past the datagram"] = x(sm(0x7305, 1, struct.pack("!I", 5000) + b"abcd"))
        out["a name with a zero byte"] = x(sm(0x7306, 1, name(b"ab\0cd")))
        out["SM_MON cut in its private bytes"] = x(sm(0x7307, 2, name(b"192.0.2.1") + my_id + bytes(8)))
        out["SM_NOTIFY without its state"] = x(sm(0x7308, 6, name(b"192.0.2.1")))
        out["SM_UNMON_ALL cut in its id"] = x(sm(0x7309, 4, name(NODENAME.encode()) + struct.pack("!I", 100021)))
        out["a credential of 500 bytes"] = x(sm(0x730a, 0, cred=(1, bytes(500))))
        out["still serving"] = x(sm(0x730b, 0))

    return {"statmon": statmon}


def case_statmon(a, work):
    """The guest's status monitor called by the host's smpeer (built by rpcgen from sm_inter.x)
    after the guest's lock manager asked it to watch the server: every procedure, the ones
    reserved to local callers refused, a notice passed on to the lock manager, which reclaims,
    and malformed calls refused."""
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    for t in (nlmpeer_path(a), smpeer_path(a)):
        peer.check(os.access(t, os.X_OK), "the tool is built: %s" % t)
    srv = nfs_peer.Server(a, work)
    with open(os.path.join(srv.export, "lk"), "wb") as f:
        f.write(b"x" * 4096)
    os.chmod(os.path.join(srv.export, "lk"), 0o666)
    nlm_log = os.path.join(work, "nlmpeer.log")
    nlm = subprocess.Popen(["nsenter", "-t", str(srv.rpcbind.pid), "-m", nlmpeer_path(a), "serve", nlm_log, "--locks",
                            "100", "10"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = nlm.stdout.readline().decode()
    results = {}
    try:
        peer.check(line.startswith("nlmpeer: serving"), "nlmpeer serves locks: %r" % line)
        log, pcap = nfs_peer.boot(a, work, "lockd-smhost", srv, timeout=400, virtual=300, opts="vers=2,udp",
                                  bins=("mount", "rpcmap", "statmon"), actions=statmon_actions(a, nlm_log, results))
    finally:
        nlm.terminate()
        nlm.wait()
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    got = results.get("smpeer", {})
    want = {"null": "void", "stat": "succ 1", "mon": "fail 1", "unmon": "state 1", "unmon_all": "state 1",
            "simu_crash": "void", "stat after": "succ 1", "notify": "void",
            "proc 7": "rpc RPC: Procedure unavailable", "version 2": "rpc RPC: Program/version mismatch 1-1"}
    wrong = {k: (got.get(k), w) for k, w in want.items() if got.get(k) != w}
    peer.check(not wrong, "smpeer's calls (got, want): %s" % wrong)
    for what in ("SM_MON refused to an unprivileged caller", "SM_UNMON refused to an unprivileged caller",
                 "SM_UNMON_ALL refused to an unprivileged caller",
                 "%s reports state 7 (from %s)" % (netns.HOST, netns.HOST),
                 "told 100021/1 about %s state 7" % netns.HOST):
        peer.check("statmon: " + what in log, "statmon: " + what, log)
    peer.check(results.get("reclaimed"), "the notice made the lock manager reclaim its lock, with reclaim set")
    w = results.get("wire", {})
    checks = [("short", None), ("a reply", None), ("rpc version 3", ("denied", 0, (2, 2))),
              ("a name of 1025 bytes", ("accepted", 4, b"")),
              ("a name of 1024 bytes", ("accepted", 0, struct.pack("!II", 0, 1))),
              ("a name past the datagram", ("accepted", 4, b"")), ("a name with a zero byte", ("accepted", 4, b"")),
              ("SM_MON cut in its private bytes", ("accepted", 4, b"")),
              ("SM_NOTIFY without its state", ("accepted", 4, b"")),
              ("SM_UNMON_ALL cut in its id", ("accepted", 4, b"")),
              ("a credential of 500 bytes", ("accepted", 4, b"")), ("still serving", ("accepted", 0, b""))]
    for name, want in checks:
        peer.check(name in w and w[name] == want, "%s: got %r, want %r" % (name, w.get(name, "(not run)"), want))
    # The host's malformed calls are malformed on purpose; what the guest sends must not be.
    bad = nfs_peer.tshark(pcap, "frame.number", "_ws.col.Info",
                          filt="(_ws.malformed || _ws.expert.severity == error) && ip.src == %s" % netns.GUEST)
    peer.check(not bad, "the guest's traffic: tshark finds nothing malformed: %s" % bad[:10])
    # The fields of the lookup and of the monitor's answers, as tshark reads them.
    port = got.get("port")
    look = nfs_peer.tshark(pcap, "portmap.prog", "portmap.version", "portmap.proto",
                           filt="portmap.procedure_v2 == 3 && rpc.msgtyp == 0 && ip.src == %s && portmap.prog == %d"
                                % (netns.HOST, SM_PROG))
    peer.check(look and all(r == [str(SM_PROG), "1", "17"] for r in look),
               "smpeer's GETPORT asks for 100024 version 1 over UDP: %s" % look)
    ports = nfs_peer.tshark(pcap, "portmap.port", filt="portmap.procedure_v2 == 3 && rpc.msgtyp == 1 && "
                                                       "ip.src == %s && ip.dst == %s" % (netns.GUEST, netns.HOST))
    peer.check(port and [port] in ports, "the guest's port mapper answers statmon's port %s: %s" % (port, ports))
    res = nfs_peer.tshark(pcap, "stat.procedure_v1", "stat.stat_res.res", "stat.stat_res.state",
                          filt="stat && rpc.msgtyp == 1 && ip.src == %s && (stat.procedure_v1 == 1 || "
                               "stat.procedure_v1 == 2)" % netns.GUEST)
    # tshark shows no state after a refusal.
    peer.check(["1", "0", "1"] in res and any(r[:2] == ["2", "1"] for r in res),
               "tshark reads SM_STAT accepted with state 1 and SM_MON refused: %s" % res)
    states = nfs_peer.tshark(pcap, "stat.procedure_v1", "stat.state",
                             filt="stat && rpc.msgtyp == 1 && ip.src == %s && (stat.procedure_v1 == 3 || "
                                  "stat.procedure_v1 == 4)" % netns.GUEST)
    peer.check(sorted(states) == [["3", "1"], ["4", "1"]], "SM_UNMON and SM_UNMON_ALL answer state 1: %s" % states)
    notes = nfs_peer.tshark(pcap, "stat.mon_id.name", "stat.state",
                            filt="stat.procedure_v1 == 6 && rpc.msgtyp == 0 && ip.src == %s && !_ws.malformed" % netns.HOST)
    peer.check(notes == [[netns.HOST, "7"]], "tshark reads smpeer's SM_NOTIFY of %s state 7: %s" % (netns.HOST, notes))


CASES = {"ganesha-locks": case_ganesha_locks, "ganesha-locks-tcp": lambda a, w: case_ganesha_locks(a, w, tcp=True),
         "server": case_server, "files": case_files, "statmon": case_statmon, "v2-locks": case_v2_locks, "ganesha-reclaim": case_ganesha_reclaim}

if __name__ == "__main__":
    peer.case_main(CASES, "lockd-")
