# The generic serial layer, and the IOBlix boards in the emulator (one full board and one
# with two of its four UARTs fitted).
ktest(generic_serial)
set(IOBLIX_KTEST_ARGS -ioblix -ioblix uarts=2 -port-event 0:ioblix.0.1:cts=0 -port-event 0:ioblix.0.2:cts=0,dsr=0)
ktest(ioblix ARGS ${IOBLIX_KTEST_ARGS})
# A minute of emulated time without DSR, apart so that it runs beside the rest.
# Its wall-time guard leaves room for a loaded machine (about 45 s alone).
ktest(ioblix_drain TIMEOUT 400 ARGS ${IOBLIX_KTEST_ARGS})
ktest(a2232)

# The IOBlix ports against a host program on their ptys: bytes both ways at each port's
# rate and framing, flow control both ways, carrier, break, a flood, a shell on a port.
add_test(NAME peer-ioblix-pty
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/serial/ioblix-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland)
set_tests_properties(peer-ioblix-pty PROPERTIES TIMEOUT 300)

# Two A2232 boards (normal and turbo crystal) and one whose program never answers: every
# port of the two carries bytes both ways, the rate fallback, carrier loss, a shell.
add_test(NAME peer-a2232-pty
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/serial/a2232-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland)
set_tests_properties(peer-a2232-pty PROPERTIES TIMEOUT 300)

# One turbo A2232 at 38400 bit/s against a host program on its ptys: CTS holding output,
# closes with undrained output, hang-up, break, word formats reaching the ACIAs, XON/XOFF,
# and floods past every buffer on one port and on all seven; an IOBlix port has rows where
# peer-ioblix-pty leaves a case out.
add_test(NAME peer-a2232-lines
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/serial/a2232-lines-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland)
set_tests_properties(peer-a2232-lines PROPERTIES TIMEOUT 300)

# Board records outside the 24-bit Zorro II window (here in Zorro III space) name no board
# the drivers can reach: both skip them instead of writing through the window's wrap.
boot_test(boot-serial-boards-outside-zorro2 EXIT panic
    EXPECT "Commodore A2232 driver initializing." "Total: 0 A2232 boards initialized." "VFS: Unable to mount root fs"
    REJECT "RBM IOBlix card" "Commodore A2232 found"
    ARGS -machine a4000 -zorro-board 0x1267:0x01:0x40000000:0x10000 -zorro-board 0x0202:0x46:0x40010000:0x10000
         -append "debug=ser")

# Faults found in review: settings rights, a stuck UART interrupt, a board flooding the log.
ktest(serial_faults)

# A call-out open refused because the dial-in device has the port (the console's, an IOBlix
# and an A2232 port) once shut the port down under its user and left its count wrong.
add_test(NAME boot-refused-callout-open-keeps-port
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/serial/refused-callout.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland)
set_tests_properties(boot-refused-callout-open-keeps-port PROPERTIES TIMEOUT 300)
