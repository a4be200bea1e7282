# Boots with generated code (-jit on, x86-64 hosts): the delay loop's exact count, and the
# guest system-call suite in user mode under translation, and the processor suites of the
# test image (translation, traps), as the interpreter runs them.
if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    boot_test(boot-jit-delay-loop
        EXPECT "Calibrating delay loop\\.\\.\\. 399\\.76 BogoMIPS"
        EXIT panic
        ARGS -jit on -append "debug=ser" -timeout-virtual 3)
    boot_test(boot-jit-syscalls EXIT poweroff
        EXPECT "Freeing unused kernel memory:"
               "[1-9][0-9]* passed, 0 failed"
               "init: all programs passed"
        REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
        ARGS -jit on -machine a4000 -serial stdio -timeout-virtual 120 -initrd ${CMAKE_BINARY_DIR}/images/root.img
             -append "console=ttyS0 root=/dev/ram0 sys-pipes sys-files sys-uname sys-signals sys-memory sys-time sys-select")
    ktest(cpu_mmu VARIANT jit ARGS -jit on)
    ktest(cpu_traps VARIANT jit ARGS -jit on)
endif()

# Every in-kernel suite at once on each processor family, interpreter against generated code:
# the same consoles and the same counts (tests/replay-compare).
if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_test(NAME emu-jit-replay-matches-interpreter
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/replay-compare "$<TARGET_FILE:ruze> -jit off" "$<TARGET_FILE:ruze> -jit on"
                ${CMAKE_BINARY_DIR}/tavekimage-test)
    set_tests_properties(emu-jit-replay-matches-interpreter PROPERTIES TIMEOUT 600 PROCESSORS 6)
endif()
