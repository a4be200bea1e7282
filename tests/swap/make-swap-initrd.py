#!/usr/bin/env python3
"""The initial RAM disk of the swap boot tests: init, the swap test program and three swap
files made by the host's mkswap. The host writes the header's numbers in its own
little-endian order, while the kernel reads them big-endian: /swapfile has its version, last
page and bad-page count (and the bad-page list) turned into big-endian, /swap-le is left as
mkswap wrote it, /swap-nosig has no signature at all.

usage: make-swap-initrd.py USERLAND-DIR OUT-IMAGE"""
import os, shutil, struct, subprocess, sys

userland, image = sys.argv[1], sys.argv[2]
stage = image + ".d"
shutil.rmtree(stage, ignore_errors=True)
for d in ("sbin", "test", "dev", "tmp", "proc"):
    os.makedirs(os.path.join(stage, d))
shutil.copy(os.path.join(userland, "init"), os.path.join(stage, "sbin", "init"))
shutil.copy(os.path.join(userland, "mem-swap"), os.path.join(stage, "test", "mem-swap"))


def swap_file(name, pages, convert):
    path = os.path.join(stage, name)
    # Written whole and never zero: the image builder would leave zero blocks as holes,
    # and a swap file may have none.
    with open(path, "wb") as f:
        f.write(b"\xaa" * (pages * 4096))
    subprocess.run(["mkswap", path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(path, "r+b") as f:
        header = bytearray(f.read(4096))
        assert header[4086:4096] == b"SWAPSPACE2"
        if convert:
            version, last, bad = struct.unpack_from("<III", header, 1024)
            struct.pack_into(">III", header, 1024, version, last, bad)
            for k in range(bad):
                (page,) = struct.unpack_from("<I", header, 1536 + 4 * k)
                struct.pack_into(">I", header, 1536 + 4 * k, page)
        # The parts of the header page the kernel does not read, never zero either.
        for start, end in ((0, 1024), (2048, 3072)):
            if not any(header[start:end]):
                header[start:end] = b"\xaa" * (end - start)
        f.seek(0)
        f.write(header)
    return path


swap_file("swapfile", 512, True)
swap_file("swap-le", 16, False)
nosig = swap_file("swap-nosig", 16, True)
with open(nosig, "r+b") as f:
    f.seek(4086)
    f.write(b"\xaa" * 10)

if os.path.exists(image):
    os.unlink(image)
subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-N", "64",
                "-m", "0", "-E", "root_owner=0:0", "-d", stage, image, "4096"],
               check=True, stderr=subprocess.DEVNULL)
cmds = "cd /dev\nmknod console c 5 1\nsif console mode 020600\n"
subprocess.run(["debugfs", "-w", "-f", "-", image], input=cmds.encode(), check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
shutil.rmtree(stage)
