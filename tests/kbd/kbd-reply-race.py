#!/usr/bin/env python3
"""A key at the exact instruction where a console reply has read the flip buffer's count.

Finds, in the kernel image, the comparison of that count with the buffer's last place in
vc_send_reply, and has the emulator send a key when it is reached the 512th time (the reply
byte that takes the last place), taking the interrupt there unless the kernel masked it.
usage: kbd-reply-race.py --ruze R --kernel K --initrd IMG"""
import argparse, re, struct, subprocess, sys


def symbol(path, name):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 2:
        sys.exit("not a 32-bit big-endian ELF image: " + path)
    shoff, = struct.unpack_from(">I", data, 32)
    shentsize, shnum = struct.unpack_from(">HH", data, 46)
    sections = [struct.unpack_from(">IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]]
        for off in range(s[4], s[4] + s[5], 16):
            st_name, value, size = struct.unpack_from(">III", data, off)
            end = data.index(b"\0", strtab[4] + st_name)
            if data[strtab[4] + st_name:end].decode() == name:
                # The file offset of the code: through the section that holds it.
                shndx, = struct.unpack_from(">H", data, off + 14)
                sec = sections[shndx]
                return value, size, data[sec[4] + value - sec[3]:sec[4] + value - sec[3] + size]
    sys.exit("no symbol " + name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    a = ap.parse_args()
    start, size, code = symbol(a.kernel, "vc_send_reply")
    at = None
    for i in range(0, size, 4):
        w, = struct.unpack_from(">I", code, i)
        if w >> 26 == 11 and w & 0xffff == 511:  # cmpwi rA, 511: the count is in a register
            at = start + i
            break
    if at is None:
        sys.exit("vc_send_reply compares no count with 511")
    cmd = [a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-serial", "stdio", "-nographic",
           "-timeout-virtual", "120", "-initrd", a.initrd, "-key-at", "%x:512:0x20",
           "-append", "console=ttyS0 root=/dev/ram0 kbd-reply-race"]
    cmd[cmd.index("%x:512:0x20")] = "%x:512:0x20" % at
    print("+ " + " ".join(cmd), flush=True)
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=300)
    log = p.stdout.decode("latin-1").replace("\r", "")
    print(log)
    bad = [w for w in ("Oops", "kernel BUG", "Kernel panic", "ended with status") if w in log]
    ok = p.returncode == 0 and "init: all programs passed" in log and re.search(r"[1-9][0-9]* passed, 0 failed", log)
    if bad or not ok:
        sys.exit("failed: status %d%s" % (p.returncode, ", " + ", ".join(bad) if bad else ""))
    print("passed")


main()
