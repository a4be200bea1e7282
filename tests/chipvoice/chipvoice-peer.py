#!/usr/bin/env python3
"""The Paula sound modules against sox: signals made on the host in each sample format are
written to the sound core's DSP device by the guest's script program (chipvoice-peer), and the
emulator's WAV of the mixed channels is measured with sox (frequency, length, RMS per
channel) or read sample by sample. Also the modules' life: loading, refusals, the state text
and the LED/filter bit in the emulator's LED log.

usage: chipvoice-peer.py --ruze R --kernel K --userland DIR --case NAME
"""
import os, re, struct, subprocess, sys, wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import check  # noqa: E402

COLOUR_CLOCK = 3546895
FORMATS = {  # name: (format code, sox encoding arguments, bytes per sample)
    "ulaw": (0x01, ["-e", "u-law", "-b", "8"], 1),
    "alaw": (0x02, ["-e", "a-law", "-b", "8"], 1),
    "s8": (0x40, ["-e", "signed", "-b", "8"], 1),
    "u8": (0x08, ["-e", "unsigned", "-b", "8"], 1),
    "s16be": (0x20, ["-e", "signed", "-b", "16", "-B"], 2),
    "u16be": (0x100, ["-e", "unsigned", "-b", "16", "-B"], 2),
    "s16le": (0x10, ["-e", "signed", "-b", "16", "-L"], 2),
    "u16le": (0x80, ["-e", "unsigned", "-b", "16", "-L"], 2),
}
FAULTS = ("Oops", "kernel BUG", "Kernel panic", "fetch outside chip RAM")


def period_of(rate):
    period = COLOUR_CLOCK // rate - 1 if rate else 124
    return min(max(period, 124), 65535)


def reported_rate(rate):
    """The rate the driver answers: colour clock / (period + 1)."""
    return COLOUR_CLOCK // (period_of(rate) + 1)


def played_rate(rate):
    """The rate the channels play: a sample every `period` colour clocks."""
    return COLOUR_CLOCK / period_of(rate)


def sox_signal(tmp, name, fmt, rate, channels, seconds, synth):
    path = os.path.join(tmp, name)
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels)] + FORMATS[fmt][1] +
                   ["-t", "raw", path, "synth", str(seconds)] + synth, check=True, capture_output=True)
    return path


def stat(wav, remix=None):
    """sox's stat of the WAV (one channel with remix), as a dict of its lines."""
    cmd = ["sox", wav, "-n"] + (["remix", str(remix)] if remix else []) + ["stat"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    out = {}
    for line in r.stderr.splitlines():
        m = re.match(r"^(.+?):\s+(-?[\d.]+)$", line.strip())
        if m:
            out[m.group(1).strip()] = float(m.group(2))
    return out


def crossing_frequency(values):
    """A tone's frequency from its rising zero crossings: cycles over the time they span."""
    rises = [i for i in range(1, len(values)) if values[i - 1] < 0 <= values[i]]
    if len(rises) < 3:
        return None
    return (len(rises) - 1) * 44100 / (rises[-1] - rises[0])


def samples(wav):
    """The WAV's frames as (left, right) lists."""
    with wave.open(wav) as w:
        check(w.getframerate() == 44100 and w.getnchannels() == 2 and w.getsampwidth() == 2,
              "the WAV is 44.1 kHz 16-bit stereo")
        data = w.readframes(w.getnframes())
    v = struct.unpack("<%dh" % (len(data) // 2), data)
    return list(v[0::2]), list(v[1::2])


def boot(a, tmp, script, files=(), virtual=60, wav=True):
    modules = os.path.join(os.path.dirname(a.userland), "modules")
    copies = peer.programs(a.userland, "chipvoice-peer") + [
        (os.path.join(a.userland, t), "sbin/" + t) for t in ("insmod", "rmmod")]
    copies += [(os.path.join(modules, m + ".o"), "lib/modules/%s.o" % m) for m in ("tonebus", "chipvoice", "modcheck_paula")]
    size = 1024 + sum(os.path.getsize(f) for f, _ in files) // 1024 + 64 * len(files)
    copies += list(files)
    image = peer.make_initrd(tmp, copies, (peer.char("dsp", 14, 3, 0o666), peer.char("kmem", 1, 2)),
                             size_kb=size, dirs=peer.DIRS + ("lib", "lib/modules", "snd"),
                             files=[("test/cv-script", ("\n".join(script) + "\n").encode())])
    out = os.path.join(tmp, "out.wav")
    led = os.path.join(tmp, "led.log")
    for f in (out, led):
        if os.path.exists(f):
            os.unlink(f)
    args = ["-initrd", image, "-led-log", led] + (["-audio-wav", out] if wav else [])
    _, log = peer.run(peer.emulator(a, "a4000", virtual, args,
                                    "console=ttyS0 root=/dev/ram0 ramdisk_size=%d chipvoice-peer" % (size + 64)),
                      600)
    check("cv: done" in log, "the guest script ran", log)
    peer.no_faults(log, FAULTS[3:])
    led_text = open(led).read() if os.path.exists(led) else ""
    check("fetch outside chip RAM" not in led_text, "no audio fetch outside chip RAM", led_text[-2000:])
    return log, out, led_text


def answers(log):
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^cv: (.*) -> (-?\d+)$", log, re.M)}


def expect(log, wanted):
    got = answers(log)
    for cmd, want in wanted:
        check(got.get(cmd) == want, "%s gives %s (got %s)" % (cmd, want, got.get(cmd)), log[-3000:])


LOAD = ["insmod /lib/modules/tonebus.o", "insmod /lib/modules/chipvoice.o", "open"]
LOADED = [("insmod /lib/modules/tonebus.o", 0), ("insmod /lib/modules/chipvoice.o", 0), ("open", 0)]


def near(got, want, tolerance, what, log=""):
    return check(got is not None and abs(got - want) <= tolerance,
                 "%s: %s, want %s +- %s" % (what, got, want, tolerance), log)


def case_formats(a, tmp):
    """Each format, mono and stereo, at the three rates: the tone's frequency and length, and a
    stereo signal's left tone on the left and right tone on the right."""
    plays = [("ulaw", 8000, 1), ("alaw", 8000, 1), ("s8", 8000, 1), ("u8", 11025, 1),
             ("s16be", 22050, 1), ("u16be", 8000, 2), ("s16le", 11025, 2), ("u16le", 22050, 2),
             ("s8", 22050, 2), ("ulaw", 11025, 2)]
    for fmt, rate, channels in plays:
        name = "%s-%d-%d.raw" % (fmt, rate, channels)
        synth = ["sine", "440"] if channels == 1 else ["sine", "440", "sine", "3000"]
        src = sox_signal(tmp, name, fmt, rate, channels, 0.5, synth + ["vol", "0.7"])
        script = LOAD + ["fmt %d" % FORMATS[fmt][0], "stereo %d" % (channels - 1), "speed %d" % rate,
                         "play /snd/%s 0" % name, "sync", "close"]
        log, wav, _ = boot(a, tmp, script, [(src, "snd/" + name)])
        # The translators take whole pairs of frames.
        unit = 2 * FORMATS[fmt][2] * channels
        size = os.path.getsize(src) // unit * unit
        expect(log, LOADED + [("fmt %d" % FORMATS[fmt][0], FORMATS[fmt][0]),
                              ("speed %d" % rate, reported_rate(rate)),
                              ("play /snd/%s 0" % name, size), ("sync", 0)])
        what = "%s %d Hz %s" % (fmt, rate, "stereo" if channels == 2 else "mono")
        scale = played_rate(rate) / rate
        frames = size // FORMATS[fmt][2] // channels
        left = stat(wav, 1)
        near(left.get("Length (seconds)"), frames / played_rate(rate), 0.01, what + ": length")
        lv, rv = samples(wav)
        near(crossing_frequency(lv), 440 * scale, 2, what + ": left frequency")
        near(crossing_frequency(rv), (440 if channels == 1 else 3000) * scale, 3, what + ": right frequency")


def case_volume(a, tmp):
    """RMS scaled by the volume: 100/100 full, 50/50 half, 99/100 a little less on the left
    only, 0 silent; with the mixer's answers."""
    src = sox_signal(tmp, "tone.raw", "s8", 8000, 1, 0.3, ["sine", "440", "vol", "0.8"])
    rms = {}
    for vol, answer in ((0x6464, 0x6464), (0x3232, 0x3232), (0x6463, 0x6462), (0, 0)):
        script = LOAD + ["mixer 0xc0044d00 %d" % vol, "mixer 0x40044d00 0", "play /snd/tone.raw 0", "sync", "close"]
        log, wav, _ = boot(a, tmp, script, [(src, "snd/tone.raw")])
        expect(log, LOADED + [("mixer 0xc0044d00 %d" % vol, answer), ("mixer 0x40044d00 0", answer)])
        rms[vol] = (stat(wav, 1).get("RMS     amplitude"), stat(wav, 2).get("RMS     amplitude"))
    full_l, full_r = rms[0x6464]
    # One channel is half the mixed range: a sine of 0.8 has an RMS of 0.8 / sqrt(2) / 2.
    near(full_l, 0.8 / 2 ** 0.5 / 2, 0.01, "full volume left")
    near(full_r, 0.8 / 2 ** 0.5 / 2, 0.01, "full volume right")
    near(rms[0x3232][0], full_l * 32 / 64, 0.01, "50/50 left")
    near(rms[0x3232][1], full_r * 32 / 64, 0.01, "50/50 right")
    near(rms[0x6463][0], full_l * 63 / 64, 0.005, "99/100 left")
    near(rms[0x6463][1], full_r, 0.005, "99/100 right")
    check((rms[0][0] or 0) < 0.001 and (rms[0][1] or 0) < 0.001, "volume 0 is silent: %s" % (rms[0],))


def case_noise14(a, tmp):
    """A quiet 16-bit tone: at full volume the low bits play on the second pair (14 bits); at
    99/100 they are silenced (8 bits), and the error against the signal grows."""
    rate = 22050
    src = sox_signal(tmp, "quiet.raw", "s16be", rate, 1, 0.3, ["sine", "440", "vol", "0.01"])
    raw = open(src, "rb").read()
    want = struct.unpack(">%dh" % (len(raw) // 2), raw)
    errors = {}
    for vol in (0x6464, 0x6364):
        script = LOAD + ["fmt 0x20", "speed %d" % rate, "mixer 0xc0044d00 %d" % vol, "play /snd/quiet.raw 0",
                         "sync", "close"]
        log, wav, _ = boot(a, tmp, script, [(src, "snd/quiet.raw")])
        left, _ = samples(wav)
        played = played_rate(rate)
        gain = 64 if vol == 0x6464 else 63
        total = n = 0
        for i, v in enumerate(left):
            k = int(i * played / 44100)
            if k >= len(want):
                break
            # One channel pair fills half the mixed range: twice the WAV's value is the sample.
            total += (2 * v * 64 / gain - (want[k] & ~3)) ** 2 if vol == 0x6464 else (2 * v * 64 / gain - want[k]) ** 2
            n += 1
        errors[vol] = (total / max(n, 1)) ** 0.5
        check(n > 1000, "the quiet tone played (%d frames)" % n, log[-2000:])
    check(errors[0x6464] < 8, "14 bits follow the signal to its low bits (RMS error %.1f)" % errors[0x6464])
    check(errors[0x6364] > 4 * errors[0x6464] and errors[0x6364] > 30,
          "8 bits lose the low bits (RMS error %.1f against %.1f)" % (errors[0x6364], errors[0x6464]))


def case_blocks(a, tmp):
    """A ramp of signed 8-bit samples, written in odd pieces across many blocks and drained:
    the WAV steps through every value in order, with no gap, no repeated block and no tail."""
    n = 70000
    ramp = bytes((i * 1) & 0xff for i in range(n))
    src = os.path.join(tmp, "ramp.raw")
    open(src, "wb").write(ramp)
    for rate, stereo in ((22050, 0), (11025, 1)):
        script = LOAD + ["fmt 0x40", "stereo %d" % stereo, "speed %d" % rate, "play /snd/ramp.raw 3001",
                         "sync", "close"]
        log, wav, _ = boot(a, tmp, script, [(src, "snd/ramp.raw")])
        expect(log, [("play /snd/ramp.raw 3001", n)])
        left, right = samples(wav)
        for side, values, first in (("left", left, 0), ("right", right, 1 if stereo else 0)):
            steps = []
            for v in values:
                s = v // 128
                if not steps or steps[-1] != s:
                    steps.append(s)
            # Each source sample is held for one output frame at least: consecutive distinct
            # values step by the ramp's increment (two for stereo pairs).
            inc = 2 if stereo else 1
            bad = [i for i in range(1, len(steps)) if (steps[i] - steps[i - 1]) % 256 != inc]
            check(not bad, "%d Hz %s: the %s ramp steps evenly (%d breaks, first at %s)" %
                  (rate, "stereo" if stereo else "mono", side, len(bad), bad[:3]))
            check(steps and steps[0] == first - (256 if first > 127 else 0) if steps else False,
                  "%s starts at the first sample (%s)" % (side, steps[:3]))
        frames = n // (2 if stereo else 1)
        near(len(left) / 44100, frames / played_rate(rate), 0.003, "ramp length")


def case_filter(a, tmp):
    """Treble 49 clears the LED/filter bit, 50 sets it, and while sound plays the heartbeat
    leaves the LED alone; afterwards it toggles it again."""
    src = sox_signal(tmp, "tone.raw", "s8", 8000, 1, 2.0, ["sine", "440"])
    script = LOAD + ["sleep 1500", "mixer 0xc0044d02 49", "mixer 0x40044d02 0", "play /snd/tone.raw 0", "sync",
                     "mixer 0xc0044d02 50", "play /snd/tone.raw 0", "sync", "close", "sleep 3000"]
    log, wav, led = boot(a, tmp, script, [(src, "snd/tone.raw")])
    expect(log, LOADED + [("mixer 0xc0044d02 49", 49), ("mixer 0x40044d02 0", 49), ("mixer 0xc0044d02 50", 50)])
    events = []
    for line in led.splitlines():
        m = re.match(r"^([\d.]+) (.*)$", line)
        if m:
            events.append((float(m.group(1)), m.group(2)))
    starts = [t for t, e in events if e.startswith("audio 0 start")]
    stops = [t for t, e in events if e.startswith("audio 0 stop")]
    check(len(starts) == 2 and len(stops) >= 2, "two plays in the LED log: %s" % events[-20:])
    if len(starts) < 2 or len(stops) < 2:
        return
    leds = [(t, e) for t, e in events if e.startswith("power LED")]
    for s, e in zip(starts, stops[-2:] if len(stops) > 2 else stops):
        inside = [x for x in leds if s < x[0] < e]
        check(not inside, "no LED changes while playing (%.3f..%.3f): %s" % (s, e, inside))
    # The filter bit is the LED's line, which is low (bright) when cleared.
    before_first = [x for x in leds if x[0] <= starts[0]]
    before_second = [x for x in leds if starts[0] < x[0] <= starts[1]]
    check(before_first and before_first[-1][1] == "power LED bright", "treble 49 clears the bit: %s" % before_first[-3:])
    check(before_second and before_second[-1][1] == "power LED dim", "treble 50 sets it: %s" % before_second[-3:])
    after = [x for x in leds if x[0] > stops[-1]]
    check(len(after) >= 2, "the heartbeat toggles the LED again afterwards: %s" % after[:4])
    check(len([x for x in leds if x[0] < starts[0]]) >= 2, "the heartbeat toggled it before: %s" % leds[:4])


def case_life(a, tmp):
    """The modules' life: the claimed range and interrupt, refusals while in use, the state
    text, reload, and the missing-hardware road that claims nothing."""
    src = sox_signal(tmp, "tone.raw", "s8", 8000, 1, 0.2, ["sine", "440"])
    script = [
        "insmod /lib/modules/chipvoice.o",
        "insmod /lib/modules/tonebus.o", "insmod /lib/modules/chipvoice.o",
        "iomem tonebus [Paula]", "irq DMA sound",
        "rmmod tonebus",
        "open", "rmmod chipvoice", "state 400", "state 20", "state 1",
        "play /snd/tone.raw 0", "close",
        "reader", "rmmod chipvoice", "unreader",
        "rmmod chipvoice", "iomem tonebus [Paula]", "irq DMA sound",
        "insmod /lib/modules/chipvoice.o", "open", "play /snd/tone.raw 0", "close", "rmmod chipvoice",
        "hwaudio 0", "insmod /lib/modules/chipvoice.o", "iomem tonebus [Paula]", "irq DMA sound", "hwaudio 1",
        "insmod /lib/modules/modcheck_paula.o", "insmod /lib/modules/chipvoice.o", "irq DMA sound",
        "rmmod modcheck_paula",
        "insmod /lib/modules/chipvoice.o", "rmmod chipvoice", "rmmod tonebus",
    ]
    log, wav, led = boot(a, tmp, script, [(src, "snd/tone.raw")])
    size = os.path.getsize(src)
    got = answers(log)
    check(got.get("insmod /lib/modules/chipvoice.o") is not None, "answers", log)
    lines = re.findall(r"^cv: (.*) -> (-?\d+)$", log, re.M)
    want = [
        ("insmod /lib/modules/chipvoice.o", "1"),  # the core is not loaded
        ("insmod /lib/modules/tonebus.o", "0"), ("insmod /lib/modules/chipvoice.o", "0"),
        ("iomem tonebus [Paula]", "1"), ("irq DMA sound", "2"),
        ("rmmod tonebus", "1"),
        ("open", "0"), ("rmmod chipvoice", "1"), ("state 400", "67"), ("state 20", "20"), ("state 1", "1"),
        ("play /snd/tone.raw 0", str(size)), ("close", "0"),
        ("reader", "0"), ("rmmod chipvoice", "1"), ("unreader", "0"),  # a state reader keeps it
        ("rmmod chipvoice", "0"), ("iomem tonebus [Paula]", "0"), ("irq DMA sound", "-1"),
        ("insmod /lib/modules/chipvoice.o", "0"), ("open", "0"), ("play /snd/tone.raw 0", str(size)),
        ("close", "0"), ("rmmod chipvoice", "0"),
        ("hwaudio 0", "0"), ("insmod /lib/modules/chipvoice.o", "1"), ("iomem tonebus [Paula]", "0"),
        ("irq DMA sound", "-1"), ("hwaudio 1", "0"),
        ("insmod /lib/modules/modcheck_paula.o", "0"), ("insmod /lib/modules/chipvoice.o", "1"),
        ("irq DMA sound", "-1"), ("rmmod modcheck_paula", "0"),
        ("insmod /lib/modules/chipvoice.o", "0"), ("rmmod chipvoice", "0"), ("rmmod tonebus", "0"),
    ]
    check(lines == want, "the life answers:\n%s\nwant\n%s" % (lines, want), log[-4000:])
    check("cv: state text _sound.volume_left = 64 [0...64]|_sound.volume_right = 64 [0...64]|" in log,
          "the state text", log[-3000:])
    check("init_module chipvoice: No such device" in log, "the missing-hardware load says no such device",
          log[-3000:])
    check("init_module chipvoice: Device or resource busy" in log, "another holder of the registers: busy",
          log[-3000:])
    check("rmmod: chipvoice is in use" in log, "rmmod while open is refused as in use", log[-3000:])
    check(log.count("chipvoice: overlowed state buffer alloc.") == 2, "a short state buffer is reported", log[-3000:])
    check(len(stat(wav, 1)) > 0 and stat(wav, 1).get("Length (seconds)", 0) > 0.3, "both plays are in the WAV")


def case_bad(a, tmp):
    """Odd writes and drains, rates of 0 and 1 Hz, volumes above 100, and bad pointers."""
    script = LOAD + ["fmt 0x20", "stereo 1", "zeros 1", "sync", "zeros 2", "sync", "zeros 3", "sync", "zeros 7",
                     "sync", "zeros 9", "sync",
                     "fmt 0x40", "stereo 1", "zeros 7", "sync",
                     "speed 0", "zeros 300", "sync", "speed 10000000", "speed 1", "zeros 20", "sync",
                     "mixer 0xc0044d00 0xffff", "mixer 0xc0044d00 0x9600",
                     "badptr 0x40044dfe", "badptr 0x40044d00", "badptr 0xc0044d00", "badptr 0xc0044d02",
                     "badptr 0x40044d02", "badptr 0xc0045005", "badptr 0x12345678", "mixer 0x40044d99 0",
                     "close", "rmmod chipvoice", "rmmod tonebus"]
    log, wav, _ = boot(a, tmp, script, virtual=120)
    # A rate of 0 plays at the shortest period, as the fastest rate does (the display driver
    # may have lowered that period below 124).
    got = answers(log)
    check(got.get("speed 0") == got.get("speed 10000000") and (got.get("speed 0") or 0) >= reported_rate(0),
          "speed 0 plays at the shortest period: %s, %s" % (got.get("speed 0"), got.get("speed 10000000")))
    expect(log, LOADED + [("zeros 1", 0), ("zeros 2", 0), ("zeros 3", 0), ("zeros 7", 4), ("zeros 9", 8),
                          ("sync", 0), ("zeros 300", 300), ("speed 1", reported_rate(1)),
                          ("zeros 20", 20), ("mixer 0xc0044d00 0xffff", 0x6464), ("mixer 0xc0044d00 0x9600", 0x6400),
                          ("badptr 0x40044dfe", -14), ("badptr 0x40044d00", -14), ("badptr 0xc0044d00", -14),
                          ("badptr 0xc0044d02", -14), ("badptr 0x40044d02", -14), ("badptr 0xc0045005", -14),
                          ("badptr 0x12345678", -22), ("mixer 0x40044d99 0", -22),
                          ("close", 0), ("rmmod chipvoice", 0), ("rmmod tonebus", 0)])
    # Only zeros were written: any other sample came from chip RAM outside the queued blocks
    # (a block loaded with length 0 plays 65536 words of whatever follows it).
    left, right = samples(wav)
    check(len(left) > 1000, "the silence played (%d frames)" % len(left))
    # About 0.2 s of samples were queued; a block of length 0 alone would add seconds.
    check(len(left) < 44100, "no more than was queued played (%.2f s)" % (len(left) / 44100))
    check(not any(left) and not any(right), "nothing but silence played: %d non-zero frames" %
          sum(1 for l, r in zip(left, right) if l or r))


def case_edges(a, tmp):
    """Counts of 2 GB and more, and a write after a drain that a signal cut short."""
    dc = os.path.join(tmp, "dc.raw")
    open(dc, "wb").write(bytes([0x40]) * 400)
    script = LOAD + ["fmt 0x40", "speed 22050", "hole 0x80000000", "sync",
                     "fmt 0x10", "stereo 1", "hole 0xffffffff", "sync",
                     "fmt 0x40", "stereo 0", "speed 1000", "play /snd/dc.raw 0", "cutsync 50",
                     "play /snd/dc.raw 0", "sync", "close", "rmmod chipvoice", "rmmod tonebus"]
    log, wav, _ = boot(a, tmp, script, [(dc, "snd/dc.raw")])
    # The two mapped pages fill one block; the hole past them ends the write.
    expect(log, LOADED + [("hole 0x80000000", 8192), ("hole 0xffffffff", 8192), ("cutsync 50", -4),
                          ("play /snd/dc.raw 0", 400), ("sync", 0), ("close", 0)])
    # Only the two pieces of the constant are non-zero: the second was written while the
    # first, loaded by the cut drain, still played, and must follow it, not vanish into it.
    left, _ = samples(wav)
    loud = sum(1 for v in left if v)
    near(loud / 44100, 800 / played_rate(1000), 0.02, "both pieces played", log[-3000:])


CASES = {"formats": case_formats, "volume": case_volume, "noise14": case_noise14, "blocks": case_blocks,
         "filter": case_filter, "life": case_life, "bad": case_bad,
         "edges": case_edges}

if __name__ == "__main__":
    peer.case_main(CASES, "chipvoice-")
