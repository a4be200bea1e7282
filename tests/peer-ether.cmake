# Ethernet ports against the host's stack, each in a network namespace of its own (root).
foreach(case paced-sleep unplugged-replay)
    add_test(NAME peer-ether-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/ether/ether-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --initrd ${CMAKE_BINARY_DIR}/images/root.img --case ${case})
    set_tests_properties(peer-ether-${case} PROPERTIES TIMEOUT 300)
endforeach()
