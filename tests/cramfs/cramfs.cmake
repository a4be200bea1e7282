# cramfs images made by mkfs.cramfs, and damaged copies of them, read by the kernel.
foreach(case tree large bad)
    add_test(NAME peer-cramfs-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cramfs/cramfs-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-cramfs-${case} PROPERTIES TIMEOUT 600)
endforeach()
