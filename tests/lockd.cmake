# The guest's status monitor beside the guest's port mapper: registration, monitors from
# privileged local callers only, and the callback on a reboot notice.
boot_test(boot-lockd-statmon EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 lockd-statmon")

# The lock manager against the host's lock server: nfs-ganesha's NLM version 4 with rpc.statd
# (tests/lockd/lockd-peer.py), the guest's rpcmap and statmon running.
foreach(c ganesha-locks ganesha-locks-tcp)
    add_test(NAME peer-lockd-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/lockd/lockd-peer.py --ruze $<TARGET_FILE:ruze>
                --kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland
                --case ${c})
    set_tests_properties(peer-lockd-${c} PROPERTIES TIMEOUT 1000)
endforeach()
