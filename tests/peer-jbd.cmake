# The journal against logs the host's debugfs wrote and logs the kernel wrote, each checked
# against the host's e2fsck and debugfs.
foreach(case recover revoke-count revoke-flood tag-outside wrong-block-size bad-tail journal-too-short sequence-jump log log-end)
    add_test(NAME peer-jbd-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/jbd/jbd-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --case ${case})
    set_tests_properties(peer-jbd-${case} PROPERTIES TIMEOUT 300)
endforeach()
