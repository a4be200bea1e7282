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


def expect(log, wanted, what):
    got = results(log)
    for cmd, want in wanted:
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
    before = log[:m.start()]
    start = before.rfind("\n", 0, before.rfind("hfs: readdir") if False else len(before))
    chunk = []
    for line in reversed(before.splitlines()):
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
    script += ["readdir " + m, "cat %s/WIDE/ENTRY%%20NUMBER%%20150" % m, "stat %s/Forked%%201" % m,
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


CASES = {"read": case_read}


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
