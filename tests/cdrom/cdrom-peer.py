#!/usr/bin/env python3
"""ATAPI CD-ROM and removable-disk drives: images made on the host, read by the kernel in the
emulator through the guest program cdromtest, compared with host tools.

usage: cdrom-peer.py --ruze R --kernel K --userland U --case NAME

The guest prints "cdt:" lines (hashes of what it read, the table of contents); the host
computes the same from the image files and from cd-info and sg_decode_sense.
"""
import argparse, os, re, subprocess, sys, tempfile

FAILURES = []
FNV_START = 0xcbf29ce484222325


def check(cond, what, log=""):
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what)
        if log:
            print(log[-8000:])
    return cond


def fnv(data, h=FNV_START):
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    return h


def make_initrd(a, tmp):
    stage = os.path.join(tmp, "stage")
    for d in ("sbin", "test", "dev", "proc", "mnt", "tmp", "bin"):
        os.makedirs(os.path.join(stage, d), exist_ok=True)
    for src, dst in (("init", "sbin/init"), ("cdromtest", "test/cdromtest")):
        with open(os.path.join(a.userland, src), "rb") as f, open(os.path.join(stage, dst), "wb") as g:
            g.write(f.read())
        os.chmod(os.path.join(stage, dst), 0o755)
    image = os.path.join(tmp, "initrd.ext2")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0",
                    "-E", "root_owner=0:0", "-d", stage, image, "1024"], check=True,
                   capture_output=True)
    nodes = "cd /dev\nmknod console c 5 1\nsif console mode 020600\nmknod ttyS0 c 4 64\n" \
            "sif ttyS0 mode 020620\nmknod null c 1 3\nsif null mode 020666\n"
    for name, major, minor in (("hda", 3, 0), ("hda1", 3, 1), ("hda4", 3, 4), ("hdb", 3, 64),
                               ("hdc", 22, 0), ("hdd", 22, 64), ("hdd4", 22, 68)):
        nodes += "mknod %s b %d %d\nsif %s mode 060600\n" % (name, major, minor, name)
    subprocess.run(["debugfs", "-w", "-f", "-", image], input=nodes, text=True, check=True,
                   capture_output=True)
    return image


def boot(a, tmp, drive_args, env, timeout=600):
    cmd = [a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-serial", "stdio", "-nographic",
           "-timeout-virtual", "3000", "-initrd", make_initrd(a, tmp)] + drive_args + \
          ["-append", "console=ttyS0 root=/dev/ram0 ramdisk_size=2048 %s cdromtest" % env]
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout)
    log = p.stdout.decode("latin-1").replace("\r", "")
    for r in ("Oops", "kernel BUG", "Kernel panic"):
        check(r not in log, "log has no " + r, log)
    return p.returncode, log


def passed(rc, log):
    return check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)


def cdt(log, key):
    return [l[5:] for l in log.splitlines() if l.startswith("cdt: " + key)]


def make_iso(tmp, name="disc.iso", size_kb=3000):
    root = os.path.join(tmp, "isoroot")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(bytes((i * 131 + (i >> 11)) & 0xff for i in range(size_kb * 1024)))
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello from the host\n")
    iso = os.path.join(tmp, name)
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "TAVEKCD", "-o", iso, root],
                   check=True, capture_output=True)
    return iso


def case_iso(a, tmp, chunk):
    iso = make_iso(tmp)
    data = open(iso, "rb").read()
    rc, log = boot(a, tmp, ["-cdrom", iso], "xcd_data=1 xcd_chunk=%d" % chunk)
    passed(rc, log)
    check(re.search(r"hdc: ATAPI \d+X CD-ROM drive, \d+kB Cache", log), "drive attached", log)
    check(re.search(r"Uniform CD-ROM driver Revision: 3.12", log), "layer banner", log)
    line = cdt(log, "size")
    want = "size %d bytes %d hash %016x" % (len(data) // 512, len(data), fnv(data))
    check(line == [want], "device bytes equal the image: %s vs %s" % (line, want), log)
    s5 = "sector5 %016x sector6 %016x" % (fnv(data[5 * 512:6 * 512]), fnv(data[6 * 512:7 * 512]))
    check(cdt(log, "sector5") == [s5], "sectors 5 and 6 through the read-ahead", log)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--userland", required=True)
    ap.add_argument("--case", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        c = a.case
        if c == "iso":
            case_iso(a, tmp, 65536)
        elif c == "iso-small-reads":
            case_iso(a, tmp, 1536)
        else:
            check(False, "unknown case " + c)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
