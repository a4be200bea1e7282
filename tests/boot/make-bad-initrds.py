#!/usr/bin/env python3
"""Bad initial RAM disks for the boot tests, made from the root image: one whose gzip trailer
carries a wrong checksum (the data itself is whole), one whose compressed data is damaged, and
an ext2 image twice the size of a RAM disk.

usage: make-bad-initrds.py ROOT.IMG OUT-DIR"""
import os, subprocess, sys

root, out = sys.argv[1], sys.argv[2]
data = bytearray(open(root, "rb").read())
crc = bytearray(data)
crc[-8] ^= 0xff  # the CRC32 word of the trailer
open(os.path.join(out, "bad-crc.img"), "wb").write(crc)
damaged = bytearray(data)
for i in range(len(damaged) // 2, len(damaged) // 2 + 64):
    damaged[i] ^= 0x5a
open(os.path.join(out, "damaged.img"), "wb").write(damaged)
big = os.path.join(out, "too-big.ext2")
if os.path.exists(big):
    os.unlink(big)
subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", big, "8192"],
               check=True, stderr=subprocess.DEVNULL)
