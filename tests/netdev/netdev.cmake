# In-kernel suites of the network device layer: registry, roads, scheduler, link headers,
# multicast lists and boot settings, through loopback and a test device.
ktest(netdev)
# A Hydra set-up that fails for want of memory leaves no handler on the shared line.
ktest(ether_probe ARGS -machine a4000 -net hydra)
# The LANCE boards' transmit paths with a transmit that never completes.
ktest(lance_tx ARGS -machine a4000 -net a2065,fault=tx-hang@1 -net ariadne,fault=tx-hang@1)

# The device layer's /proc/net texts, parsed on the host from their format strings.
add_test(NAME peer-netdev-proc-texts
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/netdev/netdev-proc.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${CMAKE_BINARY_DIR}/images/root.img)
set_tests_properties(peer-netdev-proc-texts PROPERTIES TIMEOUT 300)

# Routing netlink from a guest program: link dumps, refusals and rights.
boot_test(boot-netdev-rtnetlink EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 netdev-rtnl")

# The device layer on the wire: packet classes and 802.3 protocols, /proc/net/dev against
# tcpdump, down and up, the scheduler's bands behind a hung transmit, and the interface and link
# tools, and a link dump decoded on the host from the message layout (root, a namespace).
foreach(case classes updown scheduler scheduler-a2065 scheduler-a2065-multicast scheduler-ariadne bootwords tools rtnl)
    add_test(NAME peer-netdev-wire-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/netdev/netdev-wire.py --ruze $<TARGET_FILE:ruze>
                --kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-netdev-wire-${case} PROPERTIES TIMEOUT 300)
endforeach()

# The interface requests from a program on loopback: gets, sets, errors and rights.
boot_test(boot-netdev-ioctl EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 netdev-ioctl")
