#!/usr/bin/env python3
"""A person at the serial console, played through a pty with pexpect (transport only): the
prompt, a pipeline, a redirection read back with cat, a background job, Ctrl-C ending a
foreground sleep, Ctrl-Z and fg, unbalanced quotes, exit and a new shell, poweroff.

usage: shell-session.py --ruze R --kernel K --initrd IMG"""
import argparse, sys, pexpect

ap = argparse.ArgumentParser()
ap.add_argument("--ruze", required=True)
ap.add_argument("--kernel", required=True)
ap.add_argument("--initrd", required=True)
a = ap.parse_args()

cmd = ["-kernel", a.kernel, "-machine", "a4000", "-initrd", a.initrd,
       "-append", "console=ttyS0 root=/dev/ram0", "-serial", "stdio", "-timeout", "100"]
c = pexpect.spawn(a.ruze, cmd, encoding="latin-1", timeout=30)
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
run("echo one two | cat | cat", "one two")
run("echo saved text > /tmp/f && cat /tmp/f", "saved text")
run("echo more >> /tmp/f; cat < /tmp/f", "saved text", "more")
run("cd /bin && ls | cat > /tmp/list; cd /; cat /tmp/list", "poweroff")
run("X=hello; echo $X-${X}", "hello-hello")
run("ls /nonexistent || echo fell back", "fell back")
run("sleep 1 &", "[1] ")
step = "Ctrl-C"
c.send("sleep 100000\r")
c.send("\x03")
expect(PROMPT)
run("echo status $?", "status 130")
# Emulated time leaps while the machine idles: the sleeps are long enough for the keys to come.
step = "Ctrl-Z"
c.send("sleep 100000\r")
c.send("\x1a")
expect("Stopped  sleep 100000")
expect(PROMPT)
run("jobs", "Stopped  sleep 100000")
step = "fg"
c.send("fg\r")
expect("sleep 100000")
c.send("\x03")
expect(PROMPT)
run("echo 'open", "sh: unbalanced quotes")
run("echo still here", "still here")
step = "exit"
c.send("exit\r")
expect("# ")  # init starts a new shell
run("echo new shell", "new shell")
step = "poweroff"
c.send("poweroff\r")
c.expect(pexpect.EOF)
c.close()
if c.exitstatus != 0:
    print(f"\n---- FAIL: emulator exit status {c.exitstatus}, expected 0 (power-off)")
    sys.exit(1)
print("\nshell session: ok")
