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
    EXPECT "IP Protocols: ICMP, UDP, TCP" "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 inet-udp")
# Raw IPv4 sockets over "lo" from a guest program: sends, fan-out, errors and /proc/net/raw.
boot_test(boot-inet-raw EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 inet-raw")

# ICMP on "lo" captured by a guest raw socket and read by tcpdump, tshark and scapy (Debian's,
# so Debian's interpreter runs the script when the build's cannot import it).
set(INET_PEER_PYTHON ${Python3_EXECUTABLE})
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import scapy" RESULT_VARIABLE inet_scapy_missing
                OUTPUT_QUIET ERROR_QUIET)
if(inet_scapy_missing AND EXISTS /usr/bin/python3)
    set(INET_PEER_PYTHON /usr/bin/python3)
endif()
add_test(NAME peer-inet-icmp-wire
    COMMAND ${INET_PEER_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/inet/icmp-wire.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --case wire)
set_tests_properties(peer-inet-icmp-wire PROPERTIES TIMEOUT 300)

# ICMP over "lo" from guest programs: the echo tool, errors, the path prober and malformed
# messages.
boot_test(boot-inet-icmp EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 inet-icmp")

# TCP over "lo" through the socket calls: connect, listen, accept, transfers and refusals.
boot_test(boot-inet-tcp EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status" "KERNEL: assertion"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 inet-tcp")
