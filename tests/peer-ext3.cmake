# ext3 volumes made and checked by the host's e2fsprogs, mounted and changed by the kernel.
foreach(case write-ordered write-journal write-writeback write-4k recover orphans bad-geometry external orphan-chain-loop)
    add_test(NAME peer-ext3-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3/ext3-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --case ${case})
    set_tests_properties(peer-ext3-${case} PROPERTIES TIMEOUT 300)
endforeach()
