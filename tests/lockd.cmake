# The guest's status monitor beside the guest's port mapper: registration, monitors from
# privileged local callers only, and the callback on a reboot notice.
boot_test(boot-lockd-statmon EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 lockd-statmon")
