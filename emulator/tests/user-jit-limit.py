#!/usr/bin/env python3
"""ruze-user under an address-space limit with room for the program but not for the code
buffer: an explicit --jit on is refused rather than timed as generated code while it runs
interpreted; by default the run goes on interpreted.

usage: user-jit-limit.py RUZE_USER
"""
import importlib.util, os, resource, subprocess, sys, tempfile

# The halving search is memory-limit.py's (its name has a dash, so it is loaded by path).
_spec = importlib.util.spec_from_file_location("memory_limit", os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory-limit.py"))
memory_limit = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(memory_limit)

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
        bounds = memory_limit.smallest_limit(lambda mb: run(user, program, mb, "off")[0] == 0, 4096)
        if not bounds:
            print(f"FAIL: no run even under 4096 MB: {run(user, program, 4096, 'off')}")
            return 1
        lo, hi = bounds
        print(f"the interpreter runs under {hi} MB, not under {lo} MB")
        cases = [(hi + 4, "on", 125, "--jit on: no executable memory for generated code"), (hi + 4, None, 0, "")]
        return memory_limit.check(lambda mb, jit: run(user, program, mb, jit), "--jit", cases)

if __name__ == "__main__":
    sys.exit(main())
