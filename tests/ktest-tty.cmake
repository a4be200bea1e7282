ktest(tty_ldisc)
ktest(chrdev)
ktest(serial)

# The serial port against a host program on the emulator's pty and modem-line channel.
add_test(NAME peer-serial-pty
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/serial/serial-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
set_tests_properties(peer-serial-pty PROPERTIES TIMEOUT 300)
ktest(tty_control)
