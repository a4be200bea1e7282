# ISO 9660 discs made by xorriso and genisoimage (and some built or patched by the script),
# mounted on ATAPI CD-ROM drives and loop devices and compared with their source trees.
foreach(case views options sessions rock zisofs handmade corrupt fuzz)
    add_test(NAME peer-isofs-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/isofs/isofs-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-isofs-${case} PROPERTIES TIMEOUT 600)
endforeach()
# A disk of 4096-byte sectors needs the test image's SCSI test host.
add_test(NAME peer-isofs-sectors
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/isofs/isofs-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test
            --userland ${CMAKE_BINARY_DIR}/userland --case sectors)
set_tests_properties(peer-isofs-sectors PROPERTIES TIMEOUT 600)
