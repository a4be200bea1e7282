# The system console on the serial port: with "console=ttyS0" and no debug console, the
# kernel log reaches the host through the serial driver's console, from the first line on.
boot_test(boot-serial-console-ttyS0 EXIT panic
    EXPECT "Kernel command line: console=ttyS0"
           "ttyS00 is the amiga builtin serial port"
           "Kernel panic: VFS: Unable to mount root fs"
    REJECT "Oops" "kernel BUG"
    ARGS -machine a4000 -append "console=ttyS0" -timeout-virtual 6)
