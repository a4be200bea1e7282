#!/usr/bin/env python3
"""HFS volumes made and filled by hfsutils (whole devices and partitions inside Apple maps the
tests write), mounted by the kernel under each layout and name rule, read, written, and read back
afterwards with hfsutils, which checks the B-trees when it opens a volume.

usage: hfs-peer.py --ruze R --kernel K --userland DIR --case NAME

The guest is the FAT peer's script runner under the name hfs-peer: it runs /test/hfs-script and
prints "hfs: " lines, compared here with what hfsutils put on the volume or finds there after.
"""
import os, re, shutil, struct, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
import peer  # noqa: E402
from peer import check, fnv  # noqa: E402
import hfs_tools as ht  # noqa: E402

FAULTS = ("Oops", "kernel BUG", "Kernel panic", "Unable to handle")
TZ_WEST = 60  # minutes west that the guest sets with settz
WHEN = 1262304000  # 2010-01-01 00:00:00, the dates of the MacBinary files


def pattern(n, salt):
    return bytes((i * 7 + salt * 13 + (i >> 9)) & 0xff for i in range(n))


def initrd(a, tmp, script):
    copies = [(os.path.join(a.userland, "init"), "sbin/init"),
              (os.path.join(a.userland, "fat-peer"), "test/hfs-peer")]
    disks = [peer.block("hda", 3, 0), peer.block("hdb", 3, 64)]
    return peer.make_initrd(tmp, copies, tuple(disks), size_kb=3072, dirs=peer.DIRS + ("mnt/a", "mnt/b"),
                            files=[("test/hfs-script", "\n".join(script).encode() + b"\n")])


def boot(a, tmp, script, disk, disk_log=None, second=None):
    image = initrd(a, tmp, script)
    args = ["-initrd", image, "-hda", disk] + (["-hdb", second] if second else [])
    if disk_log:
        args += ["-disk-log", disk_log]
    _, log = peer.run(peer.emulator(a, "a4000", 3000, args,
                                    "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 hfs-peer"), 900)
    if os.environ.get("HFS_LOG"):
        with open(os.environ["HFS_LOG"], "a") as f:
            f.write(log)
    check("hfs: done" in log or "init: all programs passed" in log, "guest script ran", log)
    peer.no_faults(log, FAULTS)
    return log


def results(log):
    return dict((m.group(1), int(m.group(2))) for m in re.finditer(r"^hfs: (.*) -> (-?\d+)$", log, re.M))


def shown(cmd):
    """A script line as the guest echoes it: its %XX escapes undone."""
    return re.sub(r"%([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), cmd)


def expect(log, wanted, what):
    got = results(log)
    for cmd, want in wanted:
        cmd = shown(cmd)
        check(got.get(cmd) == want, "%s: %s gives %s (got %s)" % (what, cmd, want, got.get(cmd)), log)


def listing(log, prefix):
    out = {}
    for line in log.splitlines():
        if line.startswith("hfs: entry " + prefix + "/"):
            f = line[len("hfs: entry " + prefix + "/"):].split("|")
            out[f[0]] = f[1:]
    return out


def names(log, directory):
    """The names readdir gave for one "readdir" command, in order."""
    m = re.search(r"^hfs: readdir %s -> " % re.escape(directory), log, re.M)
    if not m:
        return None
    chunk = []
    for line in reversed(log[:m.start()].splitlines()):
        if not line.startswith("hfs: name "):
            break
        chunk.append(line[len("hfs: name "):])
    return list(reversed(chunk))


def peeks(log):
    return dict(((m.group(1), int(m.group(2))), bytes.fromhex(m.group(3)))
                for m in re.finditer(r"^hfs: peek (.+) (\d+) \d+ = ([0-9a-f]*)$", log, re.M))


def sections(log, marker):
    return re.split(r"^hfs: " + re.escape(marker) + r".*$", log, flags=re.M)[1:]


def fresh_volume(tmp, mib=8, label="Test Vol", name="disk.img"):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(mib << 20)
    t = ht.Tools(os.path.join(tmp, "home-" + name))
    t.run("hformat", "-l", label, path)
    t.run("hmount", path)
    return path, t


SIZES = [0, 1, 511, 512, 513, 5000, 70000]


def fill_tree(t):
    """Files of sizes around a sector, a locked file with a type and creator, files with resource
    forks through MacBinary, a tree eight deep and a directory of 300 names (the catalog gets
    index levels). Returns {path components: (data, rsrc, type, creator, locked)}."""
    files = {}
    for n, size in enumerate(SIZES):
        data = pattern(size, n)
        t.put(data, ":size-%d" % size)
        files[("size-%d" % size,)] = (data, b"", b"????", b"UNIX", False)
    t.put(b"locked text\n", ":Locked File")
    t.run("hattrib", "-t", "TEXT", "-c", "ttxt", "+l", ":Locked File")
    files[("Locked File",)] = (b"locked text\n", b"", b"TEXT", b"ttxt", True)
    for k, (dlen, rlen) in enumerate([(100, 300), (0, 2000), (6000, 70000)]):
        name = b"Forked %d" % k
        data, rsrc = pattern(dlen, 40 + k), pattern(rlen, 50 + k)
        t.put(ht.macbinary(name, data, rsrc, b"APPL", b"ab%02d" % k, when=WHEN + 3607 * k), ":" + name.decode(),
              mode="-m", name="mb.bin")
        files[(name.decode(),)] = (data, rsrc, b"APPL", b"ab%02d" % k, False)
    path = ""
    for depth in range(8):
        path += ("" if not path else ":") + "Level %d" % depth
        t.run("hmkdir", ":" + path)
    t.put(b"deep down\n", ":" + path + ":bottom.txt")
    files[tuple(path.split(":")) + ("bottom.txt",)] = (b"deep down\n", b"", b"????", b"UNIX", False)
    t.run("hmkdir", ":Wide")
    for k in range(300):
        t.put(b"%d\n" % k, ":Wide:entry number %03d" % k)
        files[("Wide", "entry number %03d" % k)] = (b"%d\n" % k, b"", b"????", b"UNIX", False)
    # A name with a slash and a Macintosh character (0x8a: a with diaeresis).
    t.put(b"odd\n", ":a/b \x8a")
    files[("a/b \x8a",)] = (b"odd\n", b"", b"????", b"UNIX", False)
    return files


def cap_path(comps):
    return "/".join(cap_name(c) for c in comps)


def cap_name(name):
    """A catalog name as the cap rule shows it."""
    return "".join(":%02x" % ord(c) if ord(c) < 0x20 or ord(c) > 0x7e or c == "/" else c for c in name)


def guest_escape(name):
    return "".join("%%%02x" % ord(c) if c in " %" or ord(c) > 0x7e else c for c in name)


def case_read(a, tmp):
    """A whole-device volume filled by hfsutils, listed and read under the CAP layout: names by
    the cap rule, sizes, bytes, modes from the lock bit and the umask, resource forks in
    .resource and Finder information in .finderinfo, and dates through sys_tz."""
    disk, t = fresh_volume(tmp)
    files = fill_tree(t)
    t.run("humount")
    m = "/mnt/a"
    script = ["settz %d" % TZ_WEST, "mount /dev/hda %s hfs umask=022" % m, "list " + m, "statfs " + m]
    for path, (data, rsrc, ftype, creator, locked) in files.items():
        if rsrc:
            script.append("cat %s/.resource/%s" % (m, guest_escape(cap_path(path))))
        if len(path) == 1:
            script.append("peek %s/.finderinfo/%s 0 34" % (m, guest_escape(cap_path(path))))
    script += ["readdir " + m, "exists %s/.resource/Wide" % m, "create %s/.resource" % m,
               "cat %s/WIDE/ENTRY%%20NUMBER%%20150" % m, "stat %s/Forked%%201" % m,
               "settz %d" % (TZ_WEST + 60), "stat %s/Forked%%201" % m, "umount " + m]
    log = boot(a, tmp, script, disk)
    got = listing(log, m)
    for path, (data, rsrc, ftype, creator, locked) in files.items():
        host = cap_path(path)
        e = got.get(host)
        if not check(e is not None and e[0] == "file", "the guest lists %s" % host, log[-3000:]):
            continue
        check(int(e[3]) == len(data) and e[4] == "%08x" % fnv(data) and e[5] == "0",
              "%s has hfsutils' %d bytes (%s)" % (host, len(data), e))
        check(int(e[1], 8) == (0o555 if locked else 0o755), "%s mode %s (locked %s)" % (host, e[1], locked))
    sums = dict((m_.group(1), (int(m_.group(2)), m_.group(3)))
                for m_ in re.finditer(r"^hfs: cat (.+) (\d+) ([0-9a-f]{8})$", log, re.M))
    pk = peeks(log)
    for path, (data, rsrc, ftype, creator, locked) in files.items():
        if rsrc:
            key = "%s/.resource/%s" % (m, cap_path(path))
            check(sums.get(key) == (len(rsrc), "%08x" % fnv(rsrc)), "resource fork of %s (%s)" % (path, sums.get(key)))
        if len(path) == 1:
            info = pk.get(("%s/.finderinfo/%s" % (m, cap_path(path)), 0))
            check(info is not None and info[:8] == ftype + creator and info[32:34] == (b"\x01\xa0" if locked else b"\0\0"),
                  "Finder information of %s (%s)" % (path, info))
    check(sums.get("%s/WIDE/ENTRY NUMBER 150" % m, (0,))[0] == 4, "names are found without regard to case")
    expect(log, [("exists %s/.resource/Wide" % m, -2), ("create %s/.resource" % m, -17)], "CAP names")
    for k in range(3):
        e = got.get("Forked %d" % k)
        check(e is not None and int(e[2]) == WHEN + 3607 * k + 60 * TZ_WEST,
              "Forked %d: its date through sys_tz (%s)" % (k, e))
    stats = re.findall(r"^hfs: stat /mnt/a/Forked 1 .* mtime=(\d+)", log, re.M)
    check(len(stats) == 2 and int(stats[1]) - int(stats[0]) == 3600,
          "a cached inode's times follow a time-zone change (%s)" % stats)
    root = names(log, m)
    check(root is not None and root[-3:] == [".rootinfo", ".finderinfo", ".resource"],
          "the root lists .rootinfo, .finderinfo and .resource last (%s)" % (root[-4:] if root else None))
    st = re.search(r"statfs \S+ type=(\w+) bsize=(\d+) blocks=(\d+) bfree=(\d+) namelen=(\d+)", log)
    check(st is not None and st.group(1) == "4244" and st.group(2) == "512" and st.group(5) == "31",
          "statfs gives type 4244, 512-byte blocks, names of 31 (%s)" % (st.group(0) if st else None))


def mdb_attrib(disk, start=0):
    with open(disk, "rb") as f:
        f.seek((start + 2) * 512)
        return struct.unpack(">HIIH", f.read(12))[3]


def tree_records(disk, which, start=0):
    """bthNRecs of the extents (130) or catalog (146) tree, read from the image."""
    with open(disk, "rb") as f:
        f.seek((start + 2) * 512)
        mdb = f.read(512)
        blksz, = struct.unpack_from(">I", mdb, 20)
        first, = struct.unpack_from(">H", mdb, 28)
        ext_start, = struct.unpack_from(">H", mdb, which + 4)
        f.seek((start + first) * 512 + ext_start * blksz)
        head = f.read(512)
    return struct.unpack_from(">I", head, 20)[0]


def bitmap_free(disk, start=0):
    """(free count in the MDB, clear bits of the volume bitmap)."""
    with open(disk, "rb") as f:
        f.seek((start + 2) * 512)
        mdb = f.read(512)
        vbm, = struct.unpack_from(">H", mdb, 14)
        blocks, = struct.unpack_from(">H", mdb, 18)
        free, = struct.unpack_from(">H", mdb, 34)
        f.seek((start + vbm) * 512)
        bits = f.read((blocks + 7) // 8)
    clear = sum(1 for n in range(blocks) if not bits[n >> 3] & (0x80 >> (n & 7)))
    return free, clear


def hfs_names(t, path):
    return t.out("hls", "-1a", path).splitlines()


WRITES = [
    # Two files grown in turn: each append is a run of its own, so the extents tree gets some.
    "write {m}/frag-a 0 1", "write {m}/frag-b 0 2",
    *["append {m}/frag-%s 20000 %d" % (f, s) for _ in range(8) for f, s in (("a", 1), ("b", 2))],
    "truncate {m}/frag-a 30000", "append {m}/frag-a 5000 1",
    "write {m}/gone 7000 9", "exists {m}/.finderinfo/gone", "exists {m}/.resource/gone", "unlink {m}/gone",
    "exists {m}/.finderinfo/gone", "exists {m}/.resource/gone",
    "mkdir {m}/Alpha", "mkdir {m}/Beta", "write {m}/Alpha/inner 3000 3",
    "rename {m}/Alpha {m}/Beta/Alpha", "rename {m}/Beta/Alpha/inner {m}/Beta/Alpha/Renamed%20Inner",
    "rename {m}/Beta {m}/Beta/Alpha/Inside", "rmdir {m}/Beta", "rename {m}/frag-a {m}/Frag-Moved",
    "mkdir {m}/Many", *["write {m}/Many/file%%20%03d 100 %d" % (k, k % 200) for k in range(200)],
    *["unlink {m}/Many/file%%20%03d" % k for k in range(200) if k % 4],
    "chmod {m}/frag-b 0444", "poke {m}/.finderinfo/frag-b 0 54455854522a6368",
    "write {m}/.resource/frag-b 9000 5", "mkdir {m}/.resource", "unlink {m}/Beta",
    # Renames over an existing file and over an empty directory replace them.
    "write {m}/old-name 500 4", "write {m}/victim 100 5", "rename {m}/old-name {m}/victim",
    "mkdir {m}/Full", "write {m}/Full/x 10 6", "mkdir {m}/Hollow", "rename {m}/Full {m}/Hollow",
]
WANT = {"rename {m}/Beta {m}/Beta/Alpha/Inside": -22, "rmdir {m}/Beta": -39, "mkdir {m}/.resource": -17,
        "unlink {m}/Beta": -21, "poke {m}/.finderinfo/frag-b 0 54455854522a6368": 8}


def case_write(a, tmp):
    """The guest writes a volume that hfsutils made: files over many extents (the extents tree),
    truncation, renames (also of case only), directory moves, refusals, several hundred names
    made and removed, Finder information and a resource fork through the CAP views. hfsutils
    then opens the volume and finds what the guest left; the clean-unmount bit is back."""
    disk, t = fresh_volume(tmp)
    t.put(b"from the host\n", ":host.txt")
    t.run("humount")
    m = "/mnt/a"
    script = ["mount /dev/hda %s hfs" % m] + [w.format(m=m) for w in WRITES] + \
             ["list " + m, "umount " + m, "mount-ro /dev/hda %s hfs" % m, "list " + m, "umount " + m]
    log = boot(a, tmp, script, disk)
    expect(log, [(w.format(m=m), WANT.get(w, 0)) for w in WRITES if "exists" not in w], "the guest's writes")
    gone = [int(x) for x in re.findall(r"^hfs: exists /mnt/a/\.(?:finderinfo|resource)/gone -> (-?\d+)$", log, re.M)]
    check(gone == [0, 0, -2, -2], "removing a file drops its other views' names (%s)" % gone)
    check(mdb_attrib(disk) & 0x100, "the clean-unmount bit is set again (%#x)" % mdb_attrib(disk))
    free, clear = bitmap_free(disk)
    check(free == clear, "the free count agrees with the bitmap (%d, %d clear bits)" % (free, clear))
    check(tree_records(disk, 130) >= 1, "frag-b's later runs are in the extents tree (%d records)" %
          tree_records(disk, 130))
    # A volume one file number short of the numbers inode numbers can carry: one file more.
    ids, ids_tools = fresh_volume(tmp, name="ids.img")
    ids_tools.run("humount")
    with open(ids, "r+b") as f:
        f.seek(1024 + 30)
        f.write(struct.pack(">I", 0x3fffffff))
    log2 = boot(a, tmp, ["mount /dev/hda %s hfs" % m, "write %s/last 10 1" % m, "write %s/over 10 1" % m,
                         "mkdir %s/overdir" % m, "umount " + m], ids)
    expect(log2, [("write %s/last 10 1" % m, 0), ("write %s/over 10 1" % m, -28), ("mkdir %s/overdir" % m, -28)],
           "the last file number")
    r = t.run("hmount", disk, ok=False)
    check(r.returncode == 0, "hmount opens the volume the guest wrote", (r.stdout + r.stderr).decode("latin-1"))
    if r.returncode:
        return
    want = {":Frag-Moved": pattern(35000, 1), ":frag-b": pattern(160000, 2), ":host.txt": b"from the host\n",
            ":victim": pattern(500, 4), ":Hollow:x": pattern(10, 6),
            ":Beta:Alpha:Renamed Inner": pattern(3000, 3)}
    for k in range(0, 200, 4):
        want[":Many:file %03d" % k] = pattern(100, k % 200)
    for path, data in want.items():
        got = t.get(path)
        check(got == data, "hcopy -r %s gives the guest's %d bytes (got %d)" % (path, len(data), len(got)))
    check(hfs_names(t, ":") == ["Beta", "frag-b", "Frag-Moved", "Hollow", "host.txt", "Many", "victim"],
          "hls shows the root as the guest left it (%s)" % hfs_names(t, ":"))
    check(hfs_names(t, ":Beta:Alpha") == ["Renamed Inner"], "a rename inside a moved directory (%s)" %
          hfs_names(t, ":Beta:Alpha"))
    check(len(hfs_names(t, ":Many")) == 50, "50 names are left in Many (%d)" % len(hfs_names(t, ":Many")))
    mb = ht.parse_macbinary(t.get(":frag-b", mode="-m"))
    check(mb["type"] == b"TEXT" and mb["creator"] == b"R*ch", "type and creator through .finderinfo (%s)" % mb)
    check(mb["rsrc"] == pattern(9000, 5), "the resource fork through .resource (%d bytes)" % len(mb["rsrc"]))
    check(" F " in " " + t.out("hls", "-l", ":frag-b") or t.out("hls", "-l", ":frag-b").startswith("F"),
          "chmod 0444 locked frag-b (%s)" % t.out("hls", "-l", ":frag-b"))
    again = listing(sections(log, "mount-ro")[0], m)
    check(again.get("Frag-Moved", [None] * 5)[4] == "%08x" % fnv(pattern(35000, 1)),
          "the read-only mount reads the guest's bytes back (%s)" % again.get("Frag-Moved"))


ODD = ".dot\x8a/x"  # a leading full stop, a Macintosh letter and a slash
RULES = {"c": ".dot:8a:2fx", "n": ":2edot:8a:2fx", "7": ".dot%8a%2fx", "8": ".dot\x8a%2fx", "a": ".dot%8a%2fx",
         "t": ".dot\x8a:x", "l": ".dot\xe4%2fx"}


def small_volume(tmp, name="disk.img"):
    """Two files (one with a resource fork), a directory with a file, and the odd name."""
    disk, t = fresh_volume(tmp, mib=4, name=name)
    t.put(ht.macbinary(b"apple", pattern(700, 1), pattern(3000, 2), b"APPL", b"abcd", when=WHEN), ":apple",
          mode="-m", name="mb.bin")
    t.put(pattern(100, 3), ":Berry")
    t.run("hmkdir", ":Dir")
    t.put(pattern(50, 4), ":Dir:inner")
    t.put(b"odd\n", ":" + ODD)
    t.run("humount")
    return disk, t


def escaped_host(name):
    """A host name as the guest prints it: bytes from 0x80 up as \\xHH."""
    return "".join("\\x%02x" % ord(c) if ord(c) >= 0x80 else c for c in name)


def header_bytes(version, rsrc, name):
    """The fixed part of an AppleDouble header the kernel builds for a file of this name."""
    if version == 2:
        entries = [(3, 218, len(name)), (8, 676, 16), (9, 692, 32), (10, 724, 4), (15, 728, 4), (2, 1024, len(rsrc))]
        filler = bytes(16)
    else:
        entries = [(3, 218, len(name)), (4, 473, 0), (7, 676, 16), (9, 692, 32), (2, 1024, len(rsrc))]
        filler = b"Macintosh       "
    h = struct.pack(">II", 0x00051607, version << 16) + filler + struct.pack(">H", len(entries))
    for e in entries:
        h += struct.pack(">III", *e)
    return h


def case_views(a, tmp):
    """The AppleDouble and Netatalk layouts (with and without afpd, both header versions), every
    name rule and lower-cased listings on a volume hfsutils made; then a resource fork and Finder
    information written through an AppleDouble header, which hcopy -m reads back."""
    disk, t = small_volume(tmp)
    m = "/mnt/a"
    script = ["mount /dev/hda %s hfs fork=double" % m, "readdir " + m, "peek %s/%%25apple 0 98" % m,
              "peek %s/%%25apple 692 8" % m, "peek %s/%%25apple 1024 512" % m, "stat %s/%%25apple" % m,
              "stat %s/%%25Dir" % m, "create %s/%%25Berry" % m, "write %s/fresh 10 7" % m,
              "poke %s/%%25fresh 692 4150504c616263640100" % m,
              "poke %s/%%25fresh 1024 %s" % (m, pattern(300, 8).hex()), "umount " + m,
              "mount /dev/hda %s hfs fork=netatalk" % m, "readdir " + m, "readdir %s/.AppleDouble" % m,
              "peek %s/.AppleDouble/apple 0 86" % m, "rmdir %s/Dir/.AppleDouble" % m, "umount " + m,
              "mount /dev/hda %s hfs afpd,version=2" % m, "peek %s/.AppleDouble/apple 0 134" % m,
              "mkdir %s/Empty" % m, "rmdir %s/Empty/.AppleDouble" % m, "rmdir %s/Dir/.AppleDouble" % m,
              "readdir %s/Empty" % m, "umount " + m]
    for rule in RULES:
        script += ["mount /dev/hda %s hfs names=%s" % (m, rule), "readdir " + m,
                   "cat %s/%s" % (m, guest_escape(RULES[rule])), "umount " + m]
    script += ["mount /dev/hda %s hfs case=lower" % m, "readdir " + m, "umount " + m]
    log = boot(a, tmp, script, disk)
    parts = sections(log, "mount /dev/hda")
    dbl = parts[0]
    odd = escaped_host(RULES["a"])
    check(names(dbl, m) == [".", "..", odd, "%" + odd, "apple", "%apple", "Berry", "%Berry", "Dir", "%Dir",
                            "%RootInfo"],
          "AppleDouble lists each name with its header (%s)" % names(dbl, m))
    pk = peeks(dbl)
    head = pk.get(("%s/%%apple" % m, 0), b"")
    check(head[:98] == header_bytes(2, pattern(3000, 2), "apple"), "an AppleDouble version 2 header (%s)" % head.hex())
    check(pk.get(("%s/%%apple" % m, 692)) == b"APPLabcd", "the header's Finder information")
    check(pk.get(("%s/%%apple" % m, 1024)) == pattern(3000, 2)[:512], "the resource fork at 1024")
    st = re.search(r"stat /mnt/a/%apple mode=(\d+) .* size=(\d+)", dbl)
    check(st is not None and st.group(2) == str(3000 + 1024), "a file's header is its resource fork + 1024 bytes")
    st = re.search(r"stat /mnt/a/%Dir mode=(\d+) .* size=(\d+)", dbl)
    check(st is not None and st.group(2) == "1024", "a directory's header has 1024 bytes")
    expect(dbl, [("create %s/%%25Berry" % m, -17)], "AppleDouble")
    nat = parts[1]
    check(names(nat, m) == [".", "..", escaped_host(RULES["n"]), "apple", "Berry", "Dir", "fresh", ".AppleDouble"],
          "Netatalk lists .AppleDouble after the names (%s)" % names(nat, m))
    check(names(nat, m + "/.AppleDouble") == [".", "..", escaped_host(RULES["n"]), "apple", "Berry", "fresh", ".Parent",
                                            "RootInfo"],
          "the root's .AppleDouble holds the files' headers, .Parent and RootInfo (%s)" %
          names(nat, m + "/.AppleDouble"))
    v1 = peeks(nat).get(("%s/.AppleDouble/apple" % m, 0), b"")
    check(v1 == header_bytes(1, pattern(3000, 2), "apple"), "a Netatalk version 1 header (%s)" % v1.hex())
    expect(nat, [("rmdir %s/Dir/.AppleDouble" % m, -1)], "Netatalk without afpd")
    afpd = parts[2]
    v2 = peeks(afpd).get(("%s/.AppleDouble/apple" % m, 0), b"")
    check(v2[:30] == struct.pack(">II", 0x00051607, 0x20000) + bytes(16) + struct.pack(">HI", 9, 3),
          "version=2 gives the nine-entry header (%s)" % v2[:30].hex())
    expect(afpd, [("mkdir %s/Empty" % m, 0), ("rmdir %s/Empty/.AppleDouble" % m, 0),
                  ("rmdir %s/Dir/.AppleDouble" % m, -39)], "Netatalk with afpd")
    for k, rule in enumerate(RULES):
        part = parts[3 + k]
        listed = names(part, m) or []
        check(escaped_host(RULES[rule]) in listed, "names=%s shows %s (%s)" % (rule, RULES[rule], listed))
        check(re.search(r"^hfs: cat /mnt/a/.* 4 ", part, re.M) is not None, "names=%s reads the name back in" % rule)
    lower = names(parts[-1], m) or []
    check("berry" in lower and "dir" in lower, "case=lower lists names in lower case (%s)" % lower)
    r = t.run("hmount", disk, ok=False)
    check(r.returncode == 0, "hmount opens the volume after the header writes", (r.stdout + r.stderr).decode())
    if not r.returncode:
        mb = ht.parse_macbinary(t.get(":fresh", mode="-m"))
        check(mb["type"] == b"APPL" and mb["creator"] == b"abcd" and mb["rsrc"] == pattern(300, 8) and
              mb["data"] == pattern(10, 7), "the header's writes reach the catalog and the resource fork (%s)" %
              {k: v[:16] for k, v in mb.items()})


def kernel_said(log, text):
    return text in log


def writes_inside(disk_log, ranges, what, ruze):
    replay = os.path.join(os.path.dirname(ruze), "ruze-disk-replay")
    r = subprocess.run([replay, "-list", disk_log], capture_output=True, text=True)
    bad, count = [], 0
    for line in r.stdout.splitlines():
        f = line.split()
        if len(f) == 5 and f[3] == "write":
            count += 1
            if not any(lo <= int(f[4]) < hi for lo, hi in ranges):
                bad.append(int(f[4]))
    check(r.returncode == 0 and count > 0 and not bad, "%d writes, none outside %s (outside: %s)" %
          (count, what, bad[:10]), r.stderr)


def case_partitions(a, tmp):
    """Volumes inside a new-style map (formatted by hformat, partitions 0 and 1 for the kernel)
    and an old-style one (volumes spliced in), read and written by the guest, then read back
    by hfsutils; a partition number past the map fails with its message; no write lands
    outside the partitions."""
    disk = os.path.join(tmp, "new.img")
    with open(disk, "wb") as f:
        f.truncate(24 << 20)
    parts = [(64, 16384, b"Apple_HFS"), (16448, 2048, b"Apple_Free"), (18496, 16384, b"Apple_HFS")]
    ht.write_blocks(disk, ht.new_map(24 * 2048, parts))
    t = ht.Tools(os.path.join(tmp, "home"))
    for n in (1, 2):
        t.run("hformat", "-l", "Part %d" % n, disk, str(n))
        t.put(b"partition %d\n" % n, ":where")
        t.run("humount")
    old = os.path.join(tmp, "old.img")
    with open(old, "wb") as f:
        f.truncate(24 << 20)
    old_parts = [(96, 8192), (8288, 8192)]
    ht.write_blocks(old, ht.old_map([(s, n, b"TFS1") for s, n in old_parts]))
    for k, (start, count) in enumerate(old_parts):
        vol, vt = fresh_volume(tmp, mib=4, label="Old %d" % k, name="old%d.img" % k)
        vt.put(b"old %d\n" % k, ":where")
        vt.run("humount")
        with open(vol, "rb") as f, open(old, "r+b") as o:
            o.seek(start * 512)
            o.write(f.read())
    m = "/mnt/a"
    script = []
    for n in (0, 1):
        script += ["mount /dev/hda %s hfs part=%d" % (m, n), "cat %s/where" % m, "write %s/guest 3000 %d" % (m, n),
                   "mkdir %s/made" % m, "umount " + m]
    script += ["mount /dev/hda %s hfs part=2" % m]
    for n in (1, 0):
        script += ["mount /dev/hdb %s hfs part=%d" % (m, n), "cat %s/where" % m, "write %s/guest 2000 %d" % (m, n),
                   "umount " + m]
    disk_log = os.path.join(tmp, "disk.log")
    log = boot(a, tmp, script, disk, disk_log=disk_log, second=old)
    check(len(re.findall(r"^hfs: cat /mnt/a/where 12 ", log, re.M)) == 2 and
          len(re.findall(r"^hfs: cat /mnt/a/where 6 ", log, re.M)) == 2, "each partition's own file is read", log)
    expect(log, [("mount /dev/hda %s hfs part=2" % m, -22)], "a partition past the map")
    check(kernel_said(log, "hfs_fs: unable to locate HFS partition number 2."), "the missing partition is reported")
    writes_inside(disk_log, [(s, s + n) for s, n, kind in parts if kind == b"Apple_HFS"], "the HFS partitions",
                  a.ruze)
    for n in (1, 2):
        r = t.run("hmount", disk, str(n), ok=False)
        check(r.returncode == 0, "hmount opens partition %d after the guest" % n, r.stderr.decode())
        if r.returncode:
            continue
        check(t.get(":guest") == pattern(3000, n - 1) and t.get(":where") == b"partition %d\n" % n and
              "made" in hfs_names(t, ":"), "partition %d holds what the guest wrote" % n)
        t.run("humount")
    for k, (start, count) in enumerate(old_parts):
        vol = os.path.join(tmp, "cut%d.img" % k)
        with open(old, "rb") as f, open(vol, "wb") as o:
            f.seek(start * 512)
            o.write(f.read(count * 512))
        r = t.run("hmount", vol, ok=False)
        check(r.returncode == 0 and t.get(":guest") == pattern(2000, k), "old-map partition %d after the guest" % k,
              r.stderr.decode())
        t.run("humount", ok=False)


OPTION_REFUSALS = ["fork=single", "names=x", "quiet=1", "type=abc", "creator=toolong", "uid=", "uid=12z",
                   "umask=9", "case=upper", "conv=q", "bogus", "afpd=yes", "fork="]


def case_options(a, tmp):
    """Every mount option and its refusals; the modes that the lock bit, afpd, chmod and the
    umask give; owner and group; statfs; the clean-unmount bit; a read-only mount that leaves
    the volume byte for byte; an unclean volume mounted with its warning."""
    disk, t = small_volume(tmp)
    t.run("hmount", disk)
    t.put(b"locked\n", ":Locked")
    t.run("hattrib", "+l", ":Locked")
    t.run("humount")
    copy = os.path.join(tmp, "copy.img")
    shutil.copyfile(disk, copy)
    with open(copy, "rb") as f:
        before = f.read()
    m = "/mnt/a"
    script = ["mount /dev/hda %s hfs %s" % (m, o) for o in OPTION_REFUSALS]
    script += ["mount /dev/hda %s hfs quiet,type=TEXT,creator=ttxt,conv=text,uid=1000,gid=100,umask=077" % m,
               "peek /dev/hda 1034 2", "write %s/typed 10 1" % m, "stat %s/typed" % m, "stat %s/Dir" % m,
               "statfs " + m, "umount " + m, "peek /dev/hda 1034 2",
               "mount /dev/hda %s hfs umask=022" % m, "stat %s/Locked" % m, "stat %s/apple" % m,
               "stat %s/.resource/apple" % m, "chmod %s/apple 0444" % m, "stat %s/apple" % m,
               "stat %s/.resource/apple" % m, "chmod %s/Locked 0644" % m, "stat %s/Locked" % m,
               "chmod %s/Dir 0700" % m, "stat %s/Dir" % m, "chown %s/apple 4242" % m, "stat %s/apple" % m,
               "truncate %s/.finderinfo/Berry 10" % m, "stat %s/.finderinfo/Berry" % m,
               "peek %s/.finderinfo/apple 32 2" % m, "poke %s/.finderinfo/apple 32 0000" % m, "stat %s/apple" % m,
               "poke %s/.finderinfo/Berry 32 01a0" % m, "stat %s/Berry" % m, "umount " + m,
               "mount /dev/hda %s hfs afpd,umask=022" % m, "stat %s/Berry" % m, "umount " + m,
               "mount-ro /dev/hdb %s hfs" % m, "list " + m, "umount " + m]
    log = boot(a, tmp, script, disk, second=copy)
    expect(log, [("mount /dev/hda %s hfs %s" % (m, o), -22) for o in OPTION_REFUSALS], "refused options")
    check(kernel_said(log, "hfs_fs: AppleSingle not yet implemented."), "fork=single says why")
    check(kernel_said(log, "hfs_fs: unable to parse mount options."), "refusals are reported")
    pk = re.findall(r"^hfs: peek /dev/hda 1034 2 = (\w+)$", log, re.M)
    check(pk == ["0000", "0100"], "the clean bit is cleared while mounted and set at unmount (%s)" % pk)
    # Several stats of one path: keep them in order.
    seq = [(m_.group(1), m_.group(2)) for m_ in re.finditer(r"^hfs: stat (\S+) (.*)$", log, re.M)]
    def mode(k):
        return int(re.search(r"mode=(\d+)", seq[k][1]).group(1), 8) & 0o7777
    check(seq[0][0].endswith("/typed") and mode(0) == 0o700 and "uid=1000 gid=100" in seq[0][1],
          "umask, uid and gid apply (%s)" % seq[0][1])
    check(mode(1) == 0o700, "a directory shows 0777 less the umask (%o)" % mode(1))
    # A mode change reaches the object's other cached views as it stands.
    want = [("/Locked", 0o555), ("/apple", 0o755), ("/.resource/apple", 0o644), ("/apple", 0o555),
            ("/.resource/apple", 0o555), ("/Locked", 0o755), ("/Dir", 0o755), ("/apple", 0o555)]
    for k, (path, perm) in enumerate(want):
        got = seq[2 + k] if 2 + k < len(seq) else ("", "mode=0")
        check(got[0].endswith(path) and mode(2 + k) == perm, "%s shows %o (%s)" % (path, perm, got))
    check("uid=0 " in seq[9][1], "chown to another user changes nothing (%s)" % seq[9][1])
    check(re.search(r"size=10 ", seq[10][1]) is not None, "truncating a CAP info file sets its size (%s)" % seq[10][1])
    check(peeks(log).get(("%s/.finderinfo/apple" % m, 32)) == b"\x01\xa0" and mode(11) == 0o755,
          "the CAP file shows the lock, and clearing it gives write permission back (%o)" % mode(11))
    check(mode(12) == 0o555, "setting the lock through the CAP file takes the write bits (%o)" % mode(12))
    check(mode(13) == 0o755, "afpd keeps the write bit of a locked file (%o)" % mode(13))
    expect(log, [("chmod %s/Dir 0700" % m, 0), ("chown %s/apple 4242" % m, 0)], "ignored changes")
    st = re.search(r"statfs \S+ type=(\w+) bsize=(\d+) blocks=(\d+) bfree=(\d+) namelen=(\d+)", log)
    with open(disk, "rb") as f:
        f.seek(1024)
        mdb = f.read(512)
    ablocks, blksz = struct.unpack_from(">HI", mdb, 18)
    check(st is not None and int(st.group(3)) == ablocks * blksz // 512, "statfs counts the allocation blocks (%s)" %
          (st.group(0) if st else None))
    with open(copy, "rb") as f:
        check(f.read() == before, "a read-only mount leaves the volume as it was, byte for byte")
    r = t.run("hmount", disk, ok=False)
    check(r.returncode == 0, "hmount opens the volume after the option runs", r.stderr.decode())
    if not r.returncode:
        check(ht.parse_macbinary(t.get(":typed", mode="-m"))["type"] == b"TEXT", "type= sets a new file's type")
        check(t.out("hls", "-l", ":Berry").startswith("F") and t.out("hls", "-l", ":Locked").startswith("f") and
              t.out("hls", "-l", ":apple").startswith("f"), "chmod and the CAP file lock and unlock files on disk")
        t.run("humount")
    # An unclean volume mounts with a warning.
    with open(disk, "r+b") as f:
        f.seek(1034)
        f.write(b"\0\0")
    log = boot(a, tmp, ["mount /dev/hda %s hfs" % m, "umount " + m], disk)
    expect(log, [("mount /dev/hda %s hfs" % m, 0)], "an unclean volume")
    check(kernel_said(log, "hfs_fs: WARNING: mounting unclean filesystem."), "an unclean volume is warned of")


def damaged_base(tmp):
    """A 2 MB volume whose catalog has index levels: 150 names in Wide and a few in the root."""
    disk, t = fresh_volume(tmp, mib=2, label="Damaged", name="base.img")
    t.run("hmkdir", ":Wide")
    for k in range(150):
        t.put(b"%d\n" % k, ":Wide:entry %03d" % k)
    t.put(b"top\n", ":top")
    t.run("humount")
    with open(disk, "rb") as f:
        return f.read()


def wide_leaves(img):
    """The catalog leaves whose first record is a child of Wide (CNID from the thread)."""
    out = []
    for n in img.leaves():
        off = img.record_offset(n, 0)
        node = img.node(n)
        if node[off + 7:off + 7 + node[off + 6]].startswith(b"entry"):
            out.append(n)
    return out


def damage(base, what):
    img = ht.Image(base)
    mdb = 1024
    leaves = wide_leaves(img)
    mid = leaves[len(leaves) // 2]
    if what == "node size 1024":
        img.poke(0, 32, struct.pack(">H", 1024))
    elif what == "allocation block 1000":
        img.data[mdb + 20:mdb + 24] = struct.pack(">I", 1000)
    elif what == "allocation block huge":
        img.data[mdb + 20:mdb + 24] = struct.pack(">I", 0x40000000)
    elif what == "volume name 40":
        img.data[mdb + 36] = 40
    elif what == "offsets decrease":
        img.poke(mid, 510 - 2, struct.pack(">H", 20))
    elif what == "offsets past the node":
        img.poke(mid, 510 - 2 * img.nrecs(mid), struct.pack(">H", 509))
    elif what == "leaf key length 60":
        img.poke(mid, img.record_offset(mid, 1), b"\x3c")
    elif what == "leaf name length 32":
        img.poke(mid, img.record_offset(mid, 1) + 6, b"\x20")
    elif what == "index key length 60":
        root = img.header()["root"]
        img.poke(root, img.record_offset(root, 1), b"\x3c")
    elif what == "leaf cycle":
        back, = struct.unpack_from(">I", img.node(mid), 4)
        img.poke(mid, 0, struct.pack(">I", back))
    elif what == "next CNID 2":
        img.data[mdb + 30:mdb + 34] = struct.pack(">I", 2)
    elif what == "key length over the tree's":
        img.poke(0, 34, struct.pack(">H", 200))
    return bytes(img.data)


DAMAGES = {
    "node size 1024": "hfs_btree_init: bthNodeSize!=512 not supported",
    "allocation block 1000": "hfs_fs: bad allocation block size 1000 != 512",
    "allocation block huge": "hfs_fs: allocation blocks run past the end of the device.",
    "volume name 40": "hfs_fs: corrupt volume name (length 40).",
    "key length over the tree's": "hfs_btree_init: bthKeyLen 200 out of range",
    "offsets decrease": "hfs_bnode_read: corrupt node number",
    "offsets past the node": "hfs_bnode_read: corrupt node number",
    "leaf key length 60": "oversized key",
    "leaf name length 32": "oversized key",
    "index key length 60": "oversized key",
    "leaf cycle": "hfs_bsucc: corrupt btree",
    "next CNID 2": "hfs_fs: next file number 2 is reserved.",
}


def case_damaged(a, tmp):
    """Volumes hformat made and the test damaged, one per partition of a map: bad node sizes,
    record offsets, key and name lengths in leaf and index records, a leaf cycle of two nodes,
    a bad allocation block size or volume name. Each mount fails with its message, or the
    operations fail with -EIO; nothing hangs or oopses. A map whose count runs past the disk,
    an entry past the disk's end, and an entry smaller than the volume in it (whose writes
    would land in the next partition), fail the mount."""
    base = damaged_base(tmp)
    size = len(base) // 512
    kinds = ["intact"] + list(DAMAGES)
    parts = [(64 + k * size, size, b"Apple_HFS") for k in range(len(kinds))]
    total = 64 + len(kinds) * size + 64
    parts.append((total + 100, 4096, b"Apple_HFS"))  # past the disk's end
    parts.append((64, size // 2, b"Apple_HFS"))  # the intact volume, in half its room
    disk = os.path.join(tmp, "damaged.img")
    with open(disk, "wb") as f:
        f.truncate(total * 512)
    ht.write_blocks(disk, ht.new_map(total, parts))
    for k, kind in enumerate(kinds):
        data = base if kind == "intact" else damage(base, kind)
        with open(disk, "r+b") as f:
            f.seek(parts[k][0] * 512)
            f.write(data)
    # A second disk of 64 blocks whose map claims a thousand entries.
    runaway = os.path.join(tmp, "runaway.img")
    with open(runaway, "wb") as f:
        f.truncate(64 * 512)
    blocks = ht.new_map(64, [(2, 2, b"Apple_Free")] * 62)
    for n in blocks:
        if n:
            blocks[n] = blocks[n][:4] + struct.pack(">I", 1000) + blocks[n][8:]
    ht.write_blocks(runaway, blocks)
    m = "/mnt/a"
    script = []
    for k, kind in enumerate(kinds + ["past the end", "volume past its partition"]):
        script += ["# " + kind, "mount-ro /dev/hda %s hfs part=%d" % (m, k), "list " + m, "readdir %s/Wide" % m,
                   "cat %s/Wide/entry%%20100" % m, "umount " + m]
    script += ["mount-ro /dev/hdb %s hfs" % m]
    log = boot(a, tmp, script, disk, second=runaway)
    pieces = re.split(r"^hfs: mount-ro /dev/hda /mnt/a hfs part=\d+ -> ", log, flags=re.M)[1:]
    check(len(pieces) == len(kinds) + 2, "every partition was tried", log)
    res = results(log)
    check(res.get("mount-ro /dev/hda %s hfs part=0" % m) == 0 and res.get("cat %s/Wide/entry 100" % m) == 0 or
          re.search(r"^hfs: cat /mnt/a/Wide/entry 100 4 ", log, re.M), "the intact volume reads")
    for k, kind in enumerate(kinds[1:], 1):
        mounted = pieces[k].split("\n", 1)[0]
        text = DAMAGES[kind]
        check(kernel_said(log, text), "%s: the kernel says %r" % (kind, text))
        # A damaged root index node fails every search, the root's too.
        if kind in ("node size 1024", "allocation block 1000", "allocation block huge", "volume name 40",
                    "key length over the tree's", "index key length 60", "next CNID 2"):
            check(mounted == "-22", "%s: the mount fails (%s)" % (kind, mounted))
        else:
            body = pieces[k]
            check(mounted == "0" and re.search(r"(-> | stat )-5$", body, re.M) is not None,
                  "%s: the volume mounts and its damaged part gives -EIO" % kind, body[:2000])
    check(pieces[-2].split("\n", 1)[0] == "-22" and kernel_said(log, "partition runs past the end of the device"),
          "a partition past the disk's end is refused")
    check(pieces[-1].split("\n", 1)[0] == "-22" and kernel_said(log, "the volume runs past the end of its partition"),
          "a volume larger than its partition is refused")
    check(res.get("mount-ro /dev/hdb %s hfs" % m) == -22 and kernel_said(log, "unable to read partition map"),
          "a map that runs past the disk is refused (%s)" % res.get("mount-ro /dev/hdb %s hfs" % m))


CASES = {"damaged": case_damaged, "read": case_read, "write": case_write, "views": case_views, "partitions": case_partitions,
         "options": case_options}


def main():
    global A
    ap = peer.arguments("--ruze", "--kernel", "--userland", "--case")
    A = ap.parse_args()
    tmp = __import__("tempfile").mkdtemp(prefix="hfs-")
    try:
        CASES[A.case](A, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if peer.FAILURES:
        print("%d checks failed" % len(peer.FAILURES))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
