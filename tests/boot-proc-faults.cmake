# /proc reads and link reads into a buffer the caller cannot write give EFAULT.
boot_test(boot-proc-copy-faults-reported EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 profile=2 proc-copy-faults")

# The text files of a process directory held open after the process was reaped.
boot_test(boot-proc-reaped-task-texts EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 proc-reaped")
