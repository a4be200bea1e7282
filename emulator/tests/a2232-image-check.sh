#!/usr/bin/env bash
# The step that turns the assembled board program into its image refuses a program of the
# wrong size or with a reset vector that misses 0x3800, with a message saying so.
set -u
python=$1 script=$2 dir=$3
mkdir -p "$dir"
fail=0
expect_refusal() {   # FILE TEXT
    if out=$("$python" "$script" "$1" "$dir/image" "$dir/image.h" 2>&1); then
        echo "accepted $1"; fail=1
    elif [[ $out != *"$2"* ]]; then
        echo "refused $1 saying '$out', expected '$2'"; fail=1
    fi
}
head -c 2047 /dev/zero > "$dir/short.bin"
expect_refusal "$dir/short.bin" "holds 2047 bytes, the board program must be exactly 2048"
head -c 2049 /dev/zero > "$dir/long.bin"
expect_refusal "$dir/long.bin" "holds 2049 bytes"
head -c 2048 /dev/zero > "$dir/vector.bin"
expect_refusal "$dir/vector.bin" "the reset vector points to 0x0000, not 0x3800"
# A good program is taken, with the load offset in front, big-endian.
{ head -c 2044 /dev/zero; printf '\x00\x38\x00\x00'; } > "$dir/good.bin"
"$python" "$script" "$dir/good.bin" "$dir/image" "$dir/image.h" || { echo "refused a good program"; fail=1; }
[[ $(head -c 2 "$dir/image" | od -An -tx1 | tr -d ' ') == 3800 && $(stat -c %s "$dir/image") == 2050 ]] ||
    { echo "the image does not start with 38 00 or is not 2050 bytes"; fail=1; }
exit $fail
