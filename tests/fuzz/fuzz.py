#!/usr/bin/env python3
"""Boots the kernel in the emulator with a fuzzing guest program and watches its console.

usage: fuzz.py calls --ruze R --kernel K --userland DIR (--seed S | --seed-file F) [--calls N]
                     [--boots B] [--seed-in-image]

An oops, a panic, a "BUG" line, a heartbeat that stops for --stall seconds of emulated time
(the emulator's own watcher ends the run then, so a loaded host neither fails a good run nor
hides a hang), the emulator's virtual-time limit, an emulator crash or a failing guest all end
in exit status 1 with the seed that shows it. Bad input for the tool itself (a seed that does
not parse, a budget of 0, no boots) ends in exit status 2. --program runs another guest
program in the fuzzer's place (the watcher's own tests plant faults with one).
"""
import argparse, os, re, select, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devices  # noqa: E402

FAULT = re.compile(r"Oops|\bBUG\b|Kernel panic|kernel BUG")
NODES = (peer.char("zero", 1, 5, 0o666), peer.block("hda", 3, 0))
STALLED = 7     # the emulator's status when the heartbeat text stopped coming


def bad_input(message):
    print("fuzz: " + message)
    sys.exit(2)


def parse_seed(text):
    try:
        return int(text, 0)
    except (TypeError, ValueError):
        return None


def make_initrd(userland, tmp, program, files=(), size_kb=1024, nodes=NODES, copies=()):
    """init and the guest program on a small ext2 image, with whatever files the case adds."""
    return peer.make_initrd(tmp, peer.programs(userland, program) + list(copies), nodes, size_kb,
                            files=files)


def watch_lines(cmd, wall_limit, done_mark, stall=None, beats=()):
    """Runs the emulator; returns (failure or None, console lines, index of the first fault
    line or None). Time is the emulator's business (-timeout-virtual, -watch-heartbeat); the
    wall-clock limit only stops an emulator that itself no longer runs. A caller that still
    watches in wall-clock seconds passes stall and the beats that show progress."""
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    lines, pending, failure, fault_at = [], b"", None, None
    start = last_beat = time.monotonic()
    fault_seen = None
    while True:
        ready, _, _ = select.select([p.stdout], [], [], 1.0)
        now = time.monotonic()
        if ready:
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *done, pending = pending.split(b"\n")
            for raw in done:
                line = raw.decode("latin-1").replace("\r", "")
                lines.append(line)
                if any(b in line for b in beats):
                    last_beat = now
                if FAULT.search(line) and fault_at is None:
                    fault_at, fault_seen = len(lines) - 1, now
                    failure = "the kernel logged a fault: " + line.strip()
        # After a fault, a few seconds more for the oops's own lines, then the run is over.
        if fault_seen is not None and now - fault_seen > 5:
            break
        if stall is not None and now - last_beat > stall:
            failure = failure or "no heartbeat for %d seconds" % stall
            break
        if now - start > wall_limit:
            failure = failure or "the emulator no longer ran after %d seconds" % wall_limit
            break
    if p.poll() is None:
        p.kill()
    rc = p.wait()
    if not failure:
        log = "\n".join(lines)
        if rc == STALLED:
            failure = "no heartbeat for the emulated time allowed (a stuck task): " + \
                "; ".join(l for l in lines if l.startswith("ruze: no console line"))
        elif rc == 6:
            failure = "the emulator's virtual-time limit ended the run (a stuck task)"
        elif rc < 0 or rc > 6:
            failure = "the emulator ended with status %d" % rc
        elif done_mark not in log:
            failure = "the guest did not finish"
    return failure, lines, fault_at


def watch(cmd, seed, stall, wall_limit, done_mark, beats=("heartbeat", "fuzz:")):
    """The older form, which watches the heartbeat in wall-clock seconds: (failure, console)."""
    failure, lines, _ = watch_lines(cmd, wall_limit, done_mark, stall, beats)
    return failure, "\n".join(lines)


def emulator(a, initrd, append, extra=(), heartbeat=None):
    """The run; with heartbeat, a console line holding it at least every a.stall emulated
    seconds, or the emulator ends the run (STALLED)."""
    watch = ["-watch-heartbeat", "%s:%g" % (heartbeat, a.stall)] if heartbeat else []
    return [a.ruze, "-kernel", a.kernel, "-serial", "stdio", "-nographic", "-m", "32",
            "-timeout-virtual", str(a.virtual)] + watch + ["-initrd", initrd] + list(extra) + \
           ["-append", "console=ttyS0 root=/dev/ram0 ramdisk_size=4096 " + append]


def run_calls(a):
    if a.calls <= 0:
        bad_input("a budget of %d calls is nothing to run" % a.calls)
    failures = 0
    per_boot = max(1, a.calls // a.boots)
    totals = {"calls": 0, "shapes": 0}
    for boot in range(a.boots):
        seed = a.seed + boot if a.seed is not None else None
        with tempfile.TemporaryDirectory() as tmp:
            if a.seed_in_image:
                # The guest reads the seed file itself and judges its text.
                files = [("test/fuzz.seed", (a.seed_text if seed is None else str(seed)).encode())]
                append = "fuzz_calls=%d %s %s" % (per_boot, a.append, a.program)
            else:
                files, append = [], "fuzz_seed=%d fuzz_calls=%d %s %s" % (seed, per_boot, a.append,
                                                                          a.program)
            extra, nodes, copies = [], NODES, []
            if a.mode == "devices":
                # Every device model attached, the guest's descriptors on their nodes.
                extra, words = devices.machine(tmp)
                append, nodes, copies = words + " " + append, devices.NODES, devices.copies(a.userland)
            initrd = make_initrd(a.userland, tmp, a.program, files, nodes=nodes, copies=copies)
            failure, lines, _ = watch_lines(emulator(a, initrd, append, extra, heartbeat="fuzz:"),
                                            a.wall, "fuzz: done")
            log = "\n".join(lines)
        if "does not parse" in log:
            print("\n".join(l for l in log.split("\n") if "fuzz:" in l))
            return 2
        m = re.search(r"fuzz: done seed=\d+ calls=(\d+) shapes=(\d+)", log)
        if m:
            totals["calls"] += int(m.group(1))
            totals["shapes"] = max(totals["shapes"], int(m.group(2)))
        if not failure and "init: all programs passed" not in log:
            failure = "the fuzzer reported failures"
        if failure:
            failures += 1
            print("FAIL seed=%s: %s" % (seed, failure))
            print("\n".join(l for l in log.split("\n") if l.startswith("fuzz:") or FAULT.search(l))[-6000:])
            print(log[-4000:])
        else:
            print("seed=%s: %s" % (seed, m.group(0) if m else "done"))
    print("fuzz %s: calls=%d shapes=%d failures=%d" % (a.mode, totals["calls"], totals["shapes"], failures))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["calls", "devices"])
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--userland", required=True)
    ap.add_argument("--seed", default="1")
    ap.add_argument("--seed-file")
    ap.add_argument("--seed-in-image", action="store_true",
                    help="put the seed in /test/fuzz.seed of the guest, unchecked on the host")
    ap.add_argument("--calls", type=int, default=25000)
    ap.add_argument("--boots", type=int, default=1)
    ap.add_argument("--program", default="fuzzcall")
    ap.add_argument("--append", default="", help="more words for the kernel command line")
    ap.add_argument("--stall", type=float, default=60, help="emulated seconds between heartbeats")
    ap.add_argument("--wall", type=int, default=900)
    ap.add_argument("--virtual", type=int, default=3000)
    a = ap.parse_args()
    text = a.seed
    if a.seed_file:
        try:
            text = open(a.seed_file).read().strip()
        except OSError as e:
            bad_input("the seed file %s cannot be read: %s" % (a.seed_file, e.strerror))
    a.seed, a.seed_text = parse_seed(text), text
    if a.seed_in_image:
        pass
    elif a.seed is None or a.seed < 0:
        bad_input("the seed %r does not parse as a number" % text)
    if "/" in a.program or not os.path.isfile(os.path.join(a.userland, a.program)):
        bad_input("no guest program %r in %s" % (a.program, a.userland))
    if not a.stall > 0:
        bad_input("a heartbeat allowance of %s seconds is nothing to run" % a.stall)
    if a.boots <= 0:
        bad_input("a run of %d boots is nothing to run" % a.boots)
    return run_calls(a)


if __name__ == "__main__":
    sys.exit(main())
