# The journal on a log device of its own.
ktest(jbd_log)
ktest(jbd_handles)

# ext3 volumes made and checked by the host's e2fsprogs, mounted and changed by the kernel.
foreach(case write-ordered write-journal write-writeback write-4k recover orphans bad-geometry external orphan-chain-loop
             calls system-zone rmdir-damaged add-entry-failed-claim double-revoke block-pointer-out-of-range false-free-metadata journal-options created-journal-unmounts-clean error-policies read-only-recovery)
    add_test(NAME peer-ext3-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3/ext3-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --case ${case})
    set_tests_properties(peer-ext3-${case} PROPERTIES TIMEOUT 300)
endforeach()

# An ext3 run on an IDE disk cut at many points of its write log; each cut recovered by the
# kernel and checked by e2fsck.
add_test(NAME peer-ext3-crash-points
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3/ext3-crash.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --replay $<TARGET_FILE:ruze-disk-replay>)
set_tests_properties(peer-ext3-crash-points PROPERTIES TIMEOUT 300
    ENVIRONMENT "PATH=/usr/sbin:/sbin:$ENV{PATH}")
add_test(NAME peer-ext3-crash-points-2k
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3/ext3-crash.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --replay $<TARGET_FILE:ruze-disk-replay> --block-size 2048)
set_tests_properties(peer-ext3-crash-points-2k PROPERTIES TIMEOUT 300
    ENVIRONMENT "PATH=/usr/sbin:/sbin:$ENV{PATH}")
# The same with the journal mode's log wrapping several times: every cut after a wrap still
# finds each durable block at home or in the log.
add_test(NAME peer-ext3-crash-points-wrapping-log
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3/ext3-crash.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --replay $<TARGET_FILE:ruze-disk-replay> --wrap)
set_tests_properties(peer-ext3-crash-points-wrapping-log PROPERTIES TIMEOUT 300
    ENVIRONMENT "PATH=/usr/sbin:/sbin:$ENV{PATH}")

# The journal against logs the host's debugfs wrote and logs the kernel wrote, each checked
# against the host's e2fsck and debugfs.
foreach(case recover revoke-count revoke-flood tag-outside wrong-block-size bad-tail journal-too-short sequence-jump log log-end)
    add_test(NAME peer-jbd-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ext3/jbd-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --case ${case})
    set_tests_properties(peer-jbd-${case} PROPERTIES TIMEOUT 300)
endforeach()
