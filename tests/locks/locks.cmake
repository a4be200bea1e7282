# File locks, leases and the extended-attribute calls, by guest programs run by init: each
# prints "N passed, N failed". The lease that is kept past its break time is broken by the
# kernel, which says so.
set(LOCKS_IMAGES ${CMAKE_BINARY_DIR}/images)
set(LOCKS_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status")

boot_test(boot-locks EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed"
           "lease broken - owner pid = [0-9]+"
           "[1-9][0-9]* passed, 0 failed"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${LOCKS_REJECT}
    ARGS -machine a4000 -serial stdio -timeout-virtual 200 -initrd ${LOCKS_IMAGES}/root.img
         -append "console=ttyS0 root=/dev/ram0 sys-locks sys-leases sys-xattr")

# In-kernel suite of the lock layer's routines that no system call reaches alone.
ktest(locks)
