# FAT volumes made by mkfs.fat and mtools, read and written by the kernel as msdos and vfat,
# checked with fsck.fat and mtools.
foreach(case widths msdos names options codepages nls-missing ioctl cvf media bad-boot
             bad-volume cluster-limit)
    add_test(NAME peer-fat-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fat/fat-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-fat-${case} PROPERTIES TIMEOUT 600)
endforeach()
