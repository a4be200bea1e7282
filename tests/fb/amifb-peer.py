#!/usr/bin/env python3
"""The Amiga chip-set frame buffer seen from the host, through two independent views.

picture-*: boots the console picture program on amifb of one chip set and layout. The program
writes known text, dumps the records, the colour map, the bit-plane memory and /dev/vcsa1 onto an
ext2 disk, and says so; the emulator then takes a picture of what the chips show (its copper,
DMA and palette model, not the driver's idea of the layout). The host decodes the bit planes
from the records alone into character cells that must match the font data and /dev/vcsa, and
decodes the PNG, which must equal the planes through the colour registers pixel for pixel.
"""
import os, re, struct, subprocess, sys, zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
import peer  # noqa: E402
fb_peer = __import__("fb-peer")

MARK = "fb-console: 8x16 text shown"


def read_png(path):
    data = open(path, "rb").read()
    peer.check(data[:8] == b"\x89PNG\r\n\x1a\n", "a PNG signature")
    at, idat, width = 8, b"", 0
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        crc = struct.unpack(">I", data[at + 8 + n:at + 12 + n])[0]
        peer.check(zlib.crc32(kind + body) == crc, f"chunk {kind} checksum")
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            peer.check((depth, colour) == (8, 2), "8-bit RGB")
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    stride = width * 3
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


class Planes:
    """Bit-plane memory decoded from the records: separate (type 1) or interleaved (type 2)."""

    def __init__(self, fix, var, memory):
        f = struct.unpack(">16sIIIII HHHH IIII", fix[:60])
        self.type, self.type_aux, self.visual, self.line = f[3], f[4], f[5], f[10]
        v = struct.unpack(">40I", var)
        self.res_x, self.res_y, self.virt_x, self.virt_y, self.off_x, self.off_y, self.bpp = v[:7]
        self.vmode = v[33]
        self.memory = memory

    def value(self, x, y):
        row = (self.off_y + y) % self.virt_y
        col = self.off_x + x
        c = 0
        for k in range(self.bpp):
            if self.type == 1:
                at = k * self.line * self.virt_y + row * self.line + col // 8
            else:
                at = row * self.line * self.bpp + k * self.line + col // 8
            c |= (self.memory[at] >> (7 - col % 8) & 1) << k
        return c


def cell_faults(value, vcsa, glyphs, fh, colour=lambda i: i):
    """The cells whose pixels, value(x, y), are not the glyph in the colours of the cell's
    attribute (colour(i) of each of its two indices)."""
    rows, cols, cx, cy = vcsa[0], vcsa[1], vcsa[2], vcsa[3]
    cells = vcsa[4:]
    bad = []
    for r in range(rows):
        for c in range(cols):
            if (c, r) == (cx, cy):
                continue
            attr, ch = cells[2 * (r * cols + c)], cells[2 * (r * cols + c) + 1]
            want = (colour(attr & 15), colour(attr >> 4))
            for i in range(fh):
                bits = glyphs[ch * fh + i]
                if any(value(c * 8 + j, r * fh + i) != want[0 if bits >> (7 - j) & 1 else 1] for j in range(8)):
                    bad.append((r, c, chr(ch)))
                    break
    return bad


# Words of the program's text that tesseract reads in this 8x16 font (it confuses 0/O, 1/l/I
# and, in "green" and "grey", g/q).
OCR_WORDS = ("region", "scrolled", "bright", "blue", "magenta", "reverse")


def ocr_words(width, height, prow, fh, work):
    """The words tesseract reads in the picture: each character cell's pixels that are not of
    the cell's commonest colour black, the rest white, three times the size."""
    ink = [bytearray(width) for _ in range(height)]
    for top in range(0, height - fh + 1, fh):
        for left in range(0, width - 7, 8):
            counts = {}
            for y in range(top, top + fh):
                for x in range(left, left + 8):
                    c = prow[y][3 * x:3 * x + 3]
                    counts[c] = counts.get(c, 0) + 1
            ground = max(counts, key=counts.get)
            for y in range(top, top + fh):
                for x in range(left, left + 8):
                    ink[y][x] = prow[y][3 * x:3 * x + 3] != ground
    scale = 3
    out = bytearray()
    for row in ink:
        line = bytearray()
        for v in row:
            line += (b"\x00" if v else b"\xff") * scale
        out += bytes(line) * scale
    path = os.path.join(work, "ocr.pgm")
    with open(path, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (width * scale, height * scale) + bytes(out))
    p = subprocess.run(["tesseract", path, "stdout", "--psm", "6"], capture_output=True, text=True)
    return p.stdout.lower()


def logo_want(depth):
    """The boot picture as the bit planes hold it: the 4-bit version on 4 to 7 planes, the
    1-bit one below (the planes above the picture's depth clear), the 8-bit one on 8."""
    pix, _ = fb_peer.logo_pixels()
    shades = [p - 32 for p in pix]
    if depth >= 8:
        return pix
    if depth >= 4:
        return [15 if s == 186 else 0 if s == 0 else 1 if s < 90 else 9 for s in shades]
    return [1 if s else 0 for s in shades]


def picture_case(machine, args, append, want_size, bits, pan=False, scroll=None, bad_first=False, rows_want=None,
                 wrap=False, ocr=False):
    """pan: the screen panned by a text row before the picture; scroll: "move" or "pan", the
    console given a mode without y-wrap first (fb-console's fb_scroll); wrap: the logo's rows
    let go first (fb_switch), so that the console scrolls by y-wrap; bad_first: fb-amibad's
    refused requests come before the text; rows_want: the text rows the font gives; ocr: a few
    words read back from the picture by tesseract."""
    def run_case(a, work):
        initrd, disk = fb_peer.console_program(a, work)
        # The A3000 has no IDE: the dump disk is its SCSI disk under the name the program mounts.
        scsi = machine == "a3000"
        if bad_first or scsi:
            userland = os.path.join(os.path.dirname(a.kernel), "userland")
            extra = [(os.path.join(userland, "fb-amibad"), "test/fb-amibad")] if bad_first else []
            initrd = peer.make_initrd(work, peer.programs(userland, "fb-console") + extra,
                                      [peer.char("tty1", 4, 1, 0o620), peer.char("fb0", 29, 0, 0o660),
                                       peer.char("vcs1", 7, 1, 0o620), peer.char("vcsa1", 7, 129, 0o620),
                                       peer.block("hda", 8 if scsi else 3, 0, 0o660)])
        disk_args = ["-drive", "if=scsi,id=0,file=" + disk] if scsi else ["-hda", disk]
        programs = ("fb-amibad " if bad_first else "") + "fb-console"
        words = append + (" fb_scroll=" + scroll if scroll else "") + (" fb_switch=1" if wrap else "")
        png = os.path.join(work, "screen.png")
        cmd = peer.emulator(a, machine, 300, args + ["-initrd", initrd] + disk_args + [
                                                     "-display", "png:%s,on=%s" % (png, MARK)],
                            "console=ttyS0 root=/dev/ram0 %s %s" % (words, programs))
        status, log = peer.run(cmd, 600)
        peer.no_faults(log)
        if not peer.check("init: all programs passed" in log, words + ": the programs pass", log):
            return
        if not peer.check(os.path.exists(png), "the emulator took the picture", log):
            return
        fix = fb_peer.debugfs_dump(disk, "fix.bin", work)
        raw = fb_peer.debugfs_dump(disk, "cmap.bin", work)
        n = struct.unpack(">768H", raw)
        cmap = [(n[i], n[256 + i], n[512 + i]) for i in range(256)]
        var = fb_peer.debugfs_dump(disk, "var1.bin", work)
        memory = fb_peer.debugfs_dump(disk, "screen1.bin", work)
        scr = Planes(fix, var, memory)
        mask = (1 << scr.bpp) - 1
        if not scroll:
            # The boot picture, drawn at the top of screen memory before any text.
            logo = Planes(fix, fb_peer.debugfs_dump(disk, "var0.bin", work),
                          fb_peer.debugfs_dump(disk, "screen0.bin", work))
            logo.off_x = logo.off_y = 0
            got = [logo.value(x, y) for y in range(80) for x in range(80)]
            want = logo_want(logo.bpp)
            wrong = sum(g != w for g, w in zip(got, want))
            peer.check(wrong == 0, f"{wrong} pixels of the boot picture differ on {logo.bpp} planes")
        if scroll == "pan" or wrap:
            peer.check(scr.off_y > 0, f"the console scrolled the window: y offset {scr.off_y}, vmode {scr.vmode:#x}")
        if wrap:
            peer.check(scr.vmode & 0x100, f"y-wrap: vmode {scr.vmode:#x}")
        if scroll:
            peer.check(not scr.vmode & 0x100, f"no y-wrap: vmode {scr.vmode:#x}")
        if scroll == "move":
            peer.check(scr.off_y == 0 and scr.bpp == 3, f"scrolled by moving, 3 planes: {scr.off_y}, {scr.bpp}")
        # Panned by a text row: the text stands where the window was, the picture shows the new one.
        text_scr = Planes(fix, fb_peer.debugfs_dump(disk, "varp.bin", work), memory) if pan else scr
        if pan:
            peer.check(abs(scr.off_y - text_scr.off_y) == scr.res_y // 25,
                       f"panned by a text row: offset {text_scr.off_y} to {scr.off_y}")
        vcsa = fb_peer.debugfs_dump(disk, "vcsa1.bin", work)
        vcs = fb_peer.debugfs_dump(disk, "vcs1.bin", work)
        peer.check(bytes(vcsa[5::2]) == vcs, "/dev/vcs agrees with /dev/vcsa")
        peer.check((scr.res_x, scr.res_y) == want_size, f"screen {scr.res_x}x{scr.res_y}, want {want_size}")
        peer.check(scr.type in (1, 2) and scr.visual == 3, f"bit planes, pseudo colour: type {scr.type}")
        rows, cols = vcsa[0], vcsa[1]
        fh = scr.res_y // rows
        if rows_want:
            peer.check(rows == rows_want, f"{rows} text rows, want {rows_want}")
        fonts = [g for g in fb_peer.fonts().values() if len(g) == 256 * fh]
        faults, glyphs = min(((cell_faults(text_scr.value, vcsa, g, fh, lambda i: i & mask), g) for g in fonts),
                             key=lambda f: len(f[0]), default=(["no font"], None))
        peer.check(not faults, f"{len(faults)} cells of the planes differ from the font, first {faults[:8]}")
        text = vcs.decode("latin-1")
        peer.check("".join(chr(c) for c in range(32, 80)) in text, "the printable characters are on the screen")

        # The emulator's picture: the same pixels through the colour registers.
        width, height, prow = read_png(png)
        peer.check((width, height) == want_size, f"picture {width}x{height}, want {want_size}")
        def shown(c):
            return tuple((v >> 8) if bits == 8 else ((v >> 12) * 0x11) for v in c)
        cx, cy = vcsa[2], vcsa[3]
        diffs = 0
        first = None
        for y in range(min(height, scr.res_y)):
            for x in range(min(width, scr.res_x)):
                if x // 8 == cx and y // fh == cy:
                    continue  # the cursor blinks in between
                got = tuple(prow[y][3 * x:3 * x + 3])
                want = shown(cmap[scr.value(x, y)])
                if got != want:
                    diffs += 1
                    first = first or (x, y, got, want)
        peer.check(diffs == 0, f"{diffs} pixels of the picture differ from the planes, first {first}")
        # The picture read on its own: each cell the font's glyph in the attribute's colours.
        if not pan and glyphs:
            def pixel(x, y):
                return tuple(prow[y][3 * x:3 * x + 3]) if x < width and y < height else None
            faults = cell_faults(pixel, vcsa, glyphs, fh, lambda i: shown(cmap[i & mask]))
            peer.check(not faults, f"{len(faults)} cells of the picture differ from the font, first {faults[:8]}")
        if ocr:
            read = ocr_words(width, height, prow, fh, work)
            missing = [w for w in OCR_WORDS if w not in read]
            peer.check(not missing, f"tesseract reads {OCR_WORDS}: missing {missing} in {read[:400]!r}")
    return run_case


def testfb_planes_case(depth, layout):
    """The test frame buffer in bit planes (fbcon_afb or fbcon_ilbm drawing into plain memory):
    the boot picture and both fonts' text decoded from the records alone against the font data
    and /dev/vcsa."""
    def run_case(a, work):
        initrd, disk = fb_peer.console_program(a, work)
        word = "ktest.fb=640x480-%d,%s" % (depth, layout)
        cmd = peer.emulator(a, "a4000", 300, ["-initrd", initrd, "-hda", disk],
                            "console=ttyS0 root=/dev/ram0 video=amifb:off %s fb-console" % word)
        status, log = peer.run(cmd, 600)
        peer.no_faults(log)
        if not peer.check("init: all programs passed" in log, word + ": the program passes", log):
            return
        fix = fb_peer.debugfs_dump(disk, "fix.bin", work)
        logo = Planes(fix, fb_peer.debugfs_dump(disk, "var0.bin", work), fb_peer.debugfs_dump(disk, "screen0.bin", work))
        peer.check(logo.type == (1 if layout == "afb" else 2) and logo.visual == 3 and logo.bpp == depth,
                   f"{layout}: type {logo.type}, visual {logo.visual}, {logo.bpp} planes")
        got = [logo.value(x, y) for y in range(80) for x in range(80)]
        wrong = sum(g != w for g, w in zip(got, logo_want(depth)))
        peer.check(wrong == 0, f"{wrong} pixels of the boot picture differ on {depth} planes")
        glyph_sets = fb_peer.fonts()
        mask = (1 << depth) - 1
        for suffix, font, rows_want in (("1", "vga8x16", 30), ("2", "vga8x8", 60)):
            scr = Planes(fix, fb_peer.debugfs_dump(disk, "var%s.bin" % suffix, work),
                         fb_peer.debugfs_dump(disk, "screen%s.bin" % suffix, work))
            vcsa = fb_peer.debugfs_dump(disk, "vcsa%s.bin" % suffix, work)
            vcs = fb_peer.debugfs_dump(disk, "vcs%s.bin" % suffix, work)
            peer.check(vcsa[0] == rows_want and vcsa[1] == 80, f"{font}: {vcsa[1]}x{vcsa[0]} text")
            faults = cell_faults(scr.value, vcsa, glyph_sets[font], scr.res_y // vcsa[0], lambda i: i & mask)
            peer.check(not faults, f"{font}: {len(faults)} cells differ from the font, first {faults[:8]}")
            text = vcs.decode("latin-1")
            peer.check("".join(chr(c) for c in range(32, 80)) in text, f"{font}: the printable characters")
            peer.check("bright green on blue" in text, f"{font}: the coloured words")
    return run_case


def packed_rgb(fix, var, memory, cmap):
    """A packed screen's visible pixels as 8-bit colours: through the colour map at 8 bits,
    through the colour fields above."""
    scr = fb_peer.Screen(fix, var, memory, cmap)
    def colour(x, y):
        v = scr.value(x, y)
        if scr.bpp == 8:
            return tuple(c >> 8 for c in cmap[v])
        out = []
        for offset, length in scr.fields:
            c = (v >> offset) & ((1 << length) - 1)
            out.append(c << (8 - length) if length < 8 else c)
        return tuple(out)
    return scr, colour


def same_text_case(depth):
    """The same program's text on the AGA chip set (the emulator's picture) and on the test
    frame buffer's packed pixels at a depth: the same characters, each cell split into the same
    two sets of pixels, and the colours matched one to one."""
    def run_case(a, work):
        shots = {}
        for name, machine_args, append in (("amifb", [], ""),
                                           ("packed", [], "video=amifb:off ktest.fb=640x400-%d" % depth)):
            folder = os.path.join(work, name)
            os.makedirs(folder)
            initrd, disk = fb_peer.console_program(a, folder)
            png = os.path.join(folder, "screen.png")
            extra = ["-display", "png:%s,on=%s" % (png, MARK)] if name == "amifb" else []
            cmd = peer.emulator(a, "a4000", 300, machine_args + ["-initrd", initrd, "-hda", disk] + extra,
                                "console=ttyS0 root=/dev/ram0 %s fb-console" % append)
            status, log = peer.run(cmd, 600)
            peer.no_faults(log)
            if not peer.check("init: all programs passed" in log, f"{name}: the program passes", log):
                return
            dump = lambda n: fb_peer.debugfs_dump(disk, n, folder)
            vcsa, vcs = dump("vcsa1.bin"), dump("vcs1.bin")
            if name == "amifb":
                width, height, prow = read_png(png)
                colour = lambda x, y, prow=prow: tuple(prow[y][3 * x:3 * x + 3])
            else:
                n = struct.unpack(">768H", dump("cmap.bin"))
                cmap = [(n[i], n[256 + i], n[512 + i]) for i in range(256)]
                scr, colour = packed_rgb(dump("fix.bin"), dump("var1.bin"), dump("screen1.bin"), cmap)
                width, height = scr.res_x, scr.res_y
            shots[name] = (vcsa, vcs, colour, width, height)
        (va, sa, ca, wa, ha), (vb, sb, cb, wb, hb) = shots["amifb"], shots["packed"]
        if not peer.check((wa, ha) == (wb, hb) == (640, 400), f"both 640x400: {(wa, ha)}, {(wb, hb)}"):
            return
        peer.check(sa == sb and va[:2] == vb[:2], "the same characters on both screens")
        rows, cols = va[0], va[1]
        fh = ha // rows
        skip = {(va[2], va[3]), (vb[2], vb[3])}   # the cursors
        split_faults, pairs = [], {}
        for r in range(rows):
            for c in range(cols):
                if (c, r) in skip:
                    continue
                first_a, first_b = ca(c * 8, r * fh), cb(c * 8, r * fh)
                same = True
                for y in range(r * fh, (r + 1) * fh):
                    for x in range(c * 8, c * 8 + 8):
                        pa, pb = ca(x, y), cb(x, y)
                        same &= (pa == first_a) == (pb == first_b)
                        pairs.setdefault(pb, set()).add(pa)
                if not same:
                    split_faults.append((r, c, chr(sb[r * cols + c])))
        peer.check(not split_faults, f"{len(split_faults)} cells drawn differently, first {split_faults[:8]}")
        back = {}
        for pb, pas in pairs.items():
            for pa in pas:
                back.setdefault(pa, set()).add(pb)
        peer.check(all(len(v) == 1 for v in pairs.values()) and all(len(v) == 1 for v in back.values()),
                   f"the colours match one to one: {[(k, sorted(v)) for k, v in pairs.items() if len(v) > 1][:4]}")
        peer.check(len(pairs) >= 6, f"{len(pairs)} colours on the screens")
    return run_case


AMIMODE = re.compile(r"amimode (\d+) refresh (\d+) res (\d+)x(\d+) clock (\d+) margins (\d+) (\d+) "
                     r"(\d+) (\d+) sync (\d+) (\d+) vmode (\d+)")


# Rows whose listed rate is not what their timings give, kept as listed (a mode text names a
# mode by its listed rate): what the timings give.
LISTED_OFF = {4: 58.75, 5: 58.75}


def mode_refresh(a, work):
    """The refresh column of the built-in modes against 10^12 / (pixel clock x totals)."""
    cmd = peer.emulator(a, "a4000", 60, [], "debug=ser ktest=fb_amifb")
    status, log = peer.run(cmd, 240)
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9][0-9]* passed, 0 failed", log), "the amifb suite passes", log)
    modes = {int(m.group(1)): [int(x) for x in m.groups()] for m in AMIMODE.finditer(log)}
    peer.check(sorted(modes) == list(range(20)), "20 built-in modes printed", log)
    for n, f in sorted(modes.items()):
        rate = fb_peer.refresh_of(f)
        print(f"mode {n}: listed {f[1]} Hz, timings give {rate:.2f} Hz")
        want = LISTED_OFF.get(n, f[1])
        peer.check(abs(rate - want) < (0.1 if n in LISTED_OFF else 1.0), f"mode {n}: listed {f[1]} Hz, timings give {rate:.2f} Hz")


def amifb_program(a, work):
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    return peer.make_initrd(work, peer.programs(userland, "fb-amifb"), [peer.char("fb0", 29, 0, 0o660)])


def cursor_case(machine, args):
    """The sprite cursor the program puts at 200,120: its 16 x 16 pixels in registers 17 to 19;
    then the screen blanked at level 1 (all black), at level 4 (all black, though colour 0 was
    made white meanwhile) and unblanked (colour 0 white)."""
    def run_case(a, work):
        initrd = amifb_program(a, work)
        shots = os.path.join(work, "shots") + "/"
        os.makedirs(shots)
        cmd = peer.emulator(a, machine, 300, args + ["-initrd", initrd,
                                                     "-display", "png:%s,on=fb-amifb: picture" % shots],
                            "console=ttyS0 root=/dev/ram0 fb-amifb")
        status, log = peer.run(cmd, 600)
        peer.no_faults(log)
        if not peer.check("init: all programs passed" in log, "the program passes", log):
            return
        pictures = sorted(os.listdir(shots))
        if not peer.check(pictures == ["frame-%04d.png" % i for i in range(4)], f"four pictures: {pictures}"):
            return
        width, height, prow = read_png(shots + "frame-0000.png")
        colours = {1: (255, 0, 0), 2: (0, 255, 0), 3: (0, 0, 255)}
        # The sprite's pixels are lores on the original chips and ECS, the screen's own on AGA.
        scale = 1 if machine == "a4000" and not args else 2
        bad = 0
        for y in range(16):
            for x in range(16):
                want = colours.get((x + y) % 4)
                for dx in range(scale):
                    px = 200 + x * scale + dx
                    got = tuple(prow[120 + y][3 * px:3 * px + 3])
                    if want and got != want:
                        bad += 1
                    if not want and got in colours.values():
                        bad += 1
        peer.check(bad == 0, f"{bad} cursor pixels differ")
        outside = [tuple(prow[y][3 * x:3 * x + 3]) for y in (118, 137) for x in range(196, 240)]
        peer.check(not any(c in colours.values() for c in outside), "nothing of the sprite above or below it")
        for n, level in ((1, 1), (2, 4)):
            _, _, blanked = read_png(shots + "frame-%04d.png" % n)
            peer.check(all(not any(row) for row in blanked), f"the screen blanked at level {level} is black")
        _, _, shown = read_png(shots + "frame-0003.png")
        corner = [tuple(shown[y][3 * x:3 * x + 3]) for y in range(height - 4, height) for x in range(width - 40, width)]
        peer.check(all(c == (255, 255, 255) for c in corner), f"unblanked, colour 0 is white: {corner[:2]}")
    return run_case


TRACE = re.compile(r"display frame=(\d+) line=(\d+) clock=(\d+) vblank=(\d) (cpu|copper) reg=0x([0-9a-f]+) "
                   r"value=0x([0-9a-f]+)")
# Registers the processor may write at any time: the colours and the bank select before them,
# and FMODE, whose sprite width a new cursor image sets at once.
ANY_TIME = set(range(0x180, 0x1c0, 2)) | {0x106, 0x1fc}


def trace_case(machine, args, append, interlaced):
    """The display trace of a boot that writes the console: after the mode went live, every
    picture register but the colours is written in the vertical blank; blanking moves the sync
    registers; an interlaced screen runs two frame lists that name each other in COP2LC; a
    flashing cursor changes every 20 frames."""
    def run_case(a, work):
        initrd = amifb_program(a, work)
        cmd = peer.emulator(a, machine, 300, args + ["-initrd", initrd, "-trace", "display"],
                            "console=ttyS0 root=/dev/ram0 %s fb-amifb" % append)
        status, log = peer.run(cmd, 600)
        trace = log
        # The trace comes on the same stream and may land inside a line of the guest's.
        log = re.sub(r"ruze: [0-9.]+ display [^\n]*\n", "", log)
        peer.no_faults(log)
        peer.check("init: all programs passed" in log, "the program passes", log)
        writes = [(int(f), int(l), int(v), who, int(r, 16), int(x, 16))
                  for f, l, c, v, who, r, x in TRACE.findall(trace)]
        cpu = [w for w in writes if w[3] == "cpu"]
        live = next((i for i, w in enumerate(cpu) if w[4] == 0x092), None)
        if not peer.check(live is not None, "the mode went live (DDFSTRT written)"):
            return
        # DMACON is shared: only its display bits (master, bitplane, copper, sprite) count.
        outside = [w for w in cpu[live:] if w[4] not in ANY_TIME and not w[2] and
                   not (w[4] == 0x096 and not w[5] & 0x03a0)]
        peer.check(len(cpu) - live > 20, f"{len(cpu) - live} processor writes after the mode went live")
        peer.check(not outside, f"{len(outside)} picture writes outside the vertical blank, first {outside[:4]}")
        # Blank level 4 moves both syncs (and on a broadcast screen the totals and BEAMCON0 0x4390);
        # the unblank puts the live values back.
        # The first blank is level 1: bitplane and sprite DMA off, no sync register touched
        # until the unblank turns the DMA on again.
        syncs = {0x1de, 0x1c2, 0x1e0, 0x1ca}
        off = next((i for i in range(live, len(cpu)) if cpu[i][4] == 0x096 and cpu[i][5] == 0x0120), None)
        on = next((i for i in range(off or live, len(cpu)) if cpu[i][4] == 0x096 and cpu[i][5] == 0x8120), None)
        if peer.check(off is not None and on is not None, "a blank and an unblank in the trace"):
            peer.check(not [w for w in cpu[off:on] if w[4] in syncs], "level 1 leaves the syncs alone")
        moved = {w[4] for w in cpu[live:]} & syncs
        peer.check(moved == {0x1de, 0x1c2, 0x1e0, 0x1ca}, f"the sync registers were moved: {sorted(moved)}")
        # The sync registers as each blank and unblank wrote them (HSSTRT, HSSTOP, VSSTRT,
        # VSSTOP): levels 4, 2 and 3, each followed by the live values again. Level 2 moves
        # only the vertical pair, level 3 only the horizontal one, each pair to one value.
        order = {0x1de: 0, 0x1c2: 1, 0x1e0: 2, 0x1ca: 3}
        groups, cur = [], {}
        for w in cpu[live:]:
            if w[4] in order:
                cur[order[w[4]]] = w[5]
                if len(cur) == 4:
                    groups.append(tuple(cur[k] for k in range(4)))
                    cur = {}
            elif cur:
                cur = {}
        if peer.check(len(groups) >= 6, f"six sync writes from the blanks: {groups}"):
            b4, on4, b2, on2, b3, on3 = groups[-6:]
            peer.check(on4 == on2 == on3, f"each unblank puts the live syncs back: {groups[-6:]}")
            moved_pair = lambda g, k: g[k] == g[k + 1] and g[k:k + 2] != on3[k:k + 2]
            peer.check(moved_pair(b4, 0) and moved_pair(b4, 2), f"level 4 moves both syncs: {b4} from {on3}")
            peer.check(b2[:2] == on3[:2] and moved_pair(b2, 2), f"level 2 moves only the vertical sync: {b2} from {on3}")
            peer.check(b3[2:] == on3[2:] and moved_pair(b3, 0), f"level 3 moves only the horizontal sync: {b3} from {on3}")
        beam = [w[5] for w in cpu[live:] if w[4] == 0x1dc]
        if not interlaced:
            peer.check(0x4390 not in beam and len(beam) >= 1, f"a programmable beam keeps BEAMCON0: {beam}")
        else:
            peer.check(0x4390 in beam and beam[-1] == 0x0020, f"BEAMCON0 0x4390 while blanked, then PAL: {beam}")
        lists = {}
        for f, l, v, who, r, x in writes:
            if who == "copper" and r in (0x084, 0x086):
                lists.setdefault(f, [0, 0])[r == 0x086] = x
        seen = [(h << 16 | lo) for f, (h, lo) in sorted(lists.items())]
        if interlaced:
            pairs = set(seen[-20:])
            peer.check(len(seen) > 20 and len(pairs) == 2 and all(a != b for a, b in zip(seen[-20:], seen[-19:])),
                       f"two lists alternate through COP2LC: {[hex(x) for x in seen[-6:]]}")
        else:
            peer.check(not seen, "no list writes COP2LC when not interlaced")
            # The flashing cursor: sprite 0 moves between its image and the dummy every 20 frames.
            sprite = {}
            for f, l, v, who, r, x in writes:
                if who == "copper" and r == 0x122 and l > 1:
                    sprite[f] = x
            frames = sorted(sprite)
            runs, start = [], 0
            for i in range(1, len(frames) + 1):
                if i == len(frames) or sprite[frames[i]] != sprite[frames[start]] or frames[i] != frames[i - 1] + 1:
                    runs.append(i - start)
                    start = i
            peer.check(20 in runs[1:-1] and runs[1:-1].count(20) >= 3,
                       f"the cursor sprite changes every 20 frames while flashing: runs {runs[-8:]}")
    return run_case


# The "off" word's values: HTOTAL, VTOTAL, BEAMCON0, HSSTOP, HSSTRT, VSSTOP, VSSTRT.
OFF_WRITES = {0x1c0: 113, 0x1c8: 223, 0x1dc: 0x4390, 0x1c2: 116, 0x1de: 116, 0x1ca: 226, 0x1e0: 226}


def off_case(args, signal_off):
    """"video=amifb:off" on a machine with only 512 KB of Chip RAM (less than the frame buffer
    needs): the driver stays away, so the boot does not stop with "No Chip RAM for frame
    buffer"; the ECS and AGA chips get the sync-off values at once, the original chips
    nothing."""
    def run_case(a, work):
        userland = os.path.join(os.path.dirname(a.kernel), "userland")
        initrd = peer.make_initrd(work, peer.programs(userland, "true"))
        cmd = peer.emulator(a, "a4000", 60, args + ["-chip-kb", "512", "-trace", "display", "-initrd", initrd],
                            "console=ttyS0 root=/dev/ram0 video=amifb:off true")
        status, log = peer.run(cmd, 300)
        trace = log
        log = re.sub(r"ruze: [0-9.]+ display [^\n]*\n", "", log)
        peer.no_faults(log)
        peer.check("init: all programs passed" in log, "the boot reaches its program", log)
        peer.check("No Chip RAM" not in log, "no Chip RAM panic with the driver off")
        writes = [(int(r, 16), int(x, 16)) for f, l, c, v, who, r, x in TRACE.findall(trace) if who == "cpu"]
        seen = {r: x for r, x in writes if r in OFF_WRITES}
        if signal_off:
            peer.check(seen == OFF_WRITES, f"the sync-off values written: {seen}")
        else:
            peer.check(not seen, f"nothing written on the original chips: {seen}")
        peer.check(not any(r == 0x096 and x & 0x8100 == 0x8100 for r, x in writes),
                   "the driver never turned the bitplane DMA on")
    return run_case


def display_off(a, work):
    """"-display off" (no model of the picture, for measuring its cost): the frame buffer and its
    program run as before, and asking for a picture as well is a usage error."""
    initrd = amifb_program(a, work)
    cmd = peer.emulator(a, "a4000", 300, ["-initrd", initrd, "-display", "off"], "console=ttyS0 root=/dev/ram0 fb-amifb")
    status, log = peer.run(cmd, 600)
    peer.no_faults(log)
    peer.check("init: all programs passed" in log, "the program passes without the model", log)
    png = os.path.join(work, "screen.png")
    cmd = peer.emulator(a, "a4000", 30, ["-initrd", initrd, "-display", "off", "-display", "png:" + png], "console=ttyS0")
    status, log = peer.run(cmd, 120)
    peer.check(status != 0 and "no chip-set screen" in log and not os.path.exists(png),
               f"a picture without the model is refused: status {status}", log)


def no_chip_ram(a, work):
    """With 512 KB of Chip RAM the AGA frame buffer's block (0xc0000 bytes at least) does not
    fit: the boot stops with the driver's panic, and the emulator ends the run cleanly."""
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    initrd = peer.make_initrd(work, peer.programs(userland, "true"))
    cmd = peer.emulator(a, "a4000", 60, ["-chip-kb", "512", "-initrd", initrd],
                        "debug=ser console=ttyS0 root=/dev/ram0 true")
    status, log = peer.run(cmd, 300)
    peer.check("No Chip RAM for frame buffer" in log, "the panic names the missing Chip RAM", log)
    peer.check("programs passed" not in log and "programs failed" not in log, "the boot went no further")
    peer.check(status >= 0 and not re.search(r"ruze: .*(assert|internal error|segmentation)", log, re.I),
               f"the emulator ended by itself: status {status}")


# The a4000 with the chip set the records name: the original chips and the ECS ones.
OCS = ["-chipset", "1", "-agnus-id", "0", "-deniseid", "0xffff"]
ECS = ["-chipset", "2", "-agnus-id", "0x20", "-deniseid", "0xfffc"]
CASES = {
    "mode-refresh": mode_refresh,
    "picture-aga": picture_case("a4000", [], "", (640, 400), 8, ocr=True),
    "picture-aga-ilbm": picture_case("a4000", [], "video=amifb:ilbm", (640, 400), 8),
    "picture-aga-panned": picture_case("a4000", [], "fb_pan=1", (640, 400), 8, pan=True),
    "picture-ecs-lace": picture_case("a4000", ECS, "video=amifb:pal-lace", (640, 512), 4),
    "picture-ocs-pal": picture_case("a4000", OCS, "", (640, 256), 4, ocr=True),
    "picture-ocs-ntsc": picture_case("a4000", OCS[:2] + ["-agnus-id", "0x10", "-deniseid", "0xffff", "-ntsc"],
                                     "", (640, 200), 4),
    "picture-ecs-ff-pal": picture_case("a3000", [], "", (640, 512), 4, ocr=True),
    "picture-ecs-ff-ntsc": picture_case("a3000", ["-ntsc"], "", (640, 400), 4),
    "picture-ecs-ff-ntsc-ilbm": picture_case("a3000", ["-ntsc"], "video=amifb:ilbm", (640, 400), 4),
    "picture-aga-wrap": picture_case("a4000", [], "", (640, 400), 8, wrap=True),
    "picture-aga-ilbm-wrap": picture_case("a4000", [], "video=amifb:ilbm", (640, 400), 8, wrap=True),
    "picture-ocs-wrap": picture_case("a4000", OCS, "", (640, 256), 4, wrap=True),
    "picture-ecs-ff-wrap": picture_case("a3000", [], "", (640, 512), 4, wrap=True),
    "picture-ocs-ilbm": picture_case("a4000", OCS, "video=amifb:ilbm", (640, 256), 4),
    "picture-ecs-vga70": picture_case("a4000", ECS, "video=amifb:vga70", (640, 400), 4),
    "picture-ocs-2-planes": picture_case("a4000", OCS, "video=amifb:pal-2", (640, 256), 4),
    "picture-ocs-font-8x8": picture_case("a4000", OCS, "video=amifb:font:VGA8x8", (640, 256), 4, rows_want=32),
    "picture-aga-scroll-move": picture_case("a4000", [], "", (640, 400), 8, scroll="move"),
    "picture-aga-scroll-pan": picture_case("a4000", [], "", (640, 400), 8, scroll="pan"),
    "picture-ocs-scroll-move": picture_case("a4000", OCS, "", (640, 256), 4, scroll="move"),
    "picture-aga-after-bad-requests": picture_case("a4000", [], "", (640, 400), 8, bad_first=True),
    "picture-ocs-after-bad-requests": picture_case("a4000", OCS, "", (640, 256), 4, bad_first=True),
    "testfb-afb-4": testfb_planes_case(4, "afb"),
    "testfb-ilbm-4": testfb_planes_case(4, "ilbm"),
    "testfb-afb-2": testfb_planes_case(2, "afb"),
    "testfb-ilbm-8": testfb_planes_case(8, "ilbm"),
    "same-text-8": same_text_case(8),
    "same-text-16": same_text_case(16),
    "same-text-24": same_text_case(24),
    "same-text-32": same_text_case(32),
    "off-aga": off_case([], True),
    "off-ocs": off_case(["-chipset", "1", "-agnus-id", "0", "-deniseid", "0xffff"], False),
    "no-chip-ram": no_chip_ram,
    "display-off": display_off,
    "cursor-aga": cursor_case("a4000", []),
    "cursor-ecs": cursor_case("a4000", ECS),
    "vblank-trace-aga": trace_case("a4000", [], "", False),
    "vblank-trace-ecs-lace": trace_case("a4000", ECS, "video=amifb:pal-lace", True),
}

if __name__ == "__main__":
    peer.case_main(CASES, "amifb-peer-")
