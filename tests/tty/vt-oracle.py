#!/usr/bin/env python3
"""Compares the console parser with an independent terminal: boots the test image with the
vt_screen suite, which writes each case to a console and prints its input and screen, feeds
the same input to pyte, and compares the text of every row and the cursor.

usage: vt-oracle.py --ruze R --kernel K
"""
import argparse, re, subprocess, sys
import pyte

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    a = ap.parse_args()
    cmd = [a.ruze, "-kernel", a.kernel, "-serial", "stdio", "-nographic",
           "-append", "debug=ser ktest=vt_screen", "-timeout-virtual", "60"]
    print("+ " + " ".join(cmd), flush=True)
    out = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=300).stdout.decode("latin-1")
    cases = re.findall(r"vt-case (\S+)\r?\n(.*?)vt-end", out, re.S)
    if not cases:
        print(out)
        print("---- FAIL: no screens in the log")
        return 1
    failures = 0
    for name, body in cases:
        data = bytes.fromhex("".join(re.findall(r"vt-input (\w+)", body)))
        rows = re.findall(r"vt-row \d+ \|(.*)\|", body)
        x, y, wrap = map(int, re.search(r"vt-cursor (\d+) (\d+) (\d+)", body).groups())
        screen = pyte.Screen(80, 25)
        stream = pyte.ByteStream(screen)
        stream.feed(data)
        want = [screen.buffer[r][c].data if screen.buffer[r][c].data.isprintable() else "?"
                for r in range(25) for c in range(80)]
        want_rows = ["".join(want[r * 80:(r + 1) * 80]) for r in range(25)]
        # pyte keeps a pending wrap as a cursor one past the last column.
        px = min(screen.cursor.x, 79)
        if rows != want_rows or (px, screen.cursor.y) != (x, y):
            failures += 1
            print(f"case {name}: differs from the oracle")
            for r in range(25):
                if rows[r] != want_rows[r]:
                    print(f"  row {r}: console |{rows[r]}|")
                    print(f"  row {r}: oracle  |{want_rows[r]}|")
            print(f"  cursor: console {x},{y} wrap {wrap}; oracle {screen.cursor.x},{screen.cursor.y}")
    m = re.search(r"ktest: (\d+) passed, (\d+) failed", out)
    if not m or m.group(2) != "0":
        print(out)
        print("---- FAIL: the in-kernel suite failed")
        return 1
    print(f"{len(cases)} cases compared, {failures} differ")
    if failures:
        print("---- FAIL")
        return 1
    print("PASS")
    return 0

if __name__ == "__main__":
    sys.exit(main())
