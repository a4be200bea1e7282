# The Amiga floppy against disks made on the host: ADFs, mkfs.fat images checked with
# fsck.fat and mtools, formatting, protection, a disk change, drive types, damaged tracks.
foreach(case amiga msdos format protect change types faults flush-clean-buffer
             df0-default format-refused no-sync-at-all empty-drive
             eject-during-write racing-open
             writer-starved-by-a-looping-format unplugged-drive-keeps-no-stale-size
             unplugged-drive-under-waiting-requests)
    add_test(NAME peer-floppy-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/floppy/floppy-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-floppy-${case} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()

ktest(amiflop_track)
# Drive 0 holds a disk, so that a look at the drive finds no change; its contents do not matter.
set(amiflop_open_disk ${CMAKE_CURRENT_BINARY_DIR}/amiflop-open.adf)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "open(r'${amiflop_open_disk}', 'wb').truncate(901120)")
ktest(amiflop_open ARGS -fd0 ${amiflop_open_disk})
