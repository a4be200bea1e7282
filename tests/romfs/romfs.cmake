# romfs images made by genromfs, and damaged copies of them, read by the kernel.
foreach(case tree bad)
    add_test(NAME peer-romfs-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/romfs/romfs-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-romfs-${case} PROPERTIES TIMEOUT 600)
endforeach()
