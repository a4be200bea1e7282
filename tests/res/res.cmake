# Boot tests of the resource trees and the Chip RAM allocator: the beep's sample and the
# kernel-message save area at the top of Chip RAM.
set(RES_RUN -timeout-virtual 2)

# The beep sample has its page of Chip RAM on every preset and size.
foreach(run "a4000" "a1200" "a3000;-chip-kb;512")
    string(REPLACE ";" "" tag "${run}")
    boot_test(boot-res-beep-sample-${tag} EXIT panic
        EXPECT "Amiga hardware found" "Memory: [0-9]+k available"
        REJECT "failed to allocate chipmem" "first alloc failed" "Oops|Exception in kernel mode"
        ARGS -machine ${run} -append "debug=ser" ${RES_RUN})
endforeach()

# Without Chip RAM (a size of 0 in the boot records) nothing is handed out and the beep stays
# silent; the kernel goes on.
boot_test(boot-res-no-chip-ram EXIT panic
    EXPECT "amiga init_sound: failed to allocate chipmem" "Memory: [0-9]+k available"
    REJECT "Oops|Exception in kernel mode"
    ARGS -machine a4000 -bootinfo 0x8002:00000000 -append "debug=ser" ${RES_RUN})

# "debug=mem": the kernel's messages in the top 128 KB of Chip RAM, which the emulator shows
# at exit. With no serial output the emulator does not see the missing root's panic, so the
# emulated-time limit ends the run.
boot_test(boot-res-debug-mem EXIT timeout
    EXPECT "---- kernel messages saved in chip RAM at 0x1e0000 ----"
           "Amiga hardware found: \\[A4000\\]" "Kernel command line: debug=mem"
           "Memory: [0-9]+k available" "---- end of saved messages ----"
    ARGS -machine a4000 -append "debug=mem" ${RES_RUN})
boot_test(boot-res-debug-mem-512k EXIT timeout
    EXPECT "---- kernel messages saved in chip RAM at 0x60000 ----"
           "Amiga hardware found: \\[A1200\\]" "---- end of saved messages ----"
    ARGS -machine a1200 -chip-kb 512 -append "debug=mem" ${RES_RUN})

# The Chip RAM suite with the save area out: its report reaches the emulator through it.
boot_test(ktest-chipram-debug-mem IMAGE tavekimage-test EXIT poweroff
    EXPECT "---- kernel messages saved in chip RAM at 0x1e0000 ----"
           "ktest: [1-9][0-9]* passed, 0 failed" "---- end of saved messages ----"
    ARGS -machine a4000 -append "debug=mem ktest=chipram")

# The suite's beep of 440 Hz for 5 ticks: period 177345 / 440 = 403 on channel 2, then off.
add_test(NAME boot-res-beep-led-log
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/res/led-log-check.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test --exit poweroff
            --expect "ktest: [1-9][0-9]* passed, 0 failed"
            --log-expect "^[0-9.]+ audio 2 start period 403 volume 32 tone 440\\.[0-9] Hz$"
            --log-expect "^[0-9.]+ audio 2 stop period [0-9]+ volume 32$"
            -- -machine a4000 -append "debug=ser ktest=chipram")
set_tests_properties(boot-res-beep-led-log PROPERTIES TIMEOUT 600)

# In-kernel suites of the resource trees, the Chip RAM allocator and the Gayle PCMCIA slot.
ktest(resource)
ktest(chipram ARGS -machine a4000)
ktest(pcmcia ARGS -machine a1200 -pcmcia-card)

# "reserve=": two ranges as the option's own example, a collision, the table filled and a
# pair past it, and a start without a count.
ktest(resource_reserve ARGS -machine a4000
    APPEND "reserve=0x300,32,0x10000000,4096,0x300,8,0x400,8,0x500,8,0x600,8,0x700")
