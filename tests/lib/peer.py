"""What the host-side peer tests share: the small ext2 initrd they boot with, running the
emulator to its console log, the common arguments and the reporting of failed checks.

A script finds this folder with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
"""
import argparse, os, shutil, subprocess, sys, tempfile

FAILURES = []
LOG_TAIL = 6000      # how much of a log a failed check prints; a script may change it
FAULTS = ("Oops", "kernel BUG", "Kernel panic")
DIRS = ("sbin", "test", "dev", "proc", "mnt", "tmp", "bin")


def check(cond, what, log=""):
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what)
        if log:
            print(log[-LOG_TAIL:])
    return cond


def fnv(data, h=2166136261):
    """The 32-bit FNV-1a hash the guest programs print of the bytes they read."""
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def no_faults(log, more=(), check=check):
    for r in FAULTS + tuple(more):
        check(r not in log, "log has no " + r, log)


def arguments(*names):
    """A parser that requires each of names (--ruze, --kernel, ...); the script adds the rest."""
    ap = argparse.ArgumentParser()
    for n in names:
        ap.add_argument(n, required=True)
    return ap


def char(name, major, minor, perm=0o600):
    return (name, "c", major, minor, perm)


def block(name, major, minor, perm=0o600):
    return (name, "b", major, minor, perm)


# What every initrd holds in /dev: the console and the first serial port.
BASE_NODES = (char("console", 5, 1), char("ttyS0", 4, 64, 0o620), char("null", 1, 3, 0o666))


def programs(userland, program, bins=()):
    """init, the guest program under /test and any tools under /bin, as (host path, image path)."""
    return [(os.path.join(userland, "init"), "sbin/init"),
            (os.path.join(userland, program), "test/" + program)] + \
           [(os.path.join(userland, b), "bin/" + b) for b in bins]


def make_initrd(tmp, copies, nodes=(), size_kb=1024, dirs=DIRS, files=()):
    """A small ext2 image: copies (host path, image path) made executable, files (name, bytes),
    and the device nodes (name, "c" or "b", major, minor, permissions) after BASE_NODES."""
    stage = os.path.join(tmp, "stage")
    shutil.rmtree(stage, ignore_errors=True)
    for d in dirs:
        os.makedirs(os.path.join(stage, d), exist_ok=True)
    for src, dst in copies:
        shutil.copyfile(src, os.path.join(stage, dst))
        os.chmod(os.path.join(stage, dst), 0o755)
    for name, data in files:
        with open(os.path.join(stage, name), "wb") as f:
            f.write(data)
    image = os.path.join(tmp, "initrd.ext2")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0",
                    "-E", "root_owner=0:0", "-d", stage, image, str(size_kb)], check=True,
                   capture_output=True)
    script = "cd /dev\n"
    for name, kind, major, minor, perm in BASE_NODES + tuple(nodes):
        mode = (0o20000 if kind == "c" else 0o60000) | perm
        script += "mknod %s %s %d %d\nsif %s mode 0%o\n" % (name, kind, major, minor, name, mode)
    subprocess.run(["debugfs", "-w", "-f", "-", image], input=script, text=True, check=True,
                   capture_output=True)
    return image


def emulator(a, machine, virtual, args, append):
    """The command line of a run on the serial console that ends by power-off or timeout."""
    return [a.ruze, "-machine", machine, "-kernel", a.kernel, "-serial", "stdio", "-nographic",
            "-timeout-virtual", str(virtual)] + list(args) + ["-append", append]


def run(cmd, timeout):
    """Runs the emulator; its exit status and its console, with the carriage returns gone."""
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1").replace("\r", "")


def ktest_boot(a, image, suite, append, timeout, faults=None, memory=128):
    """Boots the kernel's suite with image as the RAM disk and returns the log. Given faults,
    checks that the emulator exited cleanly and that none of those words is in the log."""
    cmd = [a.ruze, "-kernel", a.kernel, "-m", str(memory), "-serial", "stdio", "-nographic", "-initrd", image,
           "-append", "debug=ser ktest=%s ramdisk_size=16384 %s" % (suite, append)]
    status, log = run(cmd, timeout)
    if faults is not None:
        check(status == 0, f"emulator exit status {status} for {append}", log)
        for bad in faults:
            check(bad not in log, f"'{bad}' in the log for {append}", log)
    return log


def case_main(cases, prefix):
    """Runs the case --case names, from cases (name: function of the arguments and a fresh work
    folder); exits 1 when a check failed."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--ruze", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--case", required=True, choices=sorted(cases))
    ap.add_argument("--userland", help="the folder of the built user programs, for cases that need it")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        cases[a.case](a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        sys.exit(1)
    print("all checks passed")


def make_disk(path, sectors, tmp, start, count, mke2fs, slot="", root_image=None):
    """A disk of sectors whose one PC partition (in slot, "" for the first, "4 : " for the
    fourth) at start holds a fresh ext2 volume (mke2fs) with /hello, or root_image grown to it."""
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
    subprocess.run(["sfdisk", "-q", path], input="label: dos\n%sstart=%d, size=%d, type=83\n" %
                   (slot, start, count), text=True, check=True, capture_output=True)
    part = os.path.join(tmp, "part.img")
    if root_image:
        shutil.copyfile(root_image, part)
        subprocess.run(["resize2fs", "-f", part, "%dK" % (count // 2)], check=True,
                       capture_output=True)
    else:
        with open(part, "wb") as f:
            f.truncate(count * 512)
        subprocess.run(mke2fs + [part], check=True, capture_output=True)
        hello = os.path.join(tmp, "hello")
        with open(hello, "w") as f:
            f.write("hello-from-host\n")
        subprocess.run(["debugfs", "-w", "-R", "write %s hello" % hello, part], check=True,
                       capture_output=True)
    subprocess.run(["dd", "if=" + part, "of=" + path, "bs=512", "seek=%d" % start,
                    "conv=notrunc", "status=none"], check=True)


def check_write_log(replay, writes, before, image):
    """The emulator's -disk-log replayed with ruze-disk-replay on the image as it was must
    rebuild the image as it is, and with no writes give the image as it was; returns the
    log's listing, one record a line."""
    replayed = image + ".replayed"
    r = subprocess.run([replay, writes, before, replayed], capture_output=True, text=True)
    check(r.returncode == 0, "ruze-disk-replay", r.stderr)
    with open(replayed, "rb") as f1, open(image, "rb") as f2:
        check(f1.read() == f2.read(), "all the logged writes rebuild the final image")
    listing = subprocess.run([replay, "-list", writes], capture_output=True, text=True).stdout.splitlines()
    check(any(" write " in l for l in listing), f"the log holds the guest's writes: {len(listing)} records")
    r = subprocess.run([replay, "-writes", "0", writes, before, replayed], capture_output=True, text=True)
    with open(replayed, "rb") as f1, open(before, "rb") as f2:
        check(r.returncode == 0 and f1.read() == f2.read(), "no writes: the image as it was")
    os.remove(replayed)
    return listing


def check_root_volume(image, start, count, work):
    """The root volume in sectors start..start+count of image after the guest's disk-write:
    e2fsck -fn finds it clean and debugfs reads the guest's file; returns the volume's copy."""
    part = os.path.join(work, "part1.ext2")
    with open(image, "rb") as f:
        f.seek(start * 512)
        data = f.read(count * 512)
    with open(part, "wb") as f:
        f.write(data)
    r = subprocess.run(["e2fsck", "-fn", part], capture_output=True, text=True)
    check(r.returncode == 0, "e2fsck -fn finds the volume clean", r.stdout + r.stderr)
    r = subprocess.run(["debugfs", "-R", "cat /root/guest-wrote.txt", part], capture_output=True, text=True)
    check(r.stdout == "written by the guest on its root disk\n", f"debugfs reads the guest's file: {r.stdout!r}")
    return part
