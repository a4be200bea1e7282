#!/usr/bin/env python3
"""Bad initial RAM disks for the boot tests, made from the root image: one whose gzip trailer
carries a wrong checksum (the data itself is whole), one whose compressed data is damaged, an
ext2 image twice the size of a RAM disk, and root images without /sbin/init and without any
init program.

usage: make-bad-initrds.py ROOT.IMG OUT-DIR"""
import os, shutil, subprocess, sys

root, out = sys.argv[1], sys.argv[2]
data = bytearray(open(root, "rb").read())
crc = bytearray(data)
crc[-8] ^= 0xff  # the CRC32 word of the trailer
open(os.path.join(out, "bad-crc.img"), "wb").write(crc)
damaged = bytearray(data)
# The first block's type bits (after the ten header bytes of an unnamed member) say 3, a type
# no encoder writes: the decoder must refuse the data, not just its checksum.
assert damaged[3] == 0
damaged[10] |= 0x06
open(os.path.join(out, "damaged.img"), "wb").write(damaged)
big = os.path.join(out, "too-big.ext2")
if os.path.exists(big):
    os.unlink(big)
subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", big, "8192"],
               check=True, stderr=subprocess.DEVNULL)

def without(name, paths):
    img = os.path.join(out, name)
    shutil.copyfile(os.path.join(os.path.dirname(root), "root.ext2"), img)
    cmds = "".join(f"rm {p}\n" for p in paths)
    subprocess.run(["debugfs", "-w", "-f", "-", img], input=cmds.encode(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

without("no-sbin-init.ext2", ["/sbin/init"])
without("no-init.ext2", ["/sbin/init", "/bin/sh"])
