# In-kernel suites of serial-line IP: header compression against hand-made segments, SLIP
# over a test terminal, VJ frames through a PPP unit's receive path, and /dev/ppp's
# attaching ioctls racing on one file.
ktest(slhc)
ktest(slip)
ktest(ppp_vj)
ktest(ppp_dev)
# The PPP compressors in both directions and against hostile packets, and compression
# control through a unit.
ktest(ppp_deflate)
ktest(ppp_bsdcomp)
ktest(ppp_ccp)
# Multilink fragmenting and reassembly, and PPP over Ethernet against hostile session and
# discovery frames.
ktest(ppp_mp)
ktest(pppoe)
boot_test(boot-pppoe-sockets EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 300
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 pppoe-sockets")
