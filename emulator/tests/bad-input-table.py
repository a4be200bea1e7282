#!/usr/bin/env python3
"""Bad input to the emulator: each case must end with its exit status and a message naming the
fault, never a crash, a hang or a sanitizer report.

usage: bad-input-table.py RUZE KERNEL
"""
import os, struct, subprocess, sys, tempfile

def elf_header(machine=20, phnum=1, filesz=4, memsz=4, vaddr=0xc0000000, size=None):
    """A 32-bit big-endian executable with one loadable segment right after its headers."""
    head = b"\x7fELF\x01\x02\x01" + bytes(9)
    head += struct.pack(">HHIIIIIHHHHHH", 2, machine, 1, vaddr, 52, 0, 0, 52, 32, phnum, 40, 0, 0)
    head += struct.pack(">IIIIIIII", 1, 84, vaddr, vaddr, filesz, memsz, 7, 4)
    return head + b"\x60\x00\x00\x00"

def elf_ending_at_4gib():
    """A first segment at the link base and a second whose bss ends exactly at 4 GiB."""
    top = 0xfffff000
    head = b"\x7fELF\x01\x02\x01" + bytes(9)
    head += struct.pack(">HHIIIIIHHHHHH", 2, 20, 1, 0xc0000000, 52, 0, 0, 52, 32, 2, 40, 0, 0)
    head += struct.pack(">IIIIIIII", 1, 116, 0xc0000000, 0xc0000000, 4, 4, 7, 4)
    head += struct.pack(">IIIIIIII", 1, 116, top, top, 0, 0x100000000 - top, 6, 4)
    return head + b"\x60\x00\x00\x00"

def main():
    ruze, kernel = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    def file(name, data, size=None):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
            if size:
                f.truncate(size)
        return path
    with open(kernel, "rb") as f:
        start = f.read(4096)
    two_gb = 2 << 30
    sparse = file("sparse", b"#!/b", two_gb)
    cases = [
        # (what, arguments, exit status, words the message must hold)
        ("missing kernel", ["-kernel", os.path.join(work, "none")], 1, "No such file or directory"),
        ("kernel directory", ["-kernel", work], 1, "Is a directory"),
        ("2 GB sparse kernel", ["-kernel", sparse], 1, "not an ELF file"),
        ("kernel cut short", ["-kernel", file("cut", start[:200])], 1, "beyond the end of the file"),
        ("64-bit ELF", ["-kernel", file("elf64", b"\x7fELF\x02\x01" + start[6:200])], 1, "not a 32-bit big-endian ELF file"),
        ("other machine", ["-kernel", file("x86", elf_header(machine=3))], 1, "not a PowerPC ELF file"),
        ("no program headers", ["-kernel", file("noph", elf_header(phnum=0))], 1, "without program headers"),
        ("segment larger than RAM", ["-kernel", file("huge", elf_header(filesz=1000 << 20, memsz=1000 << 20), two_gb)],
         1, "do not fit in 64 MB of RAM"),
        ("segment past 4 GB", ["-kernel", file("wrap", elf_header(memsz=0x50000000))], 1, "32-bit address space"),
        ("segment ending at 4 GB", ["-kernel", file("top", elf_ending_at_4gib())], 1, "does not fit in board RAM"),
        ("file size over memory size", ["-kernel", file("fsz", elf_header(filesz=8, memsz=4) + bytes(4))], 1,
         "exceeds its memory size"),
        ("image below the link base", ["-kernel", file("low", elf_header(vaddr=0x00100000))], 1, "linked at 0xc0000000"),
        ("bss larger than RAM", ["-kernel", file("bss", elf_header(filesz=0, memsz=200 << 20))], 1, "do not fit"),
        # Loads (a segment without file bytes) and runs a zero word; its program check finds no
        # handler either (zeros at the vector raise it again there, for ever): stuck, not run on.
        ("segment without file bytes", ["-kernel", file("bss4k", elf_header(filesz=0, memsz=4096)), "-timeout-virtual", "1"],
         8, "guest stuck in an exception loop"),
        ("initrd larger than RAM", ["-kernel", kernel, "-initrd", sparse], 1, "more than the 64 MB of RAM"),
        ("initrd directory", ["-kernel", kernel, "-initrd", work], 1, "Is a directory"),
        ("empty initrd", ["-kernel", kernel, "-initrd", file("empty", b"")], 1, "initrd is empty"),
        ("RAM past the Zorro III space", ["-kernel", kernel, "-m", "898"], 2, "at most 896 MB"),
        ("RAM beyond any base", ["-kernel", kernel, "-m", "1024"], 2, "from 8 to 1016"),
        ("odd RAM size", ["-kernel", kernel, "-m", "33"], 2, "even number"),
        ("bad boot record", ["-kernel", kernel, "-bootinfo", "5:abc"], 2, "whole bytes"),
        ("unknown option", ["-kernel", kernel, "-frobnicate"], 2, "unknown option"),
        ("missing disk image", ["-kernel", kernel, "-hda", os.path.join(work, "none")], 1, "No such file or directory"),
        ("disk image directory", ["-kernel", kernel, "-hda", work], 1, "Is a directory"),
        ("disk image under a sector", ["-kernel", kernel, "-hdb", file("tiny", b"x" * 100)], 1, "smaller than one 512-byte sector"),
        ("floppy image of no floppy size", ["-kernel", kernel, "-fd0", file("odd.adf", b"x" * 1000)], 1, "not a floppy image"),
        ("HD image in a DD drive", ["-kernel", kernel, "-floppy", "0:" + file("hd.adf", b"", 1802240) + ",type=dd35"], 1,
         "does not fit a dd35 drive"),
        ("layout against the size", ["-kernel", kernel, "-floppy", "0:" + file("dd.adf", b"", 901120) + ",layout=msdos"], 1,
         "Amiga layout disk"),
        ("floppy image without a drive", ["-kernel", kernel, "-fd1", file("dd1.adf", b"", 901120), "-fd-type", "1:none"], 1,
         "no drive to put"),
        ("missing floppy image", ["-kernel", kernel, "-fd0", os.path.join(work, "none")], 1, "No such file or directory"),
        ("printer capture nowhere", ["-kernel", kernel, "-gvp-parallel", os.path.join(work, "no", "dir")], 1,
         "No such file or directory"),
        ("IDE disk on the A3000", ["-kernel", kernel, "-machine", "a3000", "-hda", sparse], 2, "no IDE interface on its main board"),
        ("A2232 board out of range", ["-kernel", kernel, "-a2232", "-port", "a2232.5.0=none"], 2, "boards are numbered 0-4"),
        ("A2232 port backend that cannot open", ["-kernel", kernel, "-a2232", "-port", "a2232.0.0=file:" + work], 1,
         "a2232.0.0: " + work),
        ("drive without a file", ["-kernel", kernel, "-drive", "if=buddha"], 2, "file= is required"),
        ("third Buddha channel", ["-kernel", kernel, "-drive", "file=x,if=buddha,bus=2"], 2, "has 2 channel(s)"),
        ("two drives on one position", ["-kernel", kernel, "-hda", sparse, "-drive", "file=x,unit=0"], 2, "two drives on one position"),
        ("bad geometry", ["-kernel", kernel, "-drive", "file=x,chs=10/17/63"], 2, "at most 65535/16/255"),
        ("bad multiple", ["-kernel", kernel, "-drive", "file=x,multiple=12"], 2, "power of two"),
        ("unknown fault", ["-kernel", kernel, "-drive", "file=x,fault=smoke"], 2, "fault= takes"),
        ("bad-write range backwards", ["-kernel", kernel, "-drive", "file=x,fault=bad-write:9-3"], 2, "fault=bad-write: takes"),
        ("bad-write range empty", ["-kernel", kernel, "-drive", "file=x,fault=bad-write:"], 2, "fault=bad-write: takes"),
        ("unknown IDE board", ["-kernel", kernel, "-ide-board", "gvp"], 2, "buddha, catweasel or xsurf"),
        ("ISO of partial frames", ["-kernel", kernel, "-cdrom", file("odd.iso", b"x" * 3000)], 1, "whole 2048-byte frames"),
        ("missing ISO", ["-kernel", kernel, "-cdrom", os.path.join(work, "none.iso")], 1, "No such file or directory"),
        ("cue naming a missing file", ["-kernel", kernel, "-cdrom",
         file("gone.cue", b'FILE "gone.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')], 1, "gone.bin: No such file"),
        ("bin of partial frames", ["-kernel", kernel, "-cdrom",
         file("part.cue", b'FILE "part.bin" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n') if file("part.bin", b"y" * 5000) else ""],
         1, "not whole 2352-byte frames"),
        ("malformed cue line", ["-kernel", kernel, "-cdrom",
         file("bad.cue", b'FILE "part.bin" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:75:00\n')], 1, "line 3: INDEX takes"),
        ("cue track without index", ["-kernel", kernel, "-cdrom",
         file("noidx.cue", b'FILE "part.bin" BINARY\n TRACK 01 AUDIO\n')], 1, "no INDEX 01"),
        ("unknown cue command", ["-kernel", kernel, "-cdrom", file("cmd.cue", b'FILE "part.bin" BINARY\nPLAY 1\n')], 1,
         "unknown command 'PLAY'"),
        ("disk key on a CD-ROM drive", ["-kernel", kernel, "-drive", "media=cdrom,chs=1/1/1"], 2, "not a key of an ATAPI drive"),
        ("unknown CD-ROM fault", ["-kernel", kernel, "-drive", "media=cdrom,fault=unc:3"], 2, "fault= of a CD-ROM drive takes"),
        ("media event without a drive", ["-kernel", kernel, "-media-event", "1:hdb:eject", "-hda", sparse], 1,
         "no CD-ROM drive or removable disk at gayle.0.1"),
        ("unknown removable-disk fault", ["-kernel", kernel, "-drive", "media=atapi-disk,fault=toc-out-of-order"], 2,
         "fault= of a removable disk takes"),
        ("tray event on a removable disk", ["-kernel", kernel, "-drive", "media=atapi-disk", "-media-event", "1:hda:close"],
         1, "a removable disk has no tray"),
        ("changer slot past its slots", ["-kernel", kernel, "-drive", "media=cdrom,slots=2,file3=x.iso"], 2,
         "names a slot past slots="),
        ("media event with a bad position", ["-kernel", kernel, "-media-event", "1:hde:eject"], 2, "hda-hdd or IF.BUS.UNIT"),
        ("media event inserting a missing disc", ["-kernel", kernel, "-drive", "media=cdrom", "-media-event",
         "1:hda:insert=" + os.path.join(work, "none.iso")], 1, "No such file or directory"),
        ("disk log in a missing folder", ["-kernel", kernel, "-hda", sparse, "-disk-log", os.path.join(work, "no", "log")],
         1, "No such file or directory"),
    ]
    failed = 0
    for what, args, status, words in cases:
        try:
            p = subprocess.run([ruze, "-serial", "none"] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            out, got = (p.stdout + p.stderr).decode("latin-1"), p.returncode
        except subprocess.TimeoutExpired:
            out, got = "", "a hang"
        bad = got != status or words not in out or "Sanitizer" in out or "runtime error" in out
        print(("FAIL " if bad else "ok   ") + f"{what}: exit {got}: {out.strip()[:300]}")
        failed += bad
    for name in os.listdir(work):
        os.unlink(os.path.join(work, name))
    os.rmdir(work)
    print(f"{len(cases) - failed} of {len(cases)} cases as expected")
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
