#!/bin/sh
# The SCRIPTS assembler on small sources: the words of each form it knows, and a clear
# error (with the line) for sources it must refuse.
asm="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

cat > "$dir/good.scr" <<'SRC'
EXTERNAL buf
ENTRY start, tail
start:
    MOVE 4, buf + 2, WHEN DATA_IN
    MOVE FROM 0x40, WHEN MSG_OUT
    SELECT ATN FROM 0x3c, tail
    JUMP tail, WHEN NOT DATA_IN
    INT 0x01020000, IF 0x07
    JUMP start, IF 0x01 AND MASK 0x80
    MOVE SCRATCH1 + 0xff TO SCRATCH1 WITH CARRY
    MOVE SFBR TO SBCL
    MOVE 0x12 TO CTEST7
    MOVE MEMORY 4, buf, tail
    CLEAR ACK AND ATN
AT 0x60
tail:
    RETURN
SRC
if ! "$asm" "$dir/good.scr" "$dir/good.h" t >"$dir/out" 2>&1; then
    echo "FAIL: good source refused:"; cat "$dir/out"; fail=1
else
    for want in "0x09000004, 0x00000002" "0x1e000000, 0x00000040" "0x4300003c, 0x00000060" \
                "0x81030000, 0x00000060" "0x980c0007, 0x01020000" "0x800c8001, 0x00000000" \
                "0x7f35ff00" "0x6a0b0000" "0x781b1200" "0xc0000004, 0x00000000, 0x00000060" \
                "0x60000048" "0x90080000"; do
        tr -d '\n' < "$dir/good.h" | tr -s ' ' | grep -Eq "$(echo "$want" | sed 's/, /, ?/g')" || {
            echo "FAIL: $want not in the program"; fail=1; }
    done
    grep -q "entry_tail = 0x60;" "$dir/good.h" || { echo "FAIL: entry offset of tail"; fail=1; }
    grep -q "uses_buf\[2\] = {1, 19}" "$dir/good.h" || { echo "FAIL: uses of buf"; grep uses_buf "$dir/good.h"; fail=1; }
fi

bad() {   # name, expected message, source
    printf '%s\n' "$3" > "$dir/$1.scr"
    if "$asm" "$dir/$1.scr" "$dir/$1.h" t >"$dir/$1.out" 2>&1; then
        echo "FAIL: $1 accepted"; fail=1
    elif ! grep -q "$2" "$dir/$1.out"; then
        echo "FAIL: $1 said:"; cat "$dir/$1.out"; fail=1
    fi
}
bad unknown-symbol "2: unknown symbol nowhere" "    NOP
    JUMP nowhere"
bad at-behind "behind the program" "    NOP
    NOP
AT 4"
bad two-labels "label defined twice" "a: NOP
a: NOP"
bad register-to-register "only through SFBR" "    MOVE SCRATCH0 TO DSA0"
bad byte-too-big "needs a byte" "    MOVE 0x123 TO SCRATCH0"
bad zero-count "block move count" "    MOVE 0, 0, WHEN DATA_IN"
bad no-phase "phase expected" "    MOVE 1, 0, WHEN SOMETIME"
bad unknown-insn "unknown instruction" "    FROB 1"
bad two-addresses "only one address" "EXTERNAL x, y
    JUMP x + y"
[ $fail = 0 ] && echo "scripts assembler: all cases passed"
exit $fail
