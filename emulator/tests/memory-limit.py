#!/usr/bin/env python3
"""The emulator under an address-space limit (RLIMIT_AS), found by halving from the smallest
limit the interpreter still boots under: an allocation that fails ends the run with a clear
error and exit status 1, never an abort; -jit on without room for its code buffer is refused
the same way instead of running interpreted (without -jit the run goes on interpreted).

usage: memory-limit.py RUZE KERNEL allocation|jit
"""
import resource, subprocess, sys

def run(ruze, kernel, limit_mb, jit):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))
    jit_args = ["-jit", jit] if jit else []
    p = subprocess.run([ruze, "-serial", "none", "-m", "8"] + jit_args + ["-kernel", kernel, "-timeout-virtual", "0.05"],
                       stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=limit, timeout=60)
    return p.returncode, (p.stdout + p.stderr).decode("latin-1")

def smallest_limit(works, top):
    """(lo, hi): the run works under hi MB and not under lo = hi - 1; None if not even under top."""
    lo, hi = 8, top
    if not works(hi):
        return None
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if works(mid) else (mid, hi)
    return lo, hi

def check(run_case, option, cases):
    """Runs each (MB, JIT, exit status wanted, words wanted in the output); 1 if any differs."""
    failed = 0
    for mb, jit, want, words in cases:
        status, out = run_case(mb, jit)
        bad = status != want or words not in out
        failed += bad
        print(("FAIL " if bad else "ok   ") + f"{option} {jit or '(default)'} under {mb} MB: exit {status}: {out.strip()[-200:]}")
    return 1 if failed else 0

def main():
    ruze, kernel, mode = sys.argv[1:4]
    bounds = smallest_limit(lambda mb: run(ruze, kernel, mb, "off")[0] == 6, 2048)   # to the emulated-time guard
    if not bounds:
        print(f"FAIL: no boot even under 2048 MB: {run(ruze, kernel, 2048, 'off')}")
        return 1
    lo, hi = bounds
    print(f"the interpreter boots under {hi} MB, not under {lo} MB")
    if mode == "jit":
        # Room for the machine but not for the 32 MB code buffer; room for the buffer but not
        # for the rest of the machine besides.
        cases = [(hi + 4, "on", 1, "-jit on: no executable memory for generated code"), (hi + 24, "on", 1, "out of memory"),
                 (hi + 4, None, 6, "emulated-time limit")]   # by default it runs interpreted
    else:
        cases = [(lo, "off", 1, "out of memory")]   # just too little for the machine
    return check(lambda mb, jit: run(ruze, kernel, mb, jit), "-jit", cases)

if __name__ == "__main__":
    sys.exit(main())
