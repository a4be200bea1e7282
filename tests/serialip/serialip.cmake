# In-kernel suites of serial-line IP: header compression against hand-made segments, SLIP
# over a test terminal, VJ frames through a PPP unit's receive path, and /dev/ppp's
# attaching ioctls racing on one file.
ktest(slhc)
ktest(slip)
ktest(ppp_vj)
ktest(ppp_dev)
# The PPP compressors in both directions and against hostile packets, and compression
# control through a unit.
ktest(ppp_deflate)
ktest(ppp_bsdcomp)
ktest(ppp_ccp)
# Multilink fragmenting and reassembly, and PPP over Ethernet against hostile session and
# discovery frames.
ktest(ppp_mp)
ktest(pppoe)
boot_test(boot-pppoe-sockets EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 pppoe-sockets")

# PPP: /dev/ppp units and links, and the asynchronous and synchronous disciplines on ptys,
# each a guest program run by init that prints "N passed, N failed".
set(PPP_RUN -machine a4000 -serial stdio -timeout-virtual 200)
set(PPP_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status")

foreach(prog ppp-dev ppp-async ppp-sync)
    boot_test(boot-${prog} EXIT poweroff
        EXPECT "PPP generic driver version 2.4.2"
               "[1-9][0-9]* passed, 0 failed"
               "init: all programs passed"
        REJECT ${PPP_REJECT}
        ARGS ${PPP_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
             -append "console=ttyS0 root=/dev/ram0 ${prog}")
endforeach()

# PPP over an IOBlix port: pppup in the guest against a host peer that frames the line
# itself and relays IPv4 to the host's stack through a TUN device in its own namespace.
foreach(case mru1500-accm0-comp mru296-accmff-nocomp mru296-accm0-comp mru1500-accmff-comp
             vj16-mru1500-accm0-comp badinput)
    add_test(NAME peer-ppp-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/serialip/ppp-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-ppp-${case} PROPERTIES TIMEOUT 300)
endforeach()
# CCP: Deflate and BSD-Compress both ways against the relay's own codecs, lost frames and
# the reset exchange, hostile packets, and the module request for a method nobody registered.
foreach(case ccp-deflate8 ccp-deflate12 ccp-deflate15 ccp-deflate24 ccp-bsd9 ccp-bsd12 ccp-bsd15
             ccp-deflate15-lost ccp-bsd12-lost ccp-deflate15-hostile ccp-bsd12-hostile ccp-module)
    add_test(NAME peer-ppp-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/serialip/ppp-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-ppp-${case} PROPERTIES TIMEOUT 300)
endforeach()
# Multilink: a bundle of two IOBlix lines, long and short sequence numbers, one line ended
# mid-transfer, a peer that opens a frame it never ends, and one that refuses short numbers.
foreach(case multilink-long multilink-short multilink-lost multilink-hostile multilink-short-refused)
    add_test(NAME peer-ppp-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/serialip/ppp-multilink.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-ppp-${case} PROPERTIES TIMEOUT 300)
endforeach()
# PPP over Ethernet: discovery against the host's pppoe-server (whose PADT ends the session),
# and whole sessions against a concentrator written with scapy (Debian's, so Debian's
# interpreter runs the script when the build's cannot import it), sound and hostile.
set(PPPOE_PEER_PYTHON ${Python3_EXECUTABLE})
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import scapy" RESULT_VARIABLE pppoe_scapy_missing
                OUTPUT_QUIET ERROR_QUIET)
if(pppoe_scapy_missing AND EXISTS /usr/bin/python3)
    set(PPPOE_PEER_PYTHON /usr/bin/python3)
endif()
foreach(case pppoe-server-hangup pppoe-session pppoe-hostile)
    add_test(NAME peer-ppp-${case}
        COMMAND ${PPPOE_PEER_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/serialip/ppp-pppoe.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-ppp-${case} PROPERTIES TIMEOUT 300)
endforeach()

# SLIP on an IOBlix port against the host's stack through a relay on the port's pty, in each
# mode, and the keepalive and outfill timers on the wire (root: a TUN in its own namespace).
foreach(case slip cslip slip6 cslip6 adaptive keepalive outfill)
    add_test(NAME peer-slip-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/serialip/slip-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-slip-${case} PROPERTIES TIMEOUT 300)
endforeach()
