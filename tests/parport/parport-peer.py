"""The parallel-port layer and the GVP IO-Extender driver, with the emulator's printer.

usage: parport-peer.py --ruze R --kernel K --userland DIR --modules DIR

Boots with one IO-Extender board whose printer captures to a host file and a small initial
RAM disk holding init, insmod, rmmod, the test client module and the guest program
parportclient; checks the console and that the client's line reached the capture file.
"""
import os, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402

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
    copies = peer.programs(a.userland, "parportclient") + \
        [(os.path.join(a.userland, "insmod"), "sbin/insmod"), (os.path.join(a.userland, "rmmod"), "sbin/rmmod"),
         (os.path.join(a.modules, "pptest_client.o"), "lib/modules/pptest_client.o")]
    return peer.make_initrd(tmp, copies, dirs=("sbin", "test", "dev", "proc", "tmp", "lib/modules"))


def main():
    a = peer.arguments("--ruze", "--kernel", "--userland", "--modules").parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "printed.txt")
        rc, log = peer.run(peer.emulator(a, "a4000", 300, ["-initrd", make_initrd(a, tmp), "-gvp-parallel", capture],
                                         "console=ttyS0 root=/dev/ram0 parportclient"), 300)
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
    if rc != 0:
        failures.append("emulator exit status %d, not 0 (power-off)" % rc)
    if failures:
        print(log[-6000:])
        for f in failures:
            print("FAIL: " + f)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
