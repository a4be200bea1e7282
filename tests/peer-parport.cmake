# The parallel-port layer through its test client module on the GVP IO-Extender's port, with
# the emulator's printer capturing what it prints.
add_test(NAME peer-parport-gvp-client
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/parport/parport-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --modules ${CMAKE_BINARY_DIR}/modules)
set_tests_properties(peer-parport-gvp-client PROPERTIES TIMEOUT 300)
