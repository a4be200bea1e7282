#!/usr/bin/env python3
"""A core file written by the kernel, read by an independent ELF reader on the host.

usage: core-check.py --ruze R --kernel K --readelf READELF

Boots the test image with the suite that prints a core file in hex between markers,
reassembles the file, and checks what llvm-readelf makes of it: a big-endian 32-bit PowerPC
core, the four notes with their sizes, the loadable headers of the test map, the registers
in the status note, and the bytes of the dumped data and stack pages at their offsets.
"""
import argparse, re, struct, subprocess, sys, tempfile


def fail(msg, log=""):
    print(log[-3000:])
    print("FAIL: " + msg)
    return 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--readelf", required=True)
    a = ap.parse_args()
    cmd = [a.ruze, "-kernel", a.kernel, "-serial", "stdio", "-nographic",
           "-append", "debug=ser ktest=exec_core_dump"]
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    log = p.stdout.decode("latin-1")
    if "ktest: 1 passed, 0 failed" not in log:
        return fail("the suite that writes the core did not pass", log)
    m = re.search(r"core-file-begin (\d+)\r?\n(.*?)core-file-end", log, re.S)
    if not m:
        return fail("no core file between the markers", log)
    size = int(m.group(1))
    data = bytes.fromhex("".join(re.findall(r"^core ([0-9a-f]+)\r?$", m.group(2), re.M)))
    if len(data) != size:
        return fail(f"reassembled {len(data)} bytes, the kernel wrote {size}", log)

    with tempfile.NamedTemporaryFile(suffix=".core") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([a.readelf, "--file-header", "--segments", "--notes", f.name],
                             capture_output=True, text=True)
    text = out.stdout + out.stderr
    print(text)
    if out.returncode != 0 or "warning" in text.lower() or "error" in text.lower():
        return fail("the reader complained")
    checks = [
        (r"Class:\s+ELF32", "32-bit class"),
        (r"Data:\s+2's complement, big endian", "big-endian data"),
        (r"Type:\s+CORE", "core type"),
        (r"Machine:\s+PowerPC", "PowerPC machine"),
        (r"NOTE\s+0x0000b4 0x00000000 0x00000000 0x006b4 0x00000", "note segment after four program headers"),
        (r"LOAD\s+0x001000 0x10000000 0x00000000 0x00000 0x01000 R E 0x1000", "text listed, not dumped"),
        (r"LOAD\s+0x001000 0x10010000 0x00000000 0x02000 0x02000 RW  0x1000", "data dumped"),
        (r"LOAD\s+0x003000 0x7fffe000 0x00000000 0x02000 0x02000 RW  0x1000", "stack dumped"),
        # The name size counts the four letters only, so the reader shows the name one
        # letter short, taking the last for the terminator.
        (r"COR\s+0x0000010c\s+NT_PRSTATUS", "status note of 268 bytes"),
        (r"COR\s+0x00000080\s+NT_PRPSINFO", "process note of 128 bytes"),
        (r"COR\s+0x000003e0\s+NT_TASKSTRUCT", "task note of 992 bytes"),
        (r"COR\s+0x00000108\s+NT_FPREGSET", "floating-point note of 264 bytes"),
    ]
    for rx, what in checks:
        if not re.search(rx, text):
            return fail(f"{what}: /{rx}/ not in the reader's output")

    # The status note's registers and the dumped pages, at the offsets the headers give.
    note = 0xb4
    namesz, descsz, ntype = struct.unpack(">III", data[note:note + 12])
    status = data[note + 16:note + 16 + descsz]
    signo, = struct.unpack(">i", status[0:4])
    regs = struct.unpack(">48I", status[72:72 + 192])
    if signo != 11 or regs[3] != 0x1003 or regs[32] != 0x10000074 or regs[44:] != (0,) * 4:
        return fail(f"status note: signal {signo}, r3 {regs[3]:#x}, nip {regs[32]:#x}")
    words = struct.unpack(">1024I", data[0x1000:0x2000])
    if words != tuple(0xc0de0000 + i for i in range(1024)):
        return fail("the data page's bytes differ from what the program stored")
    if data[0x2000:0x3000] != bytes(4096):
        return fail("the untouched data page is not a hole of zeros")
    if struct.unpack(">I", data[0x4ff0:0x4ff4])[0] != 0x5e6f7a8b:
        return fail("the stack marker is not at its place")
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
