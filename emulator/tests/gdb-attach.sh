#!/bin/sh
# The debugger users attach: gdb-multiarch on the stub, with the guest's ELF for symbols.
# usage: gdb-attach.sh RUZE GDB GUEST-ELF
ruze=$1 gdb=$2 elf=$3
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$ruze" -kernel "$elf" -serial none -gdb tcp::"$port" -S -timeout 60 &
pid=$!
# Wait until the stub listens, without connecting to it (it takes one debugger): the
# kernel's table of listening sockets shows the port once it is ready.
python3 - "$port" "$pid" <<'PY' || { kill $pid 2>/dev/null; echo "FAIL: the stub never listened"; exit 1; }
import os, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
def listening():
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return True
    return False
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    if listening():
        sys.exit(0)
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit(1)
    time.sleep(0.02)
sys.exit(1)
PY
out=$(timeout 60 "$gdb" -batch -nx "$elf" -ex "set architecture powerpc:common" \
    -ex "target remote 127.0.0.1:$port" -ex "break *0x08000004" -ex "continue" \
    -ex "info registers pc lr" -ex "info registers" -ex "stepi" -ex "p/x \$r31" -ex "x/1xw 0x08000000" -ex "kill" 2>&1)
wait $pid
echo "$out"
for want in "Breakpoint 1, 0x08000004" "lr *0x8000004" "= 0x8000004" "0x8000000:	0x48000005"; do
    echo "$out" | grep -q "$want" || { echo "FAIL: '$want' not in the debugger's output"; exit 1; }
done
# Every register the debugger shows is one the stub serves.
if echo "$out" | grep -q "Could not fetch register"; then echo "FAIL: the debugger asked for a register the stub lacks"; exit 1; fi
echo PASS
