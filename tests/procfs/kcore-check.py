#!/usr/bin/env python3
"""/proc/kcore read by the host's ELF reader.

usage: kcore-check.py --ruze R --kernel K --initrd I --readelf E --nm N

Boots with the guest program proc-kcore, which checks the file from inside and prints its
header area in hex; the area is written to a file here and read with llvm-readelf: it must be
a PowerPC core file whose note segment holds the three CORE notes and whose first load
segment maps the kernel base.
"""
import argparse, re, subprocess, sys, tempfile

def main():
    ap = argparse.ArgumentParser()
    for o in ("--ruze", "--kernel", "--initrd", "--readelf", "--nm"):
        ap.add_argument(o, required=True)
    a = ap.parse_args()
    syms = subprocess.run([a.nm, a.kernel], stdout=subprocess.PIPE, check=True).stdout.decode()
    m = re.search(r"^([0-9a-f]{8}) [RrDd] tavek_banner$", syms, re.M)
    if not m:
        return fail("tavek_banner not in the kernel's symbols")
    cmd = [a.ruze, "-kernel", a.kernel, "-serial", "stdio", "-nographic", "-machine", "a4000",
           "-timeout-virtual", "120", "-initrd", a.initrd, "-append",
           f"console=ttyS0 root=/dev/ram0 KCORE_BANNER={m.group(1)} proc-kcore"]
    print("+ " + " ".join(cmd), flush=True)
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=300)
    log = p.stdout.decode("latin-1")
    if p.returncode != 0 or not re.search(r"[1-9][0-9]* passed, 0 failed", log):
        print(log)
        return fail(f"guest suite did not pass (exit {p.returncode})")
    data = bytearray()
    for off, hexes in re.findall(r"^kcore: ([0-9a-f]{5}) ([0-9a-f]{64})\r?$", log, re.M):
        if int(off, 16) != len(data):
            return fail(f"header dump out of order at {off}")
        data += bytes.fromhex(hexes)
    if len(data) < 4096:
        return fail(f"header dump too short: {len(data)} bytes")
    with tempfile.NamedTemporaryFile(suffix=".core") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([a.readelf, "-h", "-l", "-n", "--wide", f.name],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()
    print(out)
    wants = [r"Type:\s+CORE \(Core file\)", r"Machine:\s+PowerPC",
             r"NOTE\s+0x[0-9a-f]+ 0x0+ 0x0+ 0x0*59c ", r"LOAD\s+0x0*1000 0xc0000000 0x0+ ",
             # The name size is 4, without the terminating zero: readers show "COR".
             r"CORE?\s+0x0000010c\s+NT_PRSTATUS", r"CORE?\s+0x00000080\s+NT_PRPSINFO",
             r"CORE?\s+0x000003e0\s+NT_TASKSTRUCT", r"description data: 00 52 00 00 .*74 61 76 65 6b"]
    for w in wants:
        if not re.search(w, out):
            return fail(f"readelf output lacks /{w}/")
    print("kcore: the host's ELF reader agrees")
    return 0

def fail(why):
    print("---- FAIL: " + why)
    return 1

if __name__ == "__main__":
    sys.exit(main())
