# Pseudo terminals and devpts, the console screen devices with selection, and the real-time
# clock device: guest programs run by init, each printing "N passed, N failed".
set(PTY_RUN -machine a4000 -serial stdio -timeout-virtual 200)
set(PTY_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status")

boot_test(boot-pty-unix98-bsd-devpts EXIT poweroff
    EXPECT "pty: 256 Unix98 ptys configured"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${PTY_REJECT} "devpts_put_super: badness"
    ARGS ${PTY_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 tty-pty")
ktest(rtc)

boot_test(boot-rtc-device EXIT poweroff
    EXPECT "Generic RTC Driver v1.05"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${PTY_REJECT}
    ARGS ${PTY_RUN} -rtc 2026-03-04T05:06:07 -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 dev-rtc")

boot_test(boot-vcs-selection EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${PTY_REJECT}
    ARGS ${PTY_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 tty-vcs")
