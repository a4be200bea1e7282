#!/usr/bin/env python3
"""The frame buffer seen from the host.

mode-refresh: boots the mode-database suite, reads the timings it prints for the default modes
and recomputes each refresh rate as 10^12 / (pixel clock x horizontal total x vertical total),
doubled for interlaced and halved for double-scan modes.
"""
import os, re, sys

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


if __name__ == "__main__":
    peer.case_main({"mode-refresh": mode_refresh}, "fb-peer-")
