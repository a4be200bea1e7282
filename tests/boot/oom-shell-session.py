#!/usr/bin/env python3
"""The shell after the out-of-memory killer, played through a pty with pexpect (transport
only): on a 16 MB machine without swap an unbounded allocator started at the prompt is killed,
and the shell goes on answering.

usage: oom-shell-session.py --ruze R --kernel K --initrd IMG"""
import argparse, sys, pexpect

ap = argparse.ArgumentParser()
ap.add_argument("--ruze", required=True)
ap.add_argument("--kernel", required=True)
ap.add_argument("--initrd", required=True)
a = ap.parse_args()

cmd = ["-kernel", a.kernel, "-machine", "a4000", "-m", "16", "-initrd", a.initrd,
       "-append", "console=ttyS0 root=/dev/ram0", "-serial", "stdio", "-timeout", "100"]
c = pexpect.spawn(a.ruze, cmd, encoding="latin-1", timeout=60)
c.logfile_read = sys.stdout
PROMPT = "\n# "
step = "boot"

def expect(text):
    try:
        c.expect_exact(text)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print(f"\n---- FAIL at {step}: {text!r} not seen ({type(e).__name__})")
        sys.exit(1)

def run(line, *answers):
    global step
    step = line
    c.send(line + "\r")
    for t in answers:
        expect(t)
    expect(PROMPT)

expect(PROMPT)
run("/test/mem-reclaim hog", "Out of Memory: Killed process ")
run("echo still here", "still here")
run("ls /bin | cat", "poweroff")
step = "poweroff"
c.send("poweroff\r")
c.expect(pexpect.EOF)
c.close()
if c.exitstatus != 0:
    print(f"\n---- FAIL: emulator exit status {c.exitstatus}, expected 0 (power-off)")
    sys.exit(1)
print("\noom shell session: ok")
