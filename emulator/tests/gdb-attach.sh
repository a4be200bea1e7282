#!/bin/sh
# The debugger users attach: gdb-multiarch on the stub, with the guest's ELF for symbols.
# usage: gdb-attach.sh RUZE GDB GUEST-ELF
ruze=$1 gdb=$2 elf=$3
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$ruze" -kernel "$elf" -serial none -gdb tcp::"$port" -S -timeout 60 &
pid=$!
sleep 0.3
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
