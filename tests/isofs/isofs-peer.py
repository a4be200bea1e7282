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


def fnv(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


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
             peer.block("hdd", 22, 64)] + [peer.block("loop%d" % n, 7, n) for n in range(4)]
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


def boot(a, tmp, script, discs, loops=(), size_kb=4096):
    """Boots with the discs on hda..hdd and the loop images as /test/loopN.iso."""
    extra = [("test/loop%d.iso" % n, open(p, "rb").read()) for n, p in enumerate(loops)]
    need = sum(len(d) for _, d in extra) // 1024 + size_kb
    image = initrd(a, tmp, script, extra, size_kb=need)
    _, log = peer.run(peer.emulator(a, "a4000", 3000, ["-initrd", image] + cd_drives(discs),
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


CASES = {"views": case_views}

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
