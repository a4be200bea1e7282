# The system-call fuzzer in the guest, ten boots of 10,000 calls from fixed seeds, watched
# from the host; and the tools' own answers to bad input (exit status 2).
set(FUZZ ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz.py)
set(FUZZ_ARGS --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
    --userland ${CMAKE_BINARY_DIR}/userland)
foreach(seed RANGE 1 10)
    add_test(NAME boot-fuzz-calls-seed-${seed}
        COMMAND ${FUZZ} calls ${FUZZ_ARGS} --seed ${seed} --calls 10000)
    set_tests_properties(boot-fuzz-calls-seed-${seed} PROPERTIES TIMEOUT 300)
endforeach()

# Seed 201 sent a file onto itself with a count of 4 GB in its 72nd batch: the file grew on
# the ramfs /tmp until the kernel panicked out of memory. The fuzzer sends at most 64 KB into
# a regular file now; the seed's first 3,000 calls reach that batch.
add_test(NAME boot-fuzz-calls-sendfile-onto-itself-seed-201
    COMMAND ${FUZZ} calls ${FUZZ_ARGS} --seed 201 --calls 3000)
set_tests_properties(boot-fuzz-calls-sendfile-onto-itself-seed-201 PROPERTIES TIMEOUT 300)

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

# The watcher's own test: a stand-in guest program plants each fault line on the console, or
# stops making progress; the runner must fail naming the seed, and pass the clean run.
set(EXPECT ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/expect.py)
foreach(case "clean:0:seed=77: fuzz: done" "oops:1:the kernel logged a fault: Oops:"
             "panic:1:the kernel logged a fault: Kernel panic: planted"
             "bug:1:the kernel logged a fault: kernel BUG at planted.c"
             "stall:1:no heartbeat for the emulated time allowed")
    string(REPLACE ":" ";" parts "${case}")
    list(GET parts 0 plant)
    list(GET parts 1 status)
    string(REGEX REPLACE "^[a-z]+:[0-9]:" "" text "${case}")
    set(expected "${text}")
    if(status)
        set(expected "FAIL seed=77: ${text}")
    endif()
    add_test(NAME boot-fuzz-watcher-${plant}
        COMMAND ${EXPECT} ${status} "${expected}" -- ${FUZZ} calls ${FUZZ_ARGS} --seed 77 --calls 1
                --program fuzzplant --append fuzz_plant=${plant} --stall 5)
    set_tests_properties(boot-fuzz-watcher-${plant} PROPERTIES TIMEOUT 120)
endforeach()

# Mutated ext2 and ext3 volumes made by mke2fs, four a boot: images 0-49 of two seeds each,
# 200 in all, in pieces small enough to run side by side (ext3's volumes take longer).
foreach(case ext2:1:25 ext2:3:25 ext3:1:10 ext3:2:10)
    string(REPLACE ":" ";" parts ${case})
    list(GET parts 0 fs)
    list(GET parts 1 seed)
    list(GET parts 2 piece)
    foreach(first RANGE 0 49 ${piece})
        add_test(NAME boot-fuzz-images-${fs}-seed-${seed}-from-${first}
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fsimages.py ${FUZZ_ARGS}
                    --fs ${fs} --seed ${seed} --first ${first} --images ${piece})
        set_tests_properties(boot-fuzz-images-${fs}-seed-${seed}-from-${first} PROPERTIES TIMEOUT 300)
    endforeach()
endforeach()
add_test(NAME boot-fuzz-bad-input-image-larger-than-disk
    COMMAND sh -c "\"$@\"; s=$?; test $s -eq 2 || { echo \"exit status $s, not 2\"; exit 1; }"
            sh ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fsimages.py ${FUZZ_ARGS}
            --image-kb 8192 --disk-kb 4096)

# Found by the image fuzzer: freeing a file whose indirect block is damaged (a data block read
# as one) reported every pointer in it, tens of thousands of times. Now the first bad block
# ends the branch, reported; e2fsck checks that nothing worse than the planted damage is left.
foreach(fs ext2 ext3)
    foreach(case outside-zone deep-outside-zone into-metadata named-twice direct-metadata)
        add_test(NAME peer-${fs}-truncate-bad-indirect-${case}
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/truncate-bad-indirect.py
                    ${FUZZ_ARGS} --fs ${fs} --case ${case})
        set_tests_properties(peer-${fs}-truncate-bad-indirect-${case} PROPERTIES TIMEOUT 300)
    endforeach()
endforeach()

# Faults the device mode found, each replayed by a guest program of its own.
set(GUEST_CASE ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/guest_case.py ${FUZZ_ARGS})
# Blocks written through a disk's device file, then read by a mount through the buffer cache:
# the cache listed the written buffers a second time (a "kernel BUG" in the lists).
add_test(NAME boot-fuzz-found-device-file-pages-listed-twice
    COMMAND ${GUEST_CASE} --program bdevshare --node hda:b:3:0 --disk-kb 2048)
set_tests_properties(boot-fuzz-found-device-file-pages-listed-twice PROPERTIES TIMEOUT 300)
# An A2232 port closed without hang-up with output still on its board: every later open
# waited for that stopped output for ever.
add_test(NAME boot-fuzz-found-a2232-open-waits-for-stopped-output
    COMMAND ${GUEST_CASE} --program ttyleftover --node ttyY0:c:224:0 -- -a2232)
set_tests_properties(boot-fuzz-found-a2232-open-waits-for-stopped-output PROPERTIES TIMEOUT 300)
