#!/usr/bin/env python3
"""Partition tables written by the host's sfdisk and parted, read by the kernel from an
emulated IDE disk, and root file systems in partitions.

usage: partition-peer.py --ruze R --kernel K --root-image IMG --root-ext2 EXT2 --replay TOOL --case NAME

Table cases (msdos, amiga, atari): the host writes the table, leaves a marker naming the
first sector in every partition, boots with the disk as -hda and the disk-parts program, and
compares each partition the kernel found (its size and the marker at its start) and
/proc/partitions, when there is one, with the host's table. Damaged tables (bad-overlap-end,
bad-loop, bad-links) must boot without an oops, every partition inside the disk.
Root cases (root-write-log, and the same on an X-Surf's second channel): the root volume in
partition 1 of an msdos disk, booted with root=/dev/hdX1; the guest writes files, and
e2fsck -fn and debugfs check them on the host, and the run's -disk-log replayed on the image as
it was must rebuild the image as it is.
"""
import argparse, json, os, re, shutil, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import check, FAILURES  # noqa: E402

DISK_SECTORS = 131072          # 64 MB


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def blank(path, sectors=DISK_SECTORS):
    with open(path, "wb") as f:
        f.truncate(sectors * 512)


def mark(path, parts):
    """The marker "RUZEPART:<first sector>" at the start of every partition."""
    with open(path, "r+b") as f:
        for _, start, _ in parts:
            f.seek(start * 512)
            f.write(b"RUZEPART:%d\n" % start)


def sfdisk_parts(path):
    """(number, start, sectors) of every partition, as sfdisk reads the table."""
    table = json.loads(run(["sfdisk", "--json", path]).stdout)["partitiontable"]
    out = []
    for p in table["partitions"]:
        n = int(re.search(r"(\d+)$", p["node"]).group(1))
        out.append((n, p["start"], p["size"], p["type"]))
    return out


def parted_parts(path):
    out = []
    for line in run(["parted", "-m", "-s", path, "unit", "s", "print"]).stdout.splitlines():
        m = re.match(r"(\d+):(\d+)s:(\d+)s:(\d+)s:", line)
        if m:
            out.append((int(m.group(1)), int(m.group(2)), int(m.group(4))))
    return out


def parted(path, label, ranges):
    r = run(["parted", "-s", path, "mklabel", label])
    check(r.returncode == 0, f"parted mklabel {label}", r.stderr)
    for start, end in ranges:
        r = run(["parted", "-s", path, "unit", "s", "mkpart", "primary", f"{start}s", f"{end}s"])
        check(r.returncode == 0, f"parted mkpart {start} {end}", r.stderr)


def boot(a, disk_args, program, machine="a4000", root=None, extra=()):
    append = f"console=ttyS0 root={root or '/dev/ram0'} {program}"
    cmd = [a.ruze, "-kernel", a.kernel, "-machine", machine, "-serial", "stdio", "-timeout-virtual", "300",
           "-append", append] + list(disk_args) + list(extra)
    if not root:
        cmd += ["-initrd", a.root_image]
    print("+ " + " ".join(cmd), flush=True)
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    log = (p.stdout + p.stderr).decode("latin-1")
    check(p.returncode == 0, f"the run powers off (exit {p.returncode})", log)
    for bad in ("Oops", "kernel BUG", "Kernel panic", "Unable to handle"):
        check(bad not in log, f"no '{bad}'", log)
    return log


def kernel_parts(log, disk="hda"):
    """{minor name: (sectors, marker start or None)} from disk-parts."""
    found = {}
    for m in re.finditer(r"disk-parts: (hd[a-z]\d*) sectors=(\d+) marker=(\S+)", log):
        found[m.group(1)] = (int(m.group(2)), None if m.group(3) == "-" else int(m.group(3)))
    return found


def proc_partitions(log):
    rows = {}
    for m in re.finditer(r"disk-parts: proc: +(\d+) +(\d+) +(\d+) +(\S+)", log):
        rows[m.group(4)] = (int(m.group(1)), int(m.group(2)), int(m.group(3)))
    return rows


def compare(log, want, disk="hda", disk_sectors=DISK_SECTORS):
    """want: {partition number: (start, sectors, marker expected)}."""
    got = kernel_parts(log)
    check("disk-parts: done" in log, "disk-parts ran", log)
    check(got.get(disk, (0,))[0] == disk_sectors, f"{disk} has {disk_sectors} sectors: {got.get(disk)}", log)
    names = {f"{disk}{n}" for n in want}
    extra = {k for k in got if k.startswith(disk) and k != disk and k not in names}
    check(not extra, f"no partitions the table does not hold: {sorted(extra)}", log)
    for n, (start, sectors, marked) in sorted(want.items()):
        name = f"{disk}{n}"
        g = got.get(name)
        if not check(g is not None, f"{name} found", log):
            continue
        check(g[0] == sectors, f"{name}: {g[0]} sectors, the table says {sectors}")
        if marked:
            check(g[1] == start, f"{name}: starts at {g[1]}, the table says {start}")
    rows = proc_partitions(log)
    if rows:
        check(rows.get(disk, (0, 0, 0))[2] == disk_sectors // 2, f"/proc/partitions {disk}: {rows.get(disk)}")
        for n, (start, sectors, _) in want.items():
            row = rows.get(f"{disk}{n}")
            if check(row is not None, f"/proc/partitions lists {disk}{n}"):
                check(row[0] == 3 and row[1] == n and row[2] == sectors // 2,
                      f"/proc/partitions {disk}{n}: {row}, want 3 {n} {sectors // 2}")


def case_msdos(a, work):
    img = os.path.join(work, "msdos.img")
    blank(img)
    table = ("label: dos\n"
             "start=2048, size=20480, type=83\n"
             "start=22528, size=61440, type=5\n"
             "start=24576, size=8192, type=83\n"
             "start=34816, size=16384, type=82\n"
             "start=53248, size=30720, type=83\n"
             "start=86016, size=45056, type=b\n")
    r = run(["sfdisk", "-q", img], input=table)
    check(r.returncode == 0, "sfdisk writes the table", r.stderr)
    parts = sfdisk_parts(img)
    data = [(n, s, c) for n, s, c, t in parts if t != "5"]
    mark(img, data)
    want = {}
    for n, s, c, t in parts:
        # The extended partition's device covers its first boot record only.
        want[n] = (s, 2, False) if t == "5" else (s, c, True)
    compare(boot(a, ["-hda", img], "disk-parts"), want)


def case_label(a, work, label):
    img = os.path.join(work, f"{label}.img")
    blank(img)
    parted(img, label, [(2048, 22527), (22528, 63487), (63488, 100351)])
    parts = parted_parts(img)
    check(len(parts) == 3, f"parted made 3 partitions: {parts}")
    mark(img, parts)
    compare(boot(a, ["-hda", img], "disk-parts"), {n: (s, c, True) for n, s, c in parts})


def write_mbr(img, entries, sector=0):
    """Raw entries (type, first, count) into the boot record at `sector`."""
    with open(img, "r+b") as f:
        f.seek(sector * 512)
        rec = bytearray(f.read(512))
        for i, (t, first, count) in enumerate(entries):
            rec[446 + 16 * i:446 + 16 * i + 16] = struct.pack("<BBBBBBBBII", 0, 1, 1, 0, t, 15, 63, 0, first, count)
        rec[510:512] = b"\x55\xaa"
        f.seek(sector * 512)
        f.write(rec)


def bounded(a, log, disk_sectors=DISK_SECTORS):
    check("disk-parts: done" in log, "disk-parts ran", log)
    for name, (sectors, _) in kernel_parts(log).items():
        check(sectors <= disk_sectors, f"{name}: {sectors} sectors, inside the disk")
    # The starts: every partition's end lies inside the disk.
    for name, (start, sectors) in {k: (v[1], v[0]) for k, v in kernel_parts(log).items() if v[1] is not None}.items():
        check(start + sectors <= disk_sectors, f"{name}: {start}+{sectors} inside the disk")


def case_bad_overlap_end(a, work):
    img = os.path.join(work, "bad.img")
    blank(img)
    # Two overlapping partitions, one that runs past the end, one that starts past it.
    write_mbr(img, [(0x83, 2048, 20480), (0x83, 10240, 20480), (0x83, 120000, 50000), (0x83, 200000, 100)])
    mark(img, [(1, 2048, 0), (2, 10240, 0), (3, 120000, 0)])
    log = boot(a, ["-hda", img], "disk-parts")
    bounded(a, log)
    got = kernel_parts(log)
    check(got.get("hda1") == (20480, 2048), f"hda1 as written: {got.get('hda1')}")
    check(got.get("hda2") == (20480, 10240), f"hda2 as written, overlap and all: {got.get('hda2')}")
    check(got.get("hda3") == (DISK_SECTORS - 120000, 120000), f"hda3 ends with the disk: {got.get('hda3')}")
    check("hda4" not in got, "hda4, past the end, is empty")


def case_bad_loop(a, work):
    img = os.path.join(work, "loop.img")
    blank(img)
    # An extended boot record that links back to itself, with a data partition each time.
    write_mbr(img, [(0x83, 2048, 8192), (0x05, 20480, 40960)])
    write_mbr(img, [(0x83, 64, 1000), (0x05, 0, 40960)], sector=20480)
    mark(img, [(0, 20544, 0)])
    log = boot(a, ["-hda", img], "disk-parts")
    bounded(a, log)
    got = kernel_parts(log)
    check(got.get("hda63") == (1000, 20544), f"the loop fills the disk's minors and ends: {got.get('hda63')}")


def case_bad_links(a, work):
    img = os.path.join(work, "links.img")
    blank(img)
    # Extended records that only link to each other, and an Amiga block list that loops.
    write_mbr(img, [(0x05, 4096, 8192)])
    write_mbr(img, [(0x05, 100, 100)], sector=4096)
    write_mbr(img, [(0x05, 0, 100)], sector=4196)
    log = boot(a, ["-hda", img], "disk-parts")
    bounded(a, log)
    got = kernel_parts(log)
    check(set(got) == {"hda", "hda1"}, f"only the extended partition itself: {sorted(got)}")


ROOT_CASES = {
    # case: (machine, emulator arguments for the disk, kernel's name of the disk). The IDE
    # suite boots a root partition on every interface; this one is about the write log.
    "root-write-log": ("a4000", lambda img: ["-hda", img], "hda"),
    "root-write-log-xsurf": ("a4000", lambda img: ["-drive", f"file={img},if=xsurf,bus=1,unit=0"], "hde"),
}


def case_root(a, work, name):
    machine, args, disk = ROOT_CASES[name]
    img = os.path.join(work, "root-disk.img")
    blank(img)
    r = run(["sfdisk", "-q", img], input="label: dos\nstart=2048, size=8192, type=83\nstart=10240, type=83\n")
    check(r.returncode == 0, "sfdisk", r.stderr)
    with open(a.root_ext2, "rb") as f:
        volume = f.read()
    check(len(volume) <= 8192 * 512, "the root volume fits partition 1")
    with open(img, "r+b") as f:
        f.seek(2048 * 512)
        f.write(volume)
    before = os.path.join(work, "before.img")
    shutil.copyfile(img, before)
    writes = os.path.join(work, "writes.log")
    log = boot(a, args(img), "disk-parts disk-write", machine=machine, root=f"/dev/{disk}1",
               extra=["-disk-log", writes])
    check(re.search(r"VFS: Mounted root \(ext2 filesystem\)", log), "the root is mounted from the disk", log)
    check("init: all programs passed" in log, "the guest programs passed", log)
    check(kernel_parts(log).get(f"{disk}1", (0,))[0] == 8192, f"{disk}1 has 8192 sectors", log)
    part = peer.check_root_volume(img, 2048, 8192, work)
    r = subprocess.run(["debugfs", "-R", "cat /root/guest-big.bin", part], capture_output=True)
    want = bytes((i * 13 + (i >> 9)) & 0xff for i in range(64 * 1024))
    check(r.stdout == want, f"the guest's 64 KB file: {len(r.stdout)} bytes")
    # The write log replayed on the image as it was rebuilds the image as it is.
    peer.check_write_log(a.replay, writes, before, img)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--root-image", required=True)
    ap.add_argument("--root-ext2", required=True)
    ap.add_argument("--replay", required=True)
    ap.add_argument("--case", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ruze-partitions-")
    try:
        c = a.case
        if c == "msdos": case_msdos(a, work)
        elif c in ("amiga", "atari"): case_label(a, work, c)
        elif c == "bad-overlap-end": case_bad_overlap_end(a, work)
        elif c == "bad-loop": case_bad_loop(a, work)
        elif c == "bad-links": case_bad_links(a, work)
        elif c in ROOT_CASES: case_root(a, work, c)
        else:
            print("unknown case " + c)
            return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{a.case}: " + ("passed" if not FAILURES else f"{len(FAILURES)} failed"))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
