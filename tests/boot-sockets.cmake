# The socket layer as programs reach it: guest programs run by init, each printing
# "N passed, N failed".
set(SOCKETS_RUN -machine a4000 -serial stdio -timeout-virtual 200)
set(SOCKETS_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status")

boot_test(boot-sockets-socketcall EXIT poweroff
    EXPECT "Tavek NET4.0 for Tavek 2.4"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${SOCKETS_REJECT}
    ARGS ${SOCKETS_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 sockets-calls")
