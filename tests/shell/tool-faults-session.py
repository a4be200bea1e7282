#!/usr/bin/env python3
"""The tools' failures as a person at the shell meets them: a write to a full device, a kill
of something that is not a process id, the mounts listed, an error's words.

usage: tool-faults-session.py --ruze R --kernel K --initrd IMG"""
import os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from console_session import Session, PROMPT, arguments

a = arguments()

s = Session(a.ruze, a.kernel, a.initrd)
run = s.run
s.expect(PROMPT)
# (command line, what it must print): each failure has its message and its status.
for line, answers in [
    ("echo x > /dev/full; echo status $?", ("echo: write error: No space left on device", "status 1")),
    ("cat /etc/motd > /dev/full; echo status $?", ("cat: write error: No space left on device", "status 1")),
    ("cp /etc/motd /dev/full; echo status $?", ("cp: /dev/full: No space left on device", "status 1")),
    ("wc /etc/motd > /dev/full; echo status $?", ("wc: write error: No space left on device", "status 1")),
    ("cksum /etc/motd > /dev/full; echo status $?", ("cksum: write error: No space left on device", "status 1")),
    ("df > /dev/full; echo status $?", ("df: write error: No space left on device", "status 1")),
    ("grep -c x /etc/motd > /dev/full; echo status $?", ("grep: write error: No space left on device", "status 2")),
    ("kill abc; echo status $?", ("kill: abc: not a process id", "status 1")),
    ("kill ''; echo status $?", ("kill: : not a process id", "status 1")),
    ("kill 12x 99999999999; echo status $?", ("kill: 12x: not a process id", "kill: 99999999999: not a process id",
                                              "status 1")),
    ("echo still alive", ("still alive",)),
    # /tmp is bounded: a file larger than it gets ENOSPC, and the shell lives on.
    ("dd if=/dev/zero of=/tmp/big bs=65536 count=1000; echo status $?",
     ("dd: write: No space left on device", "status 1")),
    ("rm /tmp/big; echo alive after", ("alive after",)),
    ("mount", ("tmpfs /tmp tmpfs",)),
    ("mount", ("/proc proc",)),
    ("mount -t ext2 /etc/motd /mnt; echo status $?",
     ("mount: /etc/motd on /mnt: Block device required", "status 1")),
]:
    run(line, *answers)
s.poweroff("tool faults")
