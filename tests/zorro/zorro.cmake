# The Zorro bus scan's report: once from the init thread of a real boot (which then stops for want
# of a root file system), and through the scan suite of the test image for other board sets.
boot_test(boot-zorro-init-thread-scan EXIT panic
    EXPECT "Zorro: Probing AutoConfig expansion devices: 3 devices\r?\n" "VFS: Unable to mount root fs"
    ARGS -machine a4000 -append "debug=ser")

function(zorro_scan_test name expect)
    boot_test(boot-zorro-${name} IMAGE tavekimage-test EXIT poweroff
        EXPECT "${expect}" "ktest: 1 passed, 0 failed"
        ARGS -append "debug=ser ktest=zorro_scan" ${ARGN})
endfunction()

zorro_scan_test(a4000 "Zorro: Probing AutoConfig expansion devices: 3 devices\r?\n" -machine a4000)
zorro_scan_test(one-board "Zorro: Probing AutoConfig expansion devices: 1 device\r?\n"
    -machine a4000 -no-zorro -zorro-board 0x2140:0x6e:0x00e80000:0x10000)
zorro_scan_test(a1200-none "Zorro: Probing AutoConfig expansion devices: 0 devices\r?\n"
    -machine a1200)

# In-kernel suites of the Zorro bus, the L2/L3 cache control with /proc/ppc_htab, and
# /proc/cpuinfo's lines.
ktest(zorro ARGS -machine a4000)

# The cache sequences where each register exists, and their absence elsewhere; /proc/ppc_htab
# with the 604 monitor, without it, and without a hash table.
ktest(l2cr ARGS -machine a4000 -strict)
ktest(l2cr VARIANT 750 ARGS -machine a3000 -strict)
ktest(l2cr VARIANT 7455 ARGS -machine a4000t -strict)
ktest(l2cr VARIANT 603e ARGS -machine a1200 -strict)

ktest(cpuinfo ARGS -machine a4000)
