# ISO 9660 discs made by xorriso and genisoimage (and some built or patched by the script),
# mounted on ATAPI CD-ROM drives and loop devices and compared with their source trees.
foreach(case views options sessions rock zisofs handmade corrupt)
    add_test(NAME peer-isofs-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/isofs/isofs-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-isofs-${case} PROPERTIES TIMEOUT 600)
endforeach()
