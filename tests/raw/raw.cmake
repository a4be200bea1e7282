# Raw devices (character major 162) bound to a RAM disk, driven by a guest program.
boot_test(boot-raw-devices-over-a-ramdisk EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 200 -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 dev-raw")
