#!/usr/bin/env python3
"""The frame buffer seen from the host.

mode-refresh: boots the mode-database suite, reads the timings it prints for the default modes
and recomputes each refresh rate as 10^12 / (pixel clock x horizontal total x vertical total),
doubled for interlaced and halved for double-scan modes.

screen-*: boots the console picture program on the test frame buffer of one depth and scroll
method, takes the dumps it wrote to an ext2 disk out with debugfs, and decodes the screen
memory from the records alone (packed pixels, bit fields, colour map) into character cells that
must match the glyphs of the font data and the text and attributes of /dev/vcsa; and checks
the logo the boot left in the top rows.
"""
import os, re, struct, subprocess, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402

# Modes whose listed rate is not what their timings give; kept as listed, since a mode text
# names a mode by its listed rate.
LISTED_OFF = {5: 70.0, 9: 89.2, 41: 75.1}

MODE_LINE = re.compile(r"fbmode (\d+) refresh (\d+) res (\d+)x(\d+) clock (\d+) margins (\d+) (\d+) "
                       r"(\d+) (\d+) sync (\d+) (\d+) vmode (\d+)")


def refresh_of(f):
    _, _, rx, ry, clock, left, right, upper, lower, hsync, vsync, vmode = f
    rate = 1e12 / (clock * (rx + left + right + hsync) * (ry + upper + lower + vsync))
    return rate * 2 if vmode == 1 else rate / 2 if vmode == 2 else rate


def mode_refresh(a, work):
    cmd = peer.emulator(a, "a4000", 60, [], "debug=ser ktest=fb_modes")
    status, log = peer.run(cmd, 240)
    peer.no_faults(log)
    peer.check("ktest: 4 passed, 0 failed" in log, "the mode suite passes", log)
    modes = {}
    for m in MODE_LINE.finditer(log):
        f = [int(x) for x in m.groups()]
        modes[f[0]] = f
    peer.check(sorted(modes) == list(range(49)), "49 default modes printed", log)
    for n, f in sorted(modes.items()):
        rate = refresh_of(f)
        if n in LISTED_OFF:
            peer.check(abs(rate - LISTED_OFF[n]) < 0.1, f"mode {n}: timings give {rate:.2f} Hz")
        else:
            peer.check(abs(rate - f[1]) < 1.0, f"mode {n}: listed {f[1]} Hz, timings give {rate:.2f} Hz")


HERE = os.path.dirname(os.path.abspath(__file__))
FONT_SOURCE = os.path.join(HERE, "..", "..", "drivers", "video", "font_data.cpp")

# The console's colours by palette register: text colour i is register COLOR_TABLE[i].
COLOR_TABLE = [0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15]
DEFAULT_RGB = [(0x00, 0x00, 0x00), (0xaa, 0x00, 0x00), (0x00, 0xaa, 0x00), (0xaa, 0x55, 0x00),
               (0x00, 0x00, 0xaa), (0xaa, 0x00, 0xaa), (0x00, 0xaa, 0xaa), (0xaa, 0xaa, 0xaa),
               (0x55, 0x55, 0x55), (0xff, 0x55, 0x55), (0x55, 0xff, 0x55), (0xff, 0xff, 0x55),
               (0x55, 0x55, 0xff), (0xff, 0x55, 0xff), (0x55, 0xff, 0xff), (0xff, 0xff, 0xff)]
REGISTER_RGB = [None] * 16
for text_colour, register in enumerate(COLOR_TABLE):
    REGISTER_RGB[register] = DEFAULT_RGB[text_colour]


def fonts():
    """The glyph bytes of each built-in font, by its array name."""
    text = open(FONT_SOURCE).read()
    out = {}
    for m in re.finditer(r"font_(\w+)_data\[(\d+)\] = \{([^}]*)\}", text):
        out[m.group(1)] = bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", m.group(3)))
    return out


def logo_pixels():
    """The boot picture: 80 x 80 indices 32..218 and the 187 colours, made as the kernel makes it."""
    colours = []
    for i in range(187):
        colours.append((i * 255 // 186, i * 200 // 186, 255 - i * 128 // 186))
    colours[0] = (0, 0, 0)
    colours[186] = (255, 255, 255)
    pix = []
    for y in range(80):
        for x in range(80):
            dx, dy = 2 * x - 79, 2 * y - 79
            d2 = dx * dx + dy * dy
            if (14 <= y < 24 and 16 <= x < 64) or (35 <= x < 45 and 14 <= y < 68):
                s = 186
            elif d2 > 78 * 78 or d2 < 56 * 56:
                s = 0
            else:
                s = 1 + (d2 - 56 * 56) * 184 // (78 * 78 - 56 * 56)
            pix.append(32 + s)
    return pix, colours


class Screen:
    """Screen memory decoded from the records: pixel values and their colours."""

    def __init__(self, fix, var, memory, cmap):
        f = struct.unpack(">16sIIIII HHHH IIII", fix[:60])
        self.visual, self.line = f[5], f[10]
        v = struct.unpack(">40I", var)
        self.res_x, self.res_y, self.virt_x, self.virt_y, self.off_x, self.off_y, self.bpp = v[:7]
        self.fields = [(v[8 + 3 * k], v[9 + 3 * k]) for k in range(3)]
        self.vmode = v[33]
        self.bytes = (self.bpp + 7) // 8
        self.line = self.line or self.virt_x * self.bytes   # 0: lines of the virtual width
        self.memory = memory
        self.cmap = cmap

    def value(self, x, y):
        row = (self.off_y + y) % self.virt_y
        at = row * self.line + (self.off_x + x) * self.bytes
        return int.from_bytes(self.memory[at:at + self.bytes], "big")

    def encode(self, rgb):
        """The pixel value a true-colour screen stores for an 8-bit colour."""
        value = 0
        for (offset, length), c in zip(self.fields, rgb):
            value |= (c >> (8 - length)) << offset
        return value


def debugfs_dump(disk, name, work):
    out = os.path.join(work, name)
    subprocess.run(["debugfs", "-R", "dump /%s %s" % (name, out), disk], check=True,
                   capture_output=True)
    with open(out, "rb") as f:
        return f.read()


def console_program(a, work):
    """The RAM disk with the console picture program and its nodes, and an empty ext2 disk for
    its dumps."""
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    nodes = [peer.char("tty1", 4, 1, 0o620), peer.char("fb0", 29, 0, 0o660),
             peer.char("vcs1", 7, 1, 0o620), peer.char("vcsa1", 7, 129, 0o620),
             peer.block("hda", 3, 0, 0o660)]
    initrd = peer.make_initrd(work, peer.programs(userland, "fb-console"), nodes)
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0", disk],
                   check=True, capture_output=True)
    return initrd, disk


def check_cells(scr, vcsa, vcs, glyphs, what):
    rows, cols, cx, cy = vcsa[0], vcsa[1], vcsa[2], vcsa[3]
    cells = vcsa[4:]
    # Cells are the console's 16-bit values in the machine's big-endian order.
    peer.check(bytes(cells[1::2]) == vcs, what + ": /dev/vcs agrees with /dev/vcsa")
    fh = scr.res_y // rows
    fw = scr.res_x // cols
    peer.check(fw == 8 and len(glyphs) == 256 * fh, f"{what}: an 8x{fh} font of 256 glyphs")
    bad = []
    for r in range(rows):
        for c in range(cols):
            if (c, r) == (cx, cy):
                continue  # the cursor cell may be shown inverted
            attr, ch = cells[2 * (r * cols + c)], cells[2 * (r * cols + c) + 1]
            fg, bg = attr & 15, attr >> 4
            if scr.visual == 3:
                want = (fg, bg)
            else:
                want = (scr.encode(REGISTER_RGB[fg]), scr.encode(REGISTER_RGB[bg]))
            ok = True
            for i in range(fh):
                bits = glyphs[ch * fh + i]
                for j in range(fw):
                    v = scr.value(c * fw + j, r * fh + i)
                    if v != want[0 if bits >> (7 - j) & 1 else 1]:
                        ok = False
                        if not bad:
                            print(f"first difference: cell {r},{c} pixel {j},{i}: {v:#x}, "
                                  f"want fg {want[0]:#x} bg {want[1]:#x}")
                        break
                if not ok:
                    break
            if not ok:
                bad.append((r, c, chr(ch)))
    peer.check(not bad, f"{what}: {len(bad)} cells differ from the font, first {bad[:8]}")
    return rows, cols


def text_rows(vcs, rows, cols):
    return [vcs[r * cols:(r + 1) * cols].decode("latin-1").rstrip() for r in range(rows)]


def screen_case(depth, flags=""):
    def run_case(a, work):
        initrd, disk = console_program(a, work)
        word = "ktest.fb=640x480-%d%s" % (depth, flags)
        cmd = peer.emulator(a, "a4000", 300, ["-initrd", initrd, "-hda", disk],
                            "console=ttyS0 root=/dev/ram0 video=amifb:off %s fb-console" % word)
        status, log = peer.run(cmd, 600)
        peer.no_faults(log)
        if not peer.check("init: all programs passed" in log, word + ": the program passes", log):
            return
        fix = debugfs_dump(disk, "fix.bin", work)
        raw = debugfs_dump(disk, "cmap.bin", work)
        n = struct.unpack(">768H", raw)
        cmap = [(n[i], n[256 + i], n[512 + i]) for i in range(256)]
        glyph_sets = fonts()
        if depth == 8:
            for reg in range(16):
                peer.check(cmap[reg] == tuple(c * 257 for c in REGISTER_RGB[reg]),
                           f"register {reg} holds the console colour")

        logo_scr = Screen(fix, debugfs_dump(disk, "var0.bin", work),
                          debugfs_dump(disk, "screen0.bin", work), cmap)
        pix, colours = logo_pixels()
        got = [logo_scr.value(x, y) for y in range(80) for x in range(80)]
        if depth == 8:
            peer.check(got == pix, "the logo is copied byte for byte")
            peer.check(all(cmap[32 + i] == tuple(c * 257 for c in colours[i]) for i in range(187)),
                       "the logo colours fill registers 32 to 218")
        else:
            want = [logo_scr.encode(colours[p - 32]) for p in pix]
            peer.check(got == want, f"the logo in {depth}-bit true colour")

        for suffix, font, what in (("1", "vga8x16", "8x16 text"), ("2", "vga8x8", "8x8 text")):
            top = "scrolled line 3" if suffix == "1" else "scrolled line 4"
            scr = Screen(fix, debugfs_dump(disk, "var%s.bin" % suffix, work),
                         debugfs_dump(disk, "screen%s.bin" % suffix, work), cmap)
            vcsa = debugfs_dump(disk, "vcsa%s.bin" % suffix, work)
            vcs = debugfs_dump(disk, "vcs%s.bin" % suffix, work)
            rows, cols = check_cells(scr, vcsa, vcs, glyph_sets[font], "%s %s" % (word, what))
            lines = text_rows(vcs, rows, cols)
            peer.check(rows == (30 if font == "vga8x16" else 60) and cols == 80,
                       f"{what}: text size {cols}x{rows}")
            # The region scrolls alone; above it the 8x16 screen still keeps the rows the logo
            # held when the text was written, so row 3 is the fourth line written.
            peer.check(lines[3] == top and lines[4] == "region 1" and
                       lines[14] == "region 11" and lines[15].startswith("scrolled line"),
                       f"{what}: the scroll region scrolled alone: {lines[3:16]}")
            printable = "".join(chr(c) for c in range(32, 127))
            peer.check(lines[19] == printable[:80] and lines[20].startswith(printable[80:]),
                       f"{what}: the printable characters: {lines[19:21]}")
            peer.check(lines[22].startswith("red bright green"), f"{what}: colours: {lines[22]!r}")
            peer.check(lines[24] == "inserted above" and lines[25] == "",
                       f"{what}: inserted lines: {lines[23:27]}")
            long_line = "".join(chr(97 + i % 26) for i in range(100))
            peer.check(lines[26] == long_line[:80] and lines[27] == long_line[80:],
                       f"{what}: the long line wrapped: {lines[26:28]}")
    return run_case


CASES = {"mode-refresh": mode_refresh}
for depth in (8, 16, 24, 32):
    CASES["screen-%d" % depth] = screen_case(depth)
CASES["screen-8-redraw"] = screen_case(8, ",redraw")
CASES["screen-8-pan"] = screen_case(8, ",pan")
CASES["screen-8-wrap"] = screen_case(8, ",wrap")

if __name__ == "__main__":
    peer.case_main(CASES, "fb-peer-")
