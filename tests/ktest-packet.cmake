# Socket filters and packet sockets: the filter machine in the kernel, and guest programs on
# loopback run by init.
ktest(filter)

set(PACKET_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    "KERNEL: assertion" "Attempt to release alive packet socket" "optmem leakage")
foreach(program packet-sockets packet-ring)
    boot_test(boot-${program} EXIT poweroff
        EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
        REJECT ${PACKET_REJECT}
        ARGS -machine a4000 -serial stdio -timeout-virtual 300
             -initrd ${CMAKE_BINARY_DIR}/images/root.img
             -append "console=ttyS0 root=/dev/ram0 ${program}")
endforeach()
