# In-kernel suites of the IPv4 forwarding tables and the protocol switch.
ktest(fib)
ktest(inet)
ktest(udp)
ktest(icmp)

# The FIB against the host's routing table: one generated route list, both sides' answers.
add_test(NAME peer-inet-fib
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/inet/fib-oracle.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
set_tests_properties(peer-inet-fib PROPERTIES TIMEOUT 300)

# Addresses and routes from a guest program: the ioctls, /proc/net/route and routing netlink.
boot_test(boot-inet-addr EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status" "RTNL: assertion"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 inet-addr")


# UDP over "lo" from a guest program: transfers, ports, the wire form and injected datagrams.
boot_test(boot-inet-udp EXIT poweroff
    EXPECT "IP Protocols: ICMP, UDP" "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 inet-udp")
