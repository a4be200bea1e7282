# SLIP on an IOBlix port against the host's stack through a relay on the port's pty, in each
# mode, and the keepalive and outfill timers on the wire (root: a TUN in its own namespace).
foreach(case slip cslip slip6 cslip6 adaptive keepalive outfill)
    add_test(NAME peer-slip-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/slip/slip-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-slip-${case} PROPERTIES TIMEOUT 300)
endforeach()
