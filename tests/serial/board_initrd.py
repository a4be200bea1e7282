"""The small initrd of the serial-board peer tests: init, the shell, echo and one guest
program, with the console, the first serial port and the board ports' device nodes."""
import os, subprocess


def make_initrd(userland, tmp, program, nodes):
    """nodes: (name, major, minor) of the board ports."""
    stage = os.path.join(tmp, "stage")
    for d in ("sbin", "bin", "test", "dev", "proc", "tmp"):
        os.makedirs(os.path.join(stage, d), exist_ok=True)
    for src, dst in (("init", "sbin/init"), ("sh", "bin/sh"), ("echo", "bin/echo"), (program, "test/" + program)):
        with open(os.path.join(userland, src), "rb") as f, open(os.path.join(stage, dst), "wb") as g:
            g.write(f.read())
        os.chmod(os.path.join(stage, dst), 0o755)
    image = os.path.join(tmp, "initrd.ext2")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0",
                    "-E", "root_owner=0:0", "-d", stage, image, "1024"], check=True, capture_output=True)
    script = "cd /dev\nmknod console c 5 1\nsif console mode 020600\nmknod ttyS0 c 4 64\n" \
             "sif ttyS0 mode 020620\nmknod null c 1 3\nsif null mode 020666\n"
    for name, major, minor in nodes:
        script += f"mknod {name} c {major} {minor}\nsif {name} mode 020666\n"
    subprocess.run(["debugfs", "-w", "-f", "-", image], input=script, text=True, check=True,
                   capture_output=True)
    return image
