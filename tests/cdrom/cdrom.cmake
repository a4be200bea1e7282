# The uniform CD-ROM layer on a driver of counters; the ATAPI CD-ROM tables and conversions.
ktest(cdrom)

# ATAPI CD-ROM drives on the emulator: ISO images from xorriso read back whole, BIN/CUE discs
# with sox audio checked against cd-info, audio play, sense reports against sg_decode_sense, the tray,
# lock, media-change and changer rules, DVD structures, drives that answer badly, and the
# ATAPI removable disk: ZIP partition 4 with mke2fs volumes, formatting, write protection.
foreach(case iso iso-small-reads bincue play sense rules change changer dvd
             floppy-zip floppy-format-sense floppy-format-dsc floppy-protected floppy-short-page
             floppy-short-read floppy-read-never-answers lock-after-change lost-interrupt-without-progress
             bad-short-mode-page bad-oversized-mode-page bad-toc-out-of-order
             bad-toc-out-of-range bad-odd-byte-count bad-check-condition-loop bad-short-sense
             bad-no-door-lock bad-no-read-cd bad-no-disc-info)
    add_test(NAME peer-cdrom-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cdrom/cdrom-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-cdrom-${case} PROPERTIES TIMEOUT 300)
endforeach()
# An eject the ATAPI removable drive refuses (it is formatting) is reported as an I/O error.
add_test(NAME peer-cdrom-floppy-refused-eject
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cdrom/cdrom-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --case floppy-refused-eject)
set_tests_properties(peer-cdrom-floppy-refused-eject PROPERTIES TIMEOUT 300)
# An eject the ATAPI removable drive could not carry out relocks the door the open locked.
add_test(NAME peer-cdrom-floppy-failed-eject-unlocks-door
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cdrom/cdrom-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --case floppy-failed-eject-unlocks-door)
set_tests_properties(peer-cdrom-floppy-failed-eject-unlocks-door PROPERTIES TIMEOUT 300)
# A door lock the ATAPI removable drive refuses (it is formatting) is reported as an I/O error.
add_test(NAME peer-cdrom-floppy-refused-door-lock
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cdrom/cdrom-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --case floppy-refused-door-lock)
set_tests_properties(peer-cdrom-floppy-refused-door-lock PROPERTIES TIMEOUT 300)
# A drive speed whose rate wraps in 32 bits asks for the fastest speed, not a crawl.
add_test(NAME peer-cdrom-speed-rate-wraps
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cdrom/cdrom-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --case speed-rate-wraps)
set_tests_properties(peer-cdrom-speed-rate-wraps PROPERTIES TIMEOUT 300)
