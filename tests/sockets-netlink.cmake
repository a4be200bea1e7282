# Netlink sockets against the test image's netlink test service: the guest suite, and
# /proc/net/netlink parsed on the host.
boot_test(boot-sockets-netlink IMAGE tavekimage-test EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
           "KERNEL: assertion" "Freeing alive netlink socket"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 sockets-netlink")

add_test(NAME peer-sockets-netlink-proc
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/sockets/netlink-proc.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test
            --plain-kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland)
set_tests_properties(peer-sockets-netlink-proc PROPERTIES TIMEOUT 600)
