# In-kernel suites of IPv4 receive, options, reassembly and output.
ktest(ip)
# Receive, reassembly and options fed from captures that scapy writes, compared by the host.
foreach(case fragments options)
    add_test(NAME peer-ip-pcap-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/ip/ip-pcap.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --case ${case})
    set_tests_properties(peer-ip-pcap-${case} PROPERTIES TIMEOUT 300)
endforeach()

# The level-0 options and ancillary data on UDP sockets over "lo".
boot_test(boot-ip-udp-options EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 ip-udp-options")

# IPv4 receive on the wire: the host's fragments and options against the guest, with the
# reassembly counters beside tshark's (root, a namespace of its own).
foreach(case wire forward)
    add_test(NAME peer-ip-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/ip/ip-wire.py --ruze $<TARGET_FILE:ruze>
                --kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-ip-${case} PROPERTIES TIMEOUT 300)
endforeach()

# A scapy capture replayed into the stack over "lo" by a guest program: delivery against
# scapy's defragment() and the Ip counters against the capture.
add_test(NAME peer-ip-replay
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/ip/ip-replay.py --ruze $<TARGET_FILE:ruze>
            --kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland)
set_tests_properties(peer-ip-replay PROPERTIES TIMEOUT 300)
