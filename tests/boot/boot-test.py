#!/usr/bin/env python3
"""Boot the kernel in the emulator and judge the run by its serial console and exit status.

usage: boot-test.py --ruze R --kernel K [--expect RE]... [--reject RE]... [--exit STATUS]
                    [--timeout S] -- [ruze arguments]

Each --expect regex must match the console log, in the order given, read without the
emulator's exception-trace lines (a trace line can land in the middle of a console line). A
--reject regex must not match anywhere, traces included. --exit names the emulator's expected exit status (poweroff, halt, restart, panic,
error, timeout, or a number). The timeout is a guard against a hung guest, not a speed check.
"""
import argparse, re, subprocess, sys

TRACE_LINE = re.compile(r"ruze: exception 0x[0-9a-f]+ at [0-9a-f]+( <[^>\n]*>)? srr1 [0-9a-f]+\n")

EXIT_CODES = {"poweroff": 0, "halt": 3, "restart": 4, "panic": 5, "error": 1, "timeout": 6}

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--exit")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    rest = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    cmd = [a.ruze, "-kernel", a.kernel, "-serial", "stdio", "-nographic"] + rest
    print("+ " + " ".join(cmd), flush=True)
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=a.timeout)
        log, status = p.stdout.decode("latin-1"), p.returncode
    except subprocess.TimeoutExpired as e:
        log = (e.stdout or b"").decode("latin-1")
        return fail(log, f"guest still running after {a.timeout:.0f} s wall-clock guard; killed")
    console = TRACE_LINE.sub("", log)
    pos = 0
    for rx in a.expect:
        m = re.compile(rx, re.M).search(console, pos)
        if not m:
            return fail(log, f"expected /{rx}/ not found" + (" after the previous match" if pos else ""))
        pos = m.end()
    for rx in a.reject:
        m = re.search(rx, log, re.M)
        if m:
            return fail(log, f"rejected /{rx}/ found: {m.group(0)!r}")
    if a.exit is not None:
        want = EXIT_CODES.get(a.exit, None)
        want = int(a.exit) if want is None else want
        if status != want:
            return fail(log, f"emulator exit status {status}, expected {want} ({a.exit})")
    print("PASS")
    return 0

def fail(log, why):
    lines = log.splitlines()
    print("---- last 40 console lines ----")
    print("\n".join(lines[-40:]))
    print("---- FAIL: " + why)
    return 1

if __name__ == "__main__":
    sys.exit(main())
