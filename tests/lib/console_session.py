"""A person at the serial console of ruze, played through a pty with pexpect (transport only):
boot to the shell's prompt, type lines and wait for their answers, power off. Shared by the
shell session scripts."""
import argparse, sys, pexpect

PROMPT = "\n# "


def arguments(*choices):
    """The three paths every session script takes: --ruze, --kernel, --initrd; then any
    (name, allowed values) a script adds."""
    ap = argparse.ArgumentParser()
    for name in ("--ruze", "--kernel", "--initrd"):
        ap.add_argument(name, required=True)
    for name, allowed in choices:
        ap.add_argument(name, required=True, choices=allowed)
    return ap.parse_args()


class Session:
    def __init__(self, ruze, kernel, initrd, machine_args=(), timeout=30):
        cmd = ["-kernel", kernel, "-machine", "a4000", *machine_args, "-initrd", initrd,
               "-append", "console=ttyS0 root=/dev/ram0", "-serial", "stdio", "-timeout", "100"]
        self.c = pexpect.spawn(ruze, cmd, encoding="latin-1", timeout=timeout)
        self.c.logfile_read = sys.stdout
        self.step = "boot"

    def send(self, text):
        self.c.send(text)

    def expect(self, text):
        try:
            self.c.expect_exact(text)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            print(f"\n---- FAIL at {self.step}: {text!r} not seen ({type(e).__name__})")
            sys.exit(1)

    def run(self, line, *answers):
        self.step = line
        self.c.send(line + "\r")
        for t in answers:
            self.expect(t)
        self.expect(PROMPT)

    def poweroff(self, name):
        self.step = "poweroff"
        self.c.send("poweroff\r")
        self.c.expect(pexpect.EOF)
        self.c.close()
        if self.c.exitstatus != 0:
            print(f"\n---- FAIL: emulator exit status {self.c.exitstatus}, expected 0 (power-off)")
            sys.exit(1)
        print(f"\n{name}: ok")
