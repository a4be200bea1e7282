#!/usr/bin/env python3
"""Core files written by the kernel, read by an independent ELF reader on the host.

usage: core-check.py --ruze R --kernel K --readelf READELF

Boots the test image with the suites that print a core file in hex between markers (the
core of a test map, and the core of a guest program killed by SIGSEGV), reassembles each
file, and checks what llvm-readelf makes of it: a big-endian 32-bit PowerPC core, the four
notes with their sizes, the loadable headers, the registers in the status note, and the
bytes of the dumped data and stack pages at their offsets.
"""
import argparse, re, struct, subprocess, sys, tempfile


class Failed(Exception):
    pass


def core_of(a, suite):
    """The core file the suite printed, and the reader's text about it."""
    cmd = [a.ruze, "-kernel", a.kernel, "-serial", "stdio", "-nographic",
           "-append", "debug=ser ktest=" + suite]
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    log = p.stdout.decode("latin-1")
    if "ktest: 1 passed, 0 failed" not in log:
        raise Failed(log[-3000:] + f"\n{suite}: the suite that writes the core did not pass")
    m = re.search(r"core-file-begin (\d+)\r?\n(.*?)core-file-end", log, re.S)
    if not m:
        raise Failed(f"{suite}: no core file between the markers")
    size = int(m.group(1))
    data = bytes.fromhex("".join(re.findall(r"^core ([0-9a-f]+)\r?$", m.group(2), re.M)))
    if len(data) != size:
        raise Failed(f"{suite}: reassembled {len(data)} bytes, the kernel wrote {size}")

    with tempfile.NamedTemporaryFile(suffix=".core") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([a.readelf, "--file-header", "--segments", "--notes", f.name],
                             capture_output=True, text=True)
    text = out.stdout + out.stderr
    print(text)
    if out.returncode != 0 or "warning" in text.lower() or "error" in text.lower():
        raise Failed(f"{suite}: the reader complained")
    for rx, what in COMMON_CHECKS:
        if not re.search(rx, text):
            raise Failed(f"{suite}: {what}: /{rx}/ not in the reader's output")
    return data, text


COMMON_CHECKS = [
        (r"Class:\s+ELF32", "32-bit class"),
        (r"Data:\s+2's complement, big endian", "big-endian data"),
        (r"Type:\s+CORE", "core type"),
        (r"Machine:\s+PowerPC", "PowerPC machine"),
        # The name size counts the four letters only, so the reader shows the name one
        # letter short, taking the last for the terminator.
        (r"COR\s+0x0000010c\s+NT_PRSTATUS", "status note of 268 bytes"),
        (r"COR\s+0x00000080\s+NT_PRPSINFO", "process note of 128 bytes"),
        (r"COR\s+0x000003e0\s+NT_TASKSTRUCT", "task note of 992 bytes"),
        (r"COR\s+0x00000108\s+NT_FPREGSET", "floating-point note of 264 bytes"),
]


def loads(text):
    """The loadable headers: (offset, address, file size, memory size, flags)."""
    rx = r"LOAD\s+0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x([0-9a-f]+) (...) "
    return [(int(o, 16), int(v, 16), int(f, 16), int(m, 16), fl)
            for o, v, f, m, fl in re.findall(rx, text)]


def status_of(data):
    """Signal number and the 48 register words of the status note, the first note."""
    phnum, = struct.unpack(">H", data[44:46])
    note = 52 + 32 * phnum
    status = data[note + 16:note + 16 + 268]
    return struct.unpack(">i", status[0:4])[0], struct.unpack(">48I", status[72:72 + 192])


def word_at(data, segments, address):
    for offset, vaddr, filesz, memsz, flags in segments:
        if vaddr <= address < vaddr + filesz:
            return struct.unpack(">I", data[offset + address - vaddr:][:4])[0]
    return None


def check_test_map(a):
    data, text = core_of(a, "exec_core_dump")
    want = [(0x1000, 0x10000000, 0, 0x1000, "R E"), (0x1000, 0x10010000, 0x2000, 0x2000, "RW "),
            (0x3000, 0x7fffe000, 0x2000, 0x2000, "RW ")]
    if not re.search(r"NOTE\s+0x0000b4 0x00000000 0x00000000 0x006b4 0x00000", text):
        raise Failed("test map: the note segment is not after the four program headers")
    if loads(text) != want:
        raise Failed(f"test map: loadable headers {loads(text)}, want {want}")

    signo, regs = status_of(data)
    if signo != 11 or regs[3] != 0x1003 or regs[32] != 0x10000074 or regs[44:] != (0,) * 4:
        raise Failed(f"test map: status note: signal {signo}, r3 {regs[3]:#x}, nip {regs[32]:#x}")
    words = struct.unpack(">1024I", data[0x1000:0x2000])
    if words != tuple(0xc0de0000 + i for i in range(1024)):
        raise Failed("test map: the data page's bytes differ from what was stored")
    if data[0x2000:0x3000] != bytes(4096):
        raise Failed("test map: the untouched data page is not a hole of zeros")
    if struct.unpack(">I", data[0x4ff0:0x4ff4])[0] != 0x5e6f7a8b:
        raise Failed("test map: the stack marker is not at its place")


def check_segv_program(a):
    data, text = core_of(a, "exec_segv_core_print")
    segments = loads(text)
    signo, regs = status_of(data)
    nip, dar = regs[32], regs[41]
    text_segments = [s for s in segments if s[4] == "R E" and s[2] == 0]
    if signo != 11 or dar != 0:
        raise Failed(f"program: signal {signo}, fault address {dar:#x}")
    if not any(v <= nip < v + m for _, v, _, m, _ in text_segments):
        raise Failed(f"program: nip {nip:#x} is not in a text segment that was left out")
    # exec-segv filled its array with 0xc0de0000 + i and kept a marker on its stack.
    pattern = b"".join(struct.pack(">I", 0xc0de0000 + i) for i in range(1024))
    at = data.find(pattern)

    def writable(offset):
        return any(o <= offset < o + f and "W" in fl for o, _, f, _, fl in segments)

    # The array may run from the data segment on into the break behind it.
    if at < 0 or not writable(at) or not writable(at + 4095):
        raise Failed("program: the array's pattern is not inside dumped writable segments")
    stack = max(segments, key=lambda s: s[1])
    if stack[1] + stack[3] != 0x80000000 or stack[2] != stack[3]:
        raise Failed(f"program: the stack segment {stack} does not end at user top, dumped")
    if struct.pack(">I", 0x5e6f7a8b) not in data[stack[0]:stack[0] + stack[2]]:
        raise Failed("program: the stack marker is not in the stack segment")
    if b"exec-segv\0" not in data[52:0x1000]:
        raise Failed("program: the process note does not name exec-segv")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--readelf", required=True)
    a = ap.parse_args()
    try:
        check_test_map(a)
        check_segv_program(a)
    except Failed as e:
        print("FAIL: " + str(e))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
