#!/usr/bin/env python3
"""ruze-user given program files it cannot use: each ends with status 2 and a message naming
the fault, at once and without reading the file (the run is held to 1 GB of address space,
less than the 2 GB file it is given).

usage: user-bad-input.py RUZE_USER
"""
import os, resource, subprocess, sys, tempfile

def main():
    user = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        big = os.path.join(work, "big")
        with open(big, "wb") as f:
            f.write(b"\x7fELF")
            f.truncate(2 << 30)
        cases = [
            ("2 GB sparse program", big, "2048 MB, more than the 512 MB of RAM"),
            ("missing program", os.path.join(work, "none"), "No such file or directory"),
            ("directory", work, "Is a directory"),
        ]
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        failed = 0
        for what, path, words in cases:
            try:
                p = subprocess.run([user, path], stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=limit, timeout=30)
                out, got = (p.stdout + p.stderr).decode("latin-1"), p.returncode
            except subprocess.TimeoutExpired:
                out, got = "", "a hang"
            bad = got != 2 or words not in out
            print(("FAIL " if bad else "ok   ") + f"{what}: exit {got}: {out.strip()[:300]}")
            failed += bad
        return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
