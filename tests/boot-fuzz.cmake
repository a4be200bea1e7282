# The system-call fuzzer in the guest, five boots of 20,000 calls from fixed seeds, watched
# from the host; and the tools' own answers to bad input (exit status 2).
set(FUZZ ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz.py)
set(FUZZ_ARGS --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
    --userland ${CMAKE_BINARY_DIR}/userland)
foreach(seed 1 2 3 4 5)
    add_test(NAME boot-fuzz-calls-seed-${seed}
        COMMAND ${FUZZ} calls ${FUZZ_ARGS} --seed ${seed} --calls 20000)
    set_tests_properties(boot-fuzz-calls-seed-${seed} PROPERTIES TIMEOUT 300)
endforeach()

# The device mode: every device model attached, calls aimed at their nodes.
foreach(seed 1 2 3)
    add_test(NAME boot-fuzz-devices-seed-${seed}
        COMMAND ${FUZZ} devices ${FUZZ_ARGS} --seed ${seed} --calls 4000)
    set_tests_properties(boot-fuzz-devices-seed-${seed} PROPERTIES TIMEOUT 300)
endforeach()

# Each case must end in status 2 with its message.
foreach(case "calls --seed 12x" "calls --calls 0" "calls --seed-in-image --seed 0x1g")
    string(REPLACE " " ";" words "${case}")
    string(MAKE_C_IDENTIFIER "${case}" id)
    add_test(NAME boot-fuzz-bad-input-${id}
        COMMAND sh -c "\"$@\"; s=$?; test $s -eq 2 || { echo \"exit status $s, not 2\"; exit 1; }"
                sh ${FUZZ} ${words} ${FUZZ_ARGS})
    set_tests_properties(boot-fuzz-bad-input-${id} PROPERTIES TIMEOUT 120)
endforeach()

# Mutated ext2 and ext3 volumes made by mke2fs: 50 a test, one a boot, 200 in all.
foreach(case ext2:1 ext2:3 ext3:1 ext3:2)
    string(REPLACE ":" ";" parts ${case})
    list(GET parts 0 fs)
    list(GET parts 1 seed)
    add_test(NAME boot-fuzz-images-${fs}-seed-${seed}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fsimages.py ${FUZZ_ARGS}
                --fs ${fs} --seed ${seed} --images 50)
    set_tests_properties(boot-fuzz-images-${fs}-seed-${seed} PROPERTIES TIMEOUT 300)
endforeach()
add_test(NAME boot-fuzz-bad-input-image-larger-than-disk
    COMMAND sh -c "\"$@\"; s=$?; test $s -eq 2 || { echo \"exit status $s, not 2\"; exit 1; }"
            sh ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fsimages.py ${FUZZ_ARGS}
            --image-kb 8192 --disk-kb 4096)

# Faults the device mode found, each replayed by a guest program of its own.
set(GUEST_CASE ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/guest_case.py ${FUZZ_ARGS})
# Blocks written through a disk's device file, then read by a mount through the buffer cache:
# the cache listed the written buffers a second time (a "kernel BUG" in the lists).
add_test(NAME boot-fuzz-found-device-file-pages-listed-twice
    COMMAND ${GUEST_CASE} --program bdevshare --node hda:b:3:0 --disk-kb 2048)
set_tests_properties(boot-fuzz-found-device-file-pages-listed-twice PROPERTIES TIMEOUT 300)
