# ext2 volumes made, filled and checked by the host's e2fsprogs, mounted by the kernel.
foreach(case read-1k read-2k read-4k write-1k write-4k options features bad-input rmdir-damaged system-zone false-free-metadata prealloc-past-end direct-hole-pointer indirect-read-error unlinked-inode-named release-past-a-cleared-bit)
    add_test(NAME peer-ext2-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext2/ext2-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --case ${case})
    set_tests_properties(peer-ext2-${case} PROPERTIES TIMEOUT 300)
endforeach()

# ext2's layout rules on records the cases build themselves.
ktest(ext2_layout)
