# Reclaim and the out-of-memory killer on a 16 MB machine without swap: cached file pages make
# room for anonymous memory before anything is killed; then an unbounded allocator is killed
# while init goes on to run the next program.
boot_test(boot-reclaim-page-cache-then-oom-kill EXIT poweroff
    EXPECT "Starting kswapd"
           "mem-reclaim: the page cache gave way"
           "Out of Memory: Killed process [0-9]+ \\(mem-reclaim\\)\\."
           "[1-9][0-9]* passed, 0 failed"
           "4 passed, 0 failed"
           "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -m 16 -serial stdio -timeout-virtual 300 -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 mem-reclaim sys-uname")

# The same killer under a person at the shell: the shell that started the allocator answers on.
add_test(NAME boot-reclaim-shell-answers-after-oom-kill
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/reclaim/oom-shell-session.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${CMAKE_BINARY_DIR}/images/root.img)
set_tests_properties(boot-reclaim-shell-answers-after-oom-kill PROPERTIES TIMEOUT 180)

# In-kernel suite of reclaim: the LRU lists, the bounds of a reclaim pass, the out-of-memory
# score.
ktest(reclaim)
