#!/usr/bin/python3
"""The NFS client and the guest's mount program against the version-2 test server nfspeer
(built beside this script's output, in build/tests/nfs), in a network namespace of the test's
own with the emulator's Ethernet port on a TAP and the host's rpcbind:

    nfs-peer.py --ruze R --kernel K --userland U --case NAME

  server       nfspeer alone, from the host: registrations, MOUNT versions 1 and 3, every
               NFS version-2 procedure against the exported folder, the faulty modes and
               the silent one; every packet on the loopback checked by tshark.
  mount-call   the guest's mount program: the port mapper and MOUNT over UDP and TCP, the
               root handles it prints, its errors; mount(2) must fail with ENODEV while the
               kernel has no "nfs", and succeed once it has.
"""
import os, re, shutil, signal, socket, struct, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns, peer

RPCBIND = ["unshare", "-m", "--propagation", "private", "sh", "-c",
           "mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind && exec rpcbind -f -w"]
NFS_PROG, MOUNT_PROG, PMAP_PROG = 100003, 100005, 100000
NFS_PORT, MOUNT_PORT = 2049, 20048


def nfspeer_path(a):
    return os.path.join(os.path.dirname(os.path.abspath(a.userland)), "tests", "nfs", "nfspeer")


class Server:
    """rpcbind in a mount namespace of its own (a tmpfs over /run) and nfspeer beside it in the
    same namespace, so that it registers through rpcbind's socket."""

    def __init__(self, a, work, faults=(), extra=()):
        self.export = os.path.join(work, "export")
        os.makedirs(self.export, exist_ok=True)
        self.logfile = os.path.join(work, "nfspeer.log")
        self.binary = nfspeer_path(a)
        peer.check(os.access(self.binary, os.X_OK), "nfspeer is built: %s" % self.binary)
        self.args = ["--export", self.export, "--log", self.logfile] + \
                    [x for f in faults for x in ("--fault", f)] + list(extra)
        self.rpcbind = subprocess.Popen(RPCBIND, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.peer = None
        for _ in range(100):
            r = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True)
            if r.returncode == 0 and "portmapper" in r.stdout:
                break
            time.sleep(0.1)
        else:
            peer.check(False, "rpcbind answers")
        self.start()

    def start(self):
        # unshare becomes the shell and then rpcbind: one process, in the new mount namespace.
        self.peer = subprocess.Popen(["nsenter", "-t", str(self.rpcbind.pid), "-m", self.binary] + self.args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.peer.stdout.readline().decode()
        peer.check(line.startswith("nfspeer: serving"), "nfspeer starts: %r" % line)

    def stop_peer(self):
        if self.peer and self.peer.poll() is None:
            self.peer.terminate()
            self.peer.wait()

    def stop(self):
        self.stop_peer()
        self.rpcbind.terminate()
        self.rpcbind.wait()

    def signal(self, sig):
        self.peer.send_signal(sig)

    def log(self):
        try:
            with open(self.logfile) as f:
                return f.read()
        except OSError:
            return ""

    def handle(self, rel=""):
        """The handle nfspeer gives the object at rel in the export."""
        st = os.lstat(os.path.join(self.export, rel))
        return struct.pack("!IIII", st.st_dev & 0xffffffff, st.st_ino >> 32, st.st_ino & 0xffffffff, 1) + bytes(16)


def tshark(pcap, *fields, filt="rpc", checksums=True):
    args = ["tshark", "-r", pcap, "-o", "tcp.check_checksum:%s" % ("TRUE" if checksums else "FALSE"),
            "-Y", filt, "-T", "fields"]
    for f in fields:
        args += ["-e", f]
    r = subprocess.run(args, capture_output=True, text=True)
    peer.check(r.returncode == 0, "tshark reads the capture", r.stderr)
    return [l.split("\t") for l in r.stdout.splitlines()]


def wire_clean(pcap, what, checksums=True):
    bad = tshark(pcap, "frame.number", "_ws.col.Info", filt="_ws.malformed || _ws.expert.severity == error",
                 checksums=checksums)
    peer.check(not bad, "%s: tshark finds nothing malformed: %s" % (what, bad[:10]))


# ---- a small RPC client for the host-side checks ----

def pad(b):
    return b + bytes(-len(b) % 4)


def xstr(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("!I", len(b)) + pad(b)


def sattr(mode=None, uid=None, gid=None, size=None, atime=None, mtime=None):
    w = lambda v: 0xffffffff if v is None else v
    t = lambda v: (0xffffffff, 0xffffffff) if v is None else (v, 0)
    return struct.pack("!IIII", w(mode), w(uid), w(gid), w(size)) + struct.pack("!II", *t(atime)) + \
        struct.pack("!II", *t(mtime))


FATTR = struct.Struct("!17I")
FIELDS = ("type", "mode", "nlink", "uid", "gid", "size", "blocksize", "rdev", "blocks", "fsid",
          "fileid", "atime", "atime_us", "mtime", "mtime_us", "ctime", "ctime_us")


def fattr(b, at=0):
    return dict(zip(FIELDS, FATTR.unpack_from(b, at)))


class Rpc:
    xid = 0x5000

    def __init__(self, port, prog, vers, tcp=False, host="127.0.0.1"):
        self.prog, self.vers, self.tcp = prog, vers, tcp
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
        self.sock.settimeout(3)
        self.sock.connect((host, port))

    def call(self, proc, args=b"", timeout=3):
        """The reply's bytes after the accept status; None when nothing came."""
        Rpc.xid += 1
        cred = struct.pack("!I", 0) + xstr("nfshost") + struct.pack("!III", 0, 0, 0)
        msg = struct.pack("!IIIIII", Rpc.xid, 0, 2, self.prog, self.vers, proc) + \
            struct.pack("!I", 1) + xstr(cred) + struct.pack("!II", 0, 0) + args
        self.sock.settimeout(timeout)
        try:
            if self.tcp:
                self.sock.sendall(struct.pack("!I", 0x80000000 | len(msg)) + msg)
                reply = b""
                while True:
                    head = self.recv_all(4)
                    mark = struct.unpack("!I", head)[0]
                    reply += self.recv_all(mark & 0x7fffffff)
                    if mark & 0x80000000:
                        break
            else:
                self.sock.send(msg)
                reply = self.sock.recv(65536)
        except (socket.timeout, ConnectionError):
            return None
        xid, mtype, stat = struct.unpack_from("!III", reply)
        peer.check(xid == Rpc.xid and mtype == 1 and stat == 0, "an accepted reply to xid %d" % xid)
        vlen = struct.unpack_from("!I", reply, 16)[0]
        at = 20 + (vlen + 3) // 4 * 4
        accept = struct.unpack_from("!I", reply, at)[0]
        peer.check(accept == 0, "call %d of %d accepted: %d" % (proc, self.prog, accept))
        return reply[at + 4:]

    def recv_all(self, n):
        b = b""
        while len(b) < n:
            c = self.sock.recv(n - len(b))
            if not c:
                raise ConnectionError("closed")
            b += c
        return b

    def close(self):
        self.sock.close()


def status(r):
    return struct.unpack_from("!I", r)[0]


def case_server(a, work):
    netns.isolate()
    srv = Server(a, work)
    pcap = os.path.join(work, "lo.pcap")
    cap = subprocess.Popen(["tcpdump", "-Z", "root", "--immediate-mode", "-i", "lo", "-U", "-s", "0", "-w", pcap], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    # tcpdump says "listening on" once the capture runs.
    cap.stderr.readline()
    try:
        server_checks(srv, tcp=False)
        server_checks(srv, tcp=True)
        # The faulty modes' replies are malformed on purpose: the capture ends before them.
        time.sleep(0.5)
        cap.terminate()
        cap.wait()
        faults_checks(a, work, srv)
    finally:
        if cap.poll() is None:
            cap.terminate()
        srv.stop()
    if os.environ.get("NFS_PEER_LOG"):
        shutil.copy(pcap, os.environ["NFS_PEER_LOG"] + ".pcap")
    # On the loopback the stack leaves TCP checksums to a device that has none to fill.
    wire_clean(pcap, "the peer's replies", checksums=False)
    procs = {p[0] for p in tshark(pcap, "nfs.procedure_v2", filt="nfs && rpc.msgtyp == 1", checksums=False)}
    peer.check({str(p) for p in range(0, 18)} - {"3", "7"} <= procs,
               "tshark decodes replies of procedures 0-17 but 3 and 7: %s" % sorted(procs, key=int))


def server_checks(srv, tcp):
    how = "TCP" if tcp else "UDP"
    r = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True)
    for prog, vers, port in ((NFS_PROG, 2, NFS_PORT), (MOUNT_PROG, 1, MOUNT_PORT), (MOUNT_PROG, 3, MOUNT_PORT + 1)):
        for proto in ("udp", "tcp"):
            peer.check(re.search(r"%d\s+%d\s+%s\s+%d\b" % (prog, vers, proto, port), r.stdout),
                       "rpcbind lists %d version %d over %s at %d" % (prog, vers, proto, port), r.stdout)
    exp = srv.export
    with open(os.path.join(exp, "hello"), "wb") as f:
        f.write(b"hello from the host\n")
    os.makedirs(os.path.join(exp, "dir"), exist_ok=True)

    m1 = Rpc(MOUNT_PORT, MOUNT_PROG, 1, tcp)
    r = m1.call(1, xstr("/export"))
    peer.check(status(r) == 0 and r[4:36] == srv.handle(), "%s MNT version 1 gives the root handle" % how)
    root = r[4:36]
    r = m1.call(1, xstr("/etc"))
    peer.check(status(r) == 13, "%s MNT of a path outside the export: EACCES: %d" % (how, status(r)))
    r = m1.call(1, xstr("/export/missing"))
    peer.check(status(r) == 2, "%s MNT of a missing path: ENOENT" % how)
    r = m1.call(5)
    peer.check(xstr(exp) in r, "%s EXPORT lists the folder" % how)
    m1.close()
    m3 = Rpc(MOUNT_PORT + 1, MOUNT_PROG, 3, tcp)
    r = m3.call(1, xstr("/export/dir"))
    peer.check(r[:8] == struct.pack("!II", 0, 32) and r[8:40] == srv.handle("dir") and r[40:48] == struct.pack("!II", 1, 1),
               "%s MNT version 3: a 32-byte handle and AUTH_UNIX: %s" % (how, r.hex()))
    m3.close()

    n = Rpc(NFS_PORT, NFS_PROG, 2, tcp)
    peer.check(n.call(0) == b"", "%s NULL" % how)
    r = n.call(1, root)
    st = os.stat(exp)
    at = fattr(r, 4)
    peer.check(status(r) == 0 and at["type"] == 2 and at["mode"] == st.st_mode and at["fileid"] == st.st_ino & 0xffffffff,
               "%s GETATTR of the root: %s" % (how, at))

    def lookup(d, name):
        r = n.call(4, d + xstr(name))
        return status(r), r[4:36], (fattr(r, 36) if status(r) == 0 else None)

    s, fh, at = lookup(root, "hello")
    peer.check(s == 0 and fh == srv.handle("hello") and at["size"] == 20 and at["type"] == 1, "%s LOOKUP hello" % how)
    peer.check(lookup(root, "nothing")[0] == 2, "%s LOOKUP of a missing name: NOENT" % how)
    peer.check(lookup(root, "..")[1] == root, "%s LOOKUP of .. at the root stays there" % how)
    r = n.call(6, fh + struct.pack("!III", 6, 100, 100))
    peer.check(status(r) == 0 and r[4 + 68:] == xstr(b"from the host\n"), "%s READ at 6: %r" % (how, r[72:]))
    r = n.call(6, root + struct.pack("!III", 0, 10, 10))
    peer.check(status(r) == 21, "%s READ of a directory: ISDIR" % how)

    name = "new-" + how
    r = n.call(9, root + xstr(name) + sattr(mode=0o640, uid=1234, gid=99))
    s, nfh, at = status(r), r[4:36], fattr(r, 36)
    path = os.path.join(exp, name)
    st = os.stat(path)
    peer.check(s == 0 and st.st_mode & 0o7777 == 0o640 and (st.st_uid, st.st_gid) == (1234, 99) and at["size"] == 0,
               "%s CREATE with mode and owner: %o %d %d" % (how, st.st_mode, st.st_uid, st.st_gid))
    peer.check(status(n.call(9, root + xstr(name) + sattr(mode=0o600))) == 17, "%s CREATE of an existing name: EXIST" % how)
    data = bytes(range(256)) * 20
    r = n.call(8, nfh + struct.pack("!III", 0, 100, 0) + xstr(data))
    peer.check(status(r) == 0 and fattr(r, 4)["size"] == 100 + len(data), "%s WRITE at 100" % how)
    with open(path, "rb") as f:
        peer.check(f.read() == bytes(100) + data, "%s the host reads what was written" % how)
    r = n.call(2, nfh + sattr(size=10, mtime=1000000))
    peer.check(status(r) == 0 and os.stat(path).st_size == 10 and os.stat(path).st_mtime == 1000000,
               "%s SETATTR size and mtime" % how)
    peer.check(status(n.call(12, nfh + root + xstr(name + ".ln"))) == 0 and os.stat(path).st_nlink == 2, "%s LINK" % how)
    s, dfh, _ = lookup(root, "dir")
    peer.check(status(n.call(11, root + xstr(name) + dfh + xstr("moved"))) == 0 and
               os.path.exists(os.path.join(exp, "dir", "moved")), "%s RENAME into a directory" % how)
    r = n.call(1, nfh)
    peer.check(status(r) == 0 and fattr(r, 4)["size"] == 10, "%s the handle follows the renamed file" % how)
    peer.check(status(n.call(13, root + xstr("sym-" + how) + xstr("hello") + sattr(mode=0o777))) == 0 and
               os.readlink(os.path.join(exp, "sym-" + how)) == "hello", "%s SYMLINK" % how)
    s, lfh, at = lookup(root, "sym-" + how)
    r = n.call(5, lfh)
    peer.check(s == 0 and at["type"] == 5 and status(r) == 0 and r[4:] == xstr("hello"), "%s READLINK" % how)
    r = n.call(14, root + xstr("sub-" + how) + sattr(mode=0o750))
    peer.check(status(r) == 0 and fattr(r, 36)["type"] == 2 and os.path.isdir(os.path.join(exp, "sub-" + how)), "%s MKDIR" % how)
    peer.check(status(n.call(15, root + xstr("dir"))) == 66, "%s RMDIR of a full directory: NOTEMPTY" % how)
    peer.check(status(n.call(15, root + xstr("sub-" + how))) == 0, "%s RMDIR" % how)
    r = n.call(9, root + xstr("fifo-" + how) + sattr(mode=0o20644, size=0xffffffff))
    peer.check(status(r) == 0 and fattr(r, 36)["type"] == 8, "%s CREATE of a character device of size -1 makes a FIFO" % how)

    names, cookie = [], 0
    for _ in range(50):
        r = n.call(16, root + struct.pack("!II", cookie, 256))
        peer.check(status(r) == 0, "%s READDIR" % how)
        at = 4
        while struct.unpack_from("!I", r, at)[0]:
            fid, ln = struct.unpack_from("!II", r, at + 4)
            names.append(r[at + 12:at + 12 + ln].decode())
            at += 12 + (ln + 3) // 4 * 4
            cookie = struct.unpack_from("!I", r, at)[0]
            at += 4
        if struct.unpack_from("!I", r, at + 4)[0]:
            break
    peer.check(sorted(names) == sorted(os.listdir(exp) + [".", ".."]),
               "%s READDIR in 256-byte pieces lists the folder: %s" % (how, names))
    r = n.call(17, root)
    v = os.statvfs(exp)
    tsize, bsize, blocks = struct.unpack_from("!III", r, 4)
    peer.check(status(r) == 0 and tsize == 8192 and bsize * blocks >= v.f_frsize * v.f_blocks // 2, "%s STATFS" % how)

    peer.check(status(n.call(10, root + xstr(name + ".ln"))) == 0 and status(n.call(10, dfh + xstr("moved"))) == 0,
               "%s REMOVE" % how)
    peer.check(status(n.call(1, nfh)) == 70, "%s GETATTR of a removed file: STALE" % how)
    os.rename(os.path.join(exp, "hello"), os.path.join(exp, "hello2"))
    r = n.call(1, fh)
    peer.check(status(r) == 0 and fattr(r, 4)["size"] == 20, "%s a handle survives a rename on the host" % how)
    os.rename(os.path.join(exp, "hello2"), os.path.join(exp, "hello"))
    peer.check(status(n.call(1, b"\x01" * 32)) == 70, "%s a handle not given out: STALE" % how)
    r = n.call(4, root + xstr("a/b"))
    peer.check(status(r) == 2, "%s LOOKUP of a name with a slash: NOENT" % how)
    n.close()
    log = srv.log()
    peer.check("machine=nfshost" in log and "flavor=1" in log, "the peer logs the AUTH_UNIX credential")


def faults_checks(a, work, srv):
    exp = srv.export
    with open(os.path.join(exp, "bad-file"), "wb") as f:
        f.write(os.urandom(20000))
    with open(os.path.join(exp, "good"), "wb") as f:
        f.write(b"x" * 5000)
    os.symlink("target-of-the-link", os.path.join(exp, "bad-link"))
    os.makedirs(os.path.join(exp, "bad-dir"), exist_ok=True)
    root = srv.handle()
    bad, link, bdir, good = srv.handle("bad-file"), srv.handle("bad-link"), srv.handle("bad-dir"), srv.handle("good")
    srv.stop_peer()

    def restart(*faults, extra=()):
        srv.stop_peer()
        srv.args = ["--export", exp, "--log", srv.logfile] + [x for f in faults for x in ("--fault", f)] + list(extra)
        srv.start()
        return Rpc(NFS_PORT, NFS_PROG, 2)

    n = restart("short")
    peer.check(len(n.call(1, bad)) == 4 + 20, "short: GETATTR of bad-file cut after 5 attribute words")
    peer.check(len(n.call(1, good)) == 4 + 68, "short: other files answer whole")
    peer.check(len(n.call(4, root + xstr("bad-file"))) == 4 + 32 + 24, "short: LOOKUP cut after 6 attribute words")
    peer.check(len(n.call(6, bad + struct.pack("!III", 0, 4096, 4096))) == 4 + 36, "short: READ cut inside the attributes")
    n = restart("longfh")
    r = n.call(4, root + xstr("bad-file"))
    peer.check(len(r) == 4 + 64 + 68 and r[36:68] == b"\xaa" * 32, "longfh: LOOKUP with 64 handle bytes")
    m3 = Rpc(MOUNT_PORT + 1, MOUNT_PROG, 3)
    r = m3.call(1, xstr("/export"))
    peer.check(r[:8] == struct.pack("!II", 0, 80) and len(r) == 8 + 80 + 8, "longfh: MOUNT version 3 handle of 80 bytes")
    m3.close()
    n = restart("readcount")
    r = n.call(6, bad + struct.pack("!III", 0, 4096, 4096))
    cnt = struct.unpack_from("!I", r, 72)[0]
    with open(os.path.join(exp, "bad-file"), "rb") as f:
        want = f.read(5120)
    peer.check(cnt == 5120 and r[76:76 + 5120] == want, "readcount: READ of 4096 answers 5120 bytes: %d" % cnt)
    r = n.call(6, good + struct.pack("!III", 0, 4096, 4096))
    peer.check(struct.unpack_from("!I", r, 72)[0] == 4096, "readcount: other files answer the count asked")
    n = restart("badtype")
    at = fattr(n.call(1, bad), 4)
    peer.check(at["type"] == 9 and at["mode"] & 0o170000 == 0, "badtype: type 9 and no file type in the mode: %s" % at)
    n = restart("names")
    r = n.call(16, bdir + struct.pack("!II", 0, 4096))
    peer.check(r[4:16] == struct.pack("!III", 1, 12345, 200) and len(r) == 16 + 12,
               "names: a READDIR name of 200 bytes with 9 in the reply: %s" % r.hex())
    r = n.call(5, link)
    peer.check(r[4:8] == struct.pack("!I", 3000) and len(r) == 8 + 20, "names: a READLINK path of 3000 with 18 bytes")
    n = restart("longlink")
    r = n.call(5, link)
    peer.check(r[4:8] == struct.pack("!I", 5000) and len(r) == 8 + 5000, "longlink: a READLINK path of 5000 bytes")
    n = restart(extra=("--silent-after-reads", "2"))
    rd = good + struct.pack("!III", 0, 100, 100)
    peer.check(n.call(6, rd) is not None and n.call(6, rd) is not None, "silent: two READs answered")
    peer.check(n.call(6, rd, timeout=1) is None and n.call(1, root, timeout=1) is None, "silent: then nothing")
    n = restart()
    srv.signal(signal.SIGUSR1)
    time.sleep(0.2)
    peer.check(n.call(1, root, timeout=1) is None, "SIGUSR1: the peer stops answering")
    srv.signal(signal.SIGUSR2)
    time.sleep(0.2)
    peer.check(n.call(1, root) is not None, "SIGUSR2: and answers again")
    n.close()


# ---- the guest ----

class Steps:
    """Answers the guest's "step SEQ NAME" datagrams on 192.0.2.1:7001 with the result of
    actions[NAME]() ("ok" or "fail: why"); a repeated SEQ gets the same answer again."""

    def __init__(self, actions):
        self.actions = actions
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((netns.HOST, 7001))
        self.sock.settimeout(0.5)
        self.done = False
        self.answers = {}
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.done:
            try:
                data, frm = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            words = data.decode("latin-1").split(" ", 2)
            if len(words) != 3 or words[0] != "step":
                continue
            seq, name = words[1], words[2]
            if seq not in self.answers:
                action = self.actions.get(name)
                try:
                    why = action() if action else "no such step"
                except Exception as e:
                    why = "%s: %s" % (type(e).__name__, e)
                self.answers[seq] = "ok" if not why else "fail: " + why
                if why:
                    peer.check(False, "host step %s: %s" % (name, why))
            self.sock.sendto(self.answers[seq].encode(), frm)

    def stop(self):
        self.done = True
        self.thread.join()
        self.sock.close()


def boot(a, work, program, srv, timeout=600, virtual=600, files=(), bins=("mount",), net_extra=""):
    """Boots the guest program with the peer's network and returns its console log and the
    capture of the TAP."""
    image = peer.make_initrd(work, peer.programs(a.userland, program, bins=bins), files=files, size_kb=2048)
    pcap = os.path.join(work, "tap.pcap")
    cmd = peer.emulator(a, "a4000", virtual, ["-m", "64", "-initrd", image,
                                              "-net", "ariadne2,tap=tap0,pcap=" + pcap + net_extra],
                        "console=ttyS0 root=/dev/ram0 " + program)
    status, log = peer.run(cmd, timeout)
    if os.environ.get("NFS_PEER_LOG"):
        with open(os.environ["NFS_PEER_LOG"], "w") as f:
            f.write(log + "\n---- nfspeer ----\n" + srv.log())
        shutil.copy(pcap, os.environ["NFS_PEER_LOG"] + ".pcap")
    return log, pcap


def guest_passed(log):
    peer.no_faults(log)
    peer.check("init: all programs passed" in log, "the guest's program passes", log)


def case_mount_call(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work, faults=("longfh",))
    try:
        log, pcap = boot(a, work, "nfs-mount", srv, timeout=400, virtual=300)
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    handles = re.findall(r"mount: root handle of 192\.0\.2\.1:/export: ([0-9a-f]+) \((\d+) bytes\)", log)
    want = srv.handle().hex()
    peer.check(handles == [(want, "32")] * 2, "the tool prints the root handle of the export twice: %s, want %s" % (handles, want))
    peer.check(re.search(r"MOUNT version 1 at port %d over UDP" % MOUNT_PORT, log) and
               re.search(r"MOUNT version 1 at port %d over TCP" % MOUNT_PORT, log),
               "the port mapper gave MOUNT's ports over UDP and TCP", log)
    if "nfs in the kernel: 0" in log:
        peer.check(log.count("mount: 192.0.2.1:/export on /mnt: No such device") == 2,
                   "without the kernel's nfs mount(2) fails with ENODEV", log)
    peer.check("the server's root handle is 80 bytes, more than 64" in log, "the long version-3 handle is refused", log)
    peer.check("mount: 192.0.2.1 refused /etc: Permission denied" in log, "the server's refusal is reported", log)
    peer.check("mount: 192.0.2.1 refused /export/none: No such file or directory" in log, "a missing path", log)
    peer.check("mount: port mapper: no reply over UDP" in log or "mount: port mapper: send:" in log,
               "a host that does not answer", log)
    plog = srv.log()
    mnts = re.findall(r"^(mount[13]) MNT flavor=1 uid=0 gid=0 machine=nfsguest$", plog, re.M)
    peer.check(mnts.count("mount1") == 4 and mnts.count("mount3") == 1,
               "MNT calls with the guest's AUTH_UNIX credential and node name: %s" % mnts, plog)
    wire_clean(pcap, "the mount calls")
    getports = tshark(pcap, "portmap.prog", "portmap.version", "portmap.proto",
                      filt="portmap.procedure_v2 == 3 && rpc.msgtyp == 0 && ip.dst == %s" % netns.HOST)
    for want in (["100005", "1", "17"], ["100005", "1", "6"], ["100005", "3", "17"]):
        peer.check(want in getports, "GETPORT for MOUNT %s: %s" % (want, getports))
    calls = tshark(pcap, "udp.srcport", "tcp.srcport", "mount.path",
                   filt="(mount.procedure_v1 == 1 || mount.procedure_v3 == 1) && rpc.msgtyp == 0")
    peer.check(len(calls) >= 5 and all(int(c[0] or c[1]) < 1024 for c in calls),
               "MNT calls come from reserved ports: %s" % calls)


CASES = {"server": case_server, "mount-call": case_mount_call}

if __name__ == "__main__":
    peer.case_main(CASES, "nfs-peer-")
