#!/usr/bin/env python3
"""ruze-user under an address-space limit with room for the program but not for the code
buffer: an explicit --jit on is refused rather than timed as generated code while it runs
interpreted; by default the run goes on interpreted.

usage: user-jit-limit.py RUZE_USER
"""
import os, resource, subprocess, sys, tempfile

PROGRAM = "    .globl _start\n_start:\n    li 0, 1\n    li 3, 0\n    sc\n"

def run(user, program, limit_mb, jit):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))
    args = [user] + (["--jit", jit] if jit else []) + [program]
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=limit, timeout=60)
    return p.returncode, (p.stdout + p.stderr).decode("latin-1")

def main():
    user = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        src, obj, program = (os.path.join(work, n) for n in ("exit.s", "exit.o", "exit"))
        open(src, "w").write(PROGRAM)
        subprocess.run(["clang", "--target=powerpc-unknown-none-elf", "-c", src, "-o", obj], check=True)
        subprocess.run(["ld.lld", "-static", obj, "-o", program], check=True)
        runs = lambda mb: run(user, program, mb, "off")[0] == 0
        lo, hi = 8, 4096
        if not runs(hi):
            print(f"FAIL: no run even under {hi} MB: {run(user, program, hi, 'off')}")
            return 1
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (lo, mid) if runs(mid) else (mid, hi)
        print(f"the interpreter runs under {hi} MB, not under {lo} MB")
        failed = 0
        for jit, want, words in [("on", 125, "--jit on: no executable memory for generated code"), (None, 0, "")]:
            status, out = run(user, program, hi + 4, jit)
            bad = status != want or words not in out
            failed += bad
            print(("FAIL " if bad else "ok   ") + f"--jit {jit or '(default)'} under {hi + 4} MB: exit {status}: {out.strip()[-200:]}")
        return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
