#!/usr/bin/env bash
# Builds the root file system image from the userland programs: a staging tree copied into a
# fresh ext2 file system by the host's mke2fs, device nodes added with debugfs (no privilege
# needed), and a gzip-compressed copy for the initial RAM disk.
# ROOT_BIN_TOOLS="..." ROOT_SBIN_TOOLS="..." ROOT_TEST_PROGRAMS="..." make-root-image.sh USERLAND-DIR OUT-DIR [MODULES-DIR MODULES-CONF]
set -euo pipefail
userland=$1 out=$2 modules=${3:-} modules_conf=${4:-}
stage=$out/root
rm -rf "$stage"
mkdir -p "$stage"/{bin,sbin,dev,dev/pts,etc,tmp,root,test,mnt,proc,lib/modules}
# The programs of /bin, /sbin and /test, as cmake/images.cmake lists them.
read -r -a tools <<< "${ROOT_BIN_TOOLS:?the /bin programs}"
read -r -a sbin_tools <<< "${ROOT_SBIN_TOOLS:?the /sbin programs}"
for t in "${tools[@]}"; do cp "$userland/$t" "$stage/bin/$t"; done
for t in "${sbin_tools[@]}"; do cp "$userland/$t" "$stage/sbin/$t"; done
read -r -a test_programs <<< "${ROOT_TEST_PROGRAMS:?the /test programs}"
for t in "${test_programs[@]}"; do cp "$userland/$t" "$stage/test/$t"; done
if [ -n "$modules" ]; then
    for m in "$modules"/modtest_*.o "$modules"/nls_*.o "$modules"/cvftest.o "$modules"/nbrtest.o "$modules"/nftest.o \
             "$modules"/dummy.o "$modules"/tonebus.o "$modules"/chipvoice.o "$modules"/modcheck_*.o; do [ -f "$m" ] && cp "$m" "$stage/lib/modules/"; done
fi
# The programs' debug information stays in the build tree: the image has one RAM disk's room.
objcopy=$(command -v llvm-objcopy || command -v llvm-objcopy-14)
find "$stage" -type f -exec "$objcopy" --strip-debug {} \;
[ -z "$modules_conf" ] || cp "$modules_conf" "$stage/etc/modules.conf"
printf 'Welcome to Tavek.\n' > "$stage/etc/motd"
chmod 1777 "$stage/tmp"
# 4096 blocks of 1 KB: the size of one RAM disk.
rm -f "$out/root.ext2"
mke2fs -q -F -t ext2 -b 1024 -I 128 -N 512 -m 0 -E root_owner=0:0 -d "$stage" "$out/root.ext2" 4096
seen=" "
node() {  # name type major minor mode; a name already made is left as it is
    case $seen in *" $1 "*) return ;; esac
    seen="$seen$1 "
    printf 'mknod %s %s %s %s\nsif %s mode 0%s\n' "$1" "$2" "$3" "$4" "$1" "$5"
}
{
    echo "cd /dev"
    node console c 5 1 20600
    node ttyS0 c 4 64 20620
    node tty c 5 0 20666
    node null c 1 3 20666
    node zero c 1 5 20666
    node full c 1 7 20666
    node ram0 b 1 0 60600
    node sda b 8 0 60600
    node sda1 b 8 1 60600
    node sda2 b 8 2 60600
    node sda3 b 8 3 60600
    node sda5 b 8 5 60600
    node sdb b 8 16 60600
    node sdb1 b 8 17 60600
    node sdq b 65 0 60600
    node scd0 b 11 0 60644
    node scd1 b 11 1 60644
    node sr0 b 11 0 60644
    node sr1 b 11 1 60644
    for disk in a:0 b:64; do
        node hd${disk%:*} b 3 ${disk#*:} 60660
        for p in 1 2 3 4; do node hd${disk%:*}$p b 3 $((${disk#*:} + p)) 60660; done
    done
    node ptmx c 5 2 20666
    node ptyp0 c 2 0 20666
    node ttyp0 c 3 0 20666
    node rtc c 10 135 20644
    node tty1 c 4 1 20620
    node tty2 c 4 2 20620
    node tty63 c 4 63 20620
    node amigamouse c 10 4 20644
    node vcs c 7 0 20620
    node vcs1 c 7 1 20620
    node vcs9 c 7 9 20620
    node vcs64 c 7 64 20620
    node vcsa c 7 128 20620
    node vcsa1 c 7 129 20620
    node vcsa65 c 7 193 20620
    node fb0 c 29 0 20660
    node fb1 c 29 1 20660
    node fb37 c 29 37 20660
    node fd0 b 2 4 60600
    node fd1 b 2 5 60600
    node loop0 b 7 0 60600
    # Each driver folder lists its own nodes.
    for list in "$(dirname "$0")"/../drivers/*/dev-nodes; do
        while read -r name type major minor mode first last; do
            case $name in ''|'#'*) continue ;; esac
            if [ -z "$first" ]; then node "$name" "$type" "$major" "$minor" "$mode"; continue; fi
            for n in $(seq "$first" "$last"); do
                node "$(printf "$name" "$n")" "$type" "$major" $((minor + n - first)) "$mode"
            done
        done < "$list"
    done
} | debugfs -w "$out/root.ext2" -f - > /dev/null 2>&1
e2fsck -fn "$out/root.ext2" > /dev/null
gzip -9 -n -c "$out/root.ext2" > "$out/root.img.tmp"
mv "$out/root.img.tmp" "$out/root.img"
