#!/bin/sh
# What the SCSI units answer through the test host, decoded by sg3-utils: INQUIRY data by
# sg_inq, sense data by sg_decode_sense, every CDB by sg_decode_sense --cdb. This sg3-utils
# reads READ CAPACITY and MODE SENSE data only from a device, so those are checked here
# against the image sizes and the write-protect switch.
# usage: scsi-sg3-check.sh EMU_SCSI_DUMP
set -eu
dump=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
truncate -s 1M "$dir/a.img"
truncate -s 3M "$dir/b.img"
truncate -s 600K "$dir/c.iso"
"$dump" -scsi-board testhost -drive "if=scsi,id=0,file=$dir/a.img" \
    -drive "if=scsi,id=3,lun=1,file=$dir/b.img,readonly=on,removable=on,vendor=ACME,model=Rocket,rev=2.1,caps=sync+tags,fault=medium-error:77" \
    -drive "if=scsi,id=5,media=cdrom" -drive "if=scsi,id=6,media=cdrom,file=$dir/c.iso" >"$dir/dump"

fail() { echo "FAIL: $*"; cat "$dir/dump"; exit 1; }
has() {   # FILE TEXT...
    f=$1
    shift
    for t in "$@"; do grep -qF -- "$t" "$f" || { cat "$f"; fail "$(basename "$f"): '$t' missing"; }; done
}
spaced() { echo "$1" | sed 's/../& /g'; }

units=0
while read -r kind id lun cdb data; do
    at="$dir/$kind.$id.$lun"
    sg_decode_sense --cdb $(spaced "$cdb") >"$at.cdb"
    case $kind in
    inquiry) has "$at.cdb" "Inquiry"; units=$((units + 1)) ;;
    capacity) has "$at.cdb" "Read capacity(10)" ;;
    mode-sense) has "$at.cdb" "Mode sense(6)" ;;
    sense) has "$at.cdb" "Request Sense" ;;
    esac
    [ "$data" = - ] && continue
    case $kind in
    inquiry)
        spaced "$data" >"$at.hex"
        sg_inq --page=sinq --inhex="$at.hex" >"$at.txt" || fail "sg_inq refused the INQUIRY data of $id/$lun"
        ;;
    sense) sg_decode_sense $(spaced "$data") >"$at.txt" ;;
    capacity)
        last=$((0x$(echo "$data" | cut -c1-8)))
        size=$((0x$(echo "$data" | cut -c9-16)))
        echo "$(((last + 1) * size))" >"$at.txt"
        ;;
    mode-sense)
        length=$((0x$(echo "$data" | cut -c1-2) + 1))
        [ "$length" -eq $((${#data} / 2)) ] || fail "MODE SENSE of $id/$lun: header length $length, $((${#data} / 2)) bytes came"
        echo "wp=$((0x$(echo "$data" | cut -c5-6) >> 7))" >"$at.txt"
        # A block descriptor, when there is one: its block length.
        [ "$((0x$(echo "$data" | cut -c7-8)))" -ge 8 ] && echo "block=$((0x$(echo "$data" | cut -c19-24)))" >>"$at.txt"
        ;;
    esac
done <"$dir/dump"
[ "$units" -eq 4 ] || fail "$units units dumped, 4 expected"

has "$dir/inquiry.0.0.txt" "PDT=0" "RMB=0" "version=0x02  [SCSI-2]" "Resp_data_format=2" "Sync=1" "CmdQue=0" "WBus16=0" \
    "Peripheral device type: disk" "Vendor identification: RUZE" "Product identification: SCSI DISK" "Product revision level: 1.0"
has "$dir/inquiry.3.1.txt" "PDT=0" "RMB=1" "Sync=1" "CmdQue=1" "Vendor identification: ACME" "Product identification: Rocket" \
    "Product revision level: 2.1"
has "$dir/inquiry.5.0.txt" "PDT=5" "RMB=1" "Peripheral device type: cd/dvd"
has "$dir/sense.0.0.txt" "Fixed format, current" "Sense key: Illegal Request" "Logical block address out of range"
has "$dir/sense.3.1.txt" "Sense key: Medium Error" "Unrecovered read error" "Info fld=0x4d [77]"
has "$dir/sense.5.0.txt" "Sense key: Not Ready" "Medium not present"
has "$dir/capacity.0.0.txt" "$((1 << 20))"
has "$dir/capacity.3.1.txt" "$((3 << 20))"
has "$dir/mode-sense.0.0.txt" "wp=0"
has "$dir/mode-sense.3.1.txt" "wp=1"
has "$dir/inquiry.6.0.txt" "PDT=5" "RMB=1" "Product identification: SCSI CD-ROM"
has "$dir/capacity.6.0.txt" "614400"
has "$dir/mode-sense.6.0.txt" "wp=0" "block=2048"
echo "sg3-utils decoded the answers of $units units"
