# Loop devices over files of an ext2 volume on an IDE disk the host made, checked on the host
# with e2fsck and debugfs afterwards.
add_test(NAME peer-loop-over-ext2-files
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/loop/loop-peer.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --userland ${CMAKE_BINARY_DIR}/userland)
set_tests_properties(peer-loop-over-ext2-files PROPERTIES TIMEOUT 300)

# "max_loop=" outside 1..256 is warned about and the default used.
boot_test(boot-loop-max-loop-out-of-range EXIT poweroff
    EXPECT "loop: invalid max_loop \\(must be between 1 and 256\\), using default \\(8\\)"
           "loop: loaded \\(max 8 devices\\)"
           "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic"
    ARGS -machine a4000 -serial stdio -timeout-virtual 200 -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 max_loop=300 hello")

# Transfer types from outside the driver: unregistered, or refusing their set-up.
ktest(loop_transfers)
