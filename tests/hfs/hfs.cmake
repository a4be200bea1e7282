# HFS names, and the B-tree over a node store on a RAM disk.
ktest(hfs_names)
ktest(hfs_btree)

# HFS volumes made and filled by hfsutils, on whole disks and inside Apple partition maps,
# mounted by the kernel under each layout, written, and read back with hfsutils afterwards.
foreach(case read write views partitions options damaged)
    add_test(NAME peer-hfs-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/hfs/hfs-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-hfs-${case} PROPERTIES TIMEOUT 600)
endforeach()
