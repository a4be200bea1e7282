#!/usr/bin/python3
"""The NFS client's version 3 against a real server and a misbehaving one, in a network
namespace of the test's own with the emulator's Ethernet port on a TAP:

    nfs-v3.py --ruze R --kernel K --userland U --case NAME

  ganesha-names, ganesha-names-tcp
               nfs-ganesha (FSAL VFS, started for the case with its own rpcbind under a
               private mount namespace): stat and statfs, create, chmod, truncate, mkdir,
               rename, link, remove, rmdir, mknod, files the host made read back, the host's
               view checked after each step; every packet checked by tshark.
  ganesha-writes, ganesha-writes-tcp
               the core's write program (a 1 MB file written and read back) on a version-3
               mount of nfs-ganesha: unstable WRITEs, then COMMIT.
  v3odd-replies the misbehaving server tests/nfs/nfs3peer.py: FSINFO's sizes in
               /proc/mounts and FSSTAT's in statfs, JUKEBOX answers waited out every 5 s and a
               wait ended by SIGINT, the ACCESS bits asked for and a server's refusal, long
               handles, attributes cut short or of an unknown type, READ counts that disagree
               or run past what was asked for, NOTSUPP seen by the program as EOPNOTSUPP.
  v3odd-exclusive-create
               the kernel's suite nfs3_peer against the same server: an exclusive CREATE
               answered NOTSUPP retried guarded, then unchecked; the verifier {jiffies, pid}
               and the one SETATTR after an exclusive create; mknod of a regular file refused;
               READDIRPLUS lists cut to three entries, with handles and attributes.
  v3odd-writes the same server: unstable WRITEs and one COMMIT, a COMMIT that shows a
               restarted server (all written again), a WRITE taking half of what it was sent
               (EIO to the writer), READDIR lists cut to three entries, cookies that never
               advance; READ and WRITE held below FSINFO's maximum of 6000 bytes.
  v2-v3-mount-falls-back
               a version-3 mount against the version-2 server nfspeer: one version-3 GETATTR,
               then version 2.
  ganesha-write-sizes, ganesha-write-sizes-tcp
               the core's write program in full on nfs-ganesha: files of 0 bytes to 8 MB,
               append, truncate, parts of pages, a shared mapping; over UDP also write sizes
               1 KB to 32 KB and the flush task.
  ganesha-dirs, ganesha-dirs-tcp
               the core's listings (1, 100 and 5,000 entries, the cache, host changes, a lost
               position) on version-3 READDIR.
  ganesha-links, ganesha-links-tcp
               symbolic links and the delayed unlink on version 3.
  ganesha-write-stop, ganesha-write-sigstop
               nfs-ganesha killed, or stopped with SIGSTOP, mid-write under a soft version-3
               mount over TCP: EIO to the writer within two minutes.
  ganesha-write-intr
               nfs-ganesha stopped with SIGSTOP under a hard, interruptible version-3 mount
               over TCP: the writer waits, SIGINT ends the wait, and once the server is
               continued the data gets there.
  ganesha-write-drops
               nftables losing version-3 calls and replies over UDP during a 1 MB write.
NFS_PEER_LOG=FILE keeps the console, the server's log and the capture.
"""
import importlib.util, os, re, shutil, signal, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import netns, peer

_spec = importlib.util.spec_from_file_location("nfs_peer", os.path.join(HERE, "nfs-peer.py"))
nfs_peer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(nfs_peer)

GANESHA_CONF = """NFS_CORE_PARAM { Protocols = 3; Enable_NLM = true; Enable_RQUOTA = false; Mount_Path_Pseudo = true; }
EXPORT {
    Export_Id = 1; Path = "%(path)s"; Pseudo = "/export";
    FSAL { Name = VFS; }
    Protocols = 3; Transports = UDP, TCP; Access_Type = RW; Squash = %(squash)s; SecType = sys;
    PrivilegedPort = %(privileged)s;
    # The host changes the export behind the server's back: nothing may be served from its cache.
    Attr_Expiration_Time = 0;
}
LOG { Default_Log_Level = EVENT; }
"""


class Ganesha:
    """nfs-ganesha with an rpcbind of its own, both in a mount namespace whose /run and
    /var/lib/nfs are fresh tmpfs, so that nothing of an earlier run (its duplicate-request
    cache, its state) is seen."""

    def __init__(self, work, squash="No_Root_Squash", privileged=True):
        self.export = os.path.join(work, "export")
        os.makedirs(self.export, exist_ok=True)
        self.logfile = os.path.join(work, "ganesha.log")
        conf = os.path.join(work, "ganesha.conf")
        with open(conf, "w") as f:
            f.write(GANESHA_CONF % {"path": self.export, "squash": squash,
                                    "privileged": "true" if privileged else "false"})
        self.rpcbind_pid = os.path.join(work, "rpcbind.pid")
        script = ("mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib/nfs && "
                  "mkdir -p /run/rpcbind /var/lib/nfs/ganesha && "
                  "{ rpcbind -f -w & echo $! > %s; } && sleep 0.5 && "
                  "exec ganesha.nfsd -F -f %s -L %s -p /run/ganesha.pid") % (self.rpcbind_pid, conf, self.logfile)
        peer.check(shutil.which("ganesha.nfsd") is not None, "nfs-ganesha is installed")
        self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(150):
            r = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True)
            if r.returncode == 0 and re.search(r"100003\s+3\s+udp", r.stdout) and re.search(r"100005\s+3\s+tcp", r.stdout):
                break
            time.sleep(0.2)
        else:
            self.stop()
            peer.check(False, "ganesha registers NFS 3 and MOUNT 3", self.log())
        self.rpcinfo = r.stdout

    def stop(self):
        if self.proc.poll() is None:
            # A case may have stopped it.
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            with open(self.rpcbind_pid) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass

    def log(self):
        try:
            with open(self.logfile) as f:
                return f.read()[-4000:]
        except OSError:
            return ""


class OddPeer:
    """tests/nfs/nfs3peer.py on the namespace's ports 2049 (NFS) and 20048 (MOUNT)."""

    def __init__(self, work, faults):
        self.export = os.path.join(work, "export")
        os.makedirs(self.export, exist_ok=True)
        self.logfile = os.path.join(work, "nfs3peer.log")
        args = [sys.executable, os.path.join(HERE, "nfs3peer.py"), "--export", self.export, "--log", self.logfile]
        for f in faults:
            args += ["--fault", f]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.proc.stdout.readline().decode()
        peer.check(line.startswith("nfs3peer: serving"), "nfs3peer starts: %r" % line)

    def stop(self):
        if self.proc.poll() is None:
            # A case may have stopped it.
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            self.proc.wait()

    def log(self):
        try:
            with open(self.logfile) as f:
                return f.read()
        except OSError:
            return ""


def calls_v3(pcap):
    return nfs_peer.per_call(nfs_peer.tshark(pcap, "nfs.procedure_v3",
                                             filt="nfs && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))


def guest_clean(pcap, what):
    """tshark finds nothing malformed in what the guest sent (the server's replies may be
    malformed on purpose)."""
    bad = nfs_peer.tshark(pcap, "frame.number", "_ws.col.Info",
                          filt="(_ws.malformed || _ws.expert.severity == error) && ip.src == %s && "
                               "!tcp.analysis.retransmission && !tcp.analysis.fast_retransmission && "
                               "!tcp.analysis.spurious_retransmission" % netns.GUEST)
    peer.check(not bad, "%s: tshark finds nothing malformed in the guest's packets: %s" % (what, bad[:10]))


def server_actions(srv):
    acts = nfs_peer.export_actions(srv)
    exp = srv.export

    def node(name, kind, major, minor):
        st = os.lstat(os.path.join(exp, name))
        want = {"fifo": 0o010000, "block": 0o060000, "char": 0o020000}[kind]
        if st.st_mode & 0o170000 != want:
            return "%s: mode %o, not a %s" % (name, st.st_mode, kind)
        if kind != "fifo" and (os.major(st.st_rdev), os.minor(st.st_rdev)) != (int(major), int(minor)):
            return "%s: device %d,%d" % (name, os.major(st.st_rdev), os.minor(st.st_rdev))

    def empty():
        left = sorted(set(os.listdir(exp)) - {"r"})
        if left:
            return "left: %s" % left

    acts.update({"node": node, "empty": empty})
    return acts


def case_ganesha(a, work, tcp=False):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Ganesha(work)
    os.makedirs(os.path.join(srv.export, "r"))
    data = {}
    for name, size in nfs_peer.READ_FILES:
        data[name] = os.urandom(size)
        with open(os.path.join(srv.export, "r", name), "wb") as f:
            f.write(data[name])
    proto = "tcp" if tcp else "udp"
    r = subprocess.run(["showmount", "-e", "127.0.0.1"], capture_output=True, text=True)
    peer.check("/export" in r.stdout, "showmount lists the export", r.stdout + r.stderr)
    try:
        log, pcap = nfs_peer.boot(a, work, "nfs-v3", srv, timeout=900, virtual=800,
                                  opts="vers=3,%s,nolock" % proto, files=[("test/nfs.mode", b"server")],
                                  actions=server_actions(srv))
    finally:
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    m = re.search(r"nfs-v3: mounts: (.*)", log)
    peer.check(m and re.match(r"192\.0\.2\.1:/export /mnt/nfs nfs rw,v3,rsize=\d+,wsize=\d+,hard,%s,nolock,addr=192\.0\.2\.1 0 0$"
                              % proto, m.group(1)), "/proc/mounts shows a version-3 mount: %r" % (m and m.group(1)))
    got = re.findall(r"nfs-v3: read (\S+) (\d+) ([0-9a-f]{8})", log)
    peer.check(len(got) == len(nfs_peer.READ_FILES), "every file read: %s" % got, log)
    for name, size, h in got:
        peer.check(int(size) == len(data[name]) and int(h, 16) == peer.fnv(data[name]), "%s read exactly" % name)
    nfs_peer.wire_clean(pcap, "the version-3 traffic")
    procs = {int(c[0]) for c in calls_v3(pcap) if c[0]}
    # GETATTR SETATTR LOOKUP ACCESS READ CREATE MKDIR MKNOD REMOVE RMDIR RENAME LINK FSSTAT FSINFO
    want = {1, 2, 3, 4, 6, 8, 9, 11, 12, 13, 14, 15, 18, 19}
    peer.check(want <= procs and 20 not in procs and 0 not in procs,
               "the version-3 procedures on the wire, never PATHCONF or NULL: %s" % sorted(procs))
    peer.check(not nfs_peer.tshark(pcap, "frame.number", filt="nfs.procedure_v2"), "no version-2 call")
    if tcp:
        peer.check(not nfs_peer.tshark(pcap, "frame.number", filt="udp.port == 2049"), "no NFS over UDP on a TCP mount")


def case_odd(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = OddPeer(work, ("jukebox", "access", "malformed", "notsupp"))
    exp = srv.export
    os.makedirs(os.path.join(exp, "dir"))
    for name in ("plain", "acc-file", "jb-file", "jb-rm", "bad-fh", "bad-cut", "bad-type", "bad-count"):
        with open(os.path.join(exp, name), "wb") as f:
            f.write(b"x" * 100)
        os.chmod(os.path.join(exp, name), 0o755)
    more = os.urandom(20000)
    with open(os.path.join(exp, "bad-more"), "wb") as f:
        f.write(more)

    def access():
        lines = re.findall(r"access name=(\S+) bits=(0x[0-9a-f]+)", srv.log())
        for name, bits in (("plain", "0x21"), ("dir", "0x1c"), ("acc-file", "0x21"), ("acc-file", "0x1")):
            if (name, bits) not in lines:
                return "no ACCESS of %s with %s: %s" % (name, bits, lines[-12:])

    acts = nfs_peer.export_actions(srv)
    acts["access"] = access
    try:
        log, pcap = nfs_peer.boot(a, work, "nfs-v3", srv, timeout=900, virtual=800,
                                  opts="vers=3,udp,nolock,intr,port=2049,mountport=20048",
                                  files=[("test/nfs.mode", b"odd")], actions=acts)
    finally:
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    plog = srv.log()
    m = re.search(r"nfs-v3: mounts: (.*)", log)
    # FSINFO: rtmax 6000, rtpref 8192, wtpref 8192, dtpref 2048.
    peer.check(m and ",v3,rsize=6000,wsize=8192,hard,intr,udp,nolock," in m.group(1),
               "the read size held to FSINFO's maximum of 6000: %r" % (m and m.group(1)))
    st = re.search(r"nfs-v3: statfs (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)", log)
    # FSSTAT: 1 GB total, 512 MB free, 256 MB available, 1000 files of which 400 available.
    peer.check(st and st.groups() == ("8192", str((1 << 30) // 8192), str((1 << 29) // 8192), str((1 << 28) // 8192),
                                      "1000", "400"), "statfs from FSSTAT in 8 KB blocks: %r" % ((st and st.groups()),))
    for what in ("lookup", "remove"):
        times = [float(t) for t, n in re.findall(r"^(\S+) %s name=(jb-\S+)$" % what, plog, re.M)
                 if n == ("jb-file" if what == "lookup" else "jb-rm")]
        if what == "remove":
            times = times[-3:]
        gaps = [b - a_ for a_, b in zip(times, times[1:])]
        peer.check(len(times) >= 3 and all(4.5 <= g <= 8 for g in gaps[:2]),
                   "%s after two JUKEBOX answers, 5 s apart: %s" % (what, gaps), plog[-3000:])
    peer.check("jb-rm" not in os.listdir(exp), "the removed file is gone on the host")
    h = re.search(r"nfs-v3: bad-more (\d+) ([0-9a-f]{8})", log)
    peer.check(h and int(h.group(2), 16) == peer.fnv(more), "a READ answering more than asked reads exactly")
    peer.check("READ count doesn't match RPC opaque count." in log, "the disagreeing READ counts are named", log)
    peer.check("server cheating in read reply" in log, "the oversized READ is named", log)
    peer.check(re.search(r"^\S+ create name=nxall-f how=0 ", plog, re.M) and re.search(r"^\S+ mknod name=nx-fifo ", plog, re.M),
               "the unchecked CREATE and the MKNOD the server did not support were sent", plog[-3000:])
    guest_clean(pcap, "the calls to the misbehaving server")
    procs = {int(c[0]) for c in calls_v3(pcap) if c[0]}
    peer.check({1, 3, 4, 6, 12, 18, 19} <= procs and 20 not in procs, "version-3 calls on the wire: %s" % sorted(procs))


def case_fallback(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = nfs_peer.Server(a, work)
    try:
        log, pcap = nfs_peer.boot(a, work, "nfs-v3", srv, timeout=400, virtual=300, opts="vers=3,udp,nolock",
                                  files=[("test/nfs.mode", b"fallback")],
                                  actions=nfs_peer.export_actions(srv))
    finally:
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    m = re.search(r"nfs-v3: mounts: (.*)", log)
    peer.check(m and " nfs rw,v2,rsize=8192,wsize=8192,hard,udp,nolock,addr=192.0.2.1 " in m.group(1),
               "the version-3 mount fell back to version 2: %r" % (m and m.group(1)))
    peer.check("nfs_get_root: getattr error" in log, "the failed version-3 root fetch is reported", log)
    v3 = nfs_peer.per_call(nfs_peer.tshark(pcap, "nfs.procedure_v3", "rpc.xid",
                                           filt="nfs.procedure_v3 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
    peer.check(v3 and {c[0] for c in v3} == {"1"} and len({c[1] for c in v3}) == 1,
               "one version-3 call, the root's GETATTR (sent again, one XID), and no other: %s" % v3)
    v2 = nfs_peer.guest_calls(pcap)
    peer.check(v2 and {"1", "17"} <= {c[0] for c in v2}, "then version-2 calls: %s" % v2[:10])
    nfs_peer.wire_clean(pcap, "the fall-back")


def case_exclusive(a, work):
    """The kernel's suite nfs3_peer calls the version-3 operations that no system call reaches."""
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = OddPeer(work, ("notsupp", "anyhandle", "cutdir", "nohandle"))
    pcap = os.path.join(work, "tap.pcap")
    kernel = os.path.join(os.path.dirname(os.path.abspath(a.kernel)), "tavekimage-test")
    cmd = [a.ruze, "-machine", "a4000", "-kernel", kernel, "-m", "64", "-serial", "stdio", "-nographic",
           "-timeout-virtual", "300", "-net", "ariadne2,tap=tap0,pcap=" + pcap, "-append", "debug=ser ktest=nfs3_peer"]
    try:
        status, log = peer.run(cmd, 400)
    finally:
        srv.stop()
        netns.cleanup()
    if os.environ.get("NFS_PEER_LOG"):
        with open(os.environ["NFS_PEER_LOG"], "w") as f:
            f.write(log + "\n---- nfs3peer ----\n" + srv.log())
        shutil.copy(pcap, os.environ["NFS_PEER_LOG"] + ".pcap")
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9]\d* passed, 0 failed", log) is not None, "the kernel's suite nfs3_peer", log)
    for line in ("nx-a created", "nxall-a refused", "un-a created", "mknod refused", "readdirplus", "nofh-a created",
                 "nofh-dir-a refused"):
        peer.check("nfs3_peer: " + line in log, "the suite reached '%s'" % line, log)
    plog = srv.log()
    creates = re.findall(r"create name=(\S+) how=(\d) verf=([0-9a-f]*) (.*)", plog)
    peer.check([(n, h) for n, h, v, s in creates if n == "nx-a"] == [("nx-a", "2"), ("nx-a", "1"), ("nx-a", "0")],
               "nx-a: exclusive, guarded, then unchecked: %s" % creates)
    peer.check(os.path.isfile(os.path.join(srv.export, "nx-a")), "nx-a exists on the host")
    peer.check([(n, h) for n, h, v, s in creates if n == "nxall-a"] == [("nxall-a", "2"), ("nxall-a", "1"), ("nxall-a", "0")],
               "nxall-a: exclusive, guarded, then unchecked, all refused: %s" % creates)
    ex = [(h, v) for n, h, v, s in creates if n == "ex-a"]
    j = re.search(r"nfs3_peer: ex-a jiffies (\d+) (\d+) pid (\d+)", log)
    peer.check(len(ex) == 1 and ex[0][0] == "2" and j, "ex-a: one exclusive CREATE: %s" % ex)
    if j and len(ex) == 1 and len(ex[0][1]) == 16:
        stamp, pid = int(ex[0][1][:8], 16), int(ex[0][1][8:], 16)
        peer.check(int(j.group(1)) <= stamp <= int(j.group(2)) and pid == int(j.group(3)),
                   "the verifier is {jiffies, pid}: %s against %s" % (ex[0][1], j.groups()))
    sets = re.findall(r"setattr name=(\S+) (.*)", plog)
    modes = ("[('mode', %d)]" % 0o100640, "[('mode', %d)]" % 0o640)
    peer.check([n for n, m in sets] == ["ex-a", "nofh-a"] and all(m in modes for n, m in sets),
               "exactly one SETATTR after each exclusive create, with the mode: %s" % sets)
    # The reply without a handle: the name looked up, then the SETATTR on its handle.
    nofh = re.findall(r"(create|lookup|setattr) name=(nofh-a)", plog)
    peer.check(nofh == [("create", "nofh-a"), ("lookup", "nofh-a"), ("setattr", "nofh-a")],
               "nofh-a: CREATE, LOOKUP, SETATTR: %s" % nofh)
    peer.check(os.stat(os.path.join(srv.export, "nofh-a")).st_mode & 0o7777 == 0o640, "nofh-a has its mode on the host")
    peer.check(os.stat(os.path.join(srv.export, "ex-a")).st_mode & 0o7777 == 0o640, "ex-a has its mode on the host")
    nofh_dir = os.path.join(srv.export, "nofh-dir-a")
    peer.check(os.path.isdir(nofh_dir) and os.stat(nofh_dir).st_mode & 0o7777 == 0o700,
               "the directory that took nofh-dir-a's place keeps its mode on the host")
    peer.check([h for n, h, v, s in creates if n == "un-a"] == ["0"], "un-a: one unchecked CREATE")
    peer.check("mknod" not in plog, "no MKNOD for a regular file or a directory", plog)
    # ".", "..", nx-a, ex-a and un-a, three a call.
    rd = re.search(r"nfs3_peer: readdirplus (\d+) entries in (\d+) calls", log)
    peer.check(rd and rd.groups() == ("5", "2"), "READDIRPLUS lists the folder in two calls: %r" % ((rd and rd.groups()),))
    plus = re.findall(r"readdirplus name=\S+ cookie=(\d+) dircount=(\d+) count=(\d+)", plog)
    peer.check(plus == [("0", "512", "4096"), ("3", "512", "4096")],
               "READDIRPLUS asks for a directory count of count / 8, from the last cookie: %s" % plus)
    guest_clean(pcap, "the suite's calls")


def case_odd_writes(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = OddPeer(work, ("shortwrite", "verifier", "cutdir", "stuck", "smallmax"))
    exp = srv.export
    for d, n in (("cut-dir", 100), ("stuck-dir", 10)):
        os.makedirs(os.path.join(exp, d))
        for i in range(n):
            open(os.path.join(exp, d, "entry-%03d" % i), "w").close()

    def content(name, size, h):
        with open(os.path.join(exp, name), "rb") as f:
            b = f.read()
        if len(b) != int(size) or peer.fnv(b) != int(h, 16):
            return "%s: %d bytes, hash %08x" % (name, len(b), peer.fnv(b))

    acts = nfs_peer.export_actions(srv)
    acts["content"] = content
    try:
        log, pcap = nfs_peer.boot(a, work, "nfs-v3w", srv, timeout=900, virtual=800,
                                  opts="vers=3,udp,nolock,port=2049,mountport=20048", actions=acts)
    finally:
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    plog = srv.log()
    calls = re.findall(r"^\S+ (write|commit) name=(\S+) offset=(\d+) count=(\d+)(?: stable=(\d))?", plog, re.M)
    plain = [c for c in calls if c[1] == "plain-w"]
    peer.check([c[0] for c in plain].count("commit") == 1 and plain[-1][0] == "commit" and
               all(c[4] == "0" for c in plain if c[0] == "write"),
               "plain-w: unstable WRITEs, then one COMMIT: %s" % plain[-5:])
    verf = [c for c in calls if c[1] == "verf-w"]
    first = next((i for i, c in enumerate(verf) if c[0] == "commit"), None)
    again = [c for c in verf[first + 1:] if c[0] == "write"] if first is not None else []
    peer.check(first is not None and sum(int(c[3]) for c in again) >= 100000 and verf[-1][0] == "commit",
               "verf-w: the restarted server's COMMIT makes the client write it all again and commit: %s" % verf[-6:])
    peer.check("NFS: Server wrote less than requested." in log, "the short WRITE is named", log)
    # FSINFO's 6000 for READ and WRITE: whole pages below it, never a call the server cuts short.
    reads = re.findall(r"^\S+ read name=(\S+) offset=(\d+) count=(\d+)", plog, re.M)
    big = [c for c in calls if c[0] == "write" and int(c[3]) > 6000] + [r for r in reads if int(r[2]) > 6000]
    peer.check(not big, "no READ or WRITE above the server's maximum of 6000: %s" % big[:5])
    cut = re.findall(r"readdir name=cut-dir cookie=(\d+)", plog)
    peer.check(len(cut) >= 34, "cut-dir: READDIR answered three entries at a time: %d calls" % len(cut))
    guest_clean(pcap, "the writes")


def case_ganesha_core(a, work, program, files=(), tcp=False):
    """A guest program of the version-independent core on a version-3 mount of nfs-ganesha,
    the host checking the export as for the version-2 server."""
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Ganesha(work)
    log, pcap = nfs_peer.guest_v2(a, work, program, srv, "vers=3,%s,nolock" % ("tcp" if tcp else "udp"),
                                  files=files)
    nfs_peer.wire_clean(pcap, "%s on version 3" % program)
    stable = [r[0] for r in nfs_peer.per_call(nfs_peer.tshark(pcap, "nfs.write.stable",
                                                               filt="nfs.procedure_v3 == 7 && rpc.msgtyp == 0"))]
    commits = nfs_peer.tshark(pcap, "rpc.xid", filt="nfs.procedure_v3 == 21 && rpc.msgtyp == 0")
    # 1 MB in WRITEs of at most 32 KB, unstable, then committed.
    peer.check(len(stable) >= 32 and set(stable) == {"0"} and commits,
               "unstable WRITEs, then COMMIT: %d WRITEs %s, %d COMMITs" % (len(stable), sorted(set(stable)), len(commits)))


def ganesha_run(a, work, program, opts, files=(), actions=None, setup=None, timeout=900, virtual=800):
    """A guest program of the version-independent core on a version-3 mount of nfs-ganesha,
    the host checking the export with the version-2 cases' checks (and actions of its own)."""
    setup = setup or {}
    netns.isolate()
    if setup.get("veth"):
        # The host behind a veth, so that nftables can lose the server's frames too.
        tap = netns.tap("tap0")
        netns.host_via_veth(tap)
    else:
        tap = netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Ganesha(work)
    if setup.get("before"):
        setup["before"](srv, tap)
    acts = nfs_peer.v2_actions(srv)
    acts.update((actions or (lambda srv: {}))(srv))
    try:
        log, pcap = nfs_peer.boot(a, work, program, srv, timeout=timeout, virtual=virtual, opts=opts, files=files,
                                  actions=acts)
    finally:
        srv.stop()
        netns.cleanup()
    nfs_peer.guest_passed(log)
    peer.check(not nfs_peer.tshark(pcap, "frame.number", filt="nfs.procedure_v2"), "no version-2 call")
    return log, pcap


def v3_writes(pcap):
    """The guest's WRITE calls: (frame, count, stable) of each."""
    return nfs_peer.per_call(nfs_peer.tshark(pcap, "frame.number", "nfs.count3", "nfs.write.stable",
                                             filt="nfs.procedure_v3 == 7 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))


def case_ganesha_write_sizes(a, work, tcp=False):
    """Files of 0 bytes to 8 MB, append, truncate, parts of pages, a shared mapping; over UDP
    also write sizes 1 KB to 32 KB and the flush task. ganesha cannot refuse a write: the
    server-error part is the version-2 server's."""
    files = [("test/nfs.noerr", b"")] + ([] if tcp else [("test/nfs.wsizes", b""), ("test/nfs.flushd", b"")])
    log, pcap = ganesha_run(a, work, "nfs-write", "vers=3,%s,nolock" % ("tcp" if tcp else "udp"), files=files)
    nfs_peer.wire_clean(pcap, "the version-3 writes")
    writes = v3_writes(pcap)
    ms = nfs_peer.marks(pcap)
    before = [w for w in writes if not ms or int(w[0]) < ms[0][0]]
    counts = [int(w[1]) for w in before]
    peer.check(counts and max(counts) == 32768 and counts.count(32768) >= 256,
               "WRITE calls of eight pages at the server's 32 KB: %d calls, %d of 32768" % (len(counts), counts.count(32768)))
    # Stable writes only where a request must go out at once (a gap in a page, a mapping's page).
    unstable = [w for w in before if w[2] == "0"]
    peer.check(len(unstable) >= 256 and len(unstable) * 10 >= len(before) * 9,
               "the WRITEs unstable: %d of %d" % (len(unstable), len(before)))
    commits = nfs_peer.tshark(pcap, "frame.number", filt="nfs.procedure_v3 == 21 && rpc.msgtyp == 0")
    peer.check(len(commits) >= 6, "a COMMIT for each file written: %d" % len(commits))
    if tcp:
        return
    m = re.search(r"nfs-write: the flush task wrote after (\d+) ms", log)
    peer.check(m and 4800 <= int(m.group(1)) <= 38000, "the flush task wrote a file left open: %s" % (m and m.group(0)))
    # ganesha's FSINFO allows more than 32 KB: the mount's own sizes, normalised.
    want = {"wsize1024": 1024, "wsize2048": 2048, "wsize4096": 4096, "wsize8192": 8192, "wsize32768": 32768}
    peer.check([l for _, l in ms] == list(want), "the wsize marks on the wire: %s" % ms)
    mounted = re.findall(r"nfs-write: wsize (\d+) mounts as (\d+)", log)
    peer.check([("wsize" + w, int(m)) for w, m in mounted] == list(want.items()),
               "the write sizes in /proc/mounts: %s" % mounted)
    for i, (frame, label) in enumerate(ms):
        end = ms[i + 1][0] if i + 1 < len(ms) else 1 << 40
        seg = [int(w[1]) for w in writes if frame < int(w[0]) < end]
        peer.check(seg and max(seg) == want[label] and sum(seg) >= 32768,
                   "%s: WRITE counts of %d bytes covering 32 KB: %s" % (label, want[label], seg))


def case_ganesha_dirs(a, work, tcp=False):
    """Listings of 1, 100 and 5,000 entries, a second one from the cache, host changes, a
    resumed position the directory lost, on READDIR of version 3."""
    def before(srv, tap):
        nfs_peer.make_dirs(srv.export, False)
    log, pcap = ganesha_run(a, work, "nfs-dirs", "vers=3,%s,nolock" % ("tcp" if tcp else "udp"),
                            setup={"before": before})
    nfs_peer.wire_clean(pcap, "the version-3 listings")
    rd = nfs_peer.tshark(pcap, "frame.number", filt="nfs.procedure_v3 == 16 && rpc.msgtyp == 0")
    peer.check(len(rd) >= 20, "READDIR of version 3 on the wire: %d calls" % len(rd))
    m = re.search(r"nfs-dirs: READDIR calls for 5000 entries: (\d+)", log)
    peer.check(m and int(m.group(1)) >= 20, "the guest counted its version-3 READDIR calls: %s" % (m and m.group(0)))


def case_ganesha_links(a, work, tcp=False):
    """Symbolic links up to 1024 bytes, a host's link, and a file removed while open kept as
    ".nfs" + 16 hexadecimal digits until closed."""
    log, pcap = ganesha_run(a, work, "nfs-links", "vers=3,%s,nolock" % ("tcp" if tcp else "udp"))
    nfs_peer.wire_clean(pcap, "the version-3 links and the delayed unlink")
    procs = {int(c[0]) for c in calls_v3(pcap) if c[0]}
    # SYMLINK READLINK RENAME REMOVE
    peer.check({10, 5, 14, 12} <= procs, "SYMLINK, READLINK, RENAME and REMOVE of version 3: %s" % sorted(procs))
    removes = [r for r in nfs_peer.per_call(nfs_peer.tshark(pcap, "nfs.name",
                                                            filt="nfs.procedure_v3 == 12 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
               if nfs_peer.SILLY.match(r[0])]
    peer.check(len({r[0] for r in removes}) == 1, "the hidden name removed at the last close: %s" % removes)


def case_ganesha_write_stop(a, work):
    """The server stopped mid-write under a soft version-3 mount over TCP: after the first
    64 KB nfs-ganesha is killed, so its port answers with resets and refusals. The writer gets
    EIO."""
    stopped = []

    def actions(srv):
        def silence():
            srv.proc.kill()
            srv.proc.wait()
            stopped.append(time.time())
        return {"silence": silence}

    log, pcap = ganesha_run(a, work, "nfs-write", "vers=3,tcp,nolock", files=[("test/nfs.stop", b"")],
                            actions=actions, timeout=600, virtual=500)
    peer.check(stopped, "the host stopped the server mid-write")
    peer.check(re.search(r"nfs-write: EIO after \d+ ms", log), "the writer saw EIO", log)
    nfs_peer.wire_clean(pcap, "the writes to the silent server")


def case_ganesha_write_sigstop(a, work):
    """As ganesha-write-stop, with nfs-ganesha stopped (SIGSTOP) instead of killed: its
    connections stay up and its socket buffers fill, and no more is read. The writer gets EIO."""
    stopped = []

    def actions(srv):
        def silence():
            srv.proc.send_signal(signal.SIGSTOP)
            stopped.append(time.time())
        return {"silence": silence}

    log, pcap = ganesha_run(a, work, "nfs-write", "vers=3,tcp,nolock", files=[("test/nfs.stop", b"")],
                            actions=actions, timeout=600, virtual=500)
    peer.check(stopped, "the host stopped the server mid-write")
    peer.check(re.search(r"nfs-write: EIO after \d+ ms", log), "the writer saw EIO", log)
    nfs_peer.wire_clean(pcap, "the writes to the stopped server")


def case_ganesha_write_intr(a, work):
    """nfs-ganesha stopped (SIGSTOP) while a write waits for it on a hard, interruptible
    version-3 mount over TCP: the writer still waits after 3 s, SIGINT ends the wait, and once
    the server is continued (SIGCONT) an fsync gets the data there."""
    def actions(srv):
        def waited(size):
            st = os.stat(os.path.join(srv.export, "waited"))
            if st.st_size != int(size):
                return "waited: %d bytes" % st.st_size
        return {"silence": lambda: srv.proc.send_signal(signal.SIGSTOP),
                "speak": lambda: srv.proc.send_signal(signal.SIGCONT), "waited": waited}

    log, pcap = ganesha_run(a, work, "nfs-write", "vers=3,tcp,nolock", files=[("test/nfs.intr", b"")],
                            actions=actions, timeout=600, virtual=500)
    peer.check(re.search(r"nfs-write: written \d+ ms after the server answered again", log),
               "the write went through once the server was continued", log)
    nfs_peer.wire_clean(pcap, "the writes to the stopped server")


def case_ganesha_write_drops(a, work):
    """nftables losing calls and replies over UDP while 1 MB is written on version 3."""
    def before(srv, tap):
        netns.drop_guest_frames(tap, "udp dport 2049 numgen inc mod 9 4")
        netns.drop_host_frames("udp sport 2049 numgen inc mod 7 3")
    log, pcap = ganesha_run(a, work, "nfs-write", "vers=3,udp,nolock", files=[("test/nfs.quick", b"")],
                            setup={"veth": True, "before": before})
    calls = [r[0] for r in nfs_peer.per_call(nfs_peer.tshark(pcap, "rpc.xid",
                                                             filt="nfs.procedure_v3 == 7 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))]
    peer.check(len(calls) - len(set(calls)) >= 3, "WRITEs sent again: %d calls, %d xids" % (len(calls), len(set(calls))))
    nfs_peer.wire_clean(pcap, "the version-3 writes through the drops")


CASES = {"ganesha-names": case_ganesha, "ganesha-names-tcp": lambda a, w: case_ganesha(a, w, tcp=True),
         "v3odd-replies": case_odd, "v3odd-exclusive-create": case_exclusive,
         "v3odd-writes": case_odd_writes, "v2-v3-mount-falls-back": case_fallback,
         "ganesha-writes": lambda a, w: case_ganesha_core(a, w, "nfs-write", files=[("test/nfs.quick", b"")]),
         "ganesha-writes-tcp": lambda a, w: case_ganesha_core(a, w, "nfs-write", files=[("test/nfs.quick", b"")], tcp=True),
         "ganesha-write-sizes": case_ganesha_write_sizes,
         "ganesha-write-sizes-tcp": lambda a, w: case_ganesha_write_sizes(a, w, tcp=True),
         "ganesha-dirs": case_ganesha_dirs, "ganesha-dirs-tcp": lambda a, w: case_ganesha_dirs(a, w, tcp=True),
         "ganesha-links": case_ganesha_links, "ganesha-links-tcp": lambda a, w: case_ganesha_links(a, w, tcp=True),
         "ganesha-write-stop": case_ganesha_write_stop, "ganesha-write-sigstop": case_ganesha_write_sigstop,
         "ganesha-write-intr": case_ganesha_write_intr, "ganesha-write-drops": case_ganesha_write_drops}

if __name__ == "__main__":
    peer.case_main(CASES, "nfs-v3-")
