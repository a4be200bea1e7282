# The neighbour requests of routing netlink from programs (the nbr tool on the test table of
# the nbrtest module, and its sysctl directories), and a filter extension loaded as a module.
boot_test(boot-neigh-tool EXIT poweroff
    EXPECT "nbrtest: table registered"
           "nbrtest: table removed"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
           "neighbour leakage" "Destroying alive neighbour"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 neigh-tool")

# A filter extension loaded as a module: hooks by priority, verdicts, queueing with
# re-injection and an option range, twice over (unloading gives everything back).
boot_test(boot-netfilter-module EXIT poweroff
    EXPECT "nftest: 9 passed, 0 failed"
           "nftest: unloaded"
           "nftest: 9 passed, 0 failed"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
           "nftest: FAIL"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img -append "console=ttyS0 root=/dev/ram0 netfilter-module")

# In-kernel suites of the destination cache, the neighbour engine and the netfilter hooks.
ktest(dst)
ktest(netfilter)
ktest(neigh)
