# TCP connections between the guest and the host's own stack, each case in a network namespace
# of its own (root), in paced time. Debian's scapy lives with the system interpreter.
foreach(case open timers timewait cookies loss recovery dsack ecn edges diag bad icmp reuse twexpiry hostopts silent)
    add_test(NAME peer-tcp-conn-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tcp/tcp-conn-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-tcp-conn-${case} PROPERTIES TIMEOUT 300)
endforeach()
