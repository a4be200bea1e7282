#!/usr/bin/env bash
# Runs a guest test program under qemu's user-mode PowerPC model. Passes when the program
# exits with 0 and its last line reads "N passed, 0 failed" with N > 0.
set -u
qemu=$1 program=$2
shift 2
out=$("$qemu" "$program" "$@" 2>&1)
rc=$?
printf '%s\n' "$out"
if [ $rc -ne 0 ]; then
    echo "qemu-run: $program exited with status $rc" >&2
    exit 1
fi
last=$(printf '%s\n' "$out" | tail -n 1)
if ! [[ $last =~ ^[1-9][0-9]*\ passed,\ 0\ failed$ ]]; then
    echo "qemu-run: no \"N passed, 0 failed\" line at the end" >&2
    exit 1
fi
