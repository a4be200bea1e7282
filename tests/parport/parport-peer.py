"""The parallel-port layer and the GVP IO-Extender driver, with the emulator's printer.

usage: parport-peer.py --ruze R --kernel K --userland DIR --modules DIR

Boots with one IO-Extender board whose printer captures to a host file and a small initial
RAM disk holding init, insmod, rmmod, the test client module and the guest program
parportclient; checks the console and that the client's line reached the capture file.
"""
import argparse, os, subprocess, sys, tempfile

LINE = b"printed through the IO-Extender\n"
EXPECT = [
    "parport0: GVP IO-Extender port using irq",
    "parport_gvpio_init : found = 1",
    "parport0: refused to register lurking device (pptest-lurk) without callbacks",
    "parport0: pptest already owner",
    "parport: IEEE1284 not supported in this kernel",
    "pptest: claim 0 again 0 blocked -11 queued 0/1 lurk refused excl refused ecp -1 wrote 32 of 32",
    "pptest: released, woken 1, owner pptest-wait",
    "parport0: pptest-wait tried to release parport when not owner",
    "pptest: detached from parport0",
    " passed, 0 failed",
]


def make_initrd(a, tmp):
    stage = os.path.join(tmp, "stage")
    for d in ("sbin", "test", "dev", "proc", "tmp", "lib/modules"):
        os.makedirs(os.path.join(stage, d), exist_ok=True)
    files = [(os.path.join(a.userland, "init"), "sbin/init"), (os.path.join(a.userland, "insmod"), "sbin/insmod"),
             (os.path.join(a.userland, "rmmod"), "sbin/rmmod"),
             (os.path.join(a.userland, "parportclient"), "test/parportclient"),
             (os.path.join(a.modules, "pptest_client.o"), "lib/modules/pptest_client.o")]
    for src, dst in files:
        with open(src, "rb") as f, open(os.path.join(stage, dst), "wb") as g:
            g.write(f.read())
        os.chmod(os.path.join(stage, dst), 0o755)
    image = os.path.join(tmp, "initrd.ext2")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0",
                    "-E", "root_owner=0:0", "-d", stage, image, "1024"], check=True, capture_output=True)
    nodes = "cd /dev\nmknod console c 5 1\nsif console mode 020600\nmknod ttyS0 c 4 64\n" \
            "sif ttyS0 mode 020620\nmknod null c 1 3\nsif null mode 020666\n"
    subprocess.run(["debugfs", "-w", "-f", "-", image], input=nodes, text=True, check=True, capture_output=True)
    return image


def main():
    ap = argparse.ArgumentParser()
    for k in ("--ruze", "--kernel", "--userland", "--modules"):
        ap.add_argument(k, required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "printed.txt")
        cmd = [a.ruze, "-machine", "a4000", "-kernel", a.kernel, "-serial", "stdio", "-nographic",
               "-timeout-virtual", "300", "-initrd", make_initrd(a, tmp), "-gvp-parallel", capture,
               "-append", "console=ttyS0 root=/dev/ram0 parportclient"]
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=300)
        log = p.stdout.decode("latin-1").replace("\r", "")
        printed = open(capture, "rb").read() if os.path.exists(capture) else b""
    failures = []
    pos = 0
    for e in EXPECT:
        at = log.find(e, pos)
        if at < 0:
            failures.append("expected %r not found%s" % (e, " after the previous match" if pos else ""))
            break
        pos = at + len(e)
    for bad in ("Oops", "Kernel panic", "kernel BUG", "printer on fire"):
        if bad in log:
            failures.append("console shows %r" % bad)
    if printed != LINE:
        failures.append("capture file holds %r, not %r" % (printed, LINE))
    if p.returncode != 0:
        failures.append("emulator exit status %d, not 0 (power-off)" % p.returncode)
    if failures:
        print(log[-6000:])
        for f in failures:
            print("FAIL: " + f)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
