#!/usr/bin/env python3
"""Boot the kernel with the emulator's power-LED and beep log on; judge the console and the log.

usage: led-log-check.py --ruze R --kernel K [--expect RE]... [--log-expect RE]... [--exit STATUS]
                        -- [ruze arguments]

Each --expect regex must match the console output and each --log-expect regex a line of the
LED/beep log, both in the order given.
"""
import argparse, os, re, subprocess, sys, tempfile

EXIT_CODES = {"poweroff": 0, "halt": 3, "restart": 4, "panic": 5, "error": 1, "timeout": 6}

def in_order(text, patterns):
    pos = 0
    for rx in patterns:
        m = re.compile(rx, re.M).search(text, pos)
        if not m:
            return rx
        pos = m.end()
    return None

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--log-expect", action="append", default=[])
    ap.add_argument("--exit")
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    rest = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    with tempfile.TemporaryDirectory() as d:
        log_path = os.path.join(d, "led.log")
        cmd = [a.ruze, "-kernel", a.kernel, "-serial", "stdio", "-nographic", "-led-log", log_path] + rest
        print("+ " + " ".join(cmd), flush=True)
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=300)
        console = p.stdout.decode("latin-1")
        with open(log_path) as f:
            led_log = f.read()
    missing = in_order(console, a.expect)
    if missing:
        return fail(console, led_log, f"expected /{missing}/ not on the console")
    missing = in_order(led_log, a.log_expect)
    if missing:
        return fail(console, led_log, f"expected /{missing}/ not in the LED/beep log")
    if a.exit is not None:
        want = EXIT_CODES.get(a.exit)
        want = int(a.exit) if want is None else want
        if p.returncode != want:
            return fail(console, led_log, f"emulator exit status {p.returncode}, expected {want}")
    print(led_log)
    print("PASS")
    return 0

def fail(console, led_log, why):
    print("---- last 30 console lines ----")
    print("\n".join(console.splitlines()[-30:]))
    print("---- LED/beep log ----")
    print(led_log)
    print("---- FAIL: " + why)
    return 1

if __name__ == "__main__":
    sys.exit(main())
