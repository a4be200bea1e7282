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
  ops, ops-tcp names on the mount (create, rename, link, mkdir, rmdir, remove), the host's
               view checked after each step; /proc/mounts and /proc/net/rpc/nfs.
  reads, reads-tcp  files of 0 bytes to 8 MB made on the host, read whole, through mmap and
               after a rewrite; read sizes 1000 to 40000 (UDP); READ sizes on the wire.
  attrcache    the attribute lifetimes growing from acregmin to acregmax, close-to-open,
               a change unseen until the lifetime ran out, noac.
  bad-record   mount(2) with records made by hand: long root handles, no address, a host
               name without its NUL, layout 3, blanks escaped in /proc/mounts.
  bad-replies  the peer's short replies, long handles, unknown types, READ counts above
               the count asked for.
  drops        nftables losing calls and replies over UDP: retransmissions, right data.
  stop-soft    the peer falling silent mid-read: EIO on a soft mount (TCP).
  stop-intr    the peer falling silent: SIGINT ends a wait on a hard, interruptible mount
               within 3 seconds.
  v2-writes, v2-writes-tcp  files of 0 bytes to 8 MB written and read back, append, truncate,
               writes into parts of pages, a shared writable mapping, a server's write error
               reported by fsync and close, each checked on the host; over UDP also write sizes
               1 KB to 32 KB on the wire and the flush task writing after up to 30 s.
  v2-write-stop  the peer falling silent mid-write: EIO to the writer on a soft mount (TCP).
  v2-write-intr  the peer falling silent mid-write on a hard, interruptible mount: SIGINT ends
               the writer's wait within 3 s, and the data arrives once the peer answers again.
  v2-write-drops  nftables losing calls and replies while a 1 MB file is written over UDP.
  v2-dirs, v2-dirs-tcp  listings of 1, 100 and 5,000 entries, a second one from the cache,
               changes on the host between listings, a position the directory lost, replies
               longer than a page.
  v2-bad-dirs  READDIR names past the reply, cookies that never advance, lists that start
               again, cookies that come round over two replies: each listing ends.
  v2-links, v2-links-tcp  symlink and readlink up to 1024 bytes, a host's link, a file removed
               while open under its ".nfs" name until closed, its first REMOVE answered
               "try again later" and sent again 5 s on.
  v2-bad-links READLINK lengths past the reply and past 4088 bytes.
Each guest case checks every packet on the TAP with tshark. NFS_PEER_LOG=FILE keeps the
console, the peer's log and the capture.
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


def per_call(rows):
    """tshark's rows with one line per RPC message: a TCP segment can carry several, each field
    then lists its values with commas (a field given once per frame is repeated)."""
    out = []
    for row in rows:
        cols = [c.split(",") for c in row]
        n = max(len(c) for c in cols)
        for i in range(n):
            out.append([c[i] if i < len(c) else c[-1] for c in cols])
    return out


def wire_clean(pcap, what, checksums=True):
    # A TCP segment sent again overlaps what tshark reassembled already: an error of its
    # reassembly, not of the packet, whose first sending is checked.
    bad = tshark(pcap, "frame.number", "_ws.col.Info",
                 filt="(_ws.malformed || _ws.expert.severity == error) && !tcp.analysis.retransmission && "
                      "!tcp.analysis.fast_retransmission && !tcp.analysis.spurious_retransmission",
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
    """Answers the guest's "step SEQ ACTION ARGS..." datagrams on 192.0.2.1:7001 with the result
    of actions[ACTION](*ARGS) (None for ok, else why it failed); a repeated SEQ gets the same
    answer again without the action running twice."""

    def __init__(self, actions):
        self.actions = actions
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((netns.HOST, 7001))
        self.sock.settimeout(0.5)
        self.done = False
        self.answers = {}
        self.ran = []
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
            seq, text = words[1], words[2]
            if seq not in self.answers:
                args = text.split()
                action = self.actions.get(args[0]) if args else None
                try:
                    why = action(*args[1:]) if action else "no such step"
                except Exception as e:
                    why = "%s: %s" % (type(e).__name__, e)
                self.answers[seq] = "ok" if not why else "fail: " + why
                self.ran.append(text)
                if why:
                    peer.check(False, "host step %s: %s" % (text, why))
            self.sock.sendto(self.answers[seq].encode(), frm)

    def stop(self):
        self.done = True
        self.thread.join()
        self.sock.close()


def export_actions(srv):
    """The host's side of the guest's steps on the export."""
    exp = srv.export
    p = lambda name: os.path.join(exp, name)

    def stat_root(mode, ino, uid, gid):
        st = os.stat(exp)
        if (int(mode, 8), int(ino), int(uid), int(gid)) != (st.st_mode, st.st_ino & 0xffffffff, st.st_uid, st.st_gid):
            return "guest %s %s %s %s, host %o %d %d %d" % (mode, ino, uid, gid, st.st_mode, st.st_ino, st.st_uid, st.st_gid)

    def statfs(bsize, blocks, bavail):
        v = os.statvfs(exp)
        guest, host = int(bsize) * int(blocks), v.f_frsize * v.f_blocks
        if abs(guest - host) > host // 50 + (1 << 20):
            return "guest size %d, host %d" % (guest, host)

    def file(name, mode, size):
        st = os.lstat(p(name))
        if not (stat_regular(st) and st.st_mode & 0o7777 == int(mode, 8) and st.st_size == int(size)):
            return "%s: mode %o size %d" % (name, st.st_mode, st.st_size)

    def directory(name, mode):
        st = os.lstat(p(name))
        if not (os.path.isdir(p(name)) and st.st_mode & 0o7777 == int(mode, 8)):
            return "%s: mode %o" % (name, st.st_mode)

    def moved(old, new):
        if os.path.lexists(p(old)) or not os.path.lexists(p(new)):
            return "%s still there or %s missing: %s" % (old, new, listing(exp))

    def linked(a, b):
        sa, sb = os.lstat(p(a)), os.lstat(p(b))
        if sa.st_ino != sb.st_ino or sa.st_nlink != 2:
            return "inodes %d %d, links %d" % (sa.st_ino, sb.st_ino, sa.st_nlink)

    def gone(name):
        if os.path.lexists(p(name)):
            return "%s is still there" % name

    def make(name, *words):
        with open(p(name), "w") as f:
            f.write(" ".join(words) + "\n")

    def remove_host(name):
        os.remove(p(name))

    def empty():
        if os.listdir(exp):
            return "left: %s" % listing(exp)

    return {"stat-root": stat_root, "statfs": statfs, "file": file, "dir": directory, "moved": moved,
            "linked": linked, "gone": gone, "make": make, "remove-host": remove_host, "empty": empty}


def stat_regular(st):
    return (st.st_mode & 0o170000) == 0o100000


def listing(top):
    out = []
    for d, dirs, files in os.walk(top):
        out += [os.path.relpath(os.path.join(d, n), top) for n in dirs + files]
    return sorted(out)


# The root file system is read-only: the mount points are made in the image.
MOUNT_DIRS = peer.DIRS + tuple("mnt/" + d for d in ("nfs", "a", "b", "c", "d", "soft", "hard"))


def boot(a, work, program, srv, timeout=600, virtual=600, opts=None, files=(), bins=("mount",), actions=None):
    """Boots the guest program with the peer's network and returns its console log and the
    capture of the TAP; actions answer its steps."""
    files = list(files)
    if opts:
        files.append(("test/nfs.opts", opts.encode()))
    image = peer.make_initrd(work, peer.programs(a.userland, program, bins=bins), files=files, size_kb=2048,
                             dirs=MOUNT_DIRS)
    pcap = os.path.join(work, "tap.pcap")
    cmd = peer.emulator(a, "a4000", virtual, ["-m", "64", "-initrd", image, "-net", "ariadne2,tap=tap0,pcap=" + pcap],
                        "console=ttyS0 root=/dev/ram0 " + program)
    steps = Steps(actions or {})
    try:
        status, log = peer.run(cmd, timeout)
    finally:
        steps.stop()
    if os.environ.get("NFS_PEER_LOG"):
        with open(os.environ["NFS_PEER_LOG"], "w") as f:
            f.write(log + "\n---- nfspeer ----\n" + srv.log())
        shutil.copy(pcap, os.environ["NFS_PEER_LOG"] + ".pcap")
    return log, pcap


def guest_calls(pcap):
    """The guest's NFS calls on the wire: (procedure, machine name) of each."""
    return per_call(tshark(pcap, "nfs.procedure_v2", "rpc.auth.machinename",
                           filt="nfs && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))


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


def case_ops(a, work, tcp=False):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work)
    proto = "tcp" if tcp else "udp"
    try:
        log, pcap = boot(a, work, "nfs-ops", srv, timeout=500, virtual=400, opts="vers=2,%s,nolock" % proto,
                         actions=export_actions(srv))
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    m = re.search(r"nfs-ops: mounts: (.*)", log)
    want = "192.0.2.1:/export /mnt/nfs nfs rw,v2,rsize=8192,wsize=8192,hard,%s,nolock,addr=192.0.2.1 0 0" % proto
    peer.check(m and m.group(1) == want, "/proc/mounts: %r, want %r" % (m and m.group(1), want))
    wire_clean(pcap, "the guest's NFS traffic")
    calls = guest_calls(pcap)
    procs = {int(c[0]) for c in calls}
    peer.check({1, 4, 9, 10, 11, 12, 14, 15, 17} <= procs and not procs & {0, 3, 7},
               "on the wire GETATTR, LOOKUP, CREATE, REMOVE, RENAME, LINK, MKDIR, RMDIR and STATFS, "
               "never NULL, ROOT or WRITECACHE: %s" % sorted(procs))
    peer.check(calls and all(c[1] == "nfsguest" for c in calls), "every call carries the node name")
    if tcp:
        peer.check(not tshark(pcap, "frame.number", filt="udp.port == 2049"), "no NFS over UDP on a TCP mount")


READ_FILES = (("z0", 0), ("z1", 1), ("z4095", 4095), ("z4096", 4096), ("z32k", 32768), ("z8m", 8 << 20))


def make_read_files(exp):
    data = {}
    for name, size in READ_FILES:
        data[name] = os.urandom(size)
        with open(os.path.join(exp, name), "wb") as f:
            f.write(data[name])
    return data


def marks(pcap):
    """The guest's "mark LABEL" steps on the wire: (frame number, label), in order."""
    out = []
    for num, payload in tshark(pcap, "frame.number", "data.data", filt="udp.dstport == 7001"):
        text = bytes.fromhex(payload.replace(":", "")).decode("latin-1").split()
        if len(text) == 4 and text[2] == "mark" and (not out or out[-1][1] != text[3]):
            out.append((int(num), text[3]))
    return out


def case_reads(a, work, tcp=False):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work)
    data = make_read_files(srv.export)

    def rewrite(name):
        data[name + "-2"] = os.urandom(len(data[name]))
        path = os.path.join(srv.export, name)
        with open(path, "wb") as f:
            f.write(data[name + "-2"])
        # A rewrite within the same second must still show as a change.
        st = os.stat(path)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2 * 10**9))

    proto = "tcp" if tcp else "udp"
    try:
        # The read sizes over UDP only: they are the mount's, not the transport's.
        log, pcap = boot(a, work, "nfs-read", srv, timeout=900, virtual=800, opts="vers=2,%s,nolock" % proto,
                         files=[] if tcp else [("test/nfs.rsizes", b"")],
                         actions={"rewrite": rewrite, "mark": lambda label: None})
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    got = re.findall(r"nfs-read: (\S+) (\S+) (\d+) ([0-9a-f]{8})", log)
    for label, name, size, h in got:
        want = data[name + "-2"] if label == "rewritten" else data[name]
        peer.check(int(size) == len(want) and int(h, 16) == peer.fnv(want),
                   "%s read of %s: %s bytes, hash %s" % (label, name, size, h))
    labels = [g[0] for g in got]
    peer.check(labels.count("plain") == len(READ_FILES) and "mmap" in labels and "rewritten" in labels and
               len([l for l in labels if l.startswith("rsize")]) == (0 if tcp else 7), "every read reported: %s" % labels)
    wire_clean(pcap, "the reads")
    reads = per_call(tshark(pcap, "frame.number", "nfs.read.count", "nfs.read.offset",
                            filt="nfs.procedure_v2 == 6 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
    ms = marks(pcap)
    before = [r for r in reads if not ms or int(r[0]) < ms[0][0]]
    counts = [int(r[1]) for r in before]
    # The 8 MB file alone needs 1024 calls of 8192 bytes: two pages a call, read ahead.
    peer.check(counts and max(counts) == 8192 and counts.count(8192) >= 1024,
               "READ calls of 8192 bytes (two pages) at rsize 8192: %d calls, %d of 8192" % (len(counts), counts.count(8192)))
    offsets = sorted(int(r[2]) for r in before if int(r[1]) == 8192)
    peer.check(len(set(offsets)) >= 1000, "read-ahead asks for the big file 8 KB at a time: %d offsets" % len(set(offsets)))
    want = {"rsize1024": 1024, "rsize2048": 2048, "rsize4096": 4096, "rsize8192": 8192, "rsize1000": 4096,
            "rsize3000": 2048, "rsize40000": 8192}
    for i, (frame, label) in enumerate(ms):
        end = ms[i + 1][0] if i + 1 < len(ms) else 1 << 40
        seg = [int(r[1]) for r in reads if frame < int(r[0]) < end]
        peer.check(seg and max(seg) == want[label] and sum(seg) >= 32768,
                   "%s: READ counts of %d bytes covering 32 KB: %s" % (label, want[label], seg))
    peer.check(len(ms) == (0 if tcp else 7), "the rsize marks on the wire: %s" % ms)


def case_attrcache(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work)
    path = os.path.join(srv.export, "f")
    with open(path, "wb") as f:
        f.write(b"0123456789")

    def grow(name, size):
        with open(os.path.join(srv.export, name), "ab") as f:
            f.write(b"x" * (int(size) - os.path.getsize(path)))
        st = os.stat(path)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2 * 10**9))

    try:
        log, pcap = boot(a, work, "nfs-attr", srv, timeout=500, virtual=400, actions={"grow": grow})
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    wire_clean(pcap, "the attribute fetches")


def case_bad_record(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work)
    try:
        log, pcap = boot(a, work, "nfs-badrec", srv, timeout=400, virtual=300,
                         files=[("test/nfs.handle", srv.handle().hex().encode())])
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    mounted = re.findall(r"nfs-badrec: mounted: (.*)", log)
    peer.check(any(",addr=a\\040b\\011c\\134d " in m for m in mounted),
               "the host name is escaped in /proc/mounts: %s" % mounted)
    peer.check("NFS: mount program didn't pass remote address!" in log, "the address of 0 is named", log)
    peer.check("nfs warning: mount version older than kernel" in log, "the layout-3 record is warned of", log)
    peer.check(any(" nfs rw,v2," in m for m in mounted[-2:]), "the layout-3 record mounts version 2: %s" % mounted)
    long_names = [m for m in mounted if "addr=hhhh" in m]
    for m in long_names:
        name = re.search(r"addr=(h+)", m).group(1)
        peer.check(len(name) <= 256, "the host name without a NUL is cut to its field: %d bytes" % len(name))
    wire_clean(pcap, "the mounts")


def case_bad_replies(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work, faults=("short", "longfh", "readcount", "badtype"))
    data = {}
    for name, size in (("ok", 5000), ("bad-short", 20000), ("bad-longfh", 20000), ("bad-readcount", 20000),
                       ("bad-badtype", 20000)):
        data[name] = os.urandom(size)
        with open(os.path.join(srv.export, name), "wb") as f:
            f.write(data[name])
    try:
        log, pcap = boot(a, work, "nfs-badreply", srv, timeout=400, virtual=300)
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    for name, size, h in re.findall(r"nfs-badreply: (\S+) (\d+) ([0-9a-f]{8})", log):
        peer.check(int(size) == len(data[name]) and int(h, 16) == peer.fnv(data[name]), "%s read exactly" % name)
    peer.check(log.count("nfs-badreply: ") == 2, "both reads reported", log)


def case_stop(a, work, intr=False):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    # Soft: silent after the first READ calls; intr: silent when the guest asks.
    srv = Server(a, work, extra=() if intr else ("--silent-after-reads", "4"))
    with open(os.path.join(srv.export, "big"), "wb") as f:
        f.write(os.urandom(1 << 20))

    def silence():
        srv.signal(signal.SIGUSR1)

    try:
        log, pcap = boot(a, work, "nfs-stop", srv, timeout=500, virtual=400,
                         files=[("test/nfs.mode", b"intr" if intr else b"soft")], actions={"silence": silence})
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    if intr:
        calls = per_call(tshark(pcap, "rpc.xid", filt="nfs.procedure_v2 == 1 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
        xids = [r[0] for r in calls]
        peer.check(len(xids) > len(set(xids)), "the unanswered GETATTR is sent again: %d calls, %d xids" % (len(xids), len(set(xids))))
    else:
        peer.check("nfs: server 192.0.2.1 not responding, timed out" in log, "the soft mount says the server timed out", log)
    wire_clean(pcap, "the calls to the silent server")


def case_drops(a, work):
    netns.isolate()
    tap = netns.tap("tap0")
    netns.host_via_veth(tap)
    srv = Server(a, work)
    data = {"z32k": os.urandom(32768), "z1m": os.urandom(1 << 20)}
    for name, b in data.items():
        with open(os.path.join(srv.export, name), "wb") as f:
            f.write(b)
    # Every 9th call of the guest to the server and every 7th reply of the server are lost.
    netns.drop_guest_frames(tap, "udp dport 2049 numgen inc mod 9 4")
    netns.drop_host_frames("udp sport 2049 numgen inc mod 7 3")
    try:
        log, pcap = boot(a, work, "nfs-drops", srv, timeout=600, virtual=500)
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    got = re.findall(r"nfs-drops: (\S+) (\d+) ([0-9a-f]{8})", log)
    peer.check(len(got) == 2, "both files reported", log)
    for name, size, h in got:
        peer.check(int(size) == len(data[name]) and int(h, 16) == peer.fnv(data[name]), "%s reads right through the drops" % name)
    calls = [r[0] for r in per_call(tshark(pcap, "rpc.xid", filt="nfs && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))]
    peer.check(len(calls) - len(set(calls)) >= 5, "retransmissions on the wire: %d calls, %d xids" % (len(calls), len(set(calls))))
    wire_clean(pcap, "the calls and replies")


# ---- version 2: writes, directories, links ----

SILLY = re.compile(r"^\.nfs[0-9a-f]{16}$")


def v2_actions(srv):
    """The host's checks of the write, directory and link cases."""
    exp = srv.export
    p = lambda name: os.path.join(exp, name)

    def hash_(name, size, h):
        with open(p(name), "rb") as f:
            data = f.read()
        if len(data) != int(size) or peer.fnv(data) != int(h, 16):
            return "%s: %d bytes, hash %08x; the guest wrote %s bytes, hash %s" % (name, len(data), peer.fnv(data), size, h)

    def pieces():
        want = bytearray(8050)
        want[0:100] = b"a" * 100
        want[100:200] = b"b" * 100
        want[300:400] = b"c" * 100
        want[8000:8050] = b"d" * 50
        with open(p("pieces"), "rb") as f:
            if f.read() != bytes(want):
                return "pieces differ from what the guest wrote"

    def names(d, count, s, mix):
        got_sum = got_mix = 0
        entries = os.listdir(p(d)) + [".", ".."]
        for n in entries:
            h = peer.fnv(n.encode())
            got_sum = (got_sum + h) & 0xffffffff
            got_mix ^= (h * 2654435761) & 0xffffffff
        if (len(entries), got_sum, got_mix) != (int(count), int(s, 16), int(mix, 16)):
            return "%s: host %d names %08x %08x, guest %s %s %s" % (d, len(entries), got_sum, got_mix, count, s, mix)

    def change(d):
        for i in range(50):
            open(p("%s/new%03d" % (d, i)), "w").close()
        for i in range(20):
            os.remove(p("%s/f%03d" % (d, i)))

    def shrink(d):
        for n in sorted(os.listdir(p(d)))[100:]:
            os.remove(p(d + "/" + n))

    def link(name, text):
        if os.readlink(p(name)) != text:
            return "%s -> %r" % (name, os.readlink(p(name)))

    def linklen(name, n):
        if len(os.readlink(p(name))) != int(n):
            return "%s: %d bytes" % (name, len(os.readlink(p(name))))

    def gone(name):
        if os.path.lexists(p(name)):
            return "%s is there" % name

    def hostlink(name, n):
        os.symlink("".join(chr(65 + i % 26) for i in range(int(n))), p(name))

    def hidden(n):
        # The removal runs in the background: give it a few seconds.
        for _ in range(50):
            silly = [x for x in os.listdir(exp) if SILLY.match(x)]
            if len(silly) == int(n) and not os.path.exists(p("held")):
                return None
            time.sleep(0.2)
        return "hidden names: %s, all: %s" % (silly, sorted(os.listdir(exp)))

    # The server that falls silent mid-write does so by itself; ganesha's case stops it here.
    return {"hash": hash_, "pieces": pieces, "mark": lambda label: None, "silence": lambda: None,
            "names": names, "change": change,
            "shrink": shrink, "link": link, "linklen": linklen, "gone": gone, "hostlink": hostlink, "hidden": hidden}


def guest_v2(a, work, program, srv, opts, files=(), timeout=900, virtual=800):
    try:
        log, pcap = boot(a, work, program, srv, timeout=timeout, virtual=virtual, opts=opts, files=files,
                         actions=v2_actions(srv))
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    return log, pcap


def case_v2_writes(a, work, tcp=False):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work, faults=("writeerr",))
    proto = "tcp" if tcp else "udp"
    files = [] if tcp else [("test/nfs.wsizes", b""), ("test/nfs.flushd", b"")]
    log, pcap = guest_v2(a, work, "nfs-write", srv, "vers=2,%s,nolock" % proto, files=files)
    wire_clean(pcap, "the writes")
    writes = per_call(tshark(pcap, "frame.number", "nfs.write.totalcount",
                             filt="nfs.procedure_v2 == 8 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
    ms = marks(pcap)
    before = [int(w[1]) for w in writes if not ms or int(w[0]) < ms[0][0]]
    peer.check(before and max(before) == 8192 and before.count(8192) >= 1024,
               "WRITE calls of two pages at wsize 8192: %d calls, %d of 8192" % (len(before), before.count(8192)))
    if tcp:
        return
    m = re.search(r"nfs-write: the flush task wrote after (\d+) ms", log)
    peer.check(m and 4800 <= int(m.group(1)) <= 38000, "the flush task wrote a file left open after its 5 s: %s" % (m and m.group(0)))
    want = {"wsize1024": 1024, "wsize2048": 2048, "wsize4096": 4096, "wsize8192": 8192, "wsize32768": 8192}
    peer.check([l for _, l in ms] == list(want), "the wsize marks on the wire: %s" % ms)
    for i, (frame, label) in enumerate(ms):
        end = ms[i + 1][0] if i + 1 < len(ms) else 1 << 40
        seg = [int(w[1]) for w in writes if frame < int(w[0]) < end]
        peer.check(seg and max(seg) == want[label] and sum(seg) >= 32768,
                   "%s: WRITE counts of %d bytes covering 32 KB: %s" % (label, want[label], seg))


def case_v2_write_stop(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work, extra=("--silent-after-writes", "3"))
    log, pcap = guest_v2(a, work, "nfs-write", srv, None, files=[("test/nfs.stop", b"")], timeout=600, virtual=500)
    peer.check(re.search(r"nfs-write: EIO after \d+ ms", log), "the writer saw EIO", log)
    wire_clean(pcap, "the writes to the silent server")


def case_v2_write_intr(a, work):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work)
    actions = v2_actions(srv)
    actions["silence"] = lambda: srv.signal(signal.SIGUSR1)
    actions["speak"] = lambda: srv.signal(signal.SIGUSR2)

    def waited(size):
        st = os.stat(os.path.join(srv.export, "waited"))
        if st.st_size != int(size):
            return "waited: %d bytes" % st.st_size

    actions["waited"] = waited
    try:
        log, pcap = boot(a, work, "nfs-write", srv, timeout=600, virtual=500, files=[("test/nfs.intr", b"")],
                         actions=actions)
    finally:
        srv.stop()
        netns.cleanup()
    guest_passed(log)
    wire_clean(pcap, "the writes to the silenced server")


def case_v2_write_drops(a, work):
    netns.isolate()
    tap = netns.tap("tap0")
    netns.host_via_veth(tap)
    srv = Server(a, work)
    # CREATE is not idempotent and the peer keeps no replies to send again: the file is there.
    open(os.path.join(srv.export, "w1m"), "w").close()
    netns.drop_guest_frames(tap, "udp dport 2049 numgen inc mod 9 4")
    netns.drop_host_frames("udp sport 2049 numgen inc mod 7 3")
    log, pcap = guest_v2(a, work, "nfs-write", srv, "vers=2,udp,nolock", files=[("test/nfs.quick", b"")])
    calls = [r[0] for r in per_call(tshark(pcap, "rpc.xid", filt="nfs.procedure_v2 == 8 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))]
    peer.check(len(calls) - len(set(calls)) >= 3, "WRITEs sent again: %d calls, %d xids" % (len(calls), len(set(calls))))
    wire_clean(pcap, "the writes through the drops")


def make_dirs(exp, bad):
    sets = (("bad-names", 5), ("bad-stuckcookie", 300), ("bad-loopcookie", 300), ("bad-cyclecookie", 300),
            ("bad-zerocookie", 300)) if bad else \
        (("d1", 1), ("d100", 100), ("d5000", 5000), ("bad-overfull", 300))
    for d, n in sets:
        os.makedirs(os.path.join(exp, d))
        for i in range(n):
            open(os.path.join(exp, d, "f%03d" % i), "w").close()


def case_v2_dirs(a, work, tcp=False, bad=False):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work, faults=("names", "stuckcookie", "loopcookie", "cyclecookie", "zerocookie") if bad else ("overfull",))
    make_dirs(srv.export, bad)
    log, pcap = guest_v2(a, work, "nfs-dirs", srv, "vers=2,%s,nolock" % ("tcp" if tcp else "udp"),
                         files=[("test/nfs.bad", b"")] if bad else [])
    if bad:
        peer.check("NFS: readdir reply truncated!" in log, "the cut list is reported", log)
        peer.check(log.count("does not advance: the listing ends") >= 3, "the cookies that lead back are reported", log)
        peer.check("comes back: the listing ends" in log, "the cookies that come round are reported", log)
        return
    wire_clean(pcap, "the listings")


def case_v2_links(a, work, tcp=False, bad=False):
    netns.isolate()
    netns.tap("tap0", "%s/%d" % (netns.HOST, netns.PREFIX))
    srv = Server(a, work, faults=("names", "longlink") if bad else ("jukebox",))
    if bad:
        os.symlink("the-real-target", os.path.join(srv.export, "bad-names-link"))
        os.symlink("short", os.path.join(srv.export, "bad-longlink-link"))
    log, pcap = guest_v2(a, work, "nfs-links", srv, "vers=2,%s,nolock" % ("tcp" if tcp else "udp"),
                         files=[("test/nfs.bad", b"")] if bad else [])
    if bad:
        return
    wire_clean(pcap, "the links and the delayed unlink")
    removes = [r for r in per_call(tshark(pcap, "frame.time_relative", "nfs.name",
                                          filt="nfs.procedure_v2 == 10 && rpc.msgtyp == 0 && ip.src == %s" % netns.GUEST))
               if SILLY.match(r[1])]
    peer.check(len(removes) == 2 and len({r[1] for r in removes}) == 1,
               "two REMOVE calls of the hidden name: %s" % removes)
    if len(removes) == 2:
        gap = float(removes[1][0]) - float(removes[0][0])
        peer.check(4.5 <= gap <= 8, "the REMOVE answered 'later' is sent again 5 s on: %.2f s" % gap)


CASES = {"server": case_server, "mount-call": case_mount_call,
         "ops": case_ops, "ops-tcp": lambda a, w: case_ops(a, w, tcp=True),
         "v2-writes": case_v2_writes, "v2-writes-tcp": lambda a, w: case_v2_writes(a, w, tcp=True),
         "v2-write-stop": case_v2_write_stop, "v2-write-intr": case_v2_write_intr, "v2-write-drops": case_v2_write_drops,
         "v2-dirs": case_v2_dirs, "v2-dirs-tcp": lambda a, w: case_v2_dirs(a, w, tcp=True),
         "v2-bad-dirs": lambda a, w: case_v2_dirs(a, w, bad=True),
         "v2-links": case_v2_links, "v2-links-tcp": lambda a, w: case_v2_links(a, w, tcp=True),
         "v2-bad-links": lambda a, w: case_v2_links(a, w, bad=True),
         "stop-soft": case_stop, "stop-intr": lambda a, w: case_stop(a, w, intr=True), "drops": case_drops, "attrcache": case_attrcache, "bad-replies": case_bad_replies, "bad-record": case_bad_record, "reads": case_reads, "reads-tcp": lambda a, w: case_reads(a, w, tcp=True)}

if __name__ == "__main__":
    peer.case_main(CASES, "nfs-peer-")
