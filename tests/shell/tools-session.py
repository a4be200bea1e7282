#!/usr/bin/env python3
"""The small tools at the prompt, each checked against what the host computes from the same
data: cksum against the host's cksum, wc, head, grep and cmp against counts made here, df
against dumpe2fs after poweroff, chmod, chown and mknod against debugfs, losetup with an
offset into a host-made volume, swapon/swapoff on a host-made swap disk, uname, true, false.

usage: tools-session.py --ruze R --kernel K --initrd IMG"""
import os, random, re, struct, subprocess, sys, tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from console_session import Session, PROMPT, arguments

a = arguments()
failed = []


def host(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


with tempfile.TemporaryDirectory() as tmp:
    stage = os.path.join(tmp, "stage")
    os.makedirs(stage)
    rnd = random.Random(71)
    data = bytes(rnd.randrange(256) for _ in range(100_000))
    open(os.path.join(stage, "data"), "wb").write(data)
    # The same but one byte, and a cut copy: cmp's two kinds of difference.
    changed = bytearray(data)
    changed[70_000] ^= 0x55
    open(os.path.join(stage, "data2"), "wb").write(changed)
    open(os.path.join(stage, "short"), "wb").write(data[:5000])
    words = ["line %d %s" % (i, "needle" if i % 7 == 3 else "hay") for i in range(1, 301)]
    text = "\n".join(words) + "\n"
    open(os.path.join(stage, "words"), "w").write(text)
    # A volume 4 KB into its file, for losetup's offset.
    inner_stage = os.path.join(tmp, "inner")
    os.makedirs(inner_stage)
    open(os.path.join(inner_stage, "hello"), "w").write("inside the loop\n")
    inner = os.path.join(tmp, "inner.ext2")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-d", inner_stage, inner,
                    "256"], check=True)
    with open(os.path.join(stage, "inner.img"), "wb") as f:
        f.write(b"\x5a" * 4096 + open(inner, "rb").read())
    disk = os.path.join(tmp, "disk.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0",
                    "-d", stage, disk, "8M"], check=True)
    # A swap disk; the host writes the header's numbers little-endian, the kernel reads them
    # big-endian.
    swap = os.path.join(tmp, "swap.img")
    open(swap, "wb").write(b"\xaa" * (256 * 4096))
    subprocess.run(["mkswap", swap], check=True, capture_output=True)
    with open(swap, "r+b") as f:
        header = bytearray(f.read(4096))
        version, last, bad = struct.unpack_from("<III", header, 1024)
        struct.pack_into(">III", header, 1024, version, last, bad)
        f.seek(0)
        f.write(header)

    # A whole line of output: the guest's newline comes through two terminals as "\r\r\n".
    crc = lambda name: host("cksum", os.path.join(stage, name)).split()[:2]
    needles = [(i + 1, w) for i, w in enumerate(words) if "needle" in w]
    first_newlines = data[:70_000].count(b"\n")

    s = Session(a.ruze, a.kernel, a.initrd, machine_args=("-hda", disk, "-hdb", swap))
    run = s.run
    s.expect(PROMPT)
    run("uname -a", "Tavek ", " 2.4.20-ruze ", " ppc")
    run("uname -r", "\n2.4.20-ruze\r")
    run("true; echo s $?; false; echo s $?", "s 0", "s 1")
    run("mount -t ext2 /dev/hda /mnt; echo s $?", "s 0")
    c, n = crc("data")
    run("cksum /mnt/data", "%s %s /mnt/data" % (c, n))
    c, n = crc("words")
    run("cat /mnt/words | cksum", "\n%s %s\r" % (c, n))
    run("wc /mnt/words /mnt/data",
        "%8d%8d%8d /mnt/words" % (text.count("\n"), len(text.split()), len(text)),
        "%8d%8d%8d /mnt/data" % (data.count(b"\n"), len(data.split()), len(data)),
        "%8d%8d%8d total" % (text.count("\n") + data.count(b"\n"),
                             len(text.split()) + len(data.split()), len(text) + len(data)))
    head3 = subprocess.run(["cksum"], input="\n".join(words[:3]) + "\n", capture_output=True,
                           text=True).stdout.split()
    run("head -n 3 /mnt/words | cksum", "\n%s %s\r" % tuple(head3))
    run("head /mnt/words | wc -l", "\n      10\r")
    run("grep -c needle /mnt/words", "\n%d\r" % len(needles))
    run("grep -n needle /mnt/words | head -n 2", *("%d:%s" % p for p in needles[:2]))
    run("grep -v needle /mnt/words | wc -l", "\n%8d\r" % (len(words) - len(needles)))
    run("grep nothing-like-it /mnt/words; echo s $?", "s 1")
    run("grep x /mnt/absent; echo s $?", "grep: /mnt/absent: No such file or directory", "s 2")
    run("cp /mnt/data /mnt/copy && cmp /mnt/data /mnt/copy; echo s $?", "s 0")
    run("cmp /mnt/data /mnt/data2; echo s $?",
        "/mnt/data /mnt/data2 differ: byte 70001, line %d" % (first_newlines + 1), "s 1")
    run("cmp /mnt/data /mnt/short; echo s $?", "cmp: EOF on /mnt/short after byte 5000", "s 1")
    run("chmod 640 /mnt/copy && chown 12:34 /mnt/copy; echo s $?", "s 0")
    run("chmod 9 /mnt/copy; echo s $?", "chmod: 9: not an octal mode", "s 2")
    run("chown x /mnt/copy; echo s $?", "chown: x: not UID or UID:GID in numbers", "s 2")
    run("mknod /mnt/nul c 1 3 && mknod /mnt/pipe p && echo hi > /mnt/nul; echo s $?", "s 0")
    run("mknod /mnt/bad b 1 300; echo s $?", "mknod: major and minor numbers are 0 to 255", "s 2")
    run("mkdir /tmp/in && losetup /dev/loop3 /mnt/inner.img 4096 && mount -t ext2 -r /dev/loop3 /tmp/in"
        " && cat /tmp/in/hello", "inside the loop")
    run("losetup /dev/loop3", "/dev/loop3: ", "offset 4096")
    run("umount /tmp/in && losetup -d /dev/loop3; echo s $?", "s 0")
    run("losetup /dev/loop3; echo s $?", "losetup: /dev/loop3: ", "s 1")
    # Nodes from the drivers' lists.
    run("dd if=/dev/urandom of=/tmp/r bs=16 count=1 && wc -c /tmp/r", "      16 /tmp/r")
    run("swapon /dev/hdb; free | grep Swap")
    out = s.c.before
    m = re.search(r"Swap:\s+(\d+)", out)
    if not m or int(m.group(1)) < 900:
        failed.append("free shows no swap after swapon: %r" % out)
    run("swapoff /dev/hdb; free | grep Swap")
    m = re.search(r"Swap:\s+(\d+)", s.c.before)
    if not m or int(m.group(1)) != 0:
        failed.append("free still shows swap after swapoff: %r" % s.c.before)
    run("swapon /mnt/words; echo s $?", "swapon: /mnt/words: ", "s 1")
    run("sync; df | grep /mnt")
    m = re.search(r"/dev/hda\s+(\d+)\s+(\d+)\s+(\d+) /mnt", s.c.before)
    df_line = s.c.before
    # A mount table far longer than one read: df lists every volume to the last.
    run("P=/tmp/" + "m" * 200)
    for first in range(0, 45, 15):
        run("; ".join("mkdir ${P}%02d && mount -t tmpfs none ${P}%02d" % (n, n) for n in range(first, first + 15)))
    run("wc -c /proc/mounts; df | grep -c mmmmm; df | grep -c m44")
    if not re.search(r"\n\s*45\s*\n\s*1\s", s.c.before):
        failed.append("df did not list all 45 mounts of a long table: %r" % s.c.before)
    s.poweroff("tools")

    state = host("dumpe2fs", "-h", disk)
    free = int(re.search(r"Free blocks:\s+(\d+)", state).group(1))
    if not m:
        failed.append("df printed no line for /dev/hda: %r" % df_line)
    elif int(m.group(3)) != free:
        failed.append("df's available %s is not dumpe2fs's free count %d" % (m.group(3), free))
    fsck = subprocess.run(["e2fsck", "-fn", disk], capture_output=True, text=True)
    if fsck.returncode != 0:
        failed.append("e2fsck -fn: " + fsck.stdout + fsck.stderr)
    st = host("debugfs", "-R", "stat /copy", disk)
    if not re.search(r"Mode:\s+0640", st) or not re.search(r"User:\s+12\s+Group:\s+34", st):
        failed.append("chmod/chown not on disk:\n" + st)
    st = host("debugfs", "-R", "stat /nul", disk)
    if "Type: character special" not in st or not re.search(r"Device major/minor number: 01:03", st):
        failed.append("mknod c 1 3 not on disk:\n" + st)
    if "Type: FIFO" not in host("debugfs", "-R", "stat /pipe", disk):
        failed.append("mknod p made no FIFO")

for f in failed:
    print("---- FAIL: " + f)
sys.exit(1 if failed else 0)
