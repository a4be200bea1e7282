#!/usr/bin/env python3
"""Runs a command and checks its exit status and that its output holds each of the texts.

usage: expect.py STATUS TEXT... -- COMMAND...
"""
import subprocess, sys

if "--" not in sys.argv[2:]:
    print("usage: expect.py STATUS TEXT... -- COMMAND...")
    sys.exit(2)
cut = sys.argv.index("--", 2)
status, texts, cmd = int(sys.argv[1]), sys.argv[2:cut], sys.argv[cut + 1:]
p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
out = p.stdout.decode("latin-1")
wrong = [] if p.returncode == status else ["exit status %d, not %d" % (p.returncode, status)]
wrong += ["no %r in the output" % t for t in texts if t not in out]
if wrong:
    print(out[-6000:])
    print("FAIL: " + "; ".join(wrong))
    sys.exit(1)
print("ok: exit status %d with %s" % (status, ", ".join(repr(t) for t in texts)))
