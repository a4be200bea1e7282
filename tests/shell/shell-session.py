#!/usr/bin/env python3
"""A person at the serial console, played through a pty with pexpect (transport only): the
prompt, a pipeline, a redirection read back with cat, a background job, Ctrl-C ending a
foreground sleep, Ctrl-Z and fg, unbalanced quotes, exit and a new shell, poweroff.

usage: shell-session.py --ruze R --kernel K --initrd IMG"""
import os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from console_session import Session, PROMPT, arguments

a = arguments()

s = Session(a.ruze, a.kernel, a.initrd)
expect, run = s.expect, s.run
expect(PROMPT)
run("echo one two | cat | cat", "one two")
run("echo saved text > /tmp/f && cat /tmp/f", "saved text")
run("echo more >> /tmp/f; cat < /tmp/f", "saved text", "more")
run("cd /bin && ls | cat > /tmp/list; cd /; cat /tmp/list", "poweroff")
run("X=hello; echo $X-${X}", "hello-hello")
run("ls /nonexistent || echo fell back", "fell back")
run("sleep 1 &", "[1] ")
s.step = "Ctrl-C"
s.send("sleep 100000\r")
s.send("\x03")
expect(PROMPT)
run("echo status $?", "status 130")
# Emulated time leaps while the machine idles: the sleeps are long enough for the keys to come.
s.step = "Ctrl-Z"
s.send("sleep 100000\r")
s.send("\x1a")
expect("Stopped  sleep 100000")
expect(PROMPT)
run("jobs", "Stopped  sleep 100000")
s.step = "fg"
s.send("fg\r")
expect("sleep 100000")
s.send("\x03")
expect(PROMPT)
run("echo 'open", "sh: unbalanced quotes")
run("echo still here", "still here")
s.step = "exit"
s.send("exit\r")
expect("# ")  # init starts a new shell
run("echo new shell", "new shell")
s.poweroff("shell session")
