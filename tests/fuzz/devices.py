"""The machine of the device fuzzer: every device model the emulator has, attached with
throwaway images and file or null backends, and the device nodes the guest fuzzes."""
import os, shutil, subprocess, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peer  # noqa: E402
from peer import block, char  # noqa: E402

# Open to everyone: the unprivileged batches reach the drivers too. The console (ttyS0, from
# the base nodes) stays root's.
NODES = (
    block("hda", 3, 0, 0o666), block("hda1", 3, 1, 0o666), block("hdb", 3, 64, 0o666),
    block("hdc", 22, 0, 0o666), block("fd0", 2, 0, 0o666), block("fd1", 2, 1, 0o666),
    block("loop0", 7, 0, 0o666), block("loop1", 7, 1, 0o666),
    char("cua0", 5, 64, 0o666), char("ttyS1", 4, 65, 0o666), char("ttyS2", 4, 66, 0o666),
    char("cua1", 5, 65, 0o666), char("ttyY0", 224, 0, 0o666), char("ttyY1", 224, 1, 0o666),
    char("cuy0", 225, 0, 0o666), char("ptmx", 5, 2, 0o666), char("ptyp0", 2, 0, 0o666),
    char("ttyp0", 3, 0, 0o666), char("ptyp1", 2, 1, 0o666), char("tty", 5, 0, 0o666),
    char("tty0", 4, 0, 0o620), char("tty1", 4, 1, 0o666), char("tty2", 4, 2, 0o666),
    char("vcs1", 7, 1, 0o666), char("vcsa1", 7, 129, 0o666), char("dsp", 14, 3, 0o666),
    char("mixer", 14, 0, 0o666), char("audio", 14, 4, 0o666), char("rawctl", 162, 0, 0o600),
    char("raw1", 162, 1, 0o666), char("rtc", 10, 135, 0o666), char("random", 1, 8, 0o666),
    char("urandom", 1, 9, 0o666), char("zero", 1, 5, 0o666),
)
MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-O", "none,filetype,sparse_super"]
ZIP = "IOMEGA ZIP 100 ATAPI"


def copies(userland):
    """modprobe, which the sound registry's opens run: without it each prints a line that the
    slow console takes its time over."""
    return [(os.path.join(userland, "modprobe"), "sbin/modprobe")]


def make_iso(tmp):
    """A small disc: xorriso or genisoimage where installed, else any file of 2048-byte frames."""
    iso = os.path.join(tmp, "disc.iso")
    root = os.path.join(tmp, "isoroot")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello from the host\n")
    for tool, args in (("xorriso", ["-as", "mkisofs"]), ("genisoimage", [])):
        if shutil.which(tool):
            subprocess.run([tool] + args + ["-quiet", "-R", "-V", "FUZZCD", "-o", iso, root],
                           check=True, capture_output=True)
            return iso
    with open(iso, "wb") as f:
        f.write(bytes(i & 0xff for i in range(2048 * 64)))
    return iso


def machine(tmp):
    """The emulator's arguments and the kernel command-line words of a device-fuzz boot."""
    disk = os.path.join(tmp, "hda.img")
    peer.make_disk(disk, 8192, tmp, 2048, 6144, MKE2FS)
    zip_disk = os.path.join(tmp, "zip.img")
    with open(zip_disk, "wb") as f:
        f.truncate(4096 * 512)
    adf = os.path.join(tmp, "fd0.adf")
    with open(adf, "wb") as f:
        f.write(bytes(901120))
    out = lambda name: os.path.join(tmp, name)
    args = ["-drive", "file=" + disk,
            "-drive", "media=atapi-disk,file=%s,bus=0,unit=1,model=%s" % (zip_disk, ZIP),
            "-cdrom", make_iso(tmp),
            "-fd0", adf,
            "-parallel", out("printer.out"), "-gvp-parallel", out("gvp-printer.out"),
            "-a2232", "-ioblix", "-ioblix", "uarts=2",
            "-port", "a2232.0.0=file:" + out("a2232.out"), "-port", "a2232.0.1=none",
            "-port", "ioblix.0.0=file:" + out("ioblix.out"), "-port", "ioblix.0.1=none"]
    return args, "ide=doubler fuzz_devices=1"
