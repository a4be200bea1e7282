# Swap on a 16 MB machine, over a swap file the host's mkswap made (its header turned
# big-endian), on the initial RAM disk that is the root: headers refused; a tmpfs file larger
# than memory out and back, its swap slots given back when its pages return (they leaked) and
# swapoff with file pages out; a shared-memory segment larger than memory out and back to
# two processes; anonymous pages out and back, fork over them, swapoff.
set(SWAP_INITRD ${CMAKE_BINARY_DIR}/images/swap.ext2)
add_custom_command(OUTPUT ${SWAP_INITRD}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/swap/make-swap-initrd.py
            ${CMAKE_BINARY_DIR}/userland ${SWAP_INITRD}
    DEPENDS user_init user_mem-swap ${CMAKE_BINARY_DIR}/userland/init
            ${CMAKE_BINARY_DIR}/userland/mem-swap
            ${CMAKE_CURRENT_SOURCE_DIR}/swap/make-swap-initrd.py
    VERBATIM)
add_custom_target(swap_initrd ALL DEPENDS ${SWAP_INITRD})

boot_test(boot-swap-file-from-host-mkswap EXIT poweroff
    EXPECT "Unable to find swap-space signature"
           "Unable to handle swap header version 16777216"
           "Adding Swap: 2040k swap-space \\(priority -1\\)"
           "Adding Swap: 2040k swap-space \\(priority -2\\)"
           "Adding Swap: 2040k swap-space \\(priority -3\\)"
           "mem-swap: [0-9]+ KB of swap in use"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
           "Out of Memory" "rw_swap_page"
    ARGS -machine a4000 -m 16 -serial stdio -timeout-virtual 300 -initrd ${SWAP_INITRD}
         -append "console=ttyS0 root=/dev/ram0 mem-swap")

# In-kernel suite of swap areas on RAM disks: headers, slots, use counts and swap I/O.
ktest(swap)
