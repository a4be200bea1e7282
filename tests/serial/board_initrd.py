"""The small initrd of the serial-board peer tests: init, the shell, echo and one guest
program, with the console, the first serial port and the board ports' device nodes."""
import os, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402


def make_initrd(userland, tmp, program, nodes):
    """nodes: (name, major, minor) of the board ports."""
    return peer.make_initrd(tmp, peer.programs(userland, program, bins=("sh", "echo")),
                            [peer.char(name, major, minor, 0o666) for name, major, minor in nodes],
                            dirs=("sbin", "bin", "test", "dev", "proc", "tmp"))


def board_arguments():
    return peer.arguments("--ruze", "--kernel", "--userland").parse_args()


def board_command(a, image, boards, ports, events, program, virtual_seconds="600"):
    """The emulator's command line: the given board options, every port on a pty, the line
    events, and the guest program named on the kernel command line. The scripted peers keep no
    timers of their own and the line events are set in emulated time, so the run is not paced
    to the host clock (paced, the ports' floods at their line rates take minutes)."""
    cmd = [a.ruze, "-kernel", a.kernel, "-initrd", image, "-serial", "stdio", "-nographic",
           "-timeout-virtual", virtual_seconds, "-pace", "off"] + boards
    for port in ports:
        cmd += ["-port", port + "=pty"]
    for e in events:
        cmd += ["-port-event", e]
    return cmd + ["-append", "console=ttyS0 root=/dev/ram0 " + program]
