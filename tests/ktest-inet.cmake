# In-kernel suites of the IPv4 forwarding tables.
ktest(fib)

# The FIB against the host's routing table: one generated route list, both sides' answers.
add_test(NAME peer-inet-fib
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/inet/fib-oracle.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
set_tests_properties(peer-inet-fib PROPERTIES TIMEOUT 300)
