#!/usr/bin/env python3
"""A directory whose size says 2 GB over a few real blocks: every page past them is damaged
and reported. `ls` of it must end at Ctrl-C, the shell's prompt returning, rather than walk
all 524,288 pages first. ext2 reports each page's bad entry, ext3 each block's hole.

usage: storm-session.py --ruze R --kernel K --initrd IMG --fs ext2|ext3"""
import os, subprocess, sys, tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from console_session import Session, PROMPT, arguments

a = arguments(("--fs", ("ext2", "ext3")))
MKFS = {"ext2": ["-t", "ext2"],
        "ext3": ["-t", "ext3", "-O", "none,has_journal,filetype,sparse_super,large_file"]}
DAMAGE = {"ext2": "bad entry in directory", "ext3": "contains a hole"}

with tempfile.TemporaryDirectory() as tmp:
    disk = os.path.join(tmp, "disk.img")
    subprocess.run(["mke2fs", "-q", "-F", *MKFS[a.fs], "-b", "1024", "-I", "128", disk, "4M"],
                   check=True)
    subprocess.run(["debugfs", "-w", "-R", "mkdir /big", disk], check=True, capture_output=True)
    subprocess.run(["debugfs", "-w", "-R", "sif /big size 0x7ffff000", disk], check=True,
                   capture_output=True)
    s = Session(a.ruze, a.kernel, a.initrd, machine_args=("-hda", disk))
    s.expect(PROMPT)
    s.run(f"mount -t {a.fs} /dev/hda /mnt; echo status $?", "status 0")
    s.send("ls /mnt/big\r")
    s.expect(DAMAGE[a.fs])
    s.send("\x03")
    s.expect(PROMPT)
    s.run("echo after the storm", "after the storm")
    s.poweroff(f"storm on {a.fs}")
