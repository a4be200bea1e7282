#!/usr/bin/env python3
"""A file whose indirect blocks are damaged, cut short and then removed by the kernel (the
guest program fstrunc). The damage must be reported, not once for every pointer, the run must
end, and e2fsck must find nothing worse than what was planted: no block the volume still uses
marked free, no block claimed twice, the other files whole, the volume marked with errors.

usage: truncate-bad-indirect.py --ruze R --kernel K --userland DIR --fs ext2|ext3 --case NAME

outside-zone       the indirect block holds 0x04 bytes (pointers far past the volume)
deep-outside-zone  so does the first indirect block under the double-indirect one
into-metadata      the indirect block points at the volume's own records, in no order
named-twice        the double-indirect block names its first child in every slot
direct-metadata    direct pointers of the file name a bitmap and super-block copies
"""
import argparse, os, random, re, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz  # noqa: E402
from fuzz import peer  # noqa: E402

BLOCK = 1024
# case -> the most error reports it may give: each damaged branch once, for the cut and for
# the removal; a block named twice is reported for each block of its run (32 here).
LIMITS = {"outside-zone": 4, "deep-outside-zone": 4, "into-metadata": 4, "named-twice": 40,
          "direct-metadata": 3}


def debugfs(image, command):
    return subprocess.run(["debugfs", "-R", command, image], capture_output=True, text=True).stdout


def make_volume(tmp, fs):
    tree = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(tree, "dir"))
    rng = random.Random(fs)
    files = {"victim": 300 * 1024, "keep-a": 100 * 1024, "keep-b": 40 * 1024, "dir/keep-c": 3000}
    contents = {}
    for name, size in files.items():
        contents[name] = bytes(rng.getrandbits(8) for _ in range(size))
        with open(os.path.join(tree, name), "wb") as f:
            f.write(contents[name])
    image = os.path.join(tmp, "volume.img")
    opts = ["-t", fs, "-b", str(BLOCK), "-g", "1024", "-I", "128", "-m", "0", "-E", "root_owner=0:0",
            "-O", "none,filetype,sparse_super,large_file" + (",has_journal" if fs == "ext3" else "")]
    if fs == "ext3":
        opts += ["-J", "size=1"]
    subprocess.run(["mke2fs", "-q", "-F"] + opts + ["-d", tree, image, "4096"], check=True,
                   capture_output=True)
    return image, contents


def own_records(image):
    """Every block of the groups' super block and descriptor copies, bitmaps and inode tables."""
    out = subprocess.run(["dumpe2fs", image], capture_output=True, text=True).stdout
    blocks = []
    for first, last in re.findall(r"(?:superblock|descriptors|bitmap|Inode table) at (\d+)(?:-(\d+))?", out):
        blocks += range(int(first), int(last or first) + 1)
    return blocks


def plant(image, case):
    if case == "direct-metadata":
        dump = subprocess.run(["dumpe2fs", image], capture_output=True, text=True).stdout
        bitmap = int(re.search(r"Block bitmap at (\d+)", dump).group(1))
        backup = int(re.findall(r"Backup superblock at (\d+)", dump)[0])
        for slot, block in ((5, bitmap), (6, backup), (7, backup + 1)):
            subprocess.run(["debugfs", "-w", "-R", "sif /victim block[%d] %d" % (slot, block), image],
                           check=True, capture_output=True)
        return
    stat = debugfs(image, "stat /victim")
    ind = int(re.search(r"\(IND\):(\d+)", stat).group(1))
    dind = int(re.search(r"\(DIND\):(\d+)", stat).group(1))
    data = bytearray(open(image, "rb").read())
    child = struct.unpack_from("<I", data, dind * BLOCK)[0]
    if case == "outside-zone":
        data[ind * BLOCK:(ind + 1) * BLOCK] = b"\x04" * BLOCK
    elif case == "deep-outside-zone":
        data[child * BLOCK:(child + 1) * BLOCK] = b"\x04" * BLOCK
    elif case == "into-metadata":
        records = own_records(image)
        random.Random(7).shuffle(records)
        words = (records * (BLOCK // 4 // len(records) + 1))[:BLOCK // 4]
        struct.pack_into("<%dI" % len(words), data, ind * BLOCK, *words)
    elif case == "named-twice":
        struct.pack_into("<256I", data, dind * BLOCK, *([child] * 256))
    open(image, "wb").write(data)


def bitmap_gains(fsck):
    """Blocks e2fsck finds in use but marked free ("+" in its bitmap differences)."""
    m = re.search(r"Block bitmap differences:(.*?)\n(?:Fix\?|\S)", fsck, re.S)
    return re.findall(r"\+\(?\d+(?:--\d+)?\)?", m.group(1)) if m else []


def main():
    ap = argparse.ArgumentParser()
    for n in ("--ruze", "--kernel", "--userland"):
        ap.add_argument(n, required=True)
    ap.add_argument("--fs", choices=["ext2", "ext3"], default="ext2")
    ap.add_argument("--case", choices=sorted(LIMITS), required=True)
    ap.add_argument("--stall", type=float, default=30)
    ap.add_argument("--virtual", type=int, default=300)
    a = ap.parse_args()
    check = peer.check
    with tempfile.TemporaryDirectory() as tmp:
        image, contents = make_volume(tmp, a.fs)
        plant(image, a.case)
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.write(open(image, "rb").read())
        initrd = fuzz.make_initrd(a.userland, tmp, "fstrunc")
        append = "fuzz_fs=%s trunc_path=victim trunc_size=20480 fstrunc" % a.fs
        cmd = fuzz.emulator(a, initrd, append, ["-hda", disk], heartbeat="fstrunc:")
        failure, lines, _ = fuzz.watch_lines(cmd, 600, "fstrunc: done")
        log = "\n".join(lines)
        check(not failure, "the run ends cleanly: %s" % failure, log)
        check("fstrunc: done" in log, "the guest program finishes", log)
        for step in ("truncate", "unlink", "unmount"):
            check("fstrunc: %s ok" % step in log, "the %s succeeds" % step, log)
        # The console can lose the first letter of a kernel line that cuts into ours.
        reports = [l for l in lines if re.search(r"XT[23]-fs error", l)]
        check(1 <= len(reports) <= LIMITS[a.case],
              "the damage reported, at most %d times, not %d" % (LIMITS[a.case], len(reports)),
              "\n".join(reports[:20]) or log)
        state = subprocess.run(["dumpe2fs", "-h", disk], capture_output=True, text=True).stdout
        check(re.search(r"^Filesystem state:.*with errors", state, re.M), "the volume is marked with errors",
              state)
        fsck = subprocess.run(["e2fsck", "-fn", disk], capture_output=True, text=True).stdout
        check(not bitmap_gains(fsck), "no block in use was freed: %s" % bitmap_gains(fsck)[:8], fsck)
        check("multiply-claimed" not in fsck, "no block claimed twice", fsck)
        for name, data in contents.items():
            if name == "victim":
                continue
            out = os.path.join(tmp, "out")
            subprocess.run(["debugfs", "-R", "dump /%s %s" % (name, out), disk], capture_output=True)
            check(os.path.exists(out) and open(out, "rb").read() == data, "/%s is whole" % name)
            if os.path.exists(out):
                os.unlink(out)
        subprocess.run(["e2fsck", "-fy", disk], capture_output=True)
        again = subprocess.run(["e2fsck", "-fn", disk], capture_output=True, text=True)
        check(again.returncode == 0, "e2fsck repairs the rest", again.stdout)
    if peer.FAILURES:
        print("FAIL %s %s: %d checks failed" % (a.fs, a.case, len(peer.FAILURES)))
        return 1
    print("ok %s %s" % (a.fs, a.case))
    return 0


if __name__ == "__main__":
    sys.exit(main())
