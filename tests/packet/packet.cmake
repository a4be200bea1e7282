# Socket filters and packet sockets: the filter machine in the kernel, and guest programs on
# loopback run by init.
ktest(filter)
ktest(packet)

set(PACKET_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    "KERNEL: assertion" "Attempt to release alive packet socket" "optmem leakage")
foreach(program packet-sockets packet-ring)
    boot_test(boot-${program} EXIT poweroff
        EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
        REJECT ${PACKET_REJECT}
        ARGS -machine a4000 -serial stdio -timeout-virtual 300
             -initrd ${CMAKE_BINARY_DIR}/images/root.img
             -append "console=ttyS0 root=/dev/ram0 ${program}")
endforeach()

# Filters compiled by tcpdump and replayed from a scapy capture, against tcpdump's own reading
# of it. scapy is Debian's: the interpreter that imports it runs the script.
set(PACKET_PEER_PYTHON ${Python3_EXECUTABLE})
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import scapy" RESULT_VARIABLE scapy_missing
                OUTPUT_QUIET ERROR_QUIET)
if(scapy_missing AND EXISTS /usr/bin/python3)
    set(PACKET_PEER_PYTHON /usr/bin/python3)
endif()
# The capture tool's pcap output read back by tcpdump.
foreach(case filters capture)
    add_test(NAME peer-packet-${case}
        COMMAND ${PACKET_PEER_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/packet/packet-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-packet-${case} PROPERTIES TIMEOUT 600)
endforeach()
# Packet sockets on the wire: packet-wire driven over its console while the host sends frames
# with scapy and reads the guest's with tcpdump (root, a namespace of its own).
foreach(case sockets filters ring neigh)
    add_test(NAME peer-packet-wire-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/packet/packet-wire.py --ruze $<TARGET_FILE:ruze>
                --kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-packet-wire-${case} PROPERTIES TIMEOUT 900)
endforeach()
