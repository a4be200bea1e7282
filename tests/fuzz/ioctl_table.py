#!/usr/bin/env python3
"""Writes the device fuzzer's table of ioctl commands: every command number that a driver's
ioctl routine tests for (its "case NAME:" labels and "cmd == NAME" tests), with the value the
headers give NAME, as C initialisers {value, "NAME"}.

usage: ioctl_table.py SOURCE_ROOT OUTPUT
"""
import os, re, sys

FOLDERS = ("drivers", "fs")
HEADERS = ("include", "drivers", "fs")
DEFINITION = re.compile(r"\b([A-Z][A-Z0-9_]+)\s*=\s*(0x[0-9a-fA-F]+|\d+)u?\b")
FUNCTION = re.compile(r"^[A-Za-z].*\b(\w*ioctl\w*)\s*\(")
SWITCH = re.compile(r"\bswitch \((?:cmd|command)\)\s*\{")
CASE = re.compile(r"\bcase\s+([A-Z][A-Z0-9_]+|0x[0-9a-fA-F]+)\s*:")
DECLARED = ("HDIO_", "BLK_", "CDROM", "DVD_", "LOOP_", "TTY_", "SERIAL_", "PTY_", "RAW_", "RTC_",
            "AFLOPPY_")
TEST = re.compile(r"\b(?:cmd|command)\s*[!=]=\s*([A-Z][A-Z0-9_]+)\b")


def sources(root, folders, suffixes):
    for folder in folders:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for n in sorted(names):
                if n.endswith(suffixes):
                    yield os.path.join(base, n)


def switch_body(text, start):
    depth, i = 1, start
    while i < len(text) and depth:
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        i += 1
    return text[start:i]


def commands(path):
    """The names and numbers the ioctl routines of one file test cmd against."""
    found, function = [], None
    text = open(path, encoding="utf-8", errors="replace").read()
    offsets = [0]
    for line in text.split("\n"):
        offsets.append(offsets[-1] + len(line) + 1)
    lines = text.split("\n")
    for number, line in enumerate(lines):
        m = FUNCTION.match(line)
        if m:
            function = m.group(1)
        if not function:
            continue
        found += TEST.findall(line)
        s = SWITCH.search(line)
        if s:
            found += CASE.findall(switch_body(text, offsets[number] + s.end()))
    return found


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().split("\n")[-1])
        return 2
    root, out = sys.argv[1], sys.argv[2]
    values = {}
    for path in sources(root, HEADERS[:1], (".h",)):
        for name, value in DEFINITION.findall(open(path, encoding="utf-8", errors="replace").read()):
            values.setdefault(name, int(value, 16) if value.startswith("0x") else int(value))
    declared = dict(values)
    for path in sources(root, HEADERS, (".h", ".cpp")):
        for name, value in DEFINITION.findall(open(path, encoding="utf-8", errors="replace").read()):
            values.setdefault(name, int(value, 16) if value.startswith("0x") else int(value))
    table = {}
    for path in sources(root, FOLDERS, (".cpp",)):
        for name in commands(path):
            value = int(name, 16) if name.startswith("0x") else values.get(name)
            # Small numbers are sub-commands and modes, not ioctl commands.
            if value is not None and value >= 0x100 and value <= 0xffffffff:
                if value not in table or table[value].startswith("0x"):
                    table[value] = name
    # The commands the headers declare for user programs, some served through tables.
    for name, value in declared.items():
        if name.startswith(DECLARED) and 0x100 <= value <= 0xffffffff:
            if value not in table or table[value].startswith("0x"):
                table[value] = name
    text = "/* Written by tests/fuzz/ioctl_table.py from the drivers' ioctl routines. */\n"
    text += "".join('{%#xu, "%s"},\n' % (v, table[v]) for v in sorted(table))
    if not os.path.exists(out) or open(out).read() != text:
        os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
        with open(out, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
