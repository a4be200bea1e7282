# The SCSI mid-layer's internals: the DMA pool, merging and scatter-gather set-up with its
# bounce buffers, the error handler's steps, the diagnostic printers, and the CD-ROM's padding
# of requests that do not cover whole blocks; the 53C9x accelerators' odd-address bounce
# and the 53C9x core's saved data pointers; the 53C770 driver's pool, binder, transfer
# registers, quirks, INQUIRY capabilities and /proc commands; the 53c7xx driver's dumps of
# garbage chip state.
ktest(scsi_pool)
ktest(scsi_merge)
ktest(scsi_recovery)
ktest(scsi_print)
ktest(scsi_disk)
ktest(scsi_cdrom)
ktest(esp_bounce)
ktest(esp_pointers)
ktest(ncr53c770)
ktest(ncr53c7xx)

# SCSI disks made on the host on the emulator's test host board, driven by the mid-layer and
# the disk driver of the test image, checked with e2fsck, debugfs and the write log.
foreach(case msdos amiga root medium-error medium-error-long-sense busy-queue-full-retried
             six-byte-after-illegal-request hang-old-style hang-error-handler short-inquiry
             capacity-zero block-size-3 block-size-0 table-past-end inquiry-attention luns
             sparse-luns blacklist-cdrom scsihosts logging-and-proc-commands seventeen-disks
             geometry absent-targets cd-iso ioctl-pass-through
             cd-sessions cd-play-msf-fallback cd-play-track-index cd-tray-lock-speed cd-scsi1-drive
             cd-media-change cd-vendor-sessions cd-short-toc cd-long-subchannel
             removable-medium-change removable-power-on-attention disconnect-reselect
             parity-data-sent-again cd-medium-error cd-attention-loop
             removable-write-protected cd-iso-mount cd-xorriso-sessions
             # The same roads on the WD33C93 hosts: the A3000's own (DMA), an A2091
             # (programmed I/O) and the GVP Series II (bounced through chip memory).
             a3000-msdos a3000-root a3000-cd-iso a3000-cd-iso-mount a3000-cd-medium-error
             a3000-busy-queue-full-retried
             a2091-msdos a2091-cd-iso-mount a590-msdos gvp2-msdos gvp2-cd-iso-mount
             # The WD33C93 core's own: the chip parts, two targets interleaved, the boot
             # option and /proc, the A2091's and the GVP's data paths, the GVP probe, and
             # a hung target beside a healthy one, and a target's bad messages.
             wd-parts wd-interleave wd-options wd-transfers wd-probe wd-hang wd-bad-input
             # The disk and CD-ROM roads on the 53C9x boards: the Oktagon (data through the
             # board's port, 25 MHz) and the Fastlane (Zorro III DMA, a FAST chip at 40 MHz),
             # then the core's own on both: the chip parts, two targets interleaved, and a
             # target's bad messages and negotiation answers.
             oktagon-msdos oktagon-amiga oktagon-root oktagon-cd-iso oktagon-cd-iso-mount
             oktagon-cd-xorriso-sessions oktagon-cd-medium-error oktagon-busy-queue-full-retried
             oktagon-esp-parts oktagon-esp-interleave oktagon-esp-bad-input
             fastlane-msdos fastlane-root fastlane-cd-iso fastlane-cd-iso-mount fastlane-cd-xorriso-sessions
             fastlane-esp-parts fastlane-esp-interleave fastlane-esp-bad-input
             # One 126 KB piece and odd buffers through the ioctls, on the test host too.
             cd-large-buffers
             # The CyberStorm and the Fastlane, one Zorro id: the first in the list is driven.
             esp-same-id)
    list(APPEND peer_scsi_cases ${case})
endforeach()
# Recovery and the shared cases that read each host's own answers, on both kinds of data
# path: a hung target alone and beside a disconnecting disk (abort, bus reset, retries), a
# SCSI-1 disk and a TOSHIBA drive (no disconnects, no sync) with a too-long extended message,
# a parity error, the pass-through's result words, a medium error, and a reselection.
foreach(board oktagon fastlane)
    foreach(case hang-old-style esp-hang esp-sync-off cd-large-buffers ioctl-pass-through medium-error
                 disconnect-reselect parity-data-sent-again)
        list(APPEND peer_scsi_cases ${board}-${case})
    endforeach()
endforeach()
# The accelerators' 53C9x boards: the CyberStorm and its Mk II (the direction in address bit 0)
# and the two Blizzards (word addresses), each DMA engine both ways, with two targets at once,
# and buffers of 126 KB and at odd addresses.
foreach(board cyberstorm cyberstorm2 blizzard2060 blizzard1230)
    foreach(case msdos root cd-iso cd-iso-mount cd-xorriso-sessions esp-interleave cd-large-buffers)
        list(APPEND peer_scsi_cases ${board}-${case})
    endforeach()
endforeach()
# The 53C710 SCRIPTS hosts: the A4000T's built-in chip, the A4091, the Warp Engine and the
# Blizzard 603e+, each with a disk and a CD-ROM; on the A4000T also the sense, busy and
# disconnect roads.
foreach(board a4000t a4091 warpengine blizzard603e)
    foreach(case msdos root cd-iso cd-iso-mount)
        list(APPEND peer_scsi_cases ${board}-${case})
    endforeach()
endforeach()
# Two disconnecting targets at once; the time-out's recovery: an abort the target takes, a
# hung target alone (abort, resets, the retries spent) and beside a disconnecting disk; the
# host disabled by its fifth abort of a connected command; parity and self test 2 through the
# boot option's slots.
foreach(case amiga cd-xorriso-sessions medium-error busy-queue-full-retried disconnect-reselect ncr710-bad-input
             ncr710-interleave hang-old-style ncr710-recovery ncr710-disable ncr710-options)
    list(APPEND peer_scsi_cases a4000t-${case})
endforeach()
# The CyberStorm PPC's 53C770 (SCRIPTS from its on-chip RAM, automatic sense, negotiation
# through SCRIPTS interrupts): the disk and CD-ROM roads, sense, busy, disconnects, parity
# and the recovery of a hung target. (The pass-through case is left out: this driver ends a
# command whose target sends more data than the buffer holds with an error.)
foreach(case msdos root amiga cd-iso cd-iso-mount cd-xorriso-sessions cd-large-buffers medium-error
             medium-error-sense-check busy-queue-full-retried disconnect-reselect parity-data-sent-again hang-old-style
             removable-medium-change)
    list(APPEND peer_scsi_cases cyberstormppc-${case})
endforeach()
# The 53C770's own: attach (the /proc text and commands, a bus held busy through the reset),
# a target's bad messages and negotiation answers, a wide tagged target beside a narrow one,
# and targets that refuse commands with QUEUE FULL or BUSY for a while or for good.
list(APPEND peer_scsi_cases ncr770-attach ncr770-bad-input ncr770-tags-wide ncr770-queue-full)
foreach(case ${peer_scsi_cases})
    add_test(NAME peer-scsi-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scsi/scsi-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test
                --userland ${CMAKE_BINARY_DIR}/userland --root-ext2 ${CMAKE_BINARY_DIR}/images/root.ext2
                --replay $<TARGET_FILE:ruze-disk-replay> --case ${case})
    set_tests_properties(peer-scsi-${case} PROPERTIES TIMEOUT 300
        ENVIRONMENT "PATH=/usr/sbin:/sbin:$ENV{PATH}")
endforeach()
