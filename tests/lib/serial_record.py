"""Reads the emulator's serial record files (-serial-record, -port NAME=...,record=FILE):
runs of bytes the machine sent (type 1) and received (type 2), each with a 2-byte length,
between time steps (5: 4 bytes, 6: 1 byte, tenths of a second) and a start time (7)."""
import shutil, struct, subprocess

PPPDUMP = shutil.which("pppdump") or "/usr/sbin/pppdump"


def read(path):
    """The runs of the record as (direction, tenths of a second from the start, bytes), with
    direction "sent" or "rcvd"; raises ValueError on a record it cannot read."""
    data = open(path, "rb").read()
    runs, t, i = [], 0, 0
    while i < len(data):
        kind = data[i]
        if kind in (1, 2):
            if i + 3 > len(data):
                raise ValueError("run cut short at %d" % i)
            n = struct.unpack_from(">H", data, i + 1)[0]
            if i + 3 + n > len(data):
                raise ValueError("run cut short at %d" % i)
            runs.append(("sent" if kind == 1 else "rcvd", t, data[i + 3:i + 3 + n]))
            i += 3 + n
        elif kind in (5, 7):
            if i + 5 > len(data):
                raise ValueError("stamp cut short at %d" % i)
            if kind == 5:
                t += struct.unpack_from(">I", data, i + 1)[0]
            i += 5
        elif kind == 6:
            if i + 2 > len(data):
                raise ValueError("stamp cut short at %d" % i)
            t += data[i + 1]
            i += 2
        elif kind in (3, 4):
            i += 1
        else:
            raise ValueError("record type %d at %d" % (kind, i))
    return runs


def stream(path, direction):
    """All the bytes of one direction, in order."""
    return b"".join(b for d, _, b in read(path) if d == direction)


def pppdump(path):
    """pppdump's re-framing of both directions: (its output, packets per direction, bad FCS
    per direction; an aborted frame counts as one)."""
    r = subprocess.run([PPPDUMP, "-p", path], capture_output=True, text=True, errors="replace")
    out = r.stdout + r.stderr
    packets, bad, last = {"sent": 0, "rcvd": 0}, {"sent": 0, "rcvd": 0}, None
    for line in out.splitlines():
        if line[:4] in packets:
            last = line[:4]
            packets[last] += 1
        elif "BAD FCS" in line and last:
            bad[last] += 1
    return out, packets, bad


def tshark(path, *fields):
    """tshark's decode of the record: one line per packet (summary, or the fields given)."""
    cmd = ["tshark", "-r", path]
    if fields:
        cmd += ["-T", "fields"] + [x for f in fields for x in ("-e", f)]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    return r.returncode, r.stdout, r.stderr
