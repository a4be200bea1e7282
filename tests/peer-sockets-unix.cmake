# /proc/net/unix as the host reads it, parsed from the file's format.
add_test(NAME peer-sockets-unix-proc
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/sockets/unix-proc.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${CMAKE_BINARY_DIR}/images/root.img)
set_tests_properties(peer-sockets-unix-proc PROPERTIES TIMEOUT 180)
