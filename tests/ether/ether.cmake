# Ethernet ports against the host's stack, each in a network namespace of its own (root).
foreach(case paced-sleep unplugged-replay shared-irq arp udp-ariadne2 udp-xsurf udp-hydra udp-ne2000 udp-ne1000
             pcmcia-probe shared-irq-hydra udp-a2065 udp-ariadne faults-a2065 faults-ariadne
             shared-irq-lance lance-probe)
    add_test(NAME peer-ether-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/ether/ether-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --initrd ${CMAKE_BINARY_DIR}/images/root.img --case ${case})
    set_tests_properties(peer-ether-${case} PROPERTIES TIMEOUT 300)
endforeach()
# The 8390 driver on each board against the host, and its recovery from each fault switch;
# the LANCE boards' receive paths against a chip that describes a frame too short.
foreach(case wire-ariadne2 wire-xsurf overrun tx-hang bad-next bad-count delay-echo
             wire-hydra wire-ne2000 wire-ne1000 bad-next-hydra bad-count-hydra tx-hang-ne2000
             runt-a2065 runt-ariadne)
    add_test(NAME peer-ether-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/ether/ether-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test
                --initrd ${CMAKE_BINARY_DIR}/images/root.img --case ${case})
    set_tests_properties(peer-ether-${case} PROPERTIES TIMEOUT 300)
endforeach()
