# The system console on the serial port: with "console=ttyS0" and no debug console, the
# kernel log reaches the host through the serial driver's console, from the first line on.
boot_test(boot-serial-console-ttyS0 EXIT panic
    EXPECT "Kernel command line: console=ttyS0"
           "ttyS00 is the amiga builtin serial port"
           "Kernel panic: VFS: Unable to mount root fs"
    REJECT "Oops" "kernel BUG"
    ARGS -machine a4000 -append "console=ttyS0" -timeout-virtual 6)

ktest(tty_ldisc)
ktest(chrdev)
ktest(serial)

# The serial port against a host program on the emulator's pty and modem-line channel.
add_test(NAME peer-serial-pty
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/serial/serial-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
set_tests_properties(peer-serial-pty PROPERTIES TIMEOUT 300)
ktest(tty_control)
ktest(vt_screen)

# The console parser against pyte (Debian's python3-pyte) as an independent terminal. The
# interpreter that finds pyte runs it: the build's own, or the system's.
set(VT_ORACLE_PYTHON ${Python3_EXECUTABLE})
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pyte" RESULT_VARIABLE pyte_missing
                OUTPUT_QUIET ERROR_QUIET)
if(pyte_missing AND EXISTS /usr/bin/python3)
    set(VT_ORACLE_PYTHON /usr/bin/python3)
endif()
add_test(NAME peer-vt-pyte
    COMMAND ${VT_ORACLE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tty/vt-oracle.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
set_tests_properties(peer-vt-pyte PROPERTIES TIMEOUT 300)
ktest(vt_switch)
ktest(vt_maps)
ktest(poll_select)
ktest(vt_ioctl)
ktest(vt_font)
# The sound registry; the module requests of an unserved minor and the firmware loader's
# refusals show on the console.
boot_test(ktest-sound IMAGE tavekimage-test EXIT poweroff
    EXPECT "Sound device 19 went missing!"
           "request_module.sound-slot-2."
           "request_module.sound-service-2-3."
           "Invalid firmware '/fw-empty'"
           "Invalid firmware '/fw-over'"
           "Unable to load '/no-such-firmware'"
           "ktest: [1-9][0-9]* passed, 0 failed"
    ARGS -append "debug=ser ktest=sound")
ktest(parport)
# A console line written while the transmit buffer still holds a queued byte keeps both.
boot_test(ktest-serial-console-keeps-queued-character IMAGE tavekimage-test EXIT poweroff
    EXPECT "QRconsole-kept" "STdebug-kept" "ktest: [1-9][0-9]* passed, 0 failed"
    ARGS -append "debug=ser ktest=serial_queued")
