#!/usr/bin/env bash
# Builds the root file system image from the userland programs: a staging tree copied into a
# fresh ext2 file system by the host's mke2fs, device nodes added with debugfs (no privilege
# needed), and a gzip-compressed copy for the initial RAM disk.
# make-root-image.sh USERLAND-DIR OUT-DIR
set -euo pipefail
userland=$1 out=$2
stage=$out/root
rm -rf "$stage"
mkdir -p "$stage"/{bin,sbin,dev,dev/pts,etc,tmp,root,test,mnt,proc}
tools=(sh ls cat echo mkdir rm mv cp ln mount umount kill sleep dd sync poweroff reboot)
for t in "${tools[@]}"; do cp "$userland/$t" "$stage/bin/$t"; done
cp "$userland/init" "$stage/sbin/init"
for t in "$userland"/*; do
    case $(basename "$t") in
    *-*|hello) [ -f "$t" ] && [ -x "$t" ] && cp "$t" "$stage/test/" ;;
    esac
done
printf 'Welcome to Tavek.\n' > "$stage/etc/motd"
chmod 1777 "$stage/tmp"
# 4096 blocks of 1 KB: the size of one RAM disk.
rm -f "$out/root.ext2"
mke2fs -q -F -t ext2 -b 1024 -I 128 -N 256 -m 0 -E root_owner=0:0 -d "$stage" "$out/root.ext2" 4096
node() {  # name type major minor mode
    printf 'mknod %s %s %s %s\nsif %s mode 0%s\n' "$1" "$2" "$3" "$4" "$1" "$5"
}
{
    echo "cd /dev"
    node console c 5 1 20600
    node ttyS0 c 4 64 20620
    node tty c 5 0 20666
    node null c 1 3 20666
    node zero c 1 5 20666
    node ram0 b 1 0 60600
    node ptmx c 5 2 20666
    node ptyp0 c 2 0 20666
    node ttyp0 c 3 0 20666
    node rtc c 10 135 20644
} | debugfs -w "$out/root.ext2" -f - > /dev/null 2>&1
e2fsck -fn "$out/root.ext2" > /dev/null
gzip -9 -n -c "$out/root.ext2" > "$out/root.img.tmp"
mv "$out/root.img.tmp" "$out/root.img"
