# The socket layer as programs reach it: guest programs run by init, each printing
# "N passed, N failed".
set(SOCKETS_RUN -machine a4000 -serial stdio -timeout-virtual 200)
# Option memory or asynchronous registrations left on a freed sock are leaks.
set(SOCKETS_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    "optmem leakage" "fasync list not empty")

# Test name, then the program init runs.
foreach(pair "socketcall:sockets-calls" "files:sockets-files" "options:sockets-options"
             "message-headers:sockets-msghdr")
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 program)
    boot_test(boot-sockets-${name} EXIT poweroff
        EXPECT "Tavek NET4.0 for Tavek 2.4"
               "[1-9][0-9]* passed, 0 failed"
               "init: all programs passed"
        REJECT ${SOCKETS_REJECT}
        ARGS ${SOCKETS_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
             -append "console=ttyS0 root=/dev/ram0 ${program}")
endforeach()
