# The IDE core's logic on a drive whose registers are memory.
ktest(ide_core)

# IDE disks made on the host (sfdisk, mke2fs), driven by the kernel in the emulator, checked
# with e2fsck and debugfs; the drive paths, the Amiga interfaces and the error road.
foreach(case lba28-multiple lba28-single chs-only lba48 lba48-past-2tb a1200 unc-sector lost-interrupt
             drq-after-write task-data-overrun refused-mode-leak address-28bit-on-48bit-disk
             unregister-busy-hwif read-ready-without-data multwrite-ended-one-block-early
             specify-answered-not-ready nest-second-probe shared-map-torn-down-without-msync
             settings-scale-wrap overlay-tiny-disk
             root-a4000 root-a1200 root-buddha root-xsurf)
    add_test(NAME peer-ide-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ide/ide-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --images ${CMAKE_BINARY_DIR}/images --userland ${CMAKE_BINARY_DIR}/userland
                --case ${case})
    set_tests_properties(peer-ide-${case} PROPERTIES TIMEOUT 300)
endforeach()

# Swap on a partition the host's mkswap made (header turned big-endian, one bad page listed):
# a 16 MB machine touches three times its memory, forks over it and swaps off.
add_test(NAME peer-ide-swap-partition-from-host-mkswap
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ide/swap-disk.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland)
set_tests_properties(peer-ide-swap-partition-from-host-mkswap PROPERTIES TIMEOUT 300)

# A disk past 4 GiB and its partition at the disk's end mapped through their device files: the
# size of a map comes from the device, not from the device file.
add_test(NAME peer-ide-mmap-device-file-size
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ide/bdev-map.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland)
set_tests_properties(peer-ide-mmap-device-file-size PROPERTIES TIMEOUT 300)

# Writes the IDE disk refuses (its bad-write fault) come back as I/O errors from fsync,
# fdatasync, O_SYNC writes and msync: on the raw device, ext2, ext3 and ext3's own log; a
# checkpoint write that fails keeps the log for recovery; and
# only the buffer holding a bad sector is failed, in single-sector and multiple writes.
foreach(case raw ext2 inode ext3-fsync ext3-osync journal checkpoint
        multiple-write-fails-only-the-bad-buffer multiple-write-fails-only-the-bad-buffer-chs
        multiple-write-fails-only-the-bad-buffer-lba48 multiple-write-fails-only-the-bad-buffer-partition
        single-writes-fail-only-the-bad-buffer)
    add_test(NAME peer-ide-write-error-reaches-the-caller-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ide/ioerr-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-ide-write-error-reaches-the-caller-${case} PROPERTIES TIMEOUT 300)
endforeach()
