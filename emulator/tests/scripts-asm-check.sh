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

# The 53C770's forms, two areas with their classes, and the padding of an area to its SIZE.
cat > "$dir/c770.scr" <<'SRC'
CHIP 770
ABSOLUTE NCB = 0x40000000
ABSOLUTE REGS = 0x60000000
ENTRY start, here, far
AREA script CLASS 5 SIZE 0x60
start:
    JUMP REL(here)
    SELECT ATN 9, REL(start)
    SELECT FROM 0x18, far
    INTFLY 0x30, IF NOT CARRY
here:
    CALL REL(start), WHEN MSG_IN
    MOVE GPREG & 0xef TO GPREG
    MOVE SCRATCHA1 | SFBR TO SCRATCHA1
    MOVE MEMORY 1, NCB + 0x22, REGS + 0x06
    WAIT RESELECT REL(start)
    SET CARRY
AREA scripth CLASS 8
far:
    JUMP start
    MOVE MEMORY NO FLUSH 4, NCB, REGS + 0x10
SRC
if ! "$asm" "$dir/c770.scr" "$dir/c770.h" t >"$dir/out" 2>&1; then
    echo "FAIL: 53C770 source refused:"; cat "$dir/out"; fail=1
else
    for want in "0x80880000, 0x00000018" "0x45090000, 0x00fffff0" "0x42000018, 0x80000000" \
                "0x98300000, 0x00000030" "0x8f8b0000, 0x00ffffd8" "0x7c07ef00" "0x7ab50000" \
                "0xc0000001, 0x40000022, 0x60000006" "0x54000000, 0x00ffffb4" "0x58000400" \
                "0x80080000, 0x50000000" "0xc1000004, 0x40000000, 0x60000010"; do
        tr -d '\n' < "$dir/c770.h" | tr -s ' ' | grep -Eq "$(echo "$want" | sed 's/, /, ?/g')" || {
            echo "FAIL: $want not in the 53C770 program"; fail=1; }
    done
    grep -q "script_bytes = 96;" "$dir/c770.h" || { echo "FAIL: script not padded to its SIZE"; fail=1; }
    grep -q "scripth_bytes = 20;" "$dir/c770.h" || { echo "FAIL: scripth size"; fail=1; }
    grep -q "constexpr unsigned int far = 0x0;" "$dir/c770.h" || { echo "FAIL: far's offset in its own area"; fail=1; }
    grep -q "constexpr unsigned int here = 0x20;" "$dir/c770.h" || { echo "FAIL: here's offset"; fail=1; }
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
bad c770-lanes "differ in their low two bits" "CHIP 770
AREA s CLASS 5
    MOVE MEMORY 1, 0x40000001, 0x60000000"
bad c770-rel-across "REL to a label in another area" "CHIP 770
AREA a CLASS 5
x: NOP
AREA b CLASS 8
    JUMP REL(x)"
bad c770-oversize "more than its SIZE" "CHIP 770
AREA a CLASS 5 SIZE 8
    NOP
    NOP"
bad c770-no-area "lies in an AREA" "CHIP 770
    NOP"
bad c770-id "target id 0-15" "CHIP 770
AREA a CLASS 5
    SELECT ATN 16, 0"
bad c710-intfly "unknown instruction INTFLY" "    INTFLY 1"
bad c710-area "AREA needs CHIP 770" "AREA a CLASS 5"
[ $fail = 0 ] && echo "scripts assembler: all cases passed"
exit $fail
