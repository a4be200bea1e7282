# The device layer's /proc/net texts, parsed on the host from their format strings.
add_test(NAME peer-netdev-proc-texts
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/netdev/netdev-proc.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${CMAKE_BINARY_DIR}/images/root.img)
set_tests_properties(peer-netdev-proc-texts PROPERTIES TIMEOUT 300)
