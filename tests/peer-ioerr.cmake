# Writes the IDE disk refuses (its bad-write fault) come back as I/O errors from fsync,
# fdatasync, O_SYNC writes and msync: on the raw device, ext2, ext3 and ext3's own log; a
# checkpoint write that fails keeps the log for recovery; and
# only the buffer holding a bad sector is failed, in single-sector and multiple writes.
foreach(case raw ext2 inode ext3-fsync ext3-osync journal checkpoint
        multiple-write-fails-only-the-bad-buffer multiple-write-fails-only-the-bad-buffer-chs
        multiple-write-fails-only-the-bad-buffer-lba48 multiple-write-fails-only-the-bad-buffer-partition
        single-writes-fail-only-the-bad-buffer)
    add_test(NAME peer-ide-write-error-reaches-the-caller-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ide/ioerr-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-ide-write-error-reaches-the-caller-${case} PROPERTIES TIMEOUT 300)
endforeach()
