#!/usr/bin/env python3
"""The shell after the out-of-memory killer: on a 16 MB machine without swap an unbounded
allocator started at the prompt is killed, and the shell goes on answering.

usage: oom-shell-session.py --ruze R --kernel K --initrd IMG"""
import os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from console_session import Session, PROMPT, arguments

a = arguments()

s = Session(a.ruze, a.kernel, a.initrd, ["-m", "16"], timeout=60)
s.expect(PROMPT)
s.run("/test/mem-reclaim hog", "Out of Memory: Killed process ")
s.run("echo still here", "still here")
s.run("ls /bin | cat", "poweroff")
s.poweroff("oom shell session")
