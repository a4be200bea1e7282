# In-kernel suites of the TCP socket calls in the engine's harness. An assertion line of the
# engine fails the run even when every case passed.
foreach(suite tcpcalls_send tcpcalls_recv tcpcalls_close tcpcalls_opts)
    boot_test(ktest-${suite} IMAGE tavekimage-test EXIT poweroff TIMEOUT 120
        EXPECT "ktest: [1-9][0-9]* passed, 0 failed"
        REJECT "KERNEL: assertion" "Oops"
        ARGS -append "debug=ser ktest=${suite}")
endforeach()

# The TCP settings of net.ipv4 from a guest program: both ways of reaching each, the port range's
# refusals, and connections over "lo" that take what was written.
boot_test(boot-tcpcalls-sysctl EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status" "KERNEL: assertion"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 tcpcalls-sysctl")
