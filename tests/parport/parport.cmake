# The parallel-port layer through its test client module on the GVP IO-Extender's port, with
# the emulator's printer capturing what it prints.
add_test(NAME peer-parport-gvp-client
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/parport/parport-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland --modules ${CMAKE_BINARY_DIR}/modules)
set_tests_properties(peer-parport-gvp-client PROPERTIES TIMEOUT 300)

# Two IO-Extender boards share the one interrupt handler; no board at all still leaves the
# layer's defaults in place. Both boots stop for want of a root file system.
boot_test(boot-parport-two-boards EXIT panic
    EXPECT "parport0: GVP IO-Extender port using irq" "parport1: GVP IO-Extender port using irq"
           "parport_gvpio_init : found = 2" "VFS: Unable to mount root fs"
    REJECT "parport_gvpio_init : failed"
    ARGS -machine a4000 -append "debug=ser" -gvp-parallel /dev/null -gvp-parallel /dev/null)
boot_test(boot-parport-no-board EXIT panic
    EXPECT "parport_gvpio_init : found = 0" "VFS: Unable to mount root fs"
    ARGS -machine a4000 -append "debug=ser")
boot_test(boot-parport-disabled EXIT panic
    EXPECT "Kernel command line: debug=ser parport=0" "VFS: Unable to mount root fs"
    REJECT "parport_gvpio_init"
    ARGS -machine a4000 -append "debug=ser parport=0" -gvp-parallel /dev/null)
