# In-kernel suites of the IPv4 route cache.
ktest(route)
ktest(peer)
ktest(route_files)
ktest(route_feedback)
ktest(route_resolve)
# The table and the peer threshold as boot sizes them on a small machine.
ktest(route VARIANT m16 ARGS -m 16)
ktest(peer VARIANT m16 ARGS -m 16)
# Multicast group membership of devices and socks.
ktest(igmp)

# Route lookups and the route cache over "lo" through the route tool and /proc.
boot_test(boot-route-lo EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 route-lo")

# The route cache on the wire: the guest's route-wire driven over its console while the host
# watches the TAP (root, a namespace of its own).
foreach(case wire feedback)
    add_test(NAME peer-route-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/route/route-peer.py --ruze $<TARGET_FILE:ruze>
                --kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-route-${case} PROPERTIES TIMEOUT 300)
endforeach()
