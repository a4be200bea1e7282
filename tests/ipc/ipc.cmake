# System V IPC through the ipc call from a guest program: the stat calls at the edge of the
# slots in use.
boot_test(boot-ipc-stat-slots EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 60 -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 ipc-stat-slots")

# In-kernel suite of System V IPC: identifier tables and permissions, message queues,
# semaphore sets and shared-memory segments, the multiplexer and the /proc texts.
ktest(ipc)
