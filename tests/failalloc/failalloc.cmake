# Allocation-failure injection: every allocation of one workload round made to fail in turn,
# in the test image, in slices of under a minute; and the tools' answers to bad input.
set(FAILINJECT ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/failalloc/failinject.py
    --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test
    --userland ${CMAKE_BINARY_DIR}/userland --nm ${LLVM_NM})
foreach(part 1 2 3 4 5 6 7 8)
    add_test(NAME boot-failalloc-all-once-part-${part}-of-8
        COMMAND ${FAILINJECT} --kind all --mode once --part ${part}/8)
    set_tests_properties(boot-failalloc-all-once-part-${part}-of-8 PROPERTIES TIMEOUT 300)
endforeach()

# Each case must end in status 2 with its message: the host's checks, then the kernel's own.
foreach(case "--kind pages" "--mode twice" "--points 0" "--points 7-3" "--part 3/2"
        "--raw-option 5-2" "--raw-option 3,heap" "--raw-option 1-9/0" "--raw-option 1234567890")
    string(REPLACE " " ";" words "${case}")
    string(MAKE_C_IDENTIFIER "${case}" id)
    add_test(NAME boot-failalloc-bad-input${id}
        COMMAND sh -c "\"$@\"; s=$?; test $s -eq 2 || { echo \"exit status $s, not 2\"; exit 1; }"
                sh ${FAILINJECT} ${words})
    set_tests_properties(boot-failalloc-bad-input${id} PROPERTIES TIMEOUT 120)
endforeach()

# The allocation-failure hook of the test image.
ktest(failalloc)
