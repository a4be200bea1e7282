#!/usr/bin/env python3
"""Mutated ext2 and ext3 volumes, one per boot, mounted, walked, written and unmounted by the
guest program fsfuzzwalk on /dev/hda.

usage: fsimages.py --ruze R --kernel K --userland DIR --fs ext2|ext3 --seed S [--images N]
                   [--image-kb K] [--disk-kb D]

The volume fills the first K KB of a D KB disk; the mutator damages its metadata (super block,
group descriptors, bitmaps, inode table, directory blocks, indirect blocks, the journal). An
oops, a hang, an emulator crash or a sector written past the volume fails, naming the seed and
the image. A seed that does not parse, an image larger than the disk or no images: status 2.
"""
import argparse, os, random, re, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz  # noqa: E402

BLOCK = 1024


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


def mutate(data, regions, rng):
    """A few damaged bytes, words or whole fields in one or more metadata regions."""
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
    return bytes(out), names


def written_past(log, limit_sector):
    """Sectors written at or past limit_sector, from the emulator's disk log."""
    data = open(log, "rb").read() if os.path.exists(log) else b""
    bad, at = [], 8
    while at + 2 <= len(data):
        kind, namelen = data[at], data[at + 1]
        lba = struct.unpack_from("<Q", data, at + 2 + namelen + 8)[0]
        at += 2 + namelen + 16 + (512 if kind == 1 else 0)
        if kind == 1 and lba >= limit_sector:
            bad.append(lba)
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--userland", required=True)
    ap.add_argument("--fs", choices=["ext2", "ext3"], default="ext2")
    ap.add_argument("--seed", default="1")
    ap.add_argument("--images", type=int, default=40)
    ap.add_argument("--image-kb", type=int, default=4096)
    ap.add_argument("--disk-kb", type=int, default=8192)
    ap.add_argument("--stall", type=int, default=120)
    ap.add_argument("--virtual", type=int, default=600)
    a = ap.parse_args()
    seed = fuzz.parse_seed(a.seed)
    if seed is None or seed < 0:
        fuzz.bad_input("the seed %r does not parse as a number" % a.seed)
    if a.images <= 0:
        fuzz.bad_input("a budget of %d images is nothing to run" % a.images)
    if a.image_kb > a.disk_kb:
        fuzz.bad_input("an image of %d KB does not fit a disk of %d KB" % (a.image_kb, a.disk_kb))
    failures = mounted = 0
    with tempfile.TemporaryDirectory() as tmp:
        base = make_base(a.fs, tmp, a.image_kb)
        regions = metadata_regions(base, a.fs)
        initrd = fuzz.make_initrd(a.userland, tmp, "fsfuzzwalk")
        clean = open(base, "rb").read()
        for n in range(a.images):
            rng = random.Random("%d/%s/%d" % (seed, a.fs, n))
            image, names = mutate(clean, regions, rng)
            disk = os.path.join(tmp, "disk.img")
            with open(disk, "wb") as f:
                f.write(image)
                f.truncate(a.disk_kb * 1024)
            log = os.path.join(tmp, "disk.log")
            if os.path.exists(log):
                os.unlink(log)
            cmd = fuzz.emulator(a, initrd, "fuzz_fs=%s fsfuzzwalk" % a.fs,
                                ["-hda", disk, "-disk-log", log])
            failure, out = fuzz.watch(cmd, seed, a.stall, 120, "fsfuzz: done")
            if not failure and "init: all programs passed" not in out:
                failure = "the guest program failed"
            past = written_past(log, a.image_kb * 2)
            if past and not failure:
                failure = "sectors written past the volume: %s" % past[:8]
            if "mount refused" not in out:
                mounted += 1
            if failure:
                failures += 1
                print("FAIL seed=%d fs=%s image=%d (%s): %s" % (seed, a.fs, n, ", ".join(names), failure))
                print(out[-4000:])
    print("fuzz images: fs=%s images=%d mounted=%d failures=%d" % (a.fs, a.images, mounted, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
