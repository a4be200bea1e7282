# minix volumes from mkfs.minix and tests/minix/minix-image.py, changed by the kernel and
# checked again with fsck.minix.
foreach(case rw-v1 rw-v2 tree bad)
    add_test(NAME peer-minix-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/minix/minix-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-minix-${case} PROPERTIES TIMEOUT 600)
endforeach()
