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
