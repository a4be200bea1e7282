#!/usr/bin/env python3
"""Graphics boards seen from the host, through two independent views.

*-console: boots the board picture program with the console on one board. The program writes
known text with the cursor hidden, dumps the records, the screen memory and /dev/vcsa1 (read
before and after the screen, kept only when they agree) onto an ext2 disk, and says so; the
emulator then takes the board's own picture (its scan-out of the board's registers, not the
driver's records). The host decodes the dumped memory from the records alone into character
cells that must match the font data and /dev/vcsa, and decodes the PNG, which must equal the
memory pixel for pixel.

pm2-modes: boots the Permedia2 suite, which sets each built-in mode and prints the chip's timing
and clock-synthesiser registers as the model holds them; the host recomputes the clock search
from its rules and the refresh rate from the registers, which must match the mode's name.

clgen-clocks: the Cirrus Logic clock and memory-clock searches the suite prints, against the
host's own from the same rules.

two-boards: console 1 on the Permedia2 and console 2 on the FrameMaster (the console map request);
each board's picture shows its own console's line, drawn from the font.

*-bars: the chip set keeps the consoles, so the FrameMaster's start-up picture stays: eight
bars of 96 pixels on every line.
"""
import os, re, struct, subprocess, sys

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
    """A field of n bits widened to 8 by repeating its top bits, as a DAC shows it."""
    def widen(v, n):
        v <<= 8 - n
        return v | (v >> n)
    return tuple(widen((value >> off) & ((1 << n) - 1), n) for off, n in scr.fields)


def console_case(board, screen, append, want_id, want_size, extra=(), panned=False, engine=None):
    """engine: True when the console must draw through the board's engine (the driver waits for
    it before drawing characters after a scroll or clear, so its status is read dozens of times),
    False when it must not (beyond the few reads of the board's set-up)."""
    def run_case(a, work):
        ok, log, disk, png = boot(a, work, board, screen, append, [*extra, *(["-stats"] if engine is not None else [])])
        if not ok:
            return
        if engine is not None:
            m = re.search(r"ruze: %s: (\d+) status polls" % re.escape(screen), log)
            polls = int(m.group(1)) if m else -1
            print(f"{polls} engine status reads")
            peer.check(polls >= 20 if engine else 0 <= polls <= 10,
                       f"{polls} reads of the engine status: the engine is {'' if engine else 'not '}drawing")
        fix = fb_peer.debugfs_dump(disk, "fix.bin", work)
        peer.check(fix[:16].rstrip(b"\0").decode() == want_id, f"the board is {fix[:16]!r}, want {want_id}")
        peer.check(MARK + want_id in log, "the program names the board")
        raw = fb_peer.debugfs_dump(disk, "cmap.bin", work)
        n = struct.unpack(">768H", raw)
        cmap = [(n[i], n[256 + i], n[512 + i]) for i in range(256)]
        scr = fb_peer.Screen(fix, fb_peer.debugfs_dump(disk, "var.bin", work),
                             fb_peer.debugfs_dump(disk, "screen.bin", work), cmap)
        peer.check((scr.res_x, scr.res_y) == want_size, f"mode {scr.res_x}x{scr.res_y}, want {want_size}")
        if panned:
            # The console scrolled by moving the start address: the picture below follows it.
            peer.check(scr.off_y > 0 and scr.virt_y > scr.res_y, f"the console panned: offset {scr.off_y}")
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


PM2MODE = re.compile(r"pm2mode (\S+) clock (\d+) m (\d+) n (\d+) p (\d+) htotal (\d+) hbend \d+ "
                     r"vtotal (\d+) vbend \d+ video (\d+)")


def pm2_search(clk):
    """The synthesiser settings for clk kHz: 14318 kHz x m / n, halved p times, the first best."""
    best, found = 100000, (0, 0, 0)
    for n in range(2, 15):
        for m in range(2, 256):
            f = 14318 * m // n
            if not 150000 <= f <= 300000:
                continue
            for p in range(5):
                if abs(clk - f) < best:
                    best, found = abs(clk - f), (m, n, p)
                f >>= 1
    return found


def pm2_modes(a, work):
    cmd = peer.emulator(a, "a4000", 60, ["-pci-bridge"], "debug=ser ktest=fb_pm2 video=amifb:off")
    status, log = peer.run(cmd, 240)
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9][0-9]* passed, 0 failed", log), "the Permedia2 suite passes", log)
    rows = PM2MODE.findall(log)
    peer.check(len(rows) == 30, f"30 modes printed, {len(rows)} found", log)
    for name, clk, m, n, p, htotal, vtotal, video in rows:
        clk, m, n, p, htotal, vtotal, video = map(int, (clk, m, n, p, htotal, vtotal, video))
        peer.check((m, n, p) == pm2_search(clk), f"{name}: clock {clk} kHz set as {(m, n, p)}, "
                                                 f"the search gives {pm2_search(clk)}")
        wide = 2 if video & 0x10000 else 1
        khz = 14318 * m / n / (1 << p)
        rate = khz * 1000 / ((htotal + 1) * 4 * wide * (vtotal + 1))
        listed = name.split("-")[1]
        want = 100 if listed == "illo" else int(listed)
        print(f"{name}: {khz:.0f} kHz, {rate:.2f} Hz")
        peer.check(abs(rate - want) < 0.5, f"{name}: the registers give {rate:.2f} Hz")


CLCLOCK = re.compile(r"clclock (\d+) best (\d+) nom (\d+) den (\d+) div (\d+) mclk (\d+) mdiv (\d+)")


def cl_bestclock(freq, maxfreq):
    """The synthesiser numerator, denominator and post-divider nearest freq kHz; the first wins."""
    target = min(max(freq, 8000), maxfreq)
    best, found = 0, (0, 0, 0)
    for n in range(32, 128):
        for d in (143181 * n // (10 * target), (143181 * n + 10 * target - 1) // (10 * target)):
            if not 7 <= d <= 63:
                continue
            if d > 31:
                d &= ~1
            clock = 14318 * n // d
            if abs(clock - target) < abs(best - target):
                best = clock
                found = (n, d // 2, 1) if d > 31 else (n, d, 0)
    return best, found


def cl_mclk(freq, bpp):
    m = max((bpp // 8) * freq // 2 * 12 // 10, 50000)
    div = 2 if 24751 <= freq <= 25249 else 1 if 49501 <= freq <= 50499 else 0
    return ((m * 16) // 14318 + 1) // 2, div


def clgen_clocks(a, work):
    cmd = peer.emulator(a, "a4000", 60, ["-video-board", "piccolo"],
                        "debug=ser ktest=fb_clgen video=amifb:off video=clgen:mode:800x600,noaccel")
    status, log = peer.run(cmd, 240)
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9][0-9]* passed, 0 failed", log), "the Cirrus Logic suite passes", log)
    rows = CLCLOCK.findall(log)
    peer.check(len(rows) == 11, f"11 clocks printed, {len(rows)} found", log)
    for row in rows:
        f, best, nom, den, div, mclk, mdiv = map(int, row)
        want, (n, d, v) = cl_bestclock(f, 90000)
        peer.check((best, nom, den, div) == (want, n, d, v), f"{f} kHz: {(best, nom, den, div)}, "
                                                              f"the host finds {(want, n, d, v)}")
        peer.check((mclk, mdiv) == cl_mclk(f, 16), f"{f} kHz: memory clock {(mclk, mdiv)}, want {cl_mclk(f, 16)}")


def row_text(prow, width, glyphs, length, fg, bg):
    """The characters of the top text row of a picture, read against the font (? for none)."""
    out = ""
    for c in range(length):
        cell = [tuple(prow[y][3 * x:3 * x + 3]) for y in range(16) for x in range(c * 8, c * 8 + 8)]
        found = "?"
        for ch in range(32, 127):
            bits = glyphs[ch * 16:ch * 16 + 16]
            if all(cell[y * 8 + x] == (fg if bits[y] >> (7 - x) & 1 else bg) for y in range(16) for x in range(8)):
                found = chr(ch)
                break
        out += found
    return out


def two_boards(a, work, boards=("-video-board", "fm2", "-pci-bridge"),
               shown=(("cvppc", "the first console"), ("fm2", "the second console")), append="video=amifb:off"):
    userland = os.path.join(os.path.dirname(a.kernel), "userland")
    nodes = [peer.char("tty1", 4, 1, 0o620), peer.char("tty2", 4, 2, 0o620), peer.char("fb0", 29, 0, 0o660)]
    initrd = peer.make_initrd(work, peer.programs(userland, "fb-twoboards"), nodes)
    glyphs = fb_peer.fonts()["vga8x16"]
    grey, black = (0xaa, 0xaa, 0xaa), (0, 0, 0)
    for screen, want in shown:
        png = os.path.join(work, screen + ".png")
        cmd = peer.emulator(a, "a4000", 300, [*boards, "-initrd", initrd,
                                              "-display", "png:%s,of=%s,on=fb-twoboards: both" % (png, screen)],
                            "console=ttyS0 root=/dev/ram0 %s fb-twoboards" % append)
        status, log = peer.run(cmd, 600)
        peer.no_faults(log)
        if not peer.check("init: all programs passed" in log, "the program passes", log):
            return
        width, height, prow = amifb_peer.read_png(png)
        got = row_text(prow, width, glyphs, len(want) + 2, grey, black)
        peer.check(got == want + "  ", f"{screen} shows {got!r}, want {want!r}")


CVTABLE = re.compile(r"cvtable (\d+) (\d+) (\d+)")
CVCLOCK = re.compile(r"cvclock (\d+) value (\d+)")
CVMODE = re.compile(r"cvmode (\S+) clock (\d+) value (\d+) ht (\d+) vt (\d+) h (\d+) lace (\d+)")
# The Cybervision 64's built-in rows: pixel period, left, right, upper, lower, hsync, vsync.
CV64_ROWS = {
    "640x480-8": (39722, 40, 24, 32, 11, 96, 2), "640x480-16": (39722, 40, 24, 32, 11, 96, 2),
    "640x480-24": (39722, 40, 24, 32, 11, 96, 2), "800x490-8": (33333, 80, 24, 23, 1, 56, 8),
    "800x600-8": (27778, 64, 24, 22, 1, 72, 2), "1024x768-8": (16667, 224, 72, 60, 12, 168, 4),
    "1152x886-8": (15873, 184, 40, 24, 1, 56, 16), "1280x1024-8": (16667, 256, 48, 50, 12, 72, 4),
}


def cv64_khz(a, b):
    return (14318 * (a + 2) // ((b & 0x1f) + 2)) >> ((b >> 5) & 3)


def cv64_choice(table, hz):
    """The entry nearest hz; a later one wins a tie; outside 12.5-135 MHz, 25 MHz is asked for."""
    if not 12500000 <= hz <= 135000000:
        hz = 25000000
    best = None
    for a, b in table:
        d = abs(hz - cv64_khz(a, b) * 1000)
        if best is None or d <= best[0]:
            best = (d, a << 8 | b)
    return best[1]


def cv64_modes(a, work):
    cmd = peer.emulator(a, "a4000", 60, ["-video-board", "cv64"], "debug=ser ktest=fb_cyber video=amifb:off")
    status, log = peer.run(cmd, 240)
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9][0-9]* passed, 0 failed", log), "the Cybervision 64 suite passes", log)
    table = [(int(x), int(y)) for i, x, y in CVTABLE.findall(log)]
    if not peer.check(len(table) == 247, f"247 clock entries printed, {len(table)} found", log):
        return
    khz = [cv64_khz(x, y) for x, y in table]
    peer.check(khz[0] == 12528 and khz[-1] == 134998, f"the table runs {khz[0]} to {khz[-1]} kHz")
    peer.check(all(p < q and q - p < 1100 for p, q in zip(khz, khz[1:])), "the table rises in steps of about 0.5 MHz")
    clocks = CVCLOCK.findall(log)
    peer.check(len(clocks) == 11, f"11 clock choices printed, {len(clocks)} found")
    for hz, value in clocks:
        want = cv64_choice(table, int(hz))
        peer.check(int(value) == want, f"{hz} Hz: entry {int(value):#06x}, the host picks {want:#06x}")
    rows = CVMODE.findall(log)
    peer.check(len(rows) == 8, f"8 modes printed, {len(rows)} found", log)
    for name, ps, value, ht, vt, h, lace in rows:
        ps, value, ht, vt, h, lace = map(int, (ps, value, ht, vt, h, lace))
        hz = 1000000000 // ps * 1000
        peer.check(value == cv64_choice(table, hz), f"{name}: clock {value:#06x}, want {cv64_choice(table, hz):#06x}")
        _, left, right, upper, lower, hsync, vsync = CV64_ROWS[name]
        x, y = map(int, name.split("-")[0].split("x"))
        want = 1e12 / ps / ((x + left + right + hsync) * (y + upper + lower + vsync)) * (2 if lace else 1)
        got = cv64_khz(value >> 8, value & 0xff) * 1000 / (ht * 8 // h * (vt + 2))
        print(f"{name}: {got:.2f} Hz from the registers, {want:.2f} Hz from the row")
        peer.check(abs(got - want) / want < 0.01, f"{name}: the registers give {got:.2f} Hz, the row {want:.2f} Hz")


RZCLOCK = re.compile(r"rzclock (\S+) (\d+) value (\d+)")
RZMODE = re.compile(r"rzmode (\S+) ht (\d+) vt (\d+) bits (\d+) lace (\d+)")
# The Retina Z3 rows: pixel period, left, right, upper, lower, hsync, vsync, vmode.
RETZ3_ROWS = {
    "640x480": (39722, 48, 16, 33, 10, 96, 2, 0), "800x600": (27778, 64, 24, 22, 1, 120, 2, 0),
    "800x600-60": (25000, 88, 40, 23, 1, 128, 4, 0), "800x600-70": (22272, 40, 24, 15, 9, 144, 12, 0),
    "1024x768i": (22222, 40, 40, 32, 9, 160, 8, 1), "1024x768": (12500, 92, 112, 31, 2, 204, 4, 0),
    "640x480-16": (19230, 28, 32, 12, 10, 96, 2, 0),
}


def retz3_pll(f):
    """Post-divider by range, then for d = 3..21 the n the rule gives; the first nearest wins."""
    p = 3 if f <= 31250000 else 2 if f <= 62500000 else 1 if f <= 125000000 else 0 if f <= 250000000 else None
    if p is None:
        return 0
    best, value = None, 0
    for d in range(3, 22):
        n = ((f >> (10 - p)) * d) // 13982
        if n > 129:
            break
        clock = ((n * 14318180) >> p) // d
        if best is None or abs(clock - f) < best:
            best, value = abs(clock - f), ((p << 5 | (d - 2)) << 8) | (n - 2)
    return value


def retz3_clocks(a, work):
    cmd = peer.emulator(a, "a4000", 60, ["-video-board", "retinaz3"], "debug=ser ktest=fb_retz3 video=amifb:off")
    status, log = peer.run(cmd, 240)
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9][0-9]* passed, 0 failed", log), "the Retina Z3 suite passes", log)
    rows = RZCLOCK.findall(log)
    peer.check(len(rows) == 18, f"18 clocks printed, {len(rows)} found", log)
    values = {name: int(value) for name, f, value in rows if name != "any"}
    modes = RZMODE.findall(log)
    peer.check(len(modes) == 7, f"7 loaded modes printed, {len(modes)} found", log)
    for name, ht, vt, bits, lace in modes:
        ht, vt, bits, lace = map(int, (ht, vt, bits, lace))
        value = values.get(name, 0)
        p, d, n = value >> 13, ((value >> 8) & 0x1f) + 2, (value & 0xff) + 2
        clock = 14318180 * n / d / (1 << p)
        ps, left, right, upper, lower, hsync, vsync, vmode = RETZ3_ROWS[name]
        x, y = (640, 480) if name.startswith("640") else (800, 600) if name.startswith("800") else (1024, 768)
        want = 1e12 / ps / ((x + left + right + hsync) * (y + upper + lower + vsync)) * (2 if vmode & 1 else 1)
        # A character clock carries 8 units of bits/4 a pixel: (ht + 1) * 32 / bits pixels a line.
        got = clock / ((ht + 1) * 32 / bits * (vt + 1))
        print(f"{name}: {got:.2f} Hz from the registers, {want:.2f} Hz from the row")
        peer.check(abs(got - want) / want < 0.02, f"{name}: the registers give {got:.2f} Hz, the row {want:.2f} Hz")
    for name, f, value in rows:
        f, value = int(f), int(value)
        want = retz3_pll(f)
        peer.check(value == want, f"{name} {f} Hz: {value:#06x}, the host finds {want:#06x}")
        if value:
            p, d, n = value >> 13, ((value >> 8) & 0x1f) + 2, (value & 0xff) + 2
            got = 14318180 * n / d / (1 << p)
            peer.check(abs(got - f) / f < 0.01, f"{name}: {got:.0f} Hz for {f} Hz")


VGMODE = re.compile(r"vgmode (\S+) clock (\d+) pll (\d+) ht (\d+) vt (\d+) m (\d+)")
VGCLOCK = re.compile(r"vgclock (\d+) value (\d+)")
# The CyberVision/3D rows: pixel period, left, right, upper, lower, hsync, vsync, vmode.
CV3D_ROWS = {}
for _size, _t in (("640x480", (31250, 160, 136, 82, 61, 88, 2)), ("768x576", (29411, 144, 112, 32, 15, 64, 2)),
                  ("800x600", (28571, 168, 104, 22, 1, 48, 2)), ("1152x886", (19230, 280, 168, 45, 1, 64, 10)),
                  ("320x240", (59259, 80, 80, 45, 26, 32, 1))):
    for _d in ("8", "16", "32"):
        CV3D_ROWS[_size + "-" + _d + ("d" if _size == "320x240" else "")] = _t + ((2,) if _size == "320x240" else (0,))
CV3D_ROWS.update({
    "1024x768-8": (12699, 176, 16, 28, 1, 96, 3, 0), "1280x1024-8": (7414, 232, 64, 38, 1, 112, 3, 0),
    "1600x1200-8": (6411, 256, 32, 52, 10, 160, 8, 0), "1024x768-16": (12500, 184, 40, 40, 2, 96, 1, 0),
    "1280x1024-16": (17857, 232, 232, 71, 15, 176, 12, 0), "1600x1200-16": (13698, 336, 224, 77, 15, 176, 12, 0),
    "1024x768-32": (20833, 272, 168, 39, 2, 72, 1, 0), "1024x768-8i": (20833, 272, 168, 39, 2, 72, 1, 1),
    "1280x1024-8i": (17857, 232, 232, 71, 15, 176, 12, 1), "1600x1200-8i": (13698, 336, 224, 77, 15, 176, 12, 1),
    "1024x768-16i": (20833, 272, 168, 39, 2, 72, 1, 1), "1280x1024-16i": (17857, 232, 232, 71, 15, 176, 12, 1),
    "1600x1200-16i": (13698, 336, 224, 77, 15, 176, 12, 1), "1024x768-32i": (22222, 216, 144, 39, 2, 72, 1, 1),
})


def virge_pll(f):
    """For each post-divider whose output 135-270 MHz reaches f, n = 1..31 and the m the rule gives."""
    best, value = None, 0
    for r in range(4):
        if not 135000000 <= f * (1 << r) <= 270000000:
            continue
        for n in range(1, 32):
            m = (f * (n + 2) * (1 << r) // 14318000 - 2) & 0xff
            if m == 0 or m > 127:
                break
            clock = (14318000 // (n + 2)) * (m + 2) // (1 << r)
            if best is None or abs(clock - f) < best:
                best, value = abs(clock - f), (m << 8) | (r << 5) | n
    return value


def cv3d_modes(a, work):
    cmd = peer.emulator(a, "a4000", 60, ["-video-board", "cv3d"], "debug=ser ktest=fb_virge video=amifb:off")
    status, log = peer.run(cmd, 240)
    peer.no_faults(log)
    peer.check(re.search(r"ktest: [1-9][0-9]* passed, 0 failed", log), "the CyberVision/3D suite passes", log)
    for f, value in VGCLOCK.findall(log):
        peer.check(int(value) == virge_pll(int(f)), f"{f} Hz: {int(value):#06x}, the host finds {virge_pll(int(f)):#06x}")
    rows = VGMODE.findall(log)
    # Rows past the 4 MB (1280x1024 and 1600x1200 at 32 bits) are refused.
    peer.check(len(rows) == 29, f"29 modes printed, {len(rows)} found", log)
    for name, ps, pll, ht, vt, m in rows:
        ps, pll, ht, vt, m = map(int, (ps, pll, ht, vt, m))
        hz = 1000000000 // ps * 1000
        peer.check(pll == virge_pll(hz) & 0x7f7f, f"{name}: synthesiser {pll:#06x}, the host {virge_pll(hz):#06x}")
        _, left, right, upper, lower, hsync, vsync, vmode = CV3D_ROWS[name]
        x, y = map(int, re.match(r"(\d+)x(\d+)", name).groups())
        if m * ((x + left + right + hsync) // 8) - 5 > 511:
            print(f"{name}: a line of more than 512 character clocks, beyond the chip's counter")
            continue
        want = 1e12 / ps / ((x + left + right + hsync) * (y + upper + lower + vsync))
        want *= 2 if vmode == 1 else 0.5 if vmode == 2 else 1
        mm, r, n = pll >> 8, (pll >> 5) & 3, pll & 0x1f
        clock = (14318000 // (n + 2)) * (mm + 2) // (1 << r)
        got = clock / ((ht + 5) * 8 // m * (vt + 2))
        print(f"{name}: {got:.2f} Hz from the registers, {want:.2f} Hz from the row")
        peer.check(abs(got - want) / want < 0.02, f"{name}: the registers give {got:.2f} Hz, the row {want:.2f} Hz")


def bad_requests(board, append):
    def run_case(a, work):
        userland = os.path.join(os.path.dirname(a.kernel), "userland")
        nodes = [peer.char("fb0", 29, 0, 0o660)]
        initrd = peer.make_initrd(work, peer.programs(userland, "fb-badvar"), nodes)
        cmd = peer.emulator(a, "a4000", 120, ["-video-board", board, "-initrd", initrd],
                            "console=ttyS0 root=/dev/ram0 video=amifb:off %s fb-badvar" % append)
        status, log = peer.run(cmd, 300)
        peer.no_faults(log)
        peer.check("init: all programs passed" in log, f"{board}: every absurd request is refused", log)
    return run_case


def two_retinas(a, work):
    # Both boards in the 8-bit row that scrolls and clears through the blitter.
    two_boards(a, work, ("-video-board", "retinaz3", "-video-board", "retinaz3"),
               (("retinaz3", "the first console"), ("retinaz3-2", "the second console")),
               "video=amifb:off video=retz3:800x600")


CASES = {
    "retz3-console": console_case("retinaz3", "retinaz3", "video=amifb:off video=retz3:800x600", "RetinaZ3",
                                  (800, 600), engine=True),
    "retz3-console-70": console_case("retinaz3", "retinaz3", "video=amifb:off video=retz3:800x600-70", "RetinaZ3",
                                     (800, 600), engine=True),
    "retz3-console-plain": console_case("retinaz3", "retinaz3", "video=amifb:off video=retz3:640x480", "RetinaZ3",
                                        (640, 480), engine=False),
    "retz3-console-16": console_case("retinaz3", "retinaz3", "video=amifb:off video=retz3:640x480-16", "RetinaZ3",
                                     (640, 480)),
    "retz3-console-unknown": console_case("retinaz3", "retinaz3", "video=amifb:off video=retz3:nosuch", "RetinaZ3",
                                          (640, 480), engine=False),
    "retz3-two-boards": two_retinas,
    "retz3-clocks": retz3_clocks,
    "cv3d-console-8": console_case("cv3d", "cv3d", "video=amifb:off video=virge:virge8", "CyberVision/3D",
                                   (800, 600), engine=True),
    "cv3d-console-16": console_case("cv3d", "cv3d", "video=amifb:off video=virge:virge16", "CyberVision/3D",
                                    (800, 600), engine=True),
    "cv3d-console-32": console_case("cv3d", "cv3d", "video=amifb:off video=virge:virge32", "CyberVision/3D",
                                    (800, 600), engine=True),
    "cv3d-z2-console-8": console_case("cv3d:z2", "cv3d", "video=amifb:off video=virge:virge8", "CyberVision/3D",
                                      (800, 600), engine=True),
    "cv3d-z2-console-16": console_case("cv3d:z2", "cv3d", "video=amifb:off video=virge:virge16", "CyberVision/3D",
                                       (800, 600), engine=True),
    "cv3d-z2-console-32": console_case("cv3d:z2", "cv3d", "video=amifb:off video=virge:virge32", "CyberVision/3D",
                                       (800, 600), engine=True),
    "cv3d-console-default": console_case("cv3d", "cv3d", "video=amifb:off", "CyberVision/3D", (800, 600)),
    "cv3d-modes": cv3d_modes,
    "cv64-bad-requests": bad_requests("cv64", ""),
    # Depth changes through FB_PUT_VAR on /dev/fb0, with the console following into the new mode.
    "cv64-put-16": console_case("cv64", "cv64", "video=amifb:off fb_depth=16", "Cybervision", (640, 480)),
    "retz3-put-16": console_case("retinaz3", "retinaz3", "video=amifb:off video=retz3:640x480 fb_depth=16",
                                 "RetinaZ3", (640, 480)),
    "cv3d-put-32": console_case("cv3d", "cv3d", "video=amifb:off video=virge:virge8 fb_depth=32", "CyberVision/3D",
                                (800, 600), engine=True),
    "cv3d-z2-put-8": console_case("cv3d:z2", "cv3d", "video=amifb:off video=virge:virge32 fb_depth=8",
                                  "CyberVision/3D", (800, 600), engine=True),
    "retz3-bad-requests": bad_requests("retinaz3", "video=retz3:800x600"),
    "cv3d-bad-requests": bad_requests("cv3d", ""),
    "cv3d-z2-bad-requests": bad_requests("cv3d:z2", "video=virge:virge8"),
    "cv64-modes": cv64_modes,
    "cv64-console": console_case("cv64", "cv64", "video=amifb:off", "Cybervision", (640, 480), engine=True),
    "cv64-console-2m": console_case("cv64:2m", "cv64", "video=amifb:off video=cyber:cyber8", "Cybervision",
                                    (640, 480), engine=True),
    "cv64-console-16": console_case("cv64", "cv64", "video=amifb:off video=cyber:cyber16", "Cybervision",
                                    (640, 480)),
    "cv64-console-plain": console_case("cv64", "cv64", "video=amifb:off video=cyber:800x490-8", "Cybervision",
                                       (800, 490), engine=False),
    "two-boards": two_boards,
    "clgen-clocks": clgen_clocks,
    "pm2-modes": pm2_modes,
    "fm2-console": console_case("fm2", "fm2", "video=amifb:off", "FrameMaster II", (768, 576)),
    "fm2-console-ntsc": console_case("rainbow2", "rainbow2", "video=amifb:off video=fm2fb:pal,ntsc",
                                     "Rainbow II", (768, 480), ["-ntsc"]),
    "cvppc-console": console_case("cvppc", "cvppc", "video=amifb:off", "Permedia2", (640, 480)),
    "cvppc-console-16": console_case("cvppc", "cvppc", "video=amifb:off fb_depth=16", "Permedia2", (640, 480)),
    "cvppc-console-32": console_case("cvppc", "cvppc", "video=amifb:off fb_depth=32", "Permedia2", (640, 480)),
    "piccolo-console-16": console_case("piccolo", "piccolo", "video=amifb:off fb_depth=16", "CLgen", (640, 480)),
    "piccolo-console-32": console_case("piccolo", "piccolo", "video=amifb:off fb_depth=32", "CLgen", (640, 480)),
    "piccolo-console-accel": console_case("piccolo", "piccolo", "video=amifb:off fb_accel=1", "CLgen", (640, 480),
                                          panned=True),
    "piccolo-console": console_case("piccolo", "piccolo", "video=amifb:off", "CLgen", (640, 480), panned=True),
    "picasso-console": console_case("picasso", "picasso", "video=amifb:off", "CLgen", (640, 480), panned=True),
    "sd64-console": console_case("sd64", "sd64", "video=amifb:off", "CLgen", (640, 480), panned=True),
    "picasso4-console": console_case("picasso4", "picasso4", "video=amifb:off", "CLgen", (640, 480), panned=True),
    "fm2-bars": bars_case("fm2", "fm2", "", "fb1: FrameMaster II frame buffer device", 576),
}

if __name__ == "__main__":
    peer.case_main(CASES, "boards-peer-")
