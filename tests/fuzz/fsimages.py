#!/usr/bin/env python3
"""Mutated ext2 and ext3 volumes, up to four a boot (one on each of hda, hdb, hdc and hdd),
mounted, walked, written and unmounted in turn by the guest program fsfuzzwalk.

usage: fsimages.py --ruze R --kernel K --userland DIR --fs ext2|ext3 --seed S [--images N]
                   [--first F] [--per-boot P] [--image-kb K] [--disk-kb D]

Images F to F+N-1 of the seed are run. Each volume fills the first K KB of a D KB disk; the
mutator damages its metadata (super block, group descriptors, bitmaps, inode table, directory
blocks, indirect blocks, the journal). An oops, a hang (no progress for --stall seconds of
emulated time), an emulator crash or a sector written past a volume on its own disk fails,
naming the seed and the image: the guest names the disk it works on before each volume. A
seed that does not parse, an image larger than the disk or no images: status 2.
"""
import argparse, os, random, re, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz  # noqa: E402

BLOCK = 1024
# The drives a boot can hold, the main board's channel, then the IDE doubler's: the kernel's
# name, its device number, and the emulator's name in its disk log.
DISKS = (("hda", 3, 0, "gayle.0.0"), ("hdb", 3, 64, "gayle.0.1"),
         ("hdc", 22, 0, "gayle.1.0"), ("hdd", 22, 64, "gayle.1.1"))


def make_base(fs, tmp, image_kb):
    tree = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(tree, "a", "b"), exist_ok=True)
    with open(os.path.join(tree, "a", "small"), "w") as f:
        f.write("small file\n")
    with open(os.path.join(tree, "a", "b", "mid"), "wb") as f:
        f.write(bytes(range(256)) * 40)
    with open(os.path.join(tree, "big"), "wb") as f:
        f.write(os.urandom(300 * 1024))     # past the direct blocks: indirect ones
    for i in range(30):
        open(os.path.join(tree, "a", "name-%02d-%s" % (i, "x" * i)), "w").write("%d\n" % i)
    os.symlink("a/b/mid", os.path.join(tree, "link"))
    base = os.path.join(tmp, "base.img")
    opts = ["-t", fs, "-b", str(BLOCK), "-I", "128", "-m", "0", "-E", "root_owner=0:0"]
    opts += ["-O", "none,filetype,sparse_super,large_file" + (",has_journal" if fs == "ext3" else "")]
    if fs == "ext3":
        opts += ["-J", "size=1"]
    subprocess.run(["mke2fs", "-q", "-F"] + opts + ["-d", tree, base, str(image_kb)],
                   check=True, capture_output=True)
    return base


def blocks_of(image, what):
    out = subprocess.run(["debugfs", "-R", "blocks " + what, image], capture_output=True,
                         text=True).stdout
    return [int(x) for x in out.split()]


def indirect_blocks(image, path):
    out = subprocess.run(["debugfs", "-R", "stat " + path, image], capture_output=True,
                         text=True).stdout
    return [int(x) for x in re.findall(r"\((?:IND|DIND|TIND)\):(\d+)", out)]


def metadata_regions(base, fs):
    """(name, first byte, length) of the volume's metadata."""
    data = open(base, "rb").read()
    regions = [("super block", 1024, 1024), ("group descriptors", 2 * BLOCK, BLOCK)]
    groups = (struct.unpack_from("<I", data, 1024 + 4)[0] + 8191) // 8192
    inodes_per_group = struct.unpack_from("<I", data, 1024 + 40)[0]
    for g in range(groups):
        bb, ib, it = struct.unpack_from("<III", data, 2 * BLOCK + 32 * g)
        regions += [("block bitmap", bb * BLOCK, BLOCK), ("inode bitmap", ib * BLOCK, BLOCK),
                    ("inode table", it * BLOCK, inodes_per_group * 128)]
    for path in ("/", "/a", "/a/b"):
        regions += [("directory block", b * BLOCK, BLOCK) for b in blocks_of(base, path)[:4]]
    regions += [("indirect block", b * BLOCK, BLOCK) for b in indirect_blocks(base, "/big")]
    if fs == "ext3":
        regions += [("journal", b * BLOCK, BLOCK) for b in blocks_of(base, "<8>")[:8]]
    return regions


def mutate(data, regions, rng, whole):
    """A few damaged bytes, words or whole fields in one or more metadata regions; now and then
    (the whole generator decides) a whole block of one replaced too."""
    out = bytearray(data)
    names = []
    for _ in range(rng.randint(1, 4)):
        name, start, length = rng.choice(regions)
        names.append(name)
        for _ in range(rng.randint(1, 8)):
            at = start + rng.randrange(length - 4)
            how = rng.randrange(4)
            if how == 0:
                out[at] ^= 1 << rng.randrange(8)
            elif how == 1:
                out[at] = rng.randrange(256)
            elif how == 2:
                struct.pack_into("<I", out, at & ~3, rng.choice([0, 1, 0xffffffff, 0x7fffffff,
                                                                  0x80000000, rng.getrandbits(32)]))
            else:
                struct.pack_into("<H", out, at & ~1, rng.choice([0, 0xffff, 12, 8, rng.getrandbits(16)]))
    # One byte all over it, or another region's block: a directory or data block read as an
    # indirect one, a bitmap as a table.
    if whole.random() < 0.25:
        name, start, length = whole.choice(regions)
        size = min(BLOCK, length)
        if whole.random() < 0.5:
            out[start:start + size] = bytes([whole.randrange(256)]) * size
        else:
            _, other, other_length = whole.choice(regions)
            size = min(size, other_length)
            out[start:start + size] = data[other:other + size]
        names.append(name + " (whole block)")
    return bytes(out), names


def written_past(log, limit_sector):
    """{drive: sectors written at or past limit_sector} from the emulator's disk log."""
    data = open(log, "rb").read() if os.path.exists(log) else b""
    bad, at = {}, 8
    while at + 2 <= len(data):
        kind, namelen = data[at], data[at + 1]
        name = data[at + 2:at + 2 + namelen].decode("latin-1")
        lba = struct.unpack_from("<Q", data, at + 2 + namelen + 8)[0]
        at += 2 + namelen + 16 + (512 if kind == 1 else 0)
        if kind == 1 and lba >= limit_sector:
            bad.setdefault(name, []).append(lba)
    return bad


def disk_at(lines, index):
    """The disk the guest worked on at console line index (None before the first)."""
    for line in reversed(lines[:index + 1]):
        m = re.match(r"fsfuzz: begin (\w+)", line)
        if m:
            return m.group(1)
    return None


def run_boot(a, seed, tmp, initrd, clean, regions, numbers):
    """One boot with the images numbers on its disks: [(image, drive, damaged regions,
    failure or None, mounted, console)]."""
    disks, extra = DISKS[:len(numbers)], []
    names = {}
    for (drive, _, _, _), n in zip(disks, numbers):
        rng = random.Random("%d/%s/%d" % (seed, a.fs, n))
        whole = random.Random("%d/%s/%d/whole" % (seed, a.fs, n))
        image, names[drive] = mutate(clean, regions, rng, whole)
        path = os.path.join(tmp, drive + ".img")
        with open(path, "wb") as f:
            f.write(image)
            f.truncate(a.disk_kb * 1024)
        extra += ["-" + drive, path]
    log = os.path.join(tmp, "disk.log")
    if os.path.exists(log):
        os.unlink(log)
    append = "fuzz_fs=%s fuzz_disks=%s %sfsfuzzwalk" % (
        a.fs, ",".join(d[0] for d in disks), "ide=doubler " if len(disks) > 2 else "")
    cmd = fuzz.emulator(a, initrd, append, extra + ["-disk-log", log], heartbeat="fsfuzz:")
    failure, lines, fault_at = fuzz.watch_lines(cmd, a.wall, "fsfuzz: done")
    out = "\n".join(lines)
    if not failure and "init: all programs passed" not in out:
        failure = "the guest program failed"
    # A boot-wide failure belongs to the disk the guest was on: at the fault, or at the end.
    culprit = disk_at(lines, len(lines) - 1 if fault_at is None else fault_at) if failure else None
    past = written_past(log, a.image_kb * 2)
    results = []
    for (drive, _, _, logged), n in zip(disks, numbers):
        why = None
        if failure and (culprit == drive or culprit is None):
            why = failure
        elif logged in past:
            why = "sectors written past the volume: %s" % past[logged][:8]
        elif failure:
            why = None if "fsfuzz: begin " + drive in out else "not run: image of %s failed" % culprit
        mounted = "fsfuzz: begin " + drive in out and "fsfuzz: %s mount refused" % drive not in out
        results.append((n, drive, names[drive], why, mounted, out))
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--userland", required=True)
    ap.add_argument("--fs", choices=["ext2", "ext3"], default="ext2")
    ap.add_argument("--seed", default="1")
    ap.add_argument("--images", type=int, default=40)
    ap.add_argument("--first", type=int, default=0, help="the number of the first image")
    ap.add_argument("--per-boot", type=int, default=len(DISKS))
    ap.add_argument("--image-kb", type=int, default=4096)
    ap.add_argument("--disk-kb", type=int, default=8192)
    ap.add_argument("--stall", type=float, default=30, help="emulated seconds a volume may take")
    ap.add_argument("--virtual", type=int, default=600)
    ap.add_argument("--wall", type=int, default=600)
    a = ap.parse_args()
    seed = fuzz.parse_seed(a.seed)
    if seed is None or seed < 0:
        fuzz.bad_input("the seed %r does not parse as a number" % a.seed)
    if a.images <= 0:
        fuzz.bad_input("a budget of %d images is nothing to run" % a.images)
    if a.first < 0:
        fuzz.bad_input("there is no image %d" % a.first)
    if not 1 <= a.per_boot <= len(DISKS):
        fuzz.bad_input("a boot holds 1 to %d images, not %d" % (len(DISKS), a.per_boot))
    if not a.stall > 0:
        fuzz.bad_input("a heartbeat allowance of %s seconds is nothing to run" % a.stall)
    if a.image_kb <= 0 or a.image_kb > a.disk_kb:
        fuzz.bad_input("an image of %d KB does not fit a disk of %d KB" % (a.image_kb, a.disk_kb))
    failures = mounted = 0
    nodes = fuzz.NODES + tuple(fuzz.peer.block(d, major, minor) for d, major, minor, _ in DISKS[1:])
    with tempfile.TemporaryDirectory() as tmp:
        base = make_base(a.fs, tmp, a.image_kb)
        regions = metadata_regions(base, a.fs)
        initrd = fuzz.make_initrd(a.userland, tmp, "fsfuzzwalk", nodes=nodes)
        clean = open(base, "rb").read()
        numbers = list(range(a.first, a.first + a.images))
        for at in range(0, len(numbers), a.per_boot):
            for n, drive, names, why, was_mounted, out in run_boot(a, seed, tmp, initrd, clean, regions,
                                                               numbers[at:at + a.per_boot]):
                mounted += was_mounted
                if why:
                    failures += 1
                    print("FAIL seed=%d fs=%s image=%d on %s (%s): %s" % (seed, a.fs, n, drive,
                                                                         ", ".join(names), why))
                    print(out[-4000:])
    print("fuzz images: fs=%s images=%d mounted=%d failures=%d" % (a.fs, a.images, mounted, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
