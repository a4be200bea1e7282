#!/usr/bin/env python3
"""Boot the kernel with the power-LED log on and check the heartbeat's rhythm.

usage: heartbeat-check.py --ruze R --kernel K [--cycles N] -- [ruze arguments]

With no load the heartbeat is a double blink every 2.54 s: bright 140 ms, dim 480 ms, bright
140 ms, dim 1.78 s (one call every second 10 ms tick). Every full cycle after the first
bright transition in the log must keep that rhythm to within one tick.
"""
import argparse, os, subprocess, sys, tempfile

PATTERN = [("bright", 0.14), ("dim", 0.48), ("bright", 0.14), ("dim", 1.78)]
TOLERANCE = 0.011

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--cycles", type=int, default=2)
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    rest = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "led.log")
        cmd = [a.ruze, "-kernel", a.kernel, "-serial", "none", "-led-log", log] + rest
        print("+ " + " ".join(cmd), flush=True)
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        events = []
        with open(log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 4 and parts[1:3] == ["power", "LED"]:
                    events.append((float(parts[0]), parts[3]))
    print("\n".join(f"{t:.6f} {s}" for t, s in events))
    first = next((i for i, (_, s) in enumerate(events) if s == "bright"), None)
    if first is None:
        return fail("no bright transition in the LED log")
    need = a.cycles * len(PATTERN)
    seq = events[first:first + need + 1]
    if len(seq) < need + 1:
        return fail(f"only {len(seq) - 1} transitions after the first bright one, {need} needed")
    # The log may start on either blink of the pair.
    why = None
    for phase in (0, 2):
        why = check(seq, need, phase)
        if why is None:
            print("PASS")
            return 0
    return fail(why)

def check(seq, need, phase):
    for k in range(need):
        state, length = PATTERN[(k + phase) % len(PATTERN)]
        (t0, s0), (t1, _) = seq[k], seq[k + 1]
        if s0 != state or abs((t1 - t0) - length) > TOLERANCE:
            return (f"transition {k} at {t0:.6f}: {s0} for {t1 - t0:.3f} s, "
                    f"expected {state} for {length:.2f} s")
    return None

def fail(why):
    print("---- FAIL: " + why)
    return 1

if __name__ == "__main__":
    sys.exit(main())
