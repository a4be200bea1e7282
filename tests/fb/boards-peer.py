#!/usr/bin/env python3
"""Graphics boards seen from the host, through two independent views.

*-console: boots the board picture program with the console on one board. The program writes
known text with the cursor hidden, dumps the records, the screen memory and /dev/vcsa1 (read
before and after the screen, kept only when they agree) onto an ext2 disk, and says so; the
emulator then takes the board's own picture (its scan-out of the board's registers, not the
driver's records). The host decodes the dumped memory from the records alone into character
cells that must match the font data and /dev/vcsa, and decodes the PNG, which must equal the
memory pixel for pixel.

*-bars: the chip set keeps the consoles, so the FrameMaster's start-up picture stays: eight
bars of 96 pixels on every line.
"""
import os, struct, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
import peer  # noqa: E402
fb_peer = __import__("fb-peer")
amifb_peer = __import__("amifb-peer")

MARK = "fb-boards: text shown on "
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255),
        (0, 0, 0)]


def boards_program(a, work):
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    nodes = [peer.char("tty1", 4, 1, 0o620), peer.char("fb0", 29, 0, 0o660),
             peer.char("vcsa1", 7, 129, 0o620), peer.block("hda", 3, 0, 0o660)]
    initrd = peer.make_initrd(work, peer.programs(userland, "fb-boards"), nodes)
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0", disk],
                   check=True, capture_output=True)
    return initrd, disk


def boot(a, work, board, screen, append, extra=()):
    initrd, disk = boards_program(a, work)
    png = os.path.join(work, "screen.png")
    cmd = peer.emulator(a, "a4000", 300, ["-video-board", board, *extra, "-initrd", initrd, "-hda", disk,
                                          "-display", "png:%s,of=%s,on=%s" % (png, screen, MARK)],
                        "console=ttyS0 root=/dev/ram0 %s fb-boards" % append)
    status, log = peer.run(cmd, 600)
    peer.no_faults(log)
    ok = peer.check("init: all programs passed" in log, append + ": the program passes", log)
    ok = ok and peer.check(os.path.exists(png), "the emulator took the picture", log)
    return ok, log, disk, png


def pixel_rgb(scr, value):
    return tuple((value >> off) & ((1 << n) - 1) << (8 - n) for off, n in scr.fields)


def console_case(board, screen, append, want_id, want_size, extra=()):
    def run_case(a, work):
        ok, log, disk, png = boot(a, work, board, screen, append, extra)
        if not ok:
            return
        fix = fb_peer.debugfs_dump(disk, "fix.bin", work)
        peer.check(fix[:16].rstrip(b"\0").decode() == want_id, f"the board is {fix[:16]!r}, want {want_id}")
        peer.check(MARK + want_id in log, "the program names the board")
        raw = fb_peer.debugfs_dump(disk, "cmap.bin", work)
        n = struct.unpack(">768H", raw)
        cmap = [(n[i], n[256 + i], n[512 + i]) for i in range(256)]
        scr = fb_peer.Screen(fix, fb_peer.debugfs_dump(disk, "var.bin", work),
                             fb_peer.debugfs_dump(disk, "screen.bin", work), cmap)
        peer.check((scr.res_x, scr.res_y) == want_size, f"mode {scr.res_x}x{scr.res_y}, want {want_size}")
        vcsa = fb_peer.debugfs_dump(disk, "vcsa.bin", work)
        vcs = bytes(vcsa[5::2])
        rows, cols = fb_peer.check_cells(scr, vcsa, vcs, fb_peer.fonts()["vga8x16"], board)
        lines = fb_peer.text_rows(vcs, rows, cols)
        peer.check(any(l == "The quick brown fox jumps over the lazy dog" for l in lines),
                   f"the last line is on the screen: {lines[-4:]}")
        printable = "".join(chr(c) for c in range(32, 127))
        peer.check(any(l.startswith(printable[:cols]) for l in lines),
                   "the printable characters are on the screen")

        width, height, prow = amifb_peer.read_png(png)
        peer.check((width, height) == want_size, f"picture {width}x{height}, want {want_size}")
        diffs, first = 0, None
        for y in range(min(height, scr.res_y)):
            for x in range(min(width, scr.res_x)):
                got = tuple(prow[y][3 * x:3 * x + 3])
                want = pixel_rgb(scr, scr.value(x, y)) if scr.visual != 3 else \
                    tuple(c >> 8 for c in cmap[scr.value(x, y)])
                if got != want:
                    diffs += 1
                    first = first or (x, y, got, want)
        peer.check(diffs == 0, f"{diffs} pixels of the picture differ from the screen memory, first {first}")
    return run_case


def bars_case(board, screen, append, want_line, want_height):
    def run_case(a, work):
        ok, log, disk, png = boot(a, work, board, screen, append)
        if not ok:
            return
        peer.check(want_line in log, f"the boot says {want_line!r}", log)
        width, height, prow = amifb_peer.read_png(png)
        peer.check((width, height) == (768, want_height), f"picture {width}x{height}")
        bad = [(x, y) for y in range(height) for x in range(width)
               if tuple(prow[y][3 * x:3 * x + 3]) != BARS[x // 96]]
        peer.check(not bad, f"{len(bad)} pixels are not the colour bars, first {bad[:4]}")
    return run_case


CASES = {
    "fm2-console": console_case("fm2", "fm2", "video=amifb:off", "FrameMaster II", (768, 576)),
    "fm2-console-ntsc": console_case("rainbow2", "rainbow2", "video=amifb:off video=fm2fb:pal,ntsc",
                                     "Rainbow II", (768, 480), ["-ntsc"]),
    "fm2-bars": bars_case("fm2", "fm2", "", "fb1: FrameMaster II frame buffer device", 576),
}

if __name__ == "__main__":
    peer.case_main(CASES, "boards-peer-")
