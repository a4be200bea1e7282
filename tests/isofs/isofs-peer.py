#!/usr/bin/env python3
"""ISO 9660 discs made by xorriso and genisoimage (and a few built or patched here), mounted by
the kernel on ATAPI CD-ROM drives and on loop devices.

usage: isofs-peer.py --ruze R --kernel K --userland DIR --case NAME

Each case makes its discs on the host, boots a small RAM disk whose program isofs-peer runs a
script of mounts, listings and reads, and compares what the guest saw with the source tree,
with what isoinfo and xorriso list, and with the messages and errors expected of bad discs.
"""
import os, re, shutil, stat, struct, subprocess, sys, zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import check  # noqa: E402

ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
FAULTS = ("Oops", "kernel BUG", "Kernel panic", "Unable to handle")
WHEN = 1262304000  # 2010-01-01 00:00:00 UTC
DRIVES = ("hda", "hdb", "hdc", "hdd")


def sh(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, env=ENV, **kw)


fnv = peer.fnv


def pattern(n, salt):
    return bytes((i * 7 + salt * 13 + (i >> 9)) & 0xff for i in range(n))


def text_pattern(n, salt):
    """Bytes that compress: lines of words."""
    words = [b"alpha", b"beta", b"gamma", b"delta", b"compressed", b"disc", b"%d" % salt]
    out = bytearray()
    k = 0
    while len(out) < n:
        out += words[(k * 5 + salt) % len(words)] + (b"\n" if k % 9 == 8 else b" ")
        k += 1
    return bytes(out[:n])


# --- source trees ---------------------------------------------------------------------------

def make_tree(root, deep=False, specials=False):
    """Files of many sizes, modes and owners, long and mixed-case names, a wide directory,
    symbolic links; with deep, a tree nine levels down; with specials, device nodes and a FIFO.
    Returns path: bytes for the regular files."""
    os.makedirs(root)
    files = {}
    for n, size in enumerate([0, 1, 2047, 2048, 2049, 70000, 300000]):
        files["size-%d.bin" % size] = pattern(size, n)
    files["README.TXT"] = b"upper-case 8.3 name\n"
    files["lower.txt"] = b"lower-case name\n"
    files["Mixed Case Name.Text"] = b"a long name with spaces\n"
    files["noext"] = b"no extension\n"
    files["a.very.long.name.with.dots.tar.gz"] = pattern(4000, 9)
    files["L" + "o" * 150 + "ng.txt"] = b"a name longer than one NM entry holds\n"
    files["Caf\u00e9 \u00fcn\u00efcode.txt"] = b"latin-1 letters\n"
    files["sub/inner.dat"] = pattern(5000, 3)
    files["sub/deeper/bottom.txt"] = b"at the bottom\n"
    for k in range(60):
        files["wide/entry-%03d-with-a-rather-long-name.dat" % k] = b"%d\n" % k
    if deep:
        path = "/".join("level%d" % k for k in range(1, 11))
        files[path + "/deepest.txt"] = b"ten levels down\n"
    for n, (name, data) in enumerate(sorted(files.items())):
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, [0o644, 0o755, 0o600, 0o444][n % 4])
        os.chown(p, 1000 + n % 3, 100 + n % 2)
        os.utime(p, (WHEN + 3607 * n, WHEN + 3607 * n))
    os.symlink("lower.txt", os.path.join(root, "link-rel"))
    os.symlink("/etc/passwd", os.path.join(root, "link-abs"))
    os.symlink("../sub/./deeper/bottom.txt", os.path.join(root, "sub", "link-up"))
    os.symlink("x" * 200 + "/" + "y" * 200, os.path.join(root, "link-long"))
    if specials:
        os.mknod(os.path.join(root, "dev-hda1"), 0o660 | stat.S_IFBLK, os.makedev(3, 1))
        os.mknod(os.path.join(root, "dev-tty"), 0o666 | stat.S_IFCHR, os.makedev(5, 0))
        os.mkfifo(os.path.join(root, "fifo"))
    for d, _, _ in os.walk(root, topdown=False):
        os.utime(d, (WHEN, WHEN))
    for p in ("link-rel", "link-abs", "sub/link-up", "link-long"):
        os.utime(os.path.join(root, p), (WHEN + 5, WHEN + 5), follow_symlinks=False)
    return files


def source_listing(root):
    """What a Rock Ridge mount must show: relative path -> (kind, mode, uid, gid, mtime, extra)."""
    out = {}
    for d, dirs, names in os.walk(root):
        for n in dirs + names:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            m = st.st_mode
            if stat.S_ISDIR(m):
                k, extra = "dir", ""
            elif stat.S_ISLNK(m):
                k, extra = "link", os.readlink(p)
            elif stat.S_ISREG(m):
                data = open(p, "rb").read()
                k, extra = "file", "%08x|0|%d" % (fnv(data), len(data))
            elif stat.S_ISBLK(m) or stat.S_ISCHR(m):
                k = "blk" if stat.S_ISBLK(m) else "chr"
                extra = "%d,%d" % (os.major(st.st_rdev), os.minor(st.st_rdev))
            else:
                k, extra = "fifo", ""
            out[rel] = (k, stat.S_IMODE(m), st.st_uid, st.st_gid, int(st.st_mtime), extra)
    return out


def unescape_guest(s):
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), s.encode("latin-1")).decode(
        "utf-8", "surrogateescape")


def guest_listing(log, mnt):
    """The entries of the first "list mnt" block after the start of log:
    path -> (kind, mode, nlink, uid, gid, mtime, size, extra)."""
    start = log.find("iso: list %s\n" % mnt)
    end = log.find("iso: end %s\n" % mnt, start)
    out = {}
    if start < 0 or end < 0:
        return None
    prefix = "iso: entry %s/" % mnt
    for line in log[start:end].splitlines():
        if not line.startswith(prefix):
            continue
        f = line[len(prefix):].split("|")
        name = unescape_guest(f[0])
        if f[1] == "error":
            out[name] = ("error", int(f[2]))
            continue
        out[name] = (f[1], int(f[2], 8), int(f[3]), int(f[4]), int(f[5]), int(f[6]), int(f[7]),
                     unescape_guest("|".join(f[8:])))
    return out


def sections(log, marker):
    """The log cut at each line that starts with marker: the pieces after each."""
    return log.split(marker)[1:]


def results(log):
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^iso: (.*) -> (-?\d+)$", log, re.M)}


def expect_results(log, wanted, what=""):
    got = results(log)
    for cmd, want in wanted:
        check(got.get(cmd) == want, "%s%s gives %s (got %s)" % (what, cmd, want, got.get(cmd)), log)


def compare_rock(src, got, what, owners=True, times=True):
    """A Rock Ridge view against the source tree."""
    if not check(got is not None, what + ": listed"):
        return
    missing = sorted(set(src) - set(got))
    extra = sorted(set(got) - set(src))
    check(not missing, "%s: every entry listed (missing %s)" % (what, missing[:5]))
    check(not extra, "%s: nothing else (extra %s)" % (what, extra[:5]))
    bad = []
    for name, (kind, mode, uid, gid, mtime, ex) in src.items():
        g = got.get(name)
        if not g or g[0] == "error":
            continue
        want = [kind, mode, ex]
        have = [g[0], g[1], g[7] if kind != "file" else g[7]]
        if owners:
            want += [uid, gid]
            have += [g[3], g[4]]
        if times and kind != "dir":
            want.append(mtime)
            have.append(g[5])
        if kind == "link":
            want.append(len(ex))
            have.append(g[6])
        if want != have:
            bad.append((name, want, have))
    check(not bad, "%s: kind, mode, owner, time and bytes as in the source (wrong: %s)" % (what, bad[:3]))


def isoinfo_names(img, *flags):
    """Paths as isoinfo -l lists them with flags (none: plain ISO 9660), and their sizes."""
    r = sh(["isoinfo", "-l", "-i", img] + list(flags))
    out = {}
    d = None
    for line in r.stdout.decode("utf-8", "surrogateescape").splitlines():
        m = re.match(r"Directory listing of (.*)$", line)
        if m:
            d = m.group(1).strip("/")
            continue
        m = re.match(r"([-dlcbps][-rwxsStT]{9})\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+) .*?\]  (.*?) ?$", line)
        if m and d is not None:
            name = m.group(6)
            if name in (".", "..") or name.startswith(".\x00") or name in ("\x00", "\x01"):
                continue
            if " -> " in name and m.group(1)[0] == "l":
                name = name.split(" -> ")[0]
            out[(d + "/" + name).strip("/")] = (m.group(1), int(m.group(2)), int(m.group(5)))
    return out


def plain_shown(name):
    """The plain ISO 9660 name as map=normal shows it."""
    out = ""
    for i, c in enumerate(name):
        if c == "." and i == len(name) - 3 and name[i + 1:] == ";1":
            break
        if c == ";" and i == len(name) - 2 and name[i + 1:] == "1":
            break
        out += "." if c == ";" else c.lower()
    return out


def plain_path(path):
    return "/".join(plain_shown(p) for p in path.split("/"))


# --- discs ----------------------------------------------------------------------------------

def xorriso(img, src, *opts):
    if os.path.exists(img):
        os.unlink(img)
    r = sh(["xorriso", "-outdev", img] + list(opts) + ["-map", src, "/", "-commit"])
    check(r.returncode == 0, "xorriso %s" % " ".join(opts), (r.stdout + r.stderr).decode())
    return img


def genisoimage(img, src, *opts):
    r = sh(["genisoimage", "-quiet", "-o", img] + list(opts) + [src])
    check(r.returncode == 0, "genisoimage %s" % " ".join(opts), (r.stdout + r.stderr).decode())
    return img


def initrd(a, tmp, script, extra=(), size_kb=4096):
    modules = os.path.join(os.path.dirname(a.userland), "modules")
    copies = peer.programs(a.userland, "isofs-peer") + [
        (os.path.join(a.userland, "modprobe"), "sbin/modprobe"),
        (os.path.join(a.userland, "insmod"), "sbin/insmod")]
    for m in ("nls_cp437", "nls_iso8859-1"):
        copies.append((os.path.join(modules, m + ".o"), "lib/modules/%s.o" % m))
    conf = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "modules",
                             "modules.conf"), "rb").read()
    files = [("test/iso-script", "\n".join(script).encode() + b"\n"), ("etc/modules.conf", conf)]
    disks = [peer.block("hda", 3, 0), peer.block("hdb", 3, 64), peer.block("hdc", 22, 0),
             peer.block("hdd", 22, 64), peer.block("ram1", 1, 1), peer.block("sda", 8, 0)] + [peer.block("loop%d" % n, 7, n) for n in range(4)]
    return peer.make_initrd(tmp, copies, tuple(disks), size_kb=size_kb,
                            dirs=peer.DIRS + ("etc", "lib", "lib/modules", "mnt/a", "mnt/b", "mnt/c"),
                            files=list(files) + list(extra))


def cd_drives(discs):
    """-drive arguments for up to four ATAPI CD-ROM drives: (file, extra keys) or None."""
    args = ["-ide-doubler"]
    for n, d in enumerate(discs):
        if d is None:
            continue
        f, keys = d if isinstance(d, tuple) else (d, "")
        args += ["-drive", "media=cdrom,file=%s,bus=%d,unit=%d%s" % (f, n // 2, n % 2, keys)]
    return args


def boot(a, tmp, script, discs, loops=(), size_kb=4096, args=()):
    """Boots with the discs on hda..hdd and the loop images as /test/loopN.iso."""
    extra = [("test/loop%d.iso" % n, open(p, "rb").read()) for n, p in enumerate(loops)]
    need = sum(len(d) for _, d in extra) // 1024 + size_kb
    image = initrd(a, tmp, script, extra, size_kb=need)
    _, log = peer.run(peer.emulator(a, "a4000", 3000, ["-initrd", image] + cd_drives(discs) + list(args),
                                    "console=ttyS0 ide=doubler root=/dev/ram0 ramdisk_size=%d isofs-peer" %
                                    (need + 1024)), 900)
    check("iso: done" in log and "init: all programs passed" in log, "guest script ran", log)
    peer.no_faults(log, FAULTS)
    if os.environ.get("ISO_VERBOSE"):
        print(log)
    return log


def mount_block(dev, opts, mnt="/mnt/a"):
    """A mount, a full listing and the unmount; the block of the log is found by its mount line."""
    return ["mount %s %s %s" % (dev, mnt, opts or "-"), "list " + mnt, "statfs " + mnt, "umount " + mnt]


def block_of(log, dev, opts, mnt="/mnt/a"):
    """The log from the mount line of dev with opts to its unmount."""
    line = "iso: mount %s %s%s -> " % (dev, mnt, " " + opts if opts else "")
    at = log.find(line)
    if at < 0:
        return ""
    end = log.find("iso: umount %s" % mnt, at)
    return log[at:end if end > 0 else len(log)]


def mounted(log, dev, opts, what, mnt="/mnt/a"):
    piece = block_of(log, dev, opts, mnt)
    ok = check(piece.startswith("iso: mount %s %s%s -> 0" % (dev, mnt, " " + opts if opts else "")),
               "%s: mount %s %s" % (what, dev, opts), log[-3000:])
    return piece if ok else ""


# --- a small writer for the discs no producer makes -------------------------------------------

def both32(v):
    return struct.pack("<I", v & 0xffffffff) + struct.pack(">I", v & 0xffffffff)


def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


DATE = bytes([110, 1, 1, 0, 0, 0, 0])  # 2010-01-01 00:00 GMT


def rec(name, extent, size, flags=0, su=b"", date=DATE, unit=0, gap=0, ext_attr=0, length=None, hs=False):
    """One directory record; length overrides its length byte."""
    body = bytes([0, ext_attr]) + both32(extent) + both32(size)
    body += (date[:6] + bytes([flags, 0])) if hs else (date + bytes([flags]))
    body += bytes([unit, gap]) + both16(1) + bytes([len(name)]) + name
    if len(body) % 2:
        body += b"\0"
    body += su
    n = len(body) if length is None else length
    return bytes([n & 0xff]) + body[1:]


def su_entry(sig, data, version=1):
    return sig + bytes([4 + len(data), version]) + data


SP = su_entry(b"SP", b"\xbe\xef\x00")
ER = su_entry(b"ER", bytes([10, 0, 0, 1]) + b"RRIP_1991A")


def px(mode, nlink=1, uid=0, gid=0):
    return su_entry(b"PX", both32(mode) + both32(nlink) + both32(uid) + both32(gid))


def nm(name, flags=0):
    return su_entry(b"NM", bytes([flags]) + name)


def ce(block, offset, length):
    return su_entry(b"CE", both32(block) + both32(offset) + both32(length))


def zf(size, header=4, block_log=15, alg=b"pz"):
    return su_entry(b"ZF", alg + bytes([header, block_log]) + both32(size))


def sl(components, flags=0):
    return su_entry(b"SL", bytes([flags]) + b"".join(bytes([f, len(t)]) + t for f, t in components))


class Writer:
    """Sectors 0-19 hold the descriptors; everything else is allocated after them."""

    def __init__(self, hs=False, zone=2048):
        self.img = bytearray(20 * 2048)
        self.hs = hs
        self.zone = zone

    def alloc(self, nbytes):
        lba = len(self.img) // 2048
        self.img += bytes(max(1, (nbytes + 2047) // 2048) * 2048)
        return lba

    def put(self, lba, data, offset=0):
        at = lba * 2048 + offset
        self.img[at:at + len(data)] = data

    def data(self, content):
        lba = self.alloc(len(content))
        self.put(lba, content)
        return lba

    def directory(self, lba, parent, records, sectors=1, dot_su=b""):
        """Writes the directory at lba (sectors long): ".", ".." (parent: (lba, size)), then the
        records, none crossing a 2048-byte sector."""
        out = bytearray()
        for r in [rec(b"\0", lba, sectors * 2048, 2, su=dot_su, hs=self.hs),
                  rec(b"\1", parent[0], parent[1], 2, hs=self.hs)] + list(records):
            if len(out) % 2048 + len(r) > 2048:
                out += bytes(2048 - len(out) % 2048)
            out += r
        assert len(out) <= sectors * 2048
        self.put(lba, bytes(out))

    def finish(self, root_lba, root_size=2048, path=None, zone=None, joliet=None):
        """joliet: (root lba, root size, escape byte) of a supplementary descriptor."""
        zone = zone or self.zone
        total = len(self.img) // 2048
        d = bytearray(2048)
        root = rec(b"\0", root_lba, root_size, 2, hs=self.hs)
        if self.hs:
            d[0:8] = both32(16)
            d[8] = 1
            d[9:14] = b"CDROM"
            d[14] = 1
            d[88:96] = both32(total)
            d[136:140] = both16(zone)
            d[180:180 + len(root)] = root
        else:
            d[0] = 1
            d[1:6] = b"CD001"
            d[6] = 1
            d[40:72] = b"HANDMADE".ljust(32)
            d[80:88] = both32(total)
            d[120:124] = both16(1)
            d[124:128] = both16(1)
            d[128:132] = both16(zone)
            d[156:156 + len(root)] = root
        self.put(16, bytes(d))
        term = 17
        if joliet:
            j = bytearray(d)
            j[0] = 2
            j[88:91] = b"%/" + bytes([joliet[2]])
            jroot = rec(b"\0", joliet[0], joliet[1], 2)
            j[156:156 + len(jroot)] = jroot
            self.put(17, bytes(j))
            term = 18
        t = bytearray(2048)
        if self.hs:
            t[8] = 255
            t[9:14] = b"CDROM"
        else:
            t[0] = 255
            t[1:6] = b"CD001"
        self.put(term, bytes(t))
        if path:
            open(path, "wb").write(bytes(self.img))
        return bytes(self.img)


def zisofs_bytes(data, block_log, header=4):
    """A file in the compressed layout: the 16-byte header, the pointer table, one zlib stream a
    block; blocks of zeros get no stream (equal pointers)."""
    bs = 1 << block_log
    n = (len(data) + bs - 1) // bs
    head = bytes.fromhex("37e45396c9dbd607") + struct.pack("<I", len(data)) + bytes([header, block_log, 0, 0])
    head += bytes(4 * header - 16)
    streams = [b"" if data[k * bs:(k + 1) * bs] == bytes(len(data[k * bs:(k + 1) * bs]))
               else zlib.compress(data[k * bs:(k + 1) * bs], 9) for k in range(n)]
    ptrs, pos = [], len(head) + 4 * (n + 1)
    for st in streams:
        ptrs.append(pos)
        pos += len(st)
    ptrs.append(pos)
    return head + b"".join(struct.pack("<I", p) for p in ptrs) + b"".join(streams)


def rr_disc(files, path, extra_root=b"", sectors=2):
    """A Rock Ridge disc of the writer: files is a list of (name, content, more system-use
    bytes, flags) in the root; returns the image."""
    w = Writer()
    root = w.alloc(sectors * 2048)
    records = []
    for name, content, su, flags in files:
        lba = w.data(content) if content else 0
        records.append(rec(name.upper().encode()[:30] + b";1", lba, len(content), flags,
                           su=nm(name.encode()) + px(0o100644) + su))
    w.directory(root, (root, sectors * 2048), records, sectors, dot_su=SP + ER + px(0o40755, 2) + extra_root)
    return w.finish(root, sectors * 2048, path)


# --- cases ----------------------------------------------------------------------------------

def case_views(a, tmp):
    """One source tree made into discs by xorriso and genisoimage: Rock Ridge with Joliet, plain
    ISO 9660 of levels 1 to 3; each view of each disc against the source tree and isoinfo."""
    src = os.path.join(tmp, "src")
    make_tree(src)
    want = source_listing(src)
    xo = xorriso(os.path.join(tmp, "xo.iso"), src, "-rockridge", "on", "-joliet", "on")
    ge = genisoimage(os.path.join(tmp, "ge.iso"), src, "-R", "-J", "-joliet-long")
    g1 = genisoimage(os.path.join(tmp, "g1.iso"), src, "-iso-level", "1")
    g3 = genisoimage(os.path.join(tmp, "g3.iso"), src, "-iso-level", "3")
    g2 = genisoimage(os.path.join(tmp, "g2.iso"), src, "-iso-level", "2", "-J", "-joliet-long")
    script = []
    views = [("/dev/hda", o) for o in ("", "nojoliet", "norock", "norock,nojoliet", "norock,nojoliet,map=off",
                                          "norock,utf8", "norock,iocharset=cp437", "norock,nojoliet,map=acorn")]
    views += [("/dev/hdb", ""), ("/dev/hdb", "norock"), ("/dev/hdc", ""), ("/dev/hdd", ""),
              ("/dev/loop0", ""), ("/dev/loop0", "nojoliet"), ("/dev/loop1", "")]
    script += ["loop /dev/loop0 /test/loop0.iso", "loop /dev/loop1 /test/loop1.iso"]
    for dev, o in views:
        script += mount_block(dev, o)
    script += ["unloop /dev/loop0", "unloop /dev/loop1"]
    log = boot(a, tmp, script, [xo, ge, g1, g3], loops=[g2, xo])

    def view(dev, o):
        return guest_listing(mounted(log, dev, o, dev), "/mnt/a")

    compare_rock(want, view("/dev/hda", ""), "xorriso Rock Ridge")
    compare_rock(want, view("/dev/hda", "nojoliet"), "xorriso Rock Ridge, nojoliet")
    # genisoimage writes the 401-byte link as one "SL" entry whose length byte wraps: the kernel
    # refuses that entry, so the link is left out of its comparison.
    compare_rock({p: v for p, v in want.items() if p != "link-long"},
                 {p: v for p, v in (view("/dev/hdb", "") or {}).items() if p != "link-long"}, "genisoimage Rock Ridge")
    compare_rock(want, view("/dev/loop1", ""), "xorriso Rock Ridge on a loop device")
    # Joliet: the source names (links and modes are gone), files mode 0555 by default.
    for dev, o, img in (("/dev/hda", "norock", xo), ("/dev/hdb", "norock", ge), ("/dev/loop0", "", g2),
                        ("/dev/loop0", "nojoliet", g2)):
        got = view(dev, o)
        if got is None:
            continue
        if o == "nojoliet":
            names = {plain_path(p): v for p, v in isoinfo_names(img).items()}
        else:
            names = {p: v for p, v in isoinfo_names(img, "-J").items()}
        check(set(got) == set(names), "%s %s: the names isoinfo lists (only guest: %s, only isoinfo: %s)" % (
            dev, o, sorted(set(got) - set(names))[:4], sorted(set(names) - set(got))[:4]))
        wrong = [p for p, g in got.items() if g[0] == "file" and
                 (g[1] != 0o555 or g[3] != 0 or p not in names or g[6] != names[p][2])]
        check(not wrong, "%s %s: files mode 0555, owner 0 and isoinfo's sizes (%s)" % (dev, o, wrong[:4]))
        if o != "nojoliet":
            data = {p: v for p, v in want.items() if v[0] == "file"}
            bad = [p for p, v in data.items() if p in got and got[p][7] != v[5]]
            check(not bad, "%s %s: the bytes of every file (%s)" % (dev, o, bad[:4]))
    check("kmsg: ISOFS: changing to secondary root" in log, "Joliet without Rock Ridge: the secondary root line")
    # The Joliet name with Latin-1 letters in each code page.
    cafe = "Caf\u00e9 \u00fcn\u00efcode.txt"
    got = view("/dev/hda", "norock")
    latin1 = cafe.encode("latin-1").decode("utf-8", "surrogateescape")
    check(got is not None and latin1 in got, "iso8859-1 (the default) shows the Latin-1 name")
    got = view("/dev/hda", "norock,utf8")
    check(got is not None and cafe in got, "utf8 shows the name in UTF-8")
    got = view("/dev/hda", "norock,iocharset=cp437")
    cp437 = cafe.encode("cp437").decode("utf-8", "surrogateescape")
    check(got is not None and cp437 in got, "cp437 shows the name in that code page")
    # Plain views: isoinfo's names mapped to lower case with ";1" gone, or raw with map=off.
    for dev, o, img in (("/dev/hda", "norock,nojoliet", xo), ("/dev/hdc", "", g1), ("/dev/hdd", "", g3),
                        ("/dev/hda", "norock,nojoliet,map=off", xo), ("/dev/hda", "norock,nojoliet,map=acorn", xo)):
        got = view(dev, o)
        if got is None:
            continue
        raw = isoinfo_names(img)
        names = raw if "map=off" in o else {plain_path(p): v for p, v in raw.items()}
        check(set(got) == set(names), "%s %s: isoinfo's names (only guest: %s, only isoinfo: %s)" % (
            dev, o, sorted(set(got) - set(names))[:4], sorted(set(names) - set(got))[:4]))
        wrong = [p for p, g in got.items() if g[0] == "file" and (p not in names or g[6] != names[p][2])]
        check(not wrong, "%s %s: sizes as isoinfo lists them (%s)" % (dev, o, wrong[:4]))
    # statfs: the volume's blocks of 2048 bytes, name length 255.
    for dev, o, img in (("/dev/hda", "", xo), ("/dev/hdc", "", g1)):
        blocks = os.path.getsize(img) // 2048
        piece = block_of(log, dev, o)
        m = re.search(r"statfs /mnt/a type=9660 bsize=2048 blocks=(\d+) bfree=0 files=0 namelen=255", piece)
        check(m is not None and abs(int(m.group(1)) - blocks) <= 300, "%s statfs: type, block size, blocks" % dev,
              piece[-1500:])


def case_options(a, tmp):
    """Mount options: hidden entries and unhide, check=strict/relaxed lookups, uid/gid/mode and
    the execute rule, option texts refused or ignored, the Joliet code page, zone sizes."""
    src = os.path.join(tmp, "src")
    make_tree(src)
    open(os.path.join(src, "secret.txt"), "wb").write(b"hidden by genisoimage\n")
    hid = genisoimage(os.path.join(tmp, "hid.iso"), src, "-R", "-J", "-joliet-long", "-hidden", "secret.txt")
    plain = xorriso(os.path.join(tmp, "plain.iso"), src, "-rockridge", "off", "-joliet", "off")
    both = xorriso(os.path.join(tmp, "both.iso"), src, "-rockridge", "on", "-joliet", "on")
    w = Writer(zone=512)
    root = w.alloc(2048)
    w.directory(root, (root, 2048), [])
    small = os.path.join(tmp, "zone512.iso")
    w.finish(root, 2048, small)
    # Names without a '.' are executable: only a hand-written record has one.
    w = Writer()
    root = w.alloc(2048)
    w.directory(root, (root, 2048), [rec(b"A.TXT;1", w.data(b"a\n"), 2), rec(b"RUNME;1", w.data(b"b\n"), 2)])
    runme = os.path.join(tmp, "runme.iso")
    w.finish(root, 2048, runme)
    w = Writer(zone=4096)
    root = w.alloc(2048)
    w.directory(root, (root, 2048), [])
    big = os.path.join(tmp, "zone4096.iso")
    w.finish(root, 2048, big)
    junk = os.path.join(tmp, "junk.iso")
    open(junk, "wb").write(pattern(120 * 2048, 5))
    m = "/mnt/a"
    script = [
        "mount /dev/hda %s -" % m, "exists %s/secret.txt" % m, "exists %s/lower.txt" % m, "umount " + m,
        "mount /dev/hda %s unhide" % m, "cat %s/secret.txt" % m, "umount " + m,
        "mount /dev/hda %s norock,nojoliet" % m, "exists %s/secret.txt" % m, "umount " + m,
        "mount /dev/hdb %s -" % m, "exists %s/readme.txt" % m, "exists %s/README.TXT" % m,
        "exists %s/Readme.Txt" % m, "umount " + m,
        "mount /dev/hdb %s check=relaxed" % m, "exists %s/Readme.Txt" % m, "exists %s/README.TXT" % m, "umount " + m,
        "mount /dev/hdb %s check=r" % m, "exists %s/Readme.Txt" % m, "umount " + m,
        "mount /dev/hdb %s uid=5,gid=6,mode=0444" % m, "stat %s/readme.txt" % m, "stat %s/noext" % m,
        "stat %s/sub" % m, "umount " + m,
        "mount /dev/hdb %s foo,uid=5" % m, "stat %s/readme.txt" % m, "umount " + m,
        "mount /dev/hdb %s uid=5,foo" % m, "stat %s/lower.txt" % m, "umount " + m,
        "mount /dev/hdb %s block=512,map=a,conv=binary,session=0" % m, "exists %s/readme.txt" % m, "umount " + m,
    ]
    bad = ["map=x", "check=q", "session=100", "sbsector=400000", "block=4096", "iocharset=", "uid=5x", "conv=z",
           "session=0junk", "sbsector=0junk", "session="]
    script += ["mount /dev/hdb %s %s" % (m, o) for o in bad]
    script += [
        "mount /dev/hdc %s iocharset=nosuchset,norock" % m,
        "mount /dev/hdc %s -" % m, "exists %s/Mixed%%20Case%%20Name.Text" % m, "stat %s/lower.txt" % m, "umount " + m,
        "mount /dev/hdc %s norock" % m, "exists %s/Mixed%%20Case%%20Name.Text" % m, "stat %s/lower.txt" % m,
        "umount " + m,
        "mount /dev/hdd %s -" % m,
        "loop /dev/loop0 /test/loop0.iso", "mount /dev/loop0 %s -" % m, "unloop /dev/loop0",
        "loop /dev/loop0 /test/loop1.iso", "mount /dev/loop0 %s -" % m, "unloop /dev/loop0",
        "loop /dev/loop0 /test/loop2.iso", "mount /dev/loop0 %s mode=0444" % m, "stat %s/a.txt" % m,
        "stat %s/runme" % m, "umount " + m, "unloop /dev/loop0",
        "copy /test/loop3.iso /dev/ram1", "mount /dev/ram1 %s -" % m,
    ]
    log = boot(a, tmp, script, [hid, plain, both, small], loops=[big, junk, runme, small])
    expect_results(log, [
        ("exists %s/secret.txt" % m, -2), ("exists %s/lower.txt" % m, 0), ("mount /dev/hda %s unhide" % m, 0),
        ("mount /dev/hdb %s block=512,map=a,conv=binary,session=0" % m, 0),
        ("mount /dev/hdc %s iocharset=nosuchset,norock" % m, -22), ("mount /dev/ram1 %s" % m, -22),
        ("mount /dev/loop0 %s mode=0444" % m, 0)] + [("mount /dev/hdb %s %s" % (m, o), -22) for o in bad])
    strict = block_of(log, "/dev/hdb", "")
    for name, want in (("readme.txt", 0), ("README.TXT", -2), ("Readme.Txt", -2)):
        check("iso: exists /mnt/a/%s -> %d" % (name, want) in strict, "check=strict: %s gives %d" % (name, want), strict)
    check(re.search(r"iso: cat /mnt/a/secret.txt 22 ", log) is not None, "unhide: the hidden file is found and read")
    check(log.count("iso: exists /mnt/a/secret.txt -> -2") == 2, "hidden under Rock Ridge and plain names", log)
    relaxed = block_of(log, "/dev/hdb", "check=relaxed")
    check("iso: exists /mnt/a/Readme.Txt -> 0" in relaxed and "iso: exists /mnt/a/README.TXT -> 0" in relaxed,
          "check=relaxed finds names in any case", relaxed)
    check("iso: exists /mnt/a/Readme.Txt -> 0" in block_of(log, "/dev/hdb", "check=r"), "check=r is relaxed")
    owners = block_of(log, "/dev/hdb", "uid=5,gid=6,mode=0444")
    for name, mode in (("readme.txt", "100444"), ("noext", "100444"), ("sub", "40555")):
        check(re.search(r"iso: stat /mnt/a/%s mode=%s uid=5 gid=6 " % (name, mode), owners) is not None,
              "uid=5,gid=6,mode=0444: %s has mode %s" % (name, mode), owners)
    check("iso: stat /mnt/a/readme.txt mode=100555 uid=0 gid=0" in block_of(log, "/dev/hdb", "foo,uid=5"),
          "foo,uid=5: the words after foo are ignored")
    check("iso: stat /mnt/a/lower.txt mode=100555 uid=5 " in block_of(log, "/dev/hdb", "uid=5,foo"),
          "uid=5,foo: uid 5 is kept")
    rock = block_of(log, "/dev/hdc", "")
    check("iso: exists /mnt/a/Mixed Case Name.Text -> 0" in rock and "mode=100755 uid=1002" in rock,
          "Rock Ridge wins over Joliet: its names and modes", rock)
    joliet = block_of(log, "/dev/hdc", "norock")
    check("iso: exists /mnt/a/Mixed Case Name.Text -> 0" in joliet and "mode=100555" in joliet,
          "norock mounts the Joliet tree", joliet)
    check("kmsg: ISO 9660 Extensions: Microsoft Joliet Level 3" in log, "the Joliet line", log[-4000:])
    check("kmsg: Logical zone size(512) < hardware blocksize(1024)" in log, "zone 512 on a RAM disk: refused",
          log[-4000:])
    check("kmsg: Bad logical zone size 4096" in log, "zone 4096 refused")
    check("kmsg: Unable to identify CD-ROM format." in log, "no descriptor: refused")
    check("iso: stat /mnt/a/a.txt mode=100444" in log and "iso: stat /mnt/a/runme mode=100555" in log,
          "mode=0444: execute permission only for a name without '.'", log[-3000:])


def grow(img, stage, sessions):
    """A disc grown by one xorriso run per tree in sessions (a list of {path: bytes})."""
    if os.path.exists(img):
        os.unlink(img)
    for k, files in enumerate(sessions):
        shutil.rmtree(stage, ignore_errors=True)
        for name, data in files.items():
            p = os.path.join(stage, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            open(p, "wb").write(data)
        r = sh(["xorriso", "-dev", img, "-rockridge", "on", "-joliet", "on", "-map", stage, "/", "-commit"])
        check(r.returncode == 0, "xorriso session %d" % (k + 1), (r.stdout + r.stderr).decode())
    r = sh(["xorriso", "-indev", img, "-toc"])
    starts = [int(m.group(1)) for m in re.finditer(r"ISO session\s*:\s*\d+\s*,\s*(\d+)", r.stdout.decode() +
                                                     r.stderr.decode())]
    check(len(starts) == len(sessions), "xorriso -toc lists %d sessions: %s" % (len(sessions), starts))
    return starts


def case_sessions(a, tmp):
    """Discs grown with two and three xorriso runs, served with the drive's session table: the
    last session by default, session=N and sbsector= for earlier ones; a loop device has no
    table of contents and shows what the disc's start points at."""
    stage = os.path.join(tmp, "stage")
    s1 = {"first.txt": b"session one\n", "common.txt": b"version 1\n"}
    s2 = dict(s1, **{"second.txt": b"session two\n", "common.txt": b"version 2 longer\n"})
    s3 = dict(s2, **{"third/file.txt": b"session three\n", "common.txt": b"3\n"})
    three = os.path.join(tmp, "three.iso")
    starts3 = grow(three, stage, [s1, s2, s3])
    two = os.path.join(tmp, "two.iso")
    starts2 = grow(two, stage, [s1, s2])
    m = "/mnt/a"
    script = []
    opts = ["", "session=0", "session=1", "session=2", "sbsector=%d" % starts3[1]]
    for o in opts:
        script += ["mount /dev/hda %s %s" % (m, o or "-"), "list " + m, "umount " + m]
    script += ["mount /dev/hdb %s -" % m, "list " + m, "umount " + m,
               "loop /dev/loop0 /test/loop0.iso", "mount /dev/loop0 %s -" % m, "list " + m, "umount " + m,
               "unloop /dev/loop0"]
    keys = lambda st: ",sessions=" + ":".join(str(x) for x in st)
    log = boot(a, tmp, script, [(three, keys(starts3)), (two, keys(starts2))], loops=[three])

    def files_of(block):
        got = guest_listing(block, m) or {}
        return {p: g[7].split("|")[0] for p, g in got.items() if g[0] == "file"}

    def want(files):
        return {p: "%08x" % fnv(d) for p, d in files.items()}

    for o, tree in zip(opts, [s3, s1, s2, s3, s2]):
        got = files_of(mounted(log, "/dev/hda", o, "three sessions"))
        check(got == want(tree), "three sessions, %s: the tree of that session (%s)" % (o or "default",
                                                                                     sorted(got)))
    check(files_of(mounted(log, "/dev/hdb", "", "two sessions")) == want(s2), "two sessions: the last by default")
    check(files_of(mounted(log, "/dev/loop0", "", "loop")) == want(s3), "loop device: the newest tree")
    check("kmsg: Session 1 start %d type 4" % starts3[0] in log, "session=0 reads track 1's entry", log[-3000:])


def case_rock(a, tmp):
    """Rock Ridge in depth from xorriso: a tree deeper than eight levels (relocated), long names,
    links, device nodes and a FIFO; then a disc of the writer with "RR" entries, names and links
    in several entries and continuation areas, and entries behind an XA record."""
    src = os.path.join(tmp, "src")
    make_tree(src, deep=True, specials=True)
    for n in (200, 252, 255):
        p = os.path.join(src, "n%d-" % n + "x" * (n - 5))
        open(p, "wb").write(b"%d\n" % n)
        os.utime(p, (WHEN, WHEN))
    want = source_listing(src)
    xo = xorriso(os.path.join(tmp, "xo.iso"), src, "-rockridge", "on", "-joliet", "on")
    ge = genisoimage(os.path.join(tmp, "ge.iso"), src, "-R", "-J", "-joliet-long")
    # The writer's disc: every entry kind written by hand.
    w = Writer()
    root = w.alloc(4096)
    cont = w.alloc(2048)
    body = b"handmade\n"
    lba = w.data(body)
    chain2 = nm(b"cd", 1) + ce(cont, 200, 100)
    w.put(cont, chain2, 0)
    w.put(cont, nm(b"ef"), 200)
    records = [
        rec(b"CHAIN.;1", lba, len(body), su=px(0o100640) + nm(b"ab", 1) + ce(cont, 0, len(chain2))),
        rec(b"NORRNAME.;1", lba, len(body), su=su_entry(b"RR", b"\x81") + nm(b"ignored") + px(0o100600)),
        rec(b"RRNAME.;1", lba, len(body), su=su_entry(b"RR", b"\x89") + nm(b"RR-Name") + px(0o100600)),
        rec(b"USRLIB.;1", 0, 0, su=nm(b"usrlib") + px(0o120777) + sl([(0, b"usr"), (0, b"lib")])),
        rec(b"ROOTETC.;1", 0, 0, su=nm(b"rootetc") + px(0o120777) + sl([(8, b""), (0, b"etc")])),
        rec(b"CONT.;1", 0, 0, su=nm(b"cont") + px(0o120777) + sl([(1, b"ab")], 1) + sl([(0, b"cd")])),
        rec(b"DOTS.;1", 0, 0, su=nm(b"dots") + px(0o120777) + sl([(4, b""), (2, b""), (0, b"x")])),
        rec(b"SPLIT.;1", 0, 0, su=nm(b"split") + px(0o120777) + sl([(0, b"a")], 1) + sl([(0, b"b")])),
        rec(b"TOOLONG.;1", lba, len(body), su=px(0o100644) + ce(cont, 400, 310)),
    ]
    w.put(cont, nm(b"p" * 200, 1) + nm(b"q" * 100), 400)
    w.directory(root, (root, 4096), records, 2, dot_su=SP + ER + px(0o40755, 2))
    hand = os.path.join(tmp, "hand.iso")
    w.finish(root, 4096, hand)
    # Without "SP", the entries of every record behind 14 bytes of XA data.
    w = Writer()
    root = w.alloc(2048)
    xa = bytes(14)
    body = b"behind xa\n"
    w.directory(root, (root, 2048), [rec(b"XA.;1", w.data(body), len(body), su=xa + nm(b"Xa-Name") + px(0o100604))],
                dot_su=xa + ER + px(0o40755, 2))
    xadisc = os.path.join(tmp, "xa.iso")
    w.finish(root, 2048, xadisc)
    m = "/mnt/a"
    script = []
    for dev in ("/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd"):
        script += ["mount %s %s -" % (dev, m), "list " + m, "umount " + m]
    log = boot(a, tmp, script, [xo, ge, hand, xadisc])
    longest = "n255-" + "x" * 250
    for dev, what in (("/dev/hda", "xorriso"), ("/dev/hdb", "genisoimage")):
        got = guest_listing(mounted(log, dev, "", what), m) or {}
        src_view = {p: v for p, v in want.items() if longest not in p and p != "link-long"}
        # Names past 253 bytes are cut at the last whole "NM" entry that fits.
        cut = [p for p in got if p.startswith("n255-") and p != longest]
        check(len(cut) == 1 and longest.startswith(cut[0]) and len(cut[0]) <= 253,
              "%s: the 255-byte name is cut to a prefix of at most 253 bytes (%s)" % (what, [len(c) for c in cut]))
        # genisoimage's relocation directory is a plain one, listed empty; xorriso's is hidden.
        moved = {p: g for p, g in got.items() if "rr_moved" in p}
        check(moved == {} if what == "xorriso" else set(moved) == {"rr_moved"},
              "%s: no relocated directory listed where it was moved to (%s)" % (what, sorted(moved)))
        got = {p: g for p, g in got.items() if p != "rr_moved"}
        compare_rock(src_view, {p: v for p, v in got.items() if not p.startswith("n255-") and p != "link-long"},
                     what + " Rock Ridge in depth")
        deep = [p for p in got if p.endswith("deepest.txt")]
        check(deep == ["/".join("level%d" % k for k in range(1, 11)) + "/deepest.txt"],
              "%s: the deep file at its true place (%s)" % (what, deep))
    got = guest_listing(mounted(log, "/dev/hdc", "", "handmade"), m) or {}
    wanted = {"abcdef": ("file", 0o640), "NORRNAME": ("file", 0o600), "RR-Name": ("file", 0o600),
              "usrlib": ("link", "usr/lib"), "rootetc": ("link", "/etc"), "cont": ("link", "abcd"),
              "dots": ("link", "../x"), "split": ("link", "a/b"), "p" * 200: ("file", 0o644)}
    got_short = {}
    for p, g in got.items():
        got_short[p] = (g[0], g[7]) if g[0] == "link" else (g[0], g[1])
    # "RR" without the NM flag: the plain name; "." and ".." components as text.
    wanted["NORRNAME"] = ("file", 0o600)
    want_short = {("norrname" if p == "NORRNAME" else p): v for p, v in wanted.items()}
    want_short["dots"] = ("link", ".././x")
    check(got_short == want_short, "handmade Rock Ridge entries: %s" % sorted(got_short.items()))
    sizes = {p: g[6] for p, g in got.items() if g[0] == "link"}
    check(all(sizes[p] == len(got[p][7]) for p in sizes), "link sizes equal their texts: %s" % sizes)
    # Only the root record's entries are looked for behind the XA bytes: enough to confirm
    # Rock Ridge; every other record is read from its start.
    got = guest_listing(mounted(log, "/dev/hdd", "", "xa"), m) or {}
    check("kmsg: ISO 9660 Extensions: RRIP_1991A" in log.split("iso: mount /dev/hdd")[-1],
          "Rock Ridge confirmed behind an XA record", log[-3000:])
    check(set(got) == {"xa"} and got["xa"][7].startswith("%08x|0|" % fnv(b"behind xa\n")),
          "the XA disc's file is read: %s" % got)


def raw_extent(img, path):
    """The recorded bytes of a file (its extent and recorded size, as isoinfo lists them)."""
    r = sh(["isoinfo", "-l", "-i", img])
    d = None
    for line in r.stdout.decode().splitlines():
        m = re.match(r"Directory listing of (.*)$", line)
        if m:
            d = m.group(1).strip("/")
            continue
        m = re.match(r"\S{10}\s+\d+\s+\d+\s+\d+\s+(\d+) .*?\[\s*(\d+) \d+\]  (.*?) ?$", line)
        if m and plain_path((d + "/" + m.group(3)).strip("/")) == path:
            with open(img, "rb") as f:
                f.seek(int(m.group(2)) * 2048)
                return f.read(int(m.group(1)))
    return None


def zisofs_tree(root):
    files = {
        "text.txt": text_pattern(300000, 1),
        "odd-size.txt": text_pattern(100001, 2),
        "zeros.bin": bytes(300000),
        "holes.bin": text_pattern(40000, 3) + bytes(200000) + text_pattern(50000, 4),
        "random.bin": pattern(70000, 5),
        "small.txt": b"tiny\n",
        "sub/inner.txt": text_pattern(140000, 6),
    }
    for name, data in files.items():
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "wb").write(data)
    return files


def case_zisofs(a, tmp):
    """Compressed files from xorriso with 32k, 64k and 128k blocks, and hand-built ones with
    4k to 16k blocks and a 256k block size that is read raw: whole reads, reads at page
    offsets across block boundaries, mmap, and nocompress showing the recorded bytes."""
    src = os.path.join(tmp, "src")
    files = zisofs_tree(src)
    discs = []
    for size in ("32k", "64k", "128k"):
        img = os.path.join(tmp, "z%s.iso" % size)
        if os.path.exists(img):
            os.unlink(img)
        r = sh(["xorriso", "-outdev", img, "-zisofs", "block_size=" + size, "-rockridge", "on", "-map", src, "/",
                "-set_filter_r", "--zisofs", "/", "--", "-commit"])
        check(r.returncode == 0, "xorriso zisofs " + size, (r.stdout + r.stderr).decode())
        r = sh(["xorriso", "-indev", img, "-show_stream", "/text.txt"])
        check(":pz:" + size in r.stdout.decode(), "xorriso reports the pz filter for " + size, r.stdout.decode())
        discs.append(img)
    # Hand-built: 4k, 8k and 16k blocks (which xorriso does not make), and a 2^18 block size.
    w = Writer()
    root = w.alloc(2048)
    records = []
    hand = {}
    for log2 in (12, 13, 14):
        data = text_pattern(50000, log2) + bytes(3 * (1 << log2)) + text_pattern(9999, log2 + 1)
        hand["b%d.txt" % log2] = data
        z = zisofs_bytes(data, log2)
        records.append(rec(b"B%d.TXT;1" % log2, w.data(z), len(z),
                           su=nm(b"b%d.txt" % log2) + px(0o100644) + zf(len(data), 4, log2)))
    raw18 = text_pattern(6000, 18)
    hand["b18.txt"] = raw18
    records.append(rec(b"B18.TXT;1", w.data(raw18), len(raw18), su=nm(b"b18.txt") + px(0o100644) + zf(99999, 4, 18)))
    w.directory(root, (root, 2048), records, dot_su=SP + ER + px(0o40755, 2))
    handimg = os.path.join(tmp, "hand.iso")
    w.finish(root, 2048, handimg)
    m = "/mnt/a"
    offsets = "0,4096,32768,36864,65536,126976,131072,200000,253952,299000"
    script = []
    for dev in ("/dev/hda", "/dev/hdb", "/dev/hdc"):
        script += ["mount %s %s -" % (dev, m), "list " + m, "pread %s/text.txt %s 9000" % (m, offsets),
                   "pread %s/holes.bin %s 5000" % (m, offsets), "mmap %s/odd-size.txt" % m,
                   "mmap %s/sub/inner.txt" % m, "umount " + m]
    script += ["mount /dev/hda %s nocompress" % m, "list " + m, "umount " + m,
               "mount /dev/hdd %s -" % m, "list " + m, "pread %s/b12.txt 0,4000,8192,50000,61440 6000" % m,
               "mmap %s/b13.txt" % m, "umount " + m,
               "loop /dev/loop0 /test/loop0.iso", "mount /dev/loop0 %s -" % m, "list " + m,
               "pread %s/text.txt %s 9000" % (m, offsets), "umount " + m, "unloop /dev/loop0"]
    log = boot(a, tmp, script, discs + [handimg], loops=[discs[2]])
    for dev, what in (("/dev/hda", "32k"), ("/dev/hdb", "64k"), ("/dev/hdc", "128k"), ("/dev/loop0", "128k loop")):
        piece = mounted(log, dev, "", what)
        got = guest_listing(piece, m) or {}
        bad = [p for p, d in files.items() if got.get(p, ("",) * 8)[7] != "%08x|0|%d" % (fnv(d), len(d))
               or got[p][6] != len(d)]
        check(not bad, "%s: every compressed file reads as its source (wrong: %s)" % (what, bad))
        for name, length in (("text.txt", 9000), ("holes.bin", 5000)):
            if dev == "/dev/loop0" and name == "holes.bin":
                continue
            data = files[name]
            for off in offsets.split(","):
                off = int(off)
                chunk = data[off:off + length]
                line = "iso: pread %s/%s %d %d -> %d %08x" % (m, name, off, length, len(chunk),
                                                              fnv(chunk) if chunk else 0)
                check(line in piece, "%s: %s" % (what, line), piece[-2000:])
        if dev != "/dev/loop0":
            for name in ("odd-size.txt", "sub/inner.txt"):
                d = files[name]
                check("iso: mmap %s/%s %d %08x" % (m, name, len(d), fnv(d)) in piece, "%s: mmap of %s" % (what, name))
    got = guest_listing(mounted(log, "/dev/hda", "nocompress", "nocompress"), m) or {}
    for name in ("text.txt", "holes.bin"):
        raw = raw_extent(discs[0], name)
        check(raw is not None and got.get(name, ("",) * 8)[7] == "%08x|0|%d" % (fnv(raw), len(raw)),
              "nocompress: %s shows its recorded bytes" % name)
    piece = mounted(log, "/dev/hdd", "", "hand-built")
    got = guest_listing(piece, m) or {}
    bad = [p for p, d in hand.items() if got.get(p, ("",) * 8)[7] != "%08x|0|%d" % (fnv(d), len(d))]
    check(not bad, "hand-built 4k, 8k and 16k blocks read as their source; 2^18 raw (wrong: %s)" % bad, piece[-3000:])
    check("kmsg: isofs: Can't handle ZF block size of 2^18" in log, "the 2^18 block size is reported")
    d = hand["b12.txt"]
    for off in (0, 4000, 8192, 50000, 61440):
        chunk = d[off:off + 6000]
        check("iso: pread %s/b12.txt %d 6000 -> %d %08x" % (m, off, len(chunk), fnv(chunk) if chunk else 0) in piece,
              "4k blocks: a read at %d" % off, piece[-2000:])
    d = hand["b13.txt"]
    check("iso: mmap %s/b13.txt %d %08x" % (m, len(d), fnv(d)) in piece, "8k blocks: mmap")


def case_handmade(a, tmp):
    """Discs no producer here makes: High Sierra, Acorn extensions, interleaved files and unit
    sizes, a file in three sections, odd dates, 512- and 1024-byte zones, records that cross a
    device block."""
    # High Sierra: flags one byte earlier, 6-byte dates.
    w = Writer(hs=True)
    root = w.alloc(2048)
    body = b"high sierra\n"
    w.directory(root, (root, 2048), [rec(b"HS.TXT;1", w.data(body), len(body), hs=True,
                                         date=bytes([95, 6, 15, 12, 30, 0, 0])),
                                     rec(b"HSDIR", w.alloc(2048), 2048, 2, hs=True)])
    hs = os.path.join(tmp, "hs.iso")
    w.finish(root, 2048, hs)
    # Acorn: an "ARCHIMEDES" block of 32 bytes after the name.
    def acorn(load, attrs):
        return b"ARCHIMEDES" + bytes([load & 0xff, (load >> 8) & 0xff, (load >> 16) & 0xff, 0xff]) + bytes(5) + \
            bytes([attrs]) + bytes(32 - 20)
    w = Writer()
    root = w.alloc(2048)
    body = b"acorn\n"
    lba = w.data(body)
    parts = [pattern(4096, 1), pattern(2048, 2), pattern(1500, 3)]
    sections = [w.data(p) for p in parts]
    multi = [rec(b"MULTI.DAT;1", sections[k], len(parts[k]), ISO_MORE if k < 2 else 0) for k in range(3)]
    w.directory(root, (root, 2048), [
        rec(b"_RUNIMAGE;1", lba, len(body), su=acorn(0xfffa00, 1)),
        rec(b"PLAIN.TXT;1", lba, len(body)),
        rec(b"INTERL.TXT;1", lba, len(body), gap=1, unit=1),
        rec(b"UNIT.TXT;1", lba, len(body), unit=2),
        rec(b"OLD.TXT;1", lba, len(body), date=bytes([70, 1, 1, 0, 0, 0, 0])),
        rec(b"LEAP.TXT;1", lba, len(body), date=bytes([100, 2, 29, 12, 0, 0, 4])),
        rec(b"MONTH.TXT;1", lba, len(body), date=bytes([100, 13, 40, 0, 0, 0, 0])),
        rec(b"HUGE.TXT;1", lba, 3000000000),
        rec(b"HUGE2.TXT;1", lba, 3000000000),
    ] + multi)
    acorn_img = os.path.join(tmp, "acorn.iso")
    w.finish(root, 2048, acorn_img)
    # 1024-byte zones on a CD: every extent counts 1024-byte blocks, and the records of the
    # two-zone root cross the device block in the middle of a sector.
    w = Writer(zone=1024)
    root = w.alloc(2048)
    names = [b"F%03d.TXT;1" % k for k in range(40)]
    content_lba = w.alloc(2048)
    w.put(content_lba, b"zone 1024 data\n")
    recs = [rec(b"\0", root * 2, 2048, 2), rec(b"\1", root * 2, 2048, 2)] + \
        [rec(n, content_lba * 2 + 1 if k % 2 else content_lba * 2, 15, 0) for k, n in enumerate(names)]
    w.put(content_lba, b"zone 1024 data\n", 1024)
    out = b"".join(recs)
    check(len(out) <= 2048, "the 1024-byte-zone root fits one sector")
    w.put(root, out)
    d = w.finish(root * 2, 2048)
    img = bytearray(d)
    img[16 * 2048 + 80:16 * 2048 + 88] = both32(len(img) // 1024)
    zone1k = os.path.join(tmp, "zone1k.iso")
    open(zone1k, "wb").write(bytes(img))
    # Joliet levels 1 and 2 by their escapes: UCS-2 names, a character no code page here has,
    # trailing dots and versions.
    jdiscs = []
    for esc in (b"@", b"C"):
        w = Writer()
        root, jroot = w.alloc(2048), w.alloc(2048)
        lba = w.data(b"joliet\n")
        w.directory(root, (root, 2048), [rec(b"PLAIN.TXT;1", lba, 7)])
        jnames = ["Mixed Case.txt;1", "abc.", "a;1", "Chinese \u4e2d.txt"]
        w.directory(jroot, (jroot, 2048), [rec(n.encode("utf-16-be"), lba, 7) for n in jnames])
        jdiscs.append(os.path.join(tmp, "joliet-%s.iso" % esc.decode()))
        w.finish(root, 2048, jdiscs[-1], joliet=(jroot, 2048, esc[0]))
    m = "/mnt/a"
    script = ["mount /dev/hda %s -" % m, "list " + m, "umount " + m,
              "loop /dev/loop1 /test/loop1.iso", "mount /dev/loop1 %s -" % m, "readdir " + m,
              "exists %s/abc" % m, "exists %s/abc..." % m, "exists %s/MIXED%%20CASE.TXT" % m, "umount " + m,
              "mount /dev/loop1 %s utf8,check=s" % m, "readdir " + m, "exists %s/MIXED%%20CASE.TXT" % m,
              "umount " + m, "unloop /dev/loop1",
              "loop /dev/loop1 /test/loop2.iso", "mount /dev/loop1 %s -" % m, "readdir " + m, "umount " + m,
              "unloop /dev/loop1",
              "mount /dev/hdb %s map=acorn" % m, "list " + m, "readdir " + m, "stat %s/multi.dat" % m,
              "pread %s/multi.dat 0,2048,4096,5000 2048" % m, "umount " + m,
              "mount /dev/hdc %s -" % m, "list " + m, "umount " + m,
              "loop /dev/loop0 /test/loop0.iso", "mount /dev/loop0 %s -" % m, "list " + m, "umount " + m,
              "unloop /dev/loop0"]
    log = boot(a, tmp, script, [hs, acorn_img, zone1k], loops=[zone1k] + jdiscs)
    for k in range(2):
        first = log.split("iso: loop /dev/loop1 /test/loop%d.iso" % (k + 1))[1].split("iso: umount")[0]
        names = sorted(re.findall(r"^iso: name (.*) \d+$", first, re.M))
        check("kmsg: ISO 9660 Extensions: Microsoft Joliet Level %d" % (k + 1) in log, "Joliet level %d found" % (k + 1))
        check(names == [".", "..", "Chinese ?.txt", "Mixed Case.txt", "a", "abc"],
              "Joliet level %d names: %s" % (k + 1, names))
    piece = log.split("iso: loop /dev/loop1 /test/loop1.iso")[1].split("unloop /dev/loop1")[0]
    check("iso: name Chinese ?.txt" in piece, "an unmappable Joliet character shows '?'", piece)
    check("iso: name Chinese \\xe4\\xb8\\xad.txt" in piece, "utf8 shows it in UTF-8", piece)
    check("iso: name a " in piece and "iso: name abc " in piece, "';1' and trailing dots are dropped", piece)
    for cmd, want in (("exists /mnt/a/abc", 0), ("exists /mnt/a/abc...", 0), ("exists /mnt/a/MIXED CASE.TXT", 0)):
        check("iso: %s -> %d" % (cmd, want) in piece.split("utf8,check=s")[0], "Joliet, relaxed: %s" % cmd, piece)
    check("iso: exists /mnt/a/MIXED CASE.TXT -> -2" in piece.split("utf8,check=s")[1], "Joliet, strict: case counts")
    got = guest_listing(mounted(log, "/dev/hda", "", "High Sierra"), m) or {}
    check(set(got) == {"hs.txt", "hsdir"} and got["hs.txt"][7] == "%08x|0|12" % fnv(b"high sierra\n") and
          got["hsdir"][0] == "dir", "High Sierra: names, kinds and bytes (%s)" % got)
    check(got.get("hs.txt", (0,) * 8)[5] == 803219400, "High Sierra: the 6-byte date (%r)" % (got.get("hs.txt"),))
    piece = mounted(log, "/dev/hdb", "map=acorn", "Acorn")
    got = guest_listing(piece, m) or {}
    check("!runimage,ffa" in got and "plain.txt" in got, "Acorn: '!' for '_' and the file type (%s)" % sorted(got))
    check(got.get("interl.txt", (0,) * 8)[6] == 0 and "kmsg: Interleaved files not (yet) supported." in log,
          "an interleaved file: size 0 and the message")
    check("kmsg: File unit size != 0 for ISO file" in log, "a unit size: the message")
    check(got.get("old.txt", (0,) * 8)[5] == 0, "1970-01-01 gives 0 seconds")
    check(got.get("leap.txt", (0,) * 8)[5] == 951822000, "2000-02-29 12:00 at +1 hour (%s)" % (got.get("leap.txt"),))
    check("month.txt" in got, "a month of 13 reads without harm")
    check(got.get("huge.txt", (0,) * 8)[6] == 13655552 and got.get("huge2.txt", (0,) * 8)[6] == 13655552,
          "3,000,000,000 bytes: cut to the low 24 bits")
    check(log.count("kmsg: Warning: defective CD-ROM.  Enabling \"cruft\" mount option.") == 1,
          "the cruft warning once")
    whole = b"".join(parts)
    check(got.get("multi.dat", ("",) * 8)[7] == "%08x|0|%d" % (fnv(whole), len(whole)),
          "three sections: the sum of their sizes and their bytes in order")
    names = re.findall(r"^iso: name (\S+) (\d+)$", piece, re.M)
    check([n for n, _ in names].count("multi.dat") == 1, "three sections listed once")
    ino = dict(names).get("multi.dat")
    check(ino is not None and "iso: stat /mnt/a/multi.dat mode=100555 uid=0 gid=0 size=%d nlink=1 mtime=1262304000 ino=%s"
          % (len(whole), ino) in piece, "three sections: the first section's inode number", piece[-2000:])
    for off in (0, 2048, 4096, 5000):
        chunk = whole[off:off + 2048]
        check("iso: pread %s/multi.dat %d 2048 -> %d %08x" % (m, off, len(chunk), fnv(chunk)) in piece,
              "three sections: a read at %d" % off)
    for dev in ("/dev/hdc", "/dev/loop0"):
        got = guest_listing(mounted(log, dev, "", "1024-byte zones"), m) or {}
        want = {"f%03d.txt" % k for k in range(40)}
        check(set(got) == want and all(g[7] == "%08x|0|15" % fnv(b"zone 1024 data\n") for g in got.values()),
              "1024-byte zones on %s: every name and its bytes (%s)" % (dev, sorted(got)[:4]))


def names_1k(names):
    return names


ISO_MORE = 0x80


def one_file_disc(name, su, content=b"", size=None, extent=None, dot_su=SP + ER + px(0o40755, 2), flags=0,
                  more=()):
    """A writer disc whose root holds one file; returns (writer, root lba, image bytes)."""
    w = Writer()
    root = w.alloc(2048)
    lba = extent if extent is not None else (w.data(content) if content else 0)
    records = [rec(name.upper().encode() + b";1", lba, len(content) if size is None else size, flags,
                   su=nm(name.encode()) + su)] + list(more)
    w.directory(root, (root, 2048), records, dot_su=dot_su)
    return w, root, w.finish(root, 2048)


def case_corrupt(a, tmp):
    """Broken discs: records too short or running past their directory, relocation loops,
    continuation chains that loop or leave the volume, link texts past a page, compressed files
    with bad entries, block tables or streams, extents past the end. Each mount, lookup or read
    fails with its message or -EIO, and the kernel goes on."""
    discs = {}
    # Records: shorter than 33 bytes; an identifier longer than the record; one running past
    # the end of its directory.
    for key, bad in (("short", bytes([20]) + bytes(19)), ("idpast", rec(b"NAME.TXT;1", 0, 0, length=40)[:40])):
        w = Writer()
        root = w.alloc(2048)
        w.directory(root, (root, 2048), [rec(b"GOOD.TXT;1", 0, 0), bad])
        discs[key] = w.finish(root, 2048)
    w = Writer()
    root = w.alloc(4096)
    out = rec(b"\0", root, 2048, 2) + rec(b"\1", root, 2048, 2)
    while len(out) < 1990:
        out += rec(b"GOOD%04d.TXT;1" % len(out), 0, 0)
    out += rec(b"X" * 60 + b";1", 0, 0)
    w.put(root, out)
    discs["pastdir"] = w.finish(root, 2048)
    # Relocations: two directories naming each other, and a root naming itself.
    w = Writer()
    root, d1, d2 = w.alloc(2048), w.alloc(2048), w.alloc(2048)
    cl = lambda lba: su_entry(b"CL", both32(lba))
    w.directory(d1, (root, 2048), [rec(b"IN1.TXT;1", 0, 0)], dot_su=cl(d2) + px(0o40755, 2))
    w.directory(d2, (root, 2048), [rec(b"IN2.TXT;1", 0, 0)], dot_su=cl(d1) + px(0o40755, 2))
    w.directory(root, (root, 2048), [rec(b"A;1", 0, 0, su=nm(b"a") + px(0o40755, 2) + cl(d1)),
                                     rec(b"B;1", 0, 0, su=nm(b"b") + px(0o40755, 2) + cl(d2))],
                dot_su=SP + ER + px(0o40755, 2))
    discs["clloop"] = w.finish(root, 2048)
    w = Writer()
    root = w.alloc(2048)
    w.directory(root, (root, 2048), [rec(b"F.TXT;1", 0, 0)], dot_su=SP + ER + px(0o40755, 2) + cl(root))
    discs["clself"] = w.finish(root, 2048)
    # Continuations: an area naming itself, one past the volume.
    w = Writer()
    root = w.alloc(2048)
    area = w.alloc(2048)
    w.put(area, px(0o100600) + ce(area, 0, 36 + 28))
    w.directory(root, (root, 2048), [rec(b"LOOP.TXT;1", 0, 0, su=nm(b"looped") + ce(area, 0, 36 + 28)),
                                     rec(b"PAST.TXT;1", 0, 0, su=nm(b"past") + ce(9999999, 0, 100)),
                                     rec(b"PASTOFF.TXT;1", 0, 0, su=nm(b"pastoff") + ce(area, 2000, 100))],
                dot_su=SP + ER + px(0o40755, 2))
    discs["celoop"] = w.finish(root, 2048)
    # A link whose text, over twenty continuation areas, is longer than a page.
    w = Writer()
    root = w.alloc(2048)
    areas = [w.alloc(2048) for _ in range(20)]
    body = sl([(1, b"x" * 240)], 1)
    for k, lba in enumerate(areas):
        w.put(lba, body + (ce(areas[k + 1], 0, len(body) + 28) if k + 1 < len(areas) else b""))
    w.directory(root, (root, 2048), [rec(b"LONG;1", 0, 0, su=nm(b"longlink") + px(0o120777) +
                                         ce(areas[0], 0, len(body) + 28))],
                dot_su=SP + ER + px(0o40755, 2))
    discs["sllong"] = w.finish(root, 2048)
    # Compressed files.
    data = text_pattern(100000, 7)
    good = zisofs_bytes(data, 15)
    n = (len(data) + 32767) >> 15
    table = lambda z, k: struct.unpack_from("<I", z, 16 + 4 * k)[0]

    def patched(z, k, value):
        z = bytearray(z)
        struct.pack_into("<I", z, 16 + 4 * k, value)
        return bytes(z)

    # A first block whose stream ends after one page of the eight it covers.
    short_streams = [zlib.compress(data[:4096]), zlib.compress(data[32768:65536])]
    head = good[:16]
    ptr0 = 16 + 4 * 3
    early = head + struct.pack("<III", ptr0, ptr0 + len(short_streams[0]), ptr0 + sum(map(len, short_streams))) + \
        b"".join(short_streams)
    zfiles = [("early", early, zf(65536, 4, 15)), ("h2", good, zf(len(data), 2, 15)), ("b11", good, zf(len(data), 4, 11)),
              ("backwards", patched(good, 1, table(good, 0) - 8), zf(len(data), 4, 15)),
              ("pastfile", patched(good, 1, len(good) + 50000), zf(len(data), 4, 15)),
              ("negative", good, zf(-5, 4, 15)),
              ("truncated", patched(good, 1, table(good, 0) + 100), zf(len(data), 4, 15)),
              ("garbage", good[:16 + 4 * (n + 1)] + pattern(len(good) - 16 - 4 * (n + 1), 9), zf(len(data), 4, 15)),
              ("longblock", patched(good, n, table(good, 0) + 70000) + bytes(70000), zf(len(data), 4, 15))]
    w = Writer()
    root = w.alloc(4096)
    records = []
    for name, z, entry in zfiles:
        records.append(rec(name.upper().encode() + b".Z;1", w.data(z), len(z), su=nm(name.encode()) + px(0o100644) + entry))
    records.append(rec(b"FAR.TXT;1", 5000000, 9000, su=nm(b"far") + px(0o100644)))
    records.append(rec(b"FARDIR;1", 5000000, 2048, 2, su=nm(b"fardir") + px(0o40755, 2)))
    w.directory(root, (root, 4096), records, 2, dot_su=SP + ER + px(0o40755, 2))
    discs["zf"] = w.finish(root, 4096)
    # The root record of the descriptor names a file, not a directory.
    w = Writer()
    root = w.alloc(2048)
    w.directory(root, (root, 2048), [])
    img = bytearray(w.finish(root, 2048))
    img[root * 2048 + 25] = 0
    discs["rootfile"] = bytes(img)
    # A supplementary descriptor that is not Joliet and no primary one.
    img = bytearray(discs["short"])
    img[16 * 2048] = 2
    discs["nopvd"] = bytes(img)
    # A primary descriptor followed by a High Sierra one: the first must not stay held, or the
    # next disc bound to the loop device reads this one's cached sectors.
    w = Writer()
    root = w.alloc(2048)
    w.directory(root, (root, 2048), [rec(b"GOOD.TXT;1", 0, 0)])
    img = bytearray(w.finish(root, 2048))
    hs = Writer(hs=True)
    hs.alloc(2048)
    img[18 * 2048:19 * 2048] = img[17 * 2048:18 * 2048]
    img[17 * 2048:18 * 2048] = hs.finish(20, 2048)[16 * 2048:17 * 2048]
    discs["hsafter"] = bytes(img)
    # xorriso's disc with its root moved 2^21 blocks on: shifted to a byte offset in 32 bits
    # it would land on the real root again, a record read from outside the volume.
    src = os.path.join(tmp, "src")
    os.makedirs(src)
    open(os.path.join(src, "good.txt"), "wb").write(b"good\n")
    img = bytearray(open(xorriso(os.path.join(tmp, "x.iso"), src, "-joliet", "off"), "rb").read())
    at = 16 * 2048 + 156 + 2
    extent = struct.unpack_from("<I", img, at)[0] + (1 << 21)
    struct.pack_into("<I", img, at, extent)
    struct.pack_into(">I", img, at + 4, extent)
    discs["rootwrap"] = bytes(img)

    names = sorted(discs)
    paths = []
    for k in names:
        paths.append(os.path.join(tmp, k + ".iso"))
        open(paths[-1], "wb").write(discs[k])
    m = "/mnt/a"
    script = []
    extra = {"short": ["exists %s/good.txt" % m, "exists %s/name.txt" % m],
             "idpast": ["exists %s/name.txt" % m],
             "pastdir": ["exists %s/nothere" % m],
             "clloop": ["list %s/a" % m, "stat %s/b" % m],
             "sllong": ["stat %s/longlink" % m],
             "zf": ["open %s/negative" % m, "cat %s/h2" % m, "cat %s/b11" % m,
                    "pread %s/early 0,4096,32768 4096" % m] +
                   ["cat %s/%s" % (m, f) for f in ("backwards", "pastfile", "truncated", "garbage", "longblock", "far")] +
                   ["list %s/fardir" % m]}
    for n, k in enumerate(names):
        script += ["loop /dev/loop0 /test/loop%d.iso" % n, "mount /dev/loop0 %s -" % m, "list " + m] + \
                  extra.get(k, []) + ["umount " + m, "unloop /dev/loop0"]
    log = boot(a, tmp, script, [], loops=paths)
    pieces = dict(zip(names, sections(log, "iso: loop /dev/loop0 /test/loop")))
    p = pieces["short"]
    check("iso: getdents /mnt/a -> -5" in p and "iso: exists /mnt/a/name.txt -> -5" in p,
          "a record shorter than 33 bytes: listing and lookup fail with -EIO", p)
    check("kmsg: ISOFS: bad directory record" in log, "the bad record is reported")
    p = pieces["idpast"]
    check("iso: getdents /mnt/a -> -5" in p and "iso: exists /mnt/a/name.txt -> -5" in p,
          "an identifier past its record: -EIO", p)
    p = pieces["pastdir"]
    check("iso: getdents /mnt/a -> -5" in p and "kmsg: ISOFS: directory record runs past the directory" in log,
          "a record past its directory: -EIO and the message", p)
    p = pieces["clloop"]
    got = guest_listing(p, m) or {}
    check(set(got) == {"a", "b", "a/in1.txt", "b/in2.txt"}, "a relocation loop: each followed once (%s)" % sorted(got), p)
    check("kmsg: isofs: relocated directory" in log, "the second relocation is ignored with a message")
    check("iso: mount /dev/loop0 /mnt/a -> 0" in pieces["clself"] and "kmsg: isofs: relocation of" in log,
          "a root naming itself: refused with a message, the disc mounts")
    p = pieces["celoop"]
    got = guest_listing(p, m) or {}
    check(len(got) == 3, "looping and outside continuations: the listing ends (%s)" % sorted(got), p)
    check("kmsg: isofs: Rock Ridge continuation refused (block 9999999" in log and
          "kmsg: isofs: Rock Ridge continuation refused (block %d, offset 2000" % (20 + 1) in log,
          "continuations past the volume or the block are refused", log[-3000:])
    p = pieces["sllong"]
    got = guest_listing(p, m) or {}
    check(got.get("longlink", ("",) * 8)[:1] == ("link",) and got["longlink"][7] == "readlink -5" and
          got["longlink"][6] <= 4096,
          "a link text longer than a page: readlink fails with -EIO (%s)" % (got.get("longlink"),), p)
    check("kmsg: isofs: symbolic link" in log, "the long link is reported")
    p = pieces["zf"]
    got = guest_listing(p, m) or {}
    check("iso: open /mnt/a/negative -> -5" in p, "a negative uncompressed size: the file cannot be opened", p)
    for name in ("h2", "b11"):
        check("iso: cat /mnt/a/%s %d %08x" % (name, len(good), fnv(good)) in p, "%s: read raw" % name, p)
    check("kmsg: isofs: ZF header of 8 bytes is too short" in log and
          "kmsg: isofs: Can't handle ZF block size of 2^11" in log, "the bad header and block size are reported")
    for name in ("backwards", "pastfile", "truncated", "garbage", "longblock", "far"):
        check("iso: cat /mnt/a/%s -> -5" % name in p, "%s: the read fails with -EIO" % name, p)
    check("kmsg: zisofs: ZF read beyond end of input" in log, "a truncated stream is reported")
    check("iso: pread /mnt/a/early 0 4096 -> 4096 %08x" % fnv(data[:4096]) in p and
          "iso: pread /mnt/a/early 4096 4096 -> -5" in p and
          "iso: pread /mnt/a/early 32768 4096 -> 4096 %08x" % fnv(data[32768:36864]) in p,
          "a stream that ends early: its page reads, the pages after it fail, the next block reads", p)
    check(log.count("kmsg: zisofs: corrupt block table") >= 3, "bad block tables are reported")
    check("iso: list /mnt/a/fardir -> " in p or "iso: getdents /mnt/a/fardir -> -5" in p,
          "a directory past the end fails to list", p)
    check("iso: mount /dev/loop0 /mnt/a -> -22" in pieces["rootfile"] and
          "kmsg: isofs_read_super: root inode not initialized" in log, "a root that is no directory: refused")
    check("iso: mount /dev/loop0 /mnt/a -> -22" in pieces["nopvd"], "no primary descriptor: refused")
    check("iso: mount /dev/loop0 /mnt/a -> -22" in pieces["rootwrap"] and
          "kmsg: isofs_read_super: root directory at block %d, past the volume's end" % extent in log,
          "a root extent past the volume: refused", pieces["rootwrap"])
    check("kmsg: invalidate: busy buffer" not in log, "no mount leaves a buffer of its disc held", log[-3000:])


def case_sectors(a, tmp):
    """A disc on a disk of 4096-byte sectors (the test image's SCSI test host): the descriptors
    cannot be addressed in such sectors, so the mount is refused before any is read."""
    src = os.path.join(tmp, "src")
    make_tree(src)
    disc = xorriso(os.path.join(tmp, "disc.iso"), src, "-rockridge", "on")
    log = boot(a, tmp, ["mount /dev/sda /mnt/a -"], [],
               args=["-scsi-board", "testhost", "-drive", "if=scsi,id=0,file=%s,fault=block-size:4096" % disc])
    check("iso: mount /dev/sda /mnt/a -> -22" in log and
          "kmsg: isofs_read_super: hardware sector size 4096 above 2048 bytes" in log,
          "4096-byte sectors: refused with a message", log[-3000:])


def case_fuzz(a, tmp):
    """Discs from xorriso (Rock Ridge, Joliet, compressed files, a deep tree) with bytes of their
    descriptors and directories changed at random, with a fixed seed: every mount, listing and
    read ends, with data or an error, and the kernel never faults."""
    import random
    src = os.path.join(tmp, "src")
    make_tree(src, deep=True)
    zisofs_tree(os.path.join(src, "z"))
    base = os.path.join(tmp, "base.iso")
    if os.path.exists(base):
        os.unlink(base)
    r = sh(["xorriso", "-outdev", base, "-rockridge", "on", "-joliet", "on", "-zisofs", "block_size=32k",
            "-map", src, "/", "-set_filter_r", "--zisofs", "/z", "--", "-commit"])
    check(r.returncode == 0, "xorriso", (r.stdout + r.stderr).decode())
    data = open(base, "rb").read()
    extents = [int(m.group(1)) for m in re.finditer(r"\[\s*(\d+) 00\]", sh(["isoinfo", "-l", "-i", base]).stdout.decode())]
    first_file = min(e for e in extents if e > 16) if extents else 40
    rng = random.Random(int(os.environ.get("ISO_FUZZ_SEED", "9660")))
    paths = []
    for k in range(16):
        img = bytearray(data)
        for _ in range(rng.choice((4, 16, 64))):
            at = rng.randrange(16 * 2048, first_file * 2048)
            img[at] = rng.randrange(256)
        if k % 4 == 3:   # the compressed files' block tables too
            for _ in range(16):
                at = rng.randrange(first_file * 2048, len(img))
                img[at] = rng.randrange(256)
        paths.append(os.path.join(tmp, "f%d.iso" % k))
        open(paths[-1], "wb").write(bytes(img))
    m = "/mnt/a"
    script = []
    for k in range(len(paths)):
        for o in ("-", "norock"):
            script += ["loop /dev/loop0 /test/loop%d.iso" % k, "mount /dev/loop0 %s %s" % (m, o), "list " + m,
                       "umount " + m, "unloop /dev/loop0"]
    log = boot(a, tmp, script, [], loops=paths, size_kb=8192)
    check(log.count("iso: unloop /dev/loop0 -> 0") == 2 * len(paths), "every mutated disc was mounted and let go")


CASES = {"fuzz": case_fuzz, "sectors": case_sectors, "corrupt": case_corrupt, "handmade": case_handmade, "zisofs": case_zisofs, "views": case_views, "options": case_options, "sessions": case_sessions, "rock": case_rock}

if __name__ == "__main__":
    ap = peer.arguments("--ruze", "--kernel", "--userland")
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    a = ap.parse_args()
    work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "isofs-%s-%d" % (a.case, os.getpid()))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        CASES[a.case](a, work)
    finally:
        if not os.environ.get("ISO_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")
