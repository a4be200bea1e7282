#!/usr/bin/env python3
"""The shell's first-day faults: a line with a syntax error runs none of its parts, the
pipeline limit named, "2>&1", globbing in the current and a named directory, "kill %N" and
"$!", deaths by signal named, a background reader shown stopped, the job limit refusing to
start what it cannot keep, Ctrl-C on a half-typed line, the last output before exit.

usage: shell-faults-session.py --ruze R --kernel K --initrd IMG"""
import os, re, shutil, struct, subprocess, sys, tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from console_session import Session, PROMPT, arguments

a = arguments()


def damaged_disc(tmp):
    """xorriso's disc whose directory /d holds a1 to a4, the record of a3 cut to 20 bytes: a
    listing of /d gives a1 and a2, then fails."""
    src = os.path.join(tmp, "src")
    os.makedirs(os.path.join(src, "d"))
    for n in range(1, 5):
        open(os.path.join(src, "d", "a%d" % n), "w").write("%d\n" % n)
    path = os.path.join(tmp, "disc.iso")
    subprocess.run(["xorriso", "-outdev", path, "-map", src, "/", "-commit"], check=True, capture_output=True)
    img = bytearray(open(path, "rb").read())

    def records(extent):
        at = extent * 2048
        while img[at]:
            yield at
            at += img[at]
    root = struct.unpack_from("<I", img, 16 * 2048 + 156 + 2)[0]
    d = next(r for r in records(root) if img[r + 33:r + 33 + img[r + 32]] == b"D")
    entries = list(records(struct.unpack_from("<I", img, d + 2)[0]))
    img[entries[4]] = 20
    open(path, "wb").write(img)
    return path


tmp = tempfile.mkdtemp(prefix="shell-faults-")
s = Session(a.ruze, a.kernel, a.initrd, machine_args=("-drive", "media=cdrom,file=%s,bus=0,unit=0" % damaged_disc(tmp)))
run = s.run
s.expect(PROMPT)
failed = []


def output(line):
    """What a command printed, between its echo and the next prompt."""
    run(line)
    return s.c.before.split("\n", 1)[1] if "\n" in s.c.before else ""


# Nothing of a line with a syntax error runs.
run("echo one > /tmp/made; echo two &&", "sh: syntax error")
run("cat /tmp/made; echo s $?", "No such file or directory", "s 1")
if "first" in output("echo first; echo second |"):
    failed.append("a line with a syntax error ran its first part")
run(" | ".join(["cat"] * 17), "sh: too many commands in pipeline")
# A copy of a descriptor.
run("cat /absent 2>&1 | wc -l", "\n       1\r")
run("cat /absent > /tmp/err 2>&1; cat /tmp/err", "cat: /absent: No such file or directory")
run("echo to-err 1>&2 2>/dev/null; echo s $?", "to-err", "s 0")
# Globs: names of one directory, sorted, dot-names only when asked for.
run("mkdir /tmp/g && echo > /tmp/g/a1 && echo > /tmp/g/b2 && echo > /tmp/g/a3 && echo > /tmp/g/.h")
for line, want in [("echo /tmp/g/a*", "\n/tmp/g/a1 /tmp/g/a3\r"),
                   ("cd /tmp/g; echo *", "\na1 a3 b2\r"),
                   ("cd /tmp/g; echo ?2 .?", "\nb2 .h\r"),
                   ("echo '/tmp/g/a*' \"a?\"", "\n/tmp/g/a* a?\r"),
                   ("echo /tmp/g/z*", "\n/tmp/g/z*\r"),
                   ("echo /tmp/*/b?", "\n/tmp/*/b?\r"),
                   ("echo /tmp/g/*1 /tmp/g/?*3 /tmp/g/*.*", "\n/tmp/g/a1 /tmp/g/a3 /tmp/g/*.*\r")]:
    run(line, want)
# Many stars against a long name answer at once rather than trying every split of it.
run("mkdir /tmp/g2 && echo > /tmp/g2/" + "a" * 150)
for line, want in [("echo /tmp/g2/" + "*a" * 12 + "*b", "\n/tmp/g2/" + "*a" * 12 + "*b\r"),
                   ("cd /tmp/g2; echo " + "*a" * 12 + "* | wc -c", "\n     151\r")]:
    run(line, want)
run("cd /")
# A directory whose listing fails part-way: the glob is abandoned and the line not run, rather
# than run with the names read before the failure.
run("mount -r -t iso9660 /dev/hda /mnt; echo s $?", "s 0")
if "/mnt/d/a" in output("echo /mnt/d/*; echo s $?") or "sh: /mnt/d: I/O error" not in s.c.before:
    failed.append("a glob over a listing cut short ran: %r" % s.c.before)
run("echo s $?", "s 2")
run("umount /mnt")
# kill of a job and of the last background process.
run("sleep 1000 &", "[1] ")
run("kill %1; echo s $?", "s 0")
run("kill %7; echo s $?", "sh: no such job: %7", "s 1")
run("sleep 1000 & kill $!; echo s $?", "s 0")
# Signal and job words are numbers or names, nothing more; "-s SIGNAL" names one too.
job = re.search(r"\[(\d+)\] ", output("sleep 1000 &"))
job = job.group(1) if job else "0"
for line, want in [("kill -9x $!", "kill: unknown signal -9x"),
                   ("kill -4294967305 $!", "kill: unknown signal -4294967305"),
                   ("kill -s 9x %" + job, "kill: unknown signal 9x"),
                   ("kill %%%sx" % job, "sh: no such job: %%%sx" % job),
                   ("fg %%%sx" % job, "sh: no such job: %%%sx" % job)]:
    run(line + "; echo s $?", want, "s ")
run("kill -s 9 %" + job + "; echo s $?", "s 0")
run("sleep 1")
if "sleep 1000" in output("ps"):
    failed.append("kill %1 or kill $! left a sleep running")
# Deaths by signal have their names.
run("sh -c 'kill -SEGV $$'", "Segmentation fault")
run("sh -c 'kill -9 $$'", "Killed")
# A background job that reads the terminal stops, and shows as stopped.
run("cat &", "[1] ")
run("sleep 1")
run("jobs", "Stopped  cat")
run("kill -9 %1")
run("sleep 1")
# A stopped pipeline brought back with fg has its last command's status, as when it began there.
s.step = "Ctrl-Z of a pipeline"
s.send("sh -c 'sleep 2; exit 3' | sleep 3\r")
s.send("\x1a")
s.expect("Stopped")
s.expect(PROMPT)
run("fg; echo s $?", "s 0")
# The job limit: the seventeenth is refused, not started.
for i in range(16):
    run("sleep 1000 &", "[%d] " % (i + 1))
run("sleep 1000 &", "sh: too many jobs")
sleeps = output("ps").count("sleep 1000")
if sleeps != 16:
    failed.append("%d sleeps run after the job limit (16 expected)" % sleeps)
# With the table full, a Ctrl-Z leaves the foreground job running rather than stopped for good.
s.step = "Ctrl-Z with the job table full"
s.send("sleep 1000\r")
s.send("\x1a")
s.expect("sh: too many jobs to stop this one")
s.send("\x03")
s.expect(PROMPT)
sleeps = output("ps").count("sleep 1000")
if sleeps != 16:
    failed.append("%d sleeps after a Ctrl-Z with the job table full (16 expected)" % sleeps)
run("kill " + " ".join("%%%d" % (i + 1) for i in range(16)) + "; echo s $?", "s 0")
# Ctrl-C drops a half-typed line and gives a new prompt.
s.send("echo half")
s.send("\x03")
s.expect(PROMPT)
if "halfwhole" in output("echo whole"):
    failed.append("Ctrl-C left the half-typed line in the shell's input")
run("echo status $?", "status 0")
# What the shell wrote just before it exits reaches the terminal (init starts a new one).
s.send("echo before-exit; exit\r")
s.expect("\nbefore-exit\r")
s.expect(PROMPT)
s.poweroff("shell faults")
shutil.rmtree(tmp, ignore_errors=True)
for f in failed:
    print("---- FAIL: " + f)
raise SystemExit(1 if failed else 0)
