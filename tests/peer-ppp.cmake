# PPP over an IOBlix port: pppup in the guest against a host peer that frames the line
# itself and relays IPv4 to the host's stack through a TUN device in its own namespace.
foreach(case mru1500-accm0-comp mru296-accmff-nocomp mru296-accm0-comp mru1500-accmff-comp
             vj16-mru1500-accm0-comp badinput)
    add_test(NAME peer-ppp-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ppp/ppp-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-ppp-${case} PROPERTIES TIMEOUT 300)
endforeach()
