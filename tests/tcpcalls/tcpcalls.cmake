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

# The socket calls of the guest against the host's stack over the TAP in paced time, one guest
# program per area (tests/tcpcalls/guest/tcpcalls-AREA.c), the host's servers and tshark's view of
# the wire in tcp/tcp-calls-peer.py. Debian's scapy and tshark live with the system interpreter.
foreach(area send close opts urgent recv)
    add_test(NAME peer-tcp-calls-${area}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tcp/tcp-calls-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage --case ${area})
    set_tests_properties(peer-tcp-calls-${area} PROPERTIES TIMEOUT 600)
endforeach()
