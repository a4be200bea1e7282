#!/usr/bin/env python3
"""Bad initial RAM disks for the boot tests, made from the root image: one whose gzip trailer
carries a wrong checksum (the data itself is whole), one whose compressed data is damaged, an
ext2 image twice the size of a RAM disk, root images without /sbin/init and without any
init program, and an initial RAM disk whose /tavekrc moves the root to a second image.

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


def ext2_from(stage, img, blocks, nodes):
    if os.path.exists(img):
        os.unlink(img)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-N", "64",
                    "-m", "0", "-E", "root_owner=0:0", "-d", stage, img, str(blocks)],
                   check=True, stderr=subprocess.DEVNULL)
    cmds = "cd /dev\n" + "".join(f"mknod {n} {t} {ma} {mi}\nsif {n} mode 0{m}\n"
                                 for n, t, ma, mi, m in nodes)
    subprocess.run(["debugfs", "-w", "-f", "-", img], input=cmds.encode(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

# The second root: init and one test program, an /initrd to take the old root.
staged = os.path.join(os.path.dirname(root), "root")
second = os.path.join(out, "second-root")
shutil.rmtree(second, ignore_errors=True)
for d in ("sbin", "test", "dev", "initrd"):
    os.makedirs(os.path.join(second, d))
shutil.copy(os.path.join(staged, "sbin", "init"), os.path.join(second, "sbin", "init"))
shutil.copy(os.path.join(staged, "test", "sys-uname"), os.path.join(second, "test", "sys-uname"))
console = [("console", "c", 5, 1, "20600")]
ext2_from(second, os.path.join(out, "second-root.ext2"), 1024, console)
# The initial RAM disk: its /tavekrc and the second root image it copies into RAM disk 1.
rc = os.path.join(out, "tavekrc-root")
shutil.rmtree(rc, ignore_errors=True)
os.makedirs(os.path.join(rc, "dev"))
shutil.copy(os.path.join(staged, "test", "initrd-rc"), os.path.join(rc, "tavekrc"))
shutil.copy(os.path.join(out, "second-root.ext2"), os.path.join(rc, "second-root.ext2"))
ext2_from(rc, os.path.join(out, "tavekrc.ext2"), 2048, console + [("ram1", "b", 1, 1, "60600")])
