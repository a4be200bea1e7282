# In-kernel suites of the TCP engine in its harness. An assertion line of the engine fails the
# run even when every case passed.
foreach(suite tcp_format tcp_arrival tcp_rcvq tcp_send tcp_acks tcp_memory tcp_tables tcp_timers
        tcp_recovery tcp_retrans tcp_open tcp_entry tcp_timewait tcp_passive tcp_diag)
    boot_test(ktest-${suite} IMAGE tavekimage-test EXIT poweroff TIMEOUT 120
        EXPECT "ktest: [1-9][0-9]* passed, 0 failed"
        REJECT "KERNEL: assertion" "Oops"
        ARGS -append "debug=ser ktest=${suite}")
endforeach()
# The engine against segments scapy encodes, its answers decoded by tshark. Debian's scapy
# lives with the system interpreter.
# "replay" records a download between two host sockets in a namespace of its own, "replay-loss"
# one with drops after the segments left the sender.
foreach(case script replay replay-loss sack)
    add_test(NAME peer-tcp-engine-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tcp/tcp-engine-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --case ${case})
    set_tests_properties(peer-tcp-engine-${case} PROPERTIES TIMEOUT 300)
endforeach()
# The harness's sock against the host's own stack over the Ariadne II and a TAP, in paced time.
foreach(case options bulk sack recovery reno timeout ecn zero-window urgent idle reorder duplicate)
    add_test(NAME peer-tcp-engine-live-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tcp/tcp-engine-live.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --case ${case})
    set_tests_properties(peer-tcp-engine-live-${case} PROPERTIES TIMEOUT 300)
endforeach()

# TCP connections between the guest and the host's own stack, each case in a network namespace
# of its own (root), in paced time. Debian's scapy lives with the system interpreter.
foreach(case open timers timewait cookies loss recovery dsack ecn edges diag bad icmp reuse twexpiry hostopts silent)
    add_test(NAME peer-tcp-conn-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tcp/tcp-conn-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-tcp-conn-${case} PROPERTIES TIMEOUT 300)
endforeach()
