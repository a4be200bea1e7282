# AFFS volumes made by the tests' own writer, mounted by the kernel on Amiga partitions and
# floppies, checked afterwards with unadf and the writer's reader.
foreach(case partitions floppy options states damaged extcache)
    add_test(NAME peer-affs-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/affs/affs-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-affs-${case} PROPERTIES TIMEOUT 600)
endforeach()
