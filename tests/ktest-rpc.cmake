# The RPC client's in-kernel suites: XDR, the transport's arithmetic, credentials, the debug
# masks and statistics text.
ktest(rpc)
# Calls against scripted servers on the loopback: reply outcomes, retransmission, the
# backlog, the port mapper and TCP records, in a boot of their own.
ktest(rpc_call TIMEOUT 300)

# The in-kernel client against the host's rpcbind, its rpcgen-built echo program and a misbehaving test server behind
# nftables drops or a wirefilter's delay, loss and duplication, and the guest's port mapper against the host's rpcinfo, over the Ethernet
# port in the test's own namespace; and the capture reader those cases check tshark with, on
# hand-made captures.
foreach(c host-rpcbind host-server host-delay host-lossy host-echo host-restart rpcmap capture-reader)
    add_test(NAME peer-rpc-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/rpc/rpc-peer.py --ruze $<TARGET_FILE:ruze>
                --kernel ${CMAKE_BINARY_DIR}/$<IF:$<STREQUAL:${c},rpcmap>,tavekimage,tavekimage-test>
                --userland ${CMAKE_BINARY_DIR}/userland --case ${c})
    set_tests_properties(peer-rpc-${c} PROPERTIES TIMEOUT 400)
endforeach()

# The debug masks under /proc/sys/sunrpc and /proc/net/rpc from a guest program.
boot_test(boot-rpc-sysctl EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 rpc-sysctl")
# The RPC server against hand-made calls over the loopback: header, authentication and
# dispatch answers, TCP records and markers, temporary connections.
ktest(svc_server TIMEOUT 300)
# The lock manager's codecs on hand-made and hostile messages.
ktest(nlm_xdr)
# The lock manager on the loopback: its service and grace period, hostile calls, the host
# table, and the client against a scripted lock server and status monitor; ports from the
# boot line.
ktest(lockd TIMEOUT 900 APPEND "lockd.udpport=0x1000 lockd.tcpport=010")
