# The process file system, checked by guest programs that init runs: its own behaviour, the
# per-process directories and the system files, each text against its format.
set(PROCFS_RUN -machine a4000 -serial stdio -timeout-virtual 300)
set(PROCFS_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status")

boot_test(boot-procfs-core EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT ${PROCFS_REJECT}
    ARGS ${PROCFS_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 proc-core")

boot_test(boot-procfs-system-files EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT ${PROCFS_REJECT}
    ARGS ${PROCFS_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 profile=2 proc-system")

boot_test(boot-procfs-process-directories EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT ${PROCFS_REJECT}
    ARGS ${PROCFS_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 proc-pid")

# ps and free read /proc: init (pid 1) and ps itself are listed, and the memory totals shown.
boot_test(boot-procfs-ps-and-free EXIT poweroff
    EXPECT "  PID  PPID S COMMAND" "    1     0 [RS] init ps free" "    2     1 S \\[keventd\\]"
           " +[0-9]+     1 R /bin/ps"
           "             total       used       free     shared    buffers     cached"
           "Mem: +[1-9][0-9]+ +[0-9]+ +[0-9]+" "Swap: +0 +0 +0"
           "init: all programs passed"
    REJECT ${PROCFS_REJECT}
    ARGS ${PROCFS_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 ps free")

# /proc/kcore checked from inside, then its header area read by the host's ELF reader.
add_test(NAME boot-procfs-kcore
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/procfs/kcore-check.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${CMAKE_BINARY_DIR}/images/root.img --readelf ${LLVM_READELF} --nm ${LLVM_NM})
set_tests_properties(boot-procfs-kcore PROPERTIES TIMEOUT 300)

# In-kernel suite of the proc tree's bookkeeping and the sequential-file output routines.
ktest(procfs)
