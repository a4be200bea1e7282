# In-kernel suites of IPv4 receive, options, reassembly and output.
ktest(ip)
# Receive, reassembly and options fed from captures that scapy writes, compared by the host.
foreach(case fragments options)
    add_test(NAME peer-ip-pcap-${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/ip/ip-pcap.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --case ${case})
    set_tests_properties(peer-ip-pcap-${case} PROPERTIES TIMEOUT 300)
endforeach()
