#!/usr/bin/env python3
"""Loop devices over files of an ext2 volume on an emulated IDE disk, checked on the host.

usage: loop-peer.py --ruze R --kernel K --userland DIR

The host makes the disk (sfdisk, mke2fs) with two files in its volume: img.ext2, an ext2
image of its own (mke2fs) holding inner-hello, and plain.bin, 64 KB of a pattern. The guest
program loopdisk mounts the image through /dev/loop0 and writes to it, runs the XOR transfer
over plain.bin through /dev/loop1, and detaches. The host then checks both volumes with
e2fsck -fn, the guest's file inside the image, and the XORed bytes in plain.bin.
"""
import argparse, importlib.util, os, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("ide_peer", os.path.join(here, "..", "ide", "ide-peer.py"))
peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(peer)


def pattern(n, salt):
    return bytes((i * 7 + salt * 13 + (i >> 9)) & 0xff for i in range(n))


def debugfs(image, request, write=False):
    cmd = ["debugfs"] + (["-w"] if write else []) + ["-R", request, image]
    return subprocess.run(cmd, check=True, capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--userland", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        peer.make_disk(disk, 262144, tmp)
        part = peer.extract_partition(disk, tmp)
        inner = os.path.join(tmp, "img.ext2")
        stage = os.path.join(tmp, "inner")
        os.makedirs(stage)
        with open(os.path.join(stage, "inner-hello"), "w") as f:
            f.write("inner-hello\n")
        subprocess.run(peer.MKE2FS + ["-d", stage, inner, "2048"], check=True, capture_output=True)
        plain = os.path.join(tmp, "plain.bin")
        with open(plain, "wb") as f:
            f.write(pattern(65536, 1))
        debugfs(part, "write %s img.ext2" % inner, write=True)
        debugfs(part, "write %s plain.bin" % plain, write=True)
        subprocess.run(["dd", "if=" + part, "of=" + disk, "bs=512", "seek=%d" % peer.PART_START,
                        "conv=notrunc", "status=none"], check=True)
        initrd = peer.make_initrd(a, tmp, "loopdisk", [peer.block("loop%d" % n, 7, n) for n in range(16)])
        rc, log = peer.boot(a, "a4000", ["-initrd", initrd, "-drive", "file=" + disk],
                            "root=/dev/ram0 ramdisk_size=2048 max_loop=16 loopdisk")
        peer.check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)
        peer.check("loop: loaded (max 16 devices)" in log, "the driver is there", log)
        for r in ("Oops", "kernel BUG", "Kernel panic", "I/O error", "loop: "):
            if r == "loop: ":
                bad = [l for l in log.splitlines() if l.startswith("loop: ") and "loaded" not in l]
                peer.check(not bad, "no loop complaints: %s" % bad, log)
            else:
                peer.check(r not in log, "log has no " + r, log)

        part = peer.extract_partition(disk, tmp)
        fsck = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
        peer.check(fsck.returncode == 0, "e2fsck -fn of the disk's volume", fsck.stdout + fsck.stderr)
        got_img = os.path.join(tmp, "got.ext2")
        debugfs(part, "dump /img.ext2 %s" % got_img)
        fsck = subprocess.run(["e2fsck", "-fn", got_img], capture_output=True, text=True)
        peer.check(fsck.returncode == 0, "e2fsck -fn of the image written through loop0",
                   fsck.stdout + fsck.stderr)
        got = os.path.join(tmp, "guest-inner")
        subprocess.run(["debugfs", "-R", "dump /guest-inner %s" % got, got_img], capture_output=True)
        data = open(got, "rb").read() if os.path.exists(got) else b""
        peer.check(data == pattern(100 * 1024, 5), "the guest's file in the image")
        ls = subprocess.run(["debugfs", "-R", "ls -l /", got_img], capture_output=True, text=True).stdout
        peer.check("guest-dir" in ls, "the guest's directory in the image", ls)
        got_plain = os.path.join(tmp, "got.bin")
        debugfs(part, "dump /plain.bin %s" % got_plain)
        body = open(got_plain, "rb").read()
        q = pattern(4096, 9)
        want = bytes(q[i] ^ b"abc"[(i & 511) % 3] for i in range(4096))
        peer.check(body[8192:12288] == want, "plain.bin holds the XORed write")
        peer.check(body[16384:20480] == pattern(4096, 11), "a write not synced before detach arrived")
        # The zeros the guest wrote through the read-only loop2 at byte 0 never arrived.
        peer.check(body[:8192] == pattern(65536, 1)[:8192], "and the rest as it was")
    print("%d failed" % len(peer.FAILURES))
    return 1 if peer.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
