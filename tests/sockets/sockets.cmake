# The socket layer as programs reach it: guest programs run by init, each printing
# "N passed, N failed".
set(SOCKETS_RUN -machine a4000 -serial stdio -timeout-virtual 200)
# Option memory or asynchronous registrations left on a freed sock are leaks.
set(SOCKETS_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    "optmem leakage" "fasync list not empty")

# Test name, then the program init runs.
foreach(pair "socketcall:sockets-calls" "files:sockets-files" "options:sockets-options"
             "message-headers:sockets-msghdr")
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 program)
    boot_test(boot-sockets-${name} EXIT poweroff
        EXPECT "Tavek NET4.0 for Tavek 2.4"
               "[1-9][0-9]* passed, 0 failed"
               "init: all programs passed"
        REJECT ${SOCKETS_REJECT}
        ARGS ${SOCKETS_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
             -append "console=ttyS0 root=/dev/ram0 ${program}")
endforeach()

# In-kernel suites of the socket code: socket buffers.
ktest(skbuff)
# The socket layer, the generic sock and the datagram helpers, driven through a test family.
ktest(sock)

# Level-1 socket options on families other than TCP's, from an unprivileged guest program.
boot_test(boot-sockets-generic EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 200
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 sockets-generic")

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

# Unix-domain sockets between guest processes: names, connections, shutdown, the queue limit
# and flags; then passed descriptors, credentials, bad control buffers and the collector.
set(UNIX_SOCKETS_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    "KERNEL: assertion" "Attempt to release alive unix socket")
foreach(program sockets-unix sockets-unix-fds)
    boot_test(boot-${program} EXIT poweroff
        EXPECT "NET4: Unix domain sockets 1\\.0/SMP for Tavek NET4\\.0\\."
               "[1-9][0-9]* passed, 0 failed"
               "init: all programs passed"
        REJECT ${UNIX_SOCKETS_REJECT}
        ARGS -machine a4000 -serial stdio -timeout-virtual 120
             -initrd ${CMAKE_BINARY_DIR}/images/root.img
             -append "console=ttyS0 root=/dev/ram0 ${program}")
endforeach()

# /proc/net/unix as the host reads it, parsed from the file's format.
add_test(NAME peer-sockets-unix-proc
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/sockets/unix-proc.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${CMAKE_BINARY_DIR}/images/root.img)
set_tests_properties(peer-sockets-unix-proc PROPERTIES TIMEOUT 180)

# In-kernel suite of the Unix-domain family: the automatic-name search.
ktest(unix)
