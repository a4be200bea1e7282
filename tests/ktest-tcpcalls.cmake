# In-kernel suites of the TCP socket calls in the engine's harness. An assertion line of the
# engine fails the run even when every case passed.
foreach(suite tcpcalls_send tcpcalls_recv tcpcalls_close tcpcalls_opts)
    boot_test(ktest-${suite} IMAGE tavekimage-test EXIT poweroff TIMEOUT 120
        EXPECT "ktest: [1-9][0-9]* passed, 0 failed"
        REJECT "KERNEL: assertion" "Oops"
        ARGS -append "debug=ser ktest=${suite}")
endforeach()
