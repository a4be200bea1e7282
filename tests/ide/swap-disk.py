#!/usr/bin/env python3
"""Swap on an IDE disk partition made by the host's mkswap, on a machine with 16 MB.

usage: swap-disk.py --ruze R --kernel K --userland DIR [--quarters N] [--bench]

The disk gets a PC table (sfdisk) whose first partition mkswap turns into a swap area. The
host writes the header's numbers in its own little-endian order and the kernel reads them
big-endian, so the version, last page, bad-page count and bad-page list are turned around
(one bad page is listed, as a surface scan would have). The guest program swapdisk touches
several times the memory, forks over it and swaps off; the host checks its log.
"""
import argparse, importlib.util, os, re, struct, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("ide_peer", os.path.join(here, "ide-peer.py"))
peer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(peer)

PART_START, SWAP_PAGES = 2048, 24576   # a 96 MB area
BAD_PAGE = 1000


def make_swap_disk(path, tmp):
    sectors = PART_START + SWAP_PAGES * 8 + 2048
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
    subprocess.run(["sfdisk", "-q", path], input="label: dos\nstart=%d, size=%d, type=82\n" %
                   (PART_START, SWAP_PAGES * 8), text=True, check=True, capture_output=True)
    area = os.path.join(tmp, "swap.img")
    with open(area, "wb") as f:
        f.truncate(SWAP_PAGES * 4096)
    subprocess.run(["mkswap", area], check=True, capture_output=True)
    with open(area, "r+b") as f:
        header = bytearray(f.read(4096))
        assert header[4086:4096] == b"SWAPSPACE2", "mkswap wrote no version-2 header"
        version, last, bad = struct.unpack_from("<III", header, 1024)
        assert bad == 0
        # The list as mkswap -c leaves it, in the host's order, then turned like the rest.
        struct.pack_into("<I", header, 1536, BAD_PAGE)
        bad = 1
        struct.pack_into(">III", header, 1024, version, last, bad)
        for k in range(bad):
            (page,) = struct.unpack_from("<I", header, 1536 + 4 * k)
            struct.pack_into(">I", header, 1536 + 4 * k, page)
        f.seek(0)
        f.write(header)
    subprocess.run(["dd", "if=" + area, "of=" + path, "bs=512", "seek=%d" % PART_START,
                    "conv=notrunc,sparse", "status=none"], check=True)
    os.unlink(area)
    # Slot 0 is the header and the last page mkswap counts is the end; one page is bad.
    return last - 1 - bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--userland", required=True)
    ap.add_argument("--quarters", type=int, default=12)   # 3 x the memory
    ap.add_argument("--bench", action="store_true")
    ap.add_argument("--cpu", default=None)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        good = make_swap_disk(disk, tmp)
        initrd = peer.make_initrd(a, tmp, "swapdisk")
        extra = ["-m", "16", "-stats"] + (["-cpu", a.cpu] if a.cpu else [])
        rc, log = peer.boot(a, "a4000", ["-initrd", initrd, "-hda", disk] + extra,
                            "root=/dev/ram0 ramdisk_size=2048 xswap_pages=%d xswap_quarters=%d%s swapdisk"
                            % (good, a.quarters, " xswap_bench=1" if a.bench else ""))
        if a.bench:
            print(log[log.find("swapdisk:"):])
            return 0 if rc == 0 and "init: all programs passed" in log else 1
        peer.check(rc == 0 and "init: all programs passed" in log, "guest program passed", log)
        peer.check(re.search(r"Adding Swap: %dk swap-space \(priority -1\)" % (good * 4), log),
                   "the area is taken with its bad page left out", log)
        for r in ("Oops", "kernel BUG", "Kernel panic", "Out of Memory", "rw_swap_page",
                  "I/O error", "bad access"):
            peer.check(r not in log, "log has no " + r, log)
    print("%d failed" % len(peer.FAILURES))
    return 1 if peer.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
