#!/usr/bin/python3
"""A version-3 NFS server for the client's tests that can misbehave: NFS version 3 (RFC 1813)
and MOUNT version 3 over UDP and TCP, serving one host folder as "/export".

    nfs3peer.py --export DIR --log FILE [--port 2049] [--mount-port 20048] [--fault F ...]

Faults, each for objects whose names start as given (none is on unless named with --fault):
  jukebox   LOOKUP and REMOVE of "jb-*" answer JUKEBOX twice, then work; "jbx-*" always
  notsupp   CREATE of "nx-*": NOTSUPP for the exclusive and the guarded modes; of "nxall-*"
            for every mode; MKNOD of "nx-*"
  nohandle  CREATE of "nofh-*" answers without the new file's handle and attributes; of
            "nofh-dir-*" also puts a directory in the new file's place first
  access    ACCESS of "acc-*" grants READ alone
  shortwrite WRITE to "short-*" takes at most half of what is sent
  verifier  the first COMMIT of "verf-*" answers with a new write verifier (a server that
            restarted), which every later reply carries
  cutdir    READDIR and READDIRPLUS answer at most 3 entries a call
  smallmax  FSINFO gives 6000 as the largest READ and WRITE, and READ and WRITE take no more
  stuck     READDIR and READDIRPLUS of "stuck-*" give every entry the cookie 1
  malformed "bad-count*" READ counts that differ from the data's length, "bad-more*" READ
            counts above the count asked for, "bad-type*" attributes of type 9, "bad-fh*"
            LOOKUP handles of 80 bytes, "bad-cut*" LOOKUP and GETATTR replies cut inside the
            attributes,
            "bad-link*" READLINK paths of 5000 bytes, "bad-names*" READDIR names that run past
            the reply
  anyhandle an 8-byte handle the server never gave names the exported folder
Every call is logged as "TIME PROC name=... more" on a line. SIGUSR1 stops answering, SIGUSR2
resumes.
"""
import argparse, os, signal, socket, socketserver, stat, struct, sys, threading, time

NFS_PROG, MOUNT_PROG = 100003, 100005
OK, PERM, NOENT, IO, ACCES, EXIST, NOTDIR, ISDIR, INVAL, NOTEMPTY, STALE = 0, 1, 2, 5, 13, 17, 20, 21, 22, 66, 70
BADHANDLE, NOTSUPP, JUKEBOX = 10001, 10004, 10008
FH_LEN = 20
# The largest READ, and with "smallmax" WRITE, that FSINFO gives: not a whole number of pages.
SMALL_MAX = 6000
NAMES = ["null", "getattr", "setattr", "lookup", "access", "readlink", "read", "write", "create", "mkdir",
         "symlink", "mknod", "remove", "rmdir", "rename", "link", "readdir", "readdirplus", "fsstat", "fsinfo",
         "pathconf", "commit"]


class Args:
    def __init__(self, data):
        self.d, self.at = data, 0

    def u32(self):
        v = struct.unpack_from("!I", self.d, self.at)[0]
        self.at += 4
        return v

    def u64(self):
        v = struct.unpack_from("!Q", self.d, self.at)[0]
        self.at += 8
        return v

    def opaque(self, n=None):
        if n is None:
            n = self.u32()
        b = self.d[self.at:self.at + n]
        if len(b) != n:
            raise ValueError("short")
        self.at += (n + 3) // 4 * 4
        return b

    def sattr(self):
        out = {}
        for key in ("mode", "uid", "gid"):
            if self.u32():
                out[key] = self.u32()
        if self.u32():
            out["size"] = self.u64()
        for key in ("atime", "mtime"):
            how = self.u32()
            if how == 2:
                out[key] = (self.u32(), self.u32())
            elif how == 1:
                out[key] = "now"
        return out


def u32(v):
    return struct.pack("!I", v & 0xffffffff)


def u64(v):
    return struct.pack("!Q", v & 0xffffffffffffffff)


def opaque(b):
    return u32(len(b)) + b + bytes(-len(b) % 4)


class Peer:
    def __init__(self, a):
        self.root = os.path.realpath(a.export)
        self.faults = set(a.fault or ())
        self.logf = open(a.log, "a", buffering=1)
        self.paths = {}
        self.counts = {}
        self.silent = False
        self.verifier = 1
        self.restarted = False
        self.lock = threading.Lock()
        self.root_fh = self.handle(self.root)

    def log(self, text):
        self.logf.write("%.3f %s\n" % (time.time(), text))

    def handle(self, path):
        st = os.lstat(path)
        self.paths[st.st_ino] = path
        return struct.pack("!HHIQ", 0x5433, 0, st.st_dev & 0xffffffff, st.st_ino) + bytes(FH_LEN - 16)

    def path_of(self, fh):
        if len(fh) != FH_LEN:
            # The kernel's own suite has no MOUNT of its own: its made-up handle is the root.
            return self.root if "anyhandle" in self.faults and len(fh) == 8 else None
        ino = struct.unpack_from("!Q", fh, 8)[0]
        p = self.paths.get(ino)
        if p is None or not os.path.lexists(p) or os.lstat(p).st_ino != ino:
            return None
        return p

    def fault(self, name, what, prefix):
        return what in self.faults and os.path.basename(name).startswith(prefix)

    # ---- attributes ----
    def fattr(self, path):
        st = os.lstat(path)
        kind = {stat.S_IFREG: 1, stat.S_IFDIR: 2, stat.S_IFBLK: 3, stat.S_IFCHR: 4, stat.S_IFLNK: 5,
                stat.S_IFSOCK: 6, stat.S_IFIFO: 7}.get(stat.S_IFMT(st.st_mode), 1)
        if self.fault(path, "malformed", "bad-type"):
            kind = 9
        dev = st.st_rdev
        return struct.pack("!IIIII", kind, st.st_mode & 0o7777, st.st_nlink, st.st_uid, st.st_gid) + \
            u64(st.st_size) + u64(st.st_blocks * 512) + u32(os.major(dev)) + u32(os.minor(dev)) + \
            u64(1) + u64(st.st_ino) + self.times(st)

    @staticmethod
    def times(st):
        return b"".join(u32(int(t)) + u32(int(t * 1e9) % 1000000000) for t in (st.st_atime, st.st_mtime, st.st_ctime))

    def post_op(self, path):
        try:
            return u32(1) + self.fattr(path)
        except (OSError, TypeError):
            return u32(0)

    def wcc(self, path, pre=None):
        out = u32(0) if pre is None else u32(1) + pre
        return out + self.post_op(path)

    def pre(self, path):
        try:
            st = os.lstat(path)
        except OSError:
            return None
        return u64(st.st_size) + u32(int(st.st_mtime)) + u32(int(st.st_mtime * 1e9) % 1000000000) + \
            u32(int(st.st_ctime)) + u32(int(st.st_ctime * 1e9) % 1000000000)

    def apply_sattr(self, path, s):
        if "mode" in s:
            os.chmod(path, s["mode"] & 0o7777)
        if "uid" in s or "gid" in s:
            os.lchown(path, s.get("uid", -1), s.get("gid", -1))
        if "size" in s:
            os.truncate(path, s["size"])
        if "atime" in s or "mtime" in s:
            st = os.lstat(path)
            t = lambda v, old: time.time() if v == "now" else v[0] + v[1] / 1e9
            os.utime(path, (t(s["atime"], 0) if "atime" in s else st.st_atime,
                            t(s["mtime"], 0) if "mtime" in s else st.st_mtime))

    # ---- calls ----
    def call(self, proc, a, prog):
        if prog == MOUNT_PROG:
            return self.mount_call(proc, a)
        name = NAMES[proc] if proc < len(NAMES) else str(proc)
        fn = getattr(self, "nfs_" + name, None)
        if fn is None:
            return None
        return fn(a)

    def mount_call(self, proc, a):
        if proc == 0:
            return b""
        if proc == 1:
            path = a.opaque().decode("latin-1")
            self.log("mnt path=%s" % path)
            if path != "/export":
                return u32(ACCES)
            return u32(0) + opaque(self.root_fh) + u32(1) + u32(1)
        if proc == 3:
            return b""
        if proc == 5:
            return u32(1) + opaque(b"/export") + u32(0) + u32(0)
        return b""

    def counted(self, key):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1
            return self.counts[key]

    def jukebox(self, what, name):
        if "jukebox" not in self.faults:
            return False
        if name.startswith("jbx-"):
            return True
        return name.startswith("jb-") and self.counted((what, name)) <= 2

    def dir_and_name(self, a):
        d = self.path_of(a.opaque())
        name = a.opaque().decode("latin-1")
        return d, name

    def nfs_null(self, a):
        return b""

    def nfs_getattr(self, a):
        p = self.path_of(a.opaque())
        self.log("getattr name=%s" % (p and os.path.basename(p)))
        if p is None:
            return u32(STALE)
        r = u32(0) + self.fattr(p)
        if self.fault(p, "malformed", "bad-cut"):
            return r[:4 + 5 * 4]
        return r

    def nfs_setattr(self, a):
        p = self.path_of(a.opaque())
        s = a.sattr()
        self.log("setattr name=%s %s" % (p and os.path.basename(p), sorted(s.items())))
        if p is None:
            return u32(STALE) + self.wcc(None)
        pre = self.pre(p)
        try:
            self.apply_sattr(p, s)
        except OSError as e:
            return u32(e.errno) + self.wcc(p, pre)
        return u32(0) + self.wcc(p, pre)

    def nfs_lookup(self, a):
        d, name = self.dir_and_name(a)
        self.log("lookup name=%s" % name)
        if d is None:
            return u32(STALE) + u32(0)
        if self.jukebox("lookup", name):
            return u32(JUKEBOX) + self.post_op(d)
        p = os.path.normpath(os.path.join(d, name))
        if not p.startswith(self.root):
            p = self.root
        if "/" in name or not os.path.lexists(p):
            return u32(NOENT) + self.post_op(d)
        fh = self.handle(p)
        if self.fault(name, "malformed", "bad-fh"):
            fh = b"\xaa" * 80
        r = u32(0) + opaque(fh) + self.post_op(p) + self.post_op(d)
        if self.fault(name, "malformed", "bad-cut"):
            return r[:4 + 4 + FH_LEN + 4 + 5 * 4]
        return r

    def nfs_access(self, a):
        p = self.path_of(a.opaque())
        want = a.u32()
        self.log("access name=%s bits=0x%x" % (p and os.path.basename(p), want))
        if p is None:
            return u32(STALE) + u32(0)
        grant = 0x01 if self.fault(p, "access", "acc-") else want
        return u32(0) + self.post_op(p) + u32(grant & want)

    def nfs_readlink(self, a):
        p = self.path_of(a.opaque())
        self.log("readlink name=%s" % (p and os.path.basename(p)))
        if p is None:
            return u32(STALE) + u32(0)
        if self.fault(p, "malformed", "bad-link"):
            return u32(0) + self.post_op(p) + opaque(b"L" * 5000)
        try:
            return u32(0) + self.post_op(p) + opaque(os.fsencode(os.readlink(p)))
        except OSError:
            return u32(INVAL) + self.post_op(p)

    def nfs_read(self, a):
        p = self.path_of(a.opaque())
        offset, count = a.u64(), a.u32()
        self.log("read name=%s offset=%d count=%d" % (p and os.path.basename(p), offset, count))
        if p is None:
            return u32(STALE) + u32(0)
        if os.path.isdir(p):
            return u32(ISDIR) + self.post_op(p)
        with open(p, "rb") as f:
            f.seek(offset)
            want = count * 2 if self.fault(p, "malformed", "bad-more") else count
            if "smallmax" in self.faults:
                want = min(want, SMALL_MAX)
            data = f.read(want)
            eof = 1 if offset + len(data) >= os.fstat(f.fileno()).st_size else 0
        n = len(data)
        if self.fault(p, "malformed", "bad-count") and n >= 4:
            return u32(0) + self.post_op(p) + u32(n) + u32(eof) + opaque(data[:n - 4])
        return u32(0) + self.post_op(p) + u32(n) + u32(eof) + opaque(data)

    def nfs_write(self, a):
        p = self.path_of(a.opaque())
        offset, count, stable = a.u64(), a.u32(), a.u32()
        data = a.opaque()
        self.log("write name=%s offset=%d count=%d stable=%d" % (p and os.path.basename(p), offset, count, stable))
        if p is None:
            return u32(STALE) + self.wcc(None)
        pre = self.pre(p)
        if self.fault(p, "shortwrite", "short-") and len(data) > 1:
            data = data[:len(data) // 2]
        if "smallmax" in self.faults:
            data = data[:SMALL_MAX]
        with open(p, "r+b") as f:
            f.seek(offset)
            f.write(data)
            if stable:
                os.fsync(f.fileno())
        return u32(0) + self.wcc(p, pre) + u32(len(data)) + u32(2 if stable else 0) + u64(self.verifier)

    def nfs_commit(self, a):
        p = self.path_of(a.opaque())
        offset, count = a.u64(), a.u32()
        self.log("commit name=%s offset=%d count=%d" % (p and os.path.basename(p), offset, count))
        if p is not None and self.fault(p, "verifier", "verf-") and not self.restarted:
            self.restarted = True
            self.verifier += 1
        if p is None:
            return u32(STALE) + self.wcc(None)
        return u32(0) + self.wcc(p) + u64(self.verifier)

    def made(self, p, d, pre):
        return u32(0) + u32(1) + opaque(self.handle(p)) + self.post_op(p) + self.wcc(d, pre)

    def nfs_create(self, a):
        d, name = self.dir_and_name(a)
        how = a.u32()
        s = a.sattr() if how != 2 else {}
        verf = a.opaque(8) if how == 2 else b""
        self.log("create name=%s how=%d verf=%s %s" % (name, how, verf.hex(), sorted(s.items())))
        if d is None:
            return u32(STALE) + self.wcc(None)
        pre = self.pre(d)
        if (how != 0 and self.fault(name, "notsupp", "nx-")) or self.fault(name, "notsupp", "nxall-"):
            return u32(NOTSUPP) + self.wcc(d, pre)
        p = os.path.join(d, name)
        if how != 0 and os.path.lexists(p):
            return u32(EXIST) + self.wcc(d, pre)
        with open(p, "ab"):
            pass
        self.apply_sattr(p, s)
        if self.fault(name, "nohandle", "nofh-dir-"):
            # Another client replaced the new file with a directory before the reply went.
            os.unlink(p)
            os.mkdir(p, 0o700)
        if self.fault(name, "nohandle", "nofh-"):
            return u32(0) + u32(0) + u32(0) + self.wcc(d, pre)
        return self.made(p, d, pre)

    def nfs_mkdir(self, a):
        d, name = self.dir_and_name(a)
        s = a.sattr()
        self.log("mkdir name=%s %s" % (name, sorted(s.items())))
        if d is None:
            return u32(STALE) + self.wcc(None)
        pre, p = self.pre(d), os.path.join(d, name)
        try:
            os.mkdir(p, s.get("mode", 0o755) & 0o7777)
            os.chmod(p, s.get("mode", 0o755) & 0o7777)
        except OSError as e:
            return u32(e.errno) + self.wcc(d, pre)
        return self.made(p, d, pre)

    def nfs_symlink(self, a):
        d, name = self.dir_and_name(a)
        a.sattr()
        target = a.opaque()
        self.log("symlink name=%s target=%s" % (name, target[:40]))
        if d is None:
            return u32(STALE) + self.wcc(None)
        pre, p = self.pre(d), os.path.join(d, name)
        try:
            os.symlink(target, p)
        except OSError as e:
            return u32(e.errno) + self.wcc(d, pre)
        return self.made(p, d, pre)

    def nfs_mknod(self, a):
        d, name = self.dir_and_name(a)
        kind = a.u32()
        s = a.sattr()
        major = minor = None
        if kind in (3, 4):
            major, minor = a.u32(), a.u32()
        self.log("mknod name=%s type=%d dev=%s,%s %s" % (name, kind, major, minor, sorted(s.items())))
        if d is None:
            return u32(STALE) + self.wcc(None)
        pre, p = self.pre(d), os.path.join(d, name)
        if self.fault(name, "notsupp", "nx-"):
            return u32(NOTSUPP) + self.wcc(d, pre)
        fmt = {3: stat.S_IFBLK, 4: stat.S_IFCHR, 6: stat.S_IFSOCK, 7: stat.S_IFIFO}.get(kind)
        if fmt is None:
            return u32(21 if kind == 2 else INVAL) + self.wcc(d, pre)
        try:
            os.mknod(p, fmt | (s.get("mode", 0o644) & 0o7777), os.makedev(major or 0, minor or 0))
        except OSError as e:
            return u32(e.errno) + self.wcc(d, pre)
        return self.made(p, d, pre)

    def nfs_remove(self, a, rmdir=False):
        d, name = self.dir_and_name(a)
        self.log("%s name=%s" % ("rmdir" if rmdir else "remove", name))
        if d is None:
            return u32(STALE) + self.wcc(None)
        pre = self.pre(d)
        if not rmdir and self.jukebox("remove", name):
            return u32(JUKEBOX) + self.wcc(d, pre)
        try:
            (os.rmdir if rmdir else os.remove)(os.path.join(d, name))
        except OSError as e:
            return u32(e.errno) + self.wcc(d, pre)
        return u32(0) + self.wcc(d, pre)

    def nfs_rmdir(self, a):
        return self.nfs_remove(a, rmdir=True)

    def nfs_rename(self, a):
        d1, n1 = self.dir_and_name(a)
        d2, n2 = self.dir_and_name(a)
        self.log("rename name=%s to=%s" % (n1, n2))
        if d1 is None or d2 is None:
            return u32(STALE) + self.wcc(None) + self.wcc(None)
        p1, p2 = self.pre(d1), self.pre(d2)
        try:
            os.rename(os.path.join(d1, n1), os.path.join(d2, n2))
        except OSError as e:
            return u32(e.errno) + self.wcc(d1, p1) + self.wcc(d2, p2)
        for ino, path in list(self.paths.items()):
            if path == os.path.join(d1, n1) or path.startswith(os.path.join(d1, n1) + "/"):
                self.paths[ino] = os.path.join(d2, n2) + path[len(os.path.join(d1, n1)):]
        return u32(0) + self.wcc(d1, p1) + self.wcc(d2, p2)

    def nfs_link(self, a):
        p = self.path_of(a.opaque())
        d, name = self.dir_and_name(a)
        self.log("link name=%s" % name)
        if p is None or d is None:
            return u32(STALE) + u32(0) + self.wcc(None)
        pre = self.pre(d)
        try:
            os.link(p, os.path.join(d, name))
        except OSError as e:
            return u32(e.errno) + self.post_op(p) + self.wcc(d, pre)
        return u32(0) + self.post_op(p) + self.wcc(d, pre)

    def nfs_readdir(self, a, plus=False):
        d = self.path_of(a.opaque())
        cookie = a.u64()
        a.opaque(8)
        if plus:
            dircount, count = a.u32(), a.u32()
        else:
            dircount = count = a.u32()
        base = os.path.basename(d) if d else None
        self.log("%s name=%s cookie=%d dircount=%d count=%d" % ("readdirplus" if plus else "readdir", base, cookie,
                                                                dircount, count))
        if d is None:
            return u32(STALE) + u32(0)
        if not os.path.isdir(d):
            return u32(NOTDIR) + self.post_op(d)
        names = [".", ".."] + sorted(os.listdir(d))
        out, room, n = b"", count - 200, 0
        limit = 3 if "cutdir" in self.faults else 1 << 30
        stuck = self.fault(d, "stuck", "stuck-")
        bad_names = self.fault(d, "malformed", "bad-names")
        eof = 1
        for i in range(cookie, len(names)):
            name = names[i]
            p = os.path.normpath(os.path.join(d, name))
            if not p.startswith(self.root):
                p = self.root
            st = os.lstat(p)
            if bad_names:
                # A name of 200 bytes of which 9 are in the reply, which ends there.
                return u32(0) + self.post_op(d) + u64(1) + u32(1) + u64(st.st_ino) + u32(200) + b"123456789"
            ent = u32(1) + u64(st.st_ino) + opaque(os.fsencode(name)) + u64(1 if stuck else i + 1)
            if plus:
                ent += self.post_op(p) + u32(1) + opaque(self.handle(p))
            if n >= limit or len(out) + len(ent) > room:
                eof = 0
                break
            out += ent
            n += 1
        return u32(0) + self.post_op(d) + u64(0x1122334455667788) + out + u32(0) + u32(eof)

    def nfs_readdirplus(self, a):
        return self.nfs_readdir(a, plus=True)

    def nfs_fsstat(self, a):
        p = self.path_of(a.opaque())
        self.log("fsstat")
        if p is None:
            return u32(STALE) + u32(0)
        return u32(0) + self.post_op(p) + u64(1 << 30) + u64(1 << 29) + u64(1 << 28) + u64(1000) + u64(500) + \
            u64(400) + u32(0)

    def nfs_fsinfo(self, a):
        p = self.path_of(a.opaque())
        self.log("fsinfo")
        if p is None:
            return u32(STALE) + u32(0)
        # A read maximum that is not a power of two: the client must hold its reads to it.
        wtmax = SMALL_MAX if "smallmax" in self.faults else 32768
        return u32(0) + self.post_op(p) + u32(SMALL_MAX) + u32(8192) + u32(512) + u32(wtmax) + u32(8192) + u32(512) + \
            u32(2048) + u64((1 << 40) - 1) + u32(1) + u32(0) + u32(0x1b)

    def nfs_pathconf(self, a):
        p = self.path_of(a.opaque())
        self.log("pathconf")
        return u32(0) + self.post_op(p) + u32(32000) + u32(255) + u32(1) + u32(0) + u32(0) + u32(1)


def reply(peer, data):
    """The reply message to one call, or None for none."""
    if len(data) < 40:
        return None
    xid, mtype, rpcvers, prog, vers, proc = struct.unpack_from("!6I", data)
    if mtype != 0:
        return None
    a = Args(data)
    a.at = 24
    try:
        a.u32()
        a.opaque()
        a.u32()
        a.opaque()
    except (ValueError, struct.error):
        return None
    head = u32(xid) + u32(1) + u32(0) + u32(0) + u32(0)
    if prog not in (NFS_PROG, MOUNT_PROG):
        return head + u32(1)
    if vers != 3:
        return head + u32(2) + u32(3) + u32(3)
    if peer.silent:
        return None
    try:
        body = peer.call(proc, a, prog)
    except (ValueError, struct.error):
        return head + u32(4)
    if body is None:
        return head + u32(3)
    return head + u32(0) + body


def serve(peer, port):
    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            r = reply(peer, data)
            if r is not None:
                sock.sendto(r, self.client_address)

    class Tcp(socketserver.BaseRequestHandler):
        def handle(self):
            s = self.request
            buf = b""
            while True:
                msg = b""
                while True:
                    while len(buf) < 4:
                        c = s.recv(65536)
                        if not c:
                            return
                        buf += c
                    mark = struct.unpack_from("!I", buf)[0]
                    n = mark & 0x7fffffff
                    while len(buf) < 4 + n:
                        c = s.recv(65536)
                        if not c:
                            return
                        buf += c
                    msg += buf[4:4 + n]
                    buf = buf[4 + n:]
                    if mark & 0x80000000:
                        break
                r = reply(peer, msg)
                if r is not None:
                    s.sendall(u32(0x80000000 | len(r)) + r)

    class UdpServer(socketserver.ThreadingMixIn, socketserver.UDPServer):
        allow_reuse_address = True
        # A WRITE of 32 KB arrives as one datagram.
        max_packet_size = 65536
        daemon_threads = True

    class TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
        allow_reuse_address = True
        daemon_threads = True

    servers = [UdpServer(("0.0.0.0", port), Udp), TcpServer(("0.0.0.0", port), Tcp)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return servers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--export", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=2049)
    ap.add_argument("--mount-port", type=int, default=20048)
    ap.add_argument("--fault", action="append")
    a = ap.parse_args()
    peer = Peer(a)

    def stop(*_):
        peer.silent = True

    def resume(*_):
        peer.silent = False

    signal.signal(signal.SIGUSR1, stop)
    signal.signal(signal.SIGUSR2, resume)
    serve(peer, a.port)
    serve(peer, a.mount_port)
    print("nfs3peer: serving %s" % peer.root, flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
