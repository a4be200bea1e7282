#!/bin/sh
# The emulator built with the address and undefined-behaviour sanitizers in a build directory
# of its own (only its target), then a boot and the bad-input table under it: any report fails.
# usage: sanitizers.sh SOURCE-DIR BUILD-DIR KERNEL
set -eu
src=$1 dir=$2 kernel=$3
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRUZE_SANITIZE=ON >"$dir.log" 2>&1 ||
        { cat "$dir.log"; exit 1; }
fi
cmake --build "$dir" --target ruze -j "$(nproc)" >>"$dir.log" 2>&1 || { tail -40 "$dir.log"; exit 1; }
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=99
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=99
out=$("$dir/ruze" -kernel "$kernel" -serial stdio -nographic -append "debug=ser root=/dev/ram0" 2>&1) && status=0 || status=$?
echo "$out" | tail -5
if [ "$status" != 5 ] || echo "$out" | grep -q "Sanitizer\|runtime error"; then
    echo "FAIL: the boot under the sanitizers ended with status $status (5 expected: the missing-root panic)"
    echo "$out" | grep -A30 "Sanitizer\|runtime error" | head -60
    exit 1
fi
python3 "$src/emulator/tests/bad-input-table.py" "$dir/ruze" "$kernel"
