#!/usr/bin/env python3
"""A first session with a disk: a host-made ext2 volume on /dev/hda mounted at the prompt, a
file copied onto it and read back, `sleep 2` taking two seconds, poweroff; the host then finds the volume clean, the file
on it and nothing for e2fsck to mend.

usage: held-session.py --ruze R --kernel K --initrd IMG"""
import os, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from console_session import Session, PROMPT, arguments

a = arguments()

with tempfile.TemporaryDirectory() as tmp:
    disk = os.path.join(tmp, "disk.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", disk, "8M"], check=True)
    began = time.monotonic()
    s = Session(a.ruze, a.kernel, a.initrd, machine_args=("-hda", disk))
    s.expect(PROMPT)
    # A person at the console lives in wall time: sleep 2 takes two seconds, and the guest's
    # clock never runs ahead of the host's (only a lower bound: load can only slow it).
    t = time.monotonic()
    s.run("sleep 2")
    slept = time.monotonic() - t
    s.run("cat /proc/uptime")
    uptime = float(s.c.before.split("\n", 1)[1].split()[0])
    host_elapsed = time.monotonic() - began
    s.run("mount -t ext2 /dev/hda /mnt; echo status $?", "status 0")
    s.run("cp /etc/motd /mnt/motd && cat /mnt/motd", "Welcome to Tavek.")
    s.run("mount", "/dev/hda /mnt ext2")
    s.poweroff("held session")
    failed = []
    if slept < 1.9:
        failed.append("sleep 2 at the prompt took %.2f s of host time" % slept)
    if uptime > host_elapsed + 0.5:
        failed.append("uptime %.2f s ran ahead of the %.2f s the host saw" % (uptime, host_elapsed))
    state = subprocess.run(["dumpe2fs", "-h", disk], capture_output=True, text=True).stdout
    if "Filesystem state:         clean" not in state:
        failed.append("the volume is not clean after poweroff:\n" + state)
    fsck = subprocess.run(["e2fsck", "-fn", disk], capture_output=True, text=True)
    if fsck.returncode != 0:
        failed.append("e2fsck -fn: " + fsck.stdout + fsck.stderr)
    got = subprocess.run(["debugfs", "-R", "cat /motd", disk], capture_output=True, text=True).stdout
    if got != "Welcome to Tavek.\n":
        failed.append("the copied file reads %r on the host" % got)
    for f in failed:
        print("---- FAIL: " + f)
    sys.exit(1 if failed else 0)
