# PPP: /dev/ppp units and links, and the asynchronous and synchronous disciplines on ptys,
# each a guest program run by init that prints "N passed, N failed".
set(PPP_RUN -machine a4000 -serial stdio -timeout-virtual 200)
set(PPP_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status")

foreach(prog ppp-dev ppp-async ppp-sync)
    boot_test(boot-${prog} EXIT poweroff
        EXPECT "PPP generic driver version 2.4.2"
               "[1-9][0-9]* passed, 0 failed"
               "init: all programs passed"
        REJECT ${PPP_REJECT}
        ARGS ${PPP_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
             -append "console=ttyS0 root=/dev/ram0 ${prog}")
endforeach()
