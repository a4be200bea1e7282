#!/usr/bin/env bash
# The shell and the tools under qemu's user-mode PowerPC model, which runs each program on the
# host's system calls but cannot start a PowerPC program from inside one: so the shell is
# checked on what it does itself (parsing, variables, built-ins, its error messages), and
# each tool on its own. Prints "N passed, N failed".
set -u
qemu=$1 bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
passed=0 failed=0

# check NAME EXPECTED-OUTPUT EXPECTED-STATUS PROGRAM ARGS...
check() {
    local name=$1 want=$2 want_rc=$3
    shift 3
    local got rc
    got=$("$qemu" "$bin/$1" "${@:2}" 2>&1 < /dev/null)
    rc=$?
    if [ "$got" == "$want" ] && [ "$rc" == "$want_rc" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s: status %s (want %s)\n--- got:\n%s\n--- want:\n%s\n' \
            "$name" "$rc" "$want_rc" "$got" "$want"
    fi
}

# checkin NAME EXPECTED-OUTPUT EXPECTED-STATUS INPUT PROGRAM ARGS...: with INPUT on stdin.
checkin() {
    local name=$1 want=$2 want_rc=$3 input=$4
    shift 4
    local got rc
    got=$(printf '%s' "$input" | "$qemu" "$bin/$1" "${@:2}" 2>&1)
    rc=$?
    if [ "$got" == "$want" ] && [ "$rc" == "$want_rc" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s: status %s (want %s)\n--- got:\n%s\n--- want:\n%s\n' \
            "$name" "$rc" "$want_rc" "$got" "$want"
    fi
}

mkdir -p "$work/d/sub"

# The shell on its own: variables expand when their pipeline runs, && and || pick, cd and
# pwd work on the shell itself, a built-in's output can be redirected.
check sh-exit-status "" 5 sh -c 'X=5; exit $X'
check sh-expands-in-order "$work/d/sub" 0 sh -c "D=$work/d; cd \$D/sub; pwd"
nocd="sh: cd: /nonexistent: No such file or directory"
check sh-and-or "$nocd
$nocd
$work/d" 0 sh -c "cd /nonexistent && cd /; cd /nonexistent || cd $work/d; pwd"
check sh-and-or-chain "$nocd
$work/d" 0 sh -c "cd /nonexistent && cd / || cd $work/d; pwd"
check sh-status-variable "" 1 sh -c 'cd /nonexistent 2>/dev/null; exit $?'
check sh-quotes "$work/d/sub" 0 sh -c "cd '$work/d'\"/sub\"; pwd"
check sh-redirect-builtin "$work" 0 sh -c "pwd > out; cd d; cd ..; pwd"
[ "$(cat "$work/out" 2>/dev/null)" == "$work" ] && passed=$((passed + 1)) ||
    { failed=$((failed + 1)); echo "FAIL sh-redirect-file: $(cat "$work/out" 2>&1)"; }
check sh-append "" 0 sh -c "pwd >> out"
[ "$(wc -l < "$work/out")" == 2 ] && passed=$((passed + 1)) ||
    { failed=$((failed + 1)); echo "FAIL sh-append-file"; }
check sh-unbalanced-quotes "sh: unbalanced quotes" 2 sh -c "cd 'nowhere"
check sh-syntax "sh: syntax error" 2 sh -c "| pwd"
check sh-dangling-and "sh: syntax error" 2 sh -c "pwd &&"
check sh-redirect-without-file "sh: redirection without a file" 2 sh -c "pwd >"
check sh-cd-missing "sh: cd: /nonexistent: No such file or directory" 1 sh -c "cd /nonexistent"
long=$(head -c 10000 /dev/zero | tr '\0' 'x')
checkin sh-long-line-and-goes-on "sh: line too long (more than 4095 characters)
sh: unbalanced quotes" 7 \
    "$long
cd 'open
exit 7
" sh
check sh-long-argument "sh: command too long" 2 sh -c "$long"

# The tools, each on its own.
printf 'one\ntwo\n' > "$work/f"
check echo "a b c" 0 echo a b c
check echo-n "ab" 0 echo -n ab
check cat "one
two" 0 cat "$work/f"
check cat-missing "cat: $work/none: No such file or directory" 1 cat "$work/none"
check mkdir-p "" 0 mkdir -p "$work/p/q/r"
[ -d "$work/p/q/r" ] && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL mkdir-p-made"; }
check mkdir-exists "mkdir: $work/p: File exists" 1 mkdir "$work/p"
check cp "" 0 cp "$work/f" "$work/g"
cmp -s "$work/f" "$work/g" && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL cp-same"; }
check cp-into-dir "" 0 cp "$work/f" "$work/g" "$work/p"
[ -f "$work/p/f" ] && [ -f "$work/p/g" ] && passed=$((passed + 1)) ||
    { failed=$((failed + 1)); echo "FAIL cp-into-dir-made"; }
check mv-several-onto-a-file "mv: $work/g: not a directory" 1 mv "$work/f" "$work/p/f" "$work/g"
check mv "" 0 mv "$work/g" "$work/h"
[ -f "$work/h" ] && [ ! -e "$work/g" ] && passed=$((passed + 1)) ||
    { failed=$((failed + 1)); echo "FAIL mv-moved"; }
check ln-s "" 0 ln -s f "$work/link"
[ "$(readlink "$work/link")" == f ] && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL ln-s-made"; }
check ln "" 0 ln "$work/f" "$work/hard"
[ "$(stat -c %h "$work/f")" == 2 ] && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL ln-made"; }
check ls "$work/f
$work/h" 0 ls "$work/f" "$work/h"
check ls-dir "f
g
q" 0 ls "$work/p"
check ls-l-link "$(printf 'lrwxrwxrwx %2u %4u %4u %8u %s -> f' 1 "$(id -u)" "$(id -g)" 1 "$work/link")" 0 \
    ls -l "$work/link"
check rm-dir-refused "rm: $work/p: is a directory" 1 rm "$work/p"
check rm-r "" 0 rm -r "$work/p"
[ ! -e "$work/p" ] && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL rm-r-removed"; }
check rm-f-missing "" 0 rm -f "$work/none"
check dd "2+1 records in
2+1 records out" 0 dd if="$work/f" of="$work/dd" bs=3
cmp -s "$work/f" "$work/dd" && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL dd-same"; }
check dd-skip-count "1+0 records in
1+0 records out" 0 dd if="$work/f" of="$work/dd2" bs=4 skip=1 count=1
[ "$(cat "$work/dd2")" == "two" ] && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL dd-skip-count-data"; }
check sleep "" 0 sleep 0.1
check kill-unknown "kill: unknown signal -FOO" 2 kill -FOO 1
check kill-missing-pid "kill: 999999: No such process" 1 kill -0 999999

echo "$passed passed, $failed failed"
[ "$failed" == 0 ]
