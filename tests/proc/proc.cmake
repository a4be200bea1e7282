# The processor side of the boot: every row of the processor table, with the emulator's strict
# models so that a feature fix-up left in place traps at once, and the memory-size options.
# Without a root file system the boot ends in the init thread's panic.
set(PROC_BANNER "Tavek version 2\\.4\\.20-ruze ")
set(PROC_CMDLINE "Kernel command line: debug=ser")
set(PROC_MEMORY "Memory: [0-9]+k available \\([0-9]+k kernel code, [0-9]+k data, [0-9]+k init, 0k highmem\\)")
set(PROC_NO_TRAPS "exception 0x0700" "Oops" "kernel BUG")

# proc_boot(NAME MACHINE PVR BATS HASH): BATS is the expected "Memory BAT mapping" text, HASH
# the hash-table line or NOHASH for the processors that reload their TLB in software.
function(proc_boot name machine pvr bats hash)
    set(reject ${PROC_NO_TRAPS})
    if(hash STREQUAL "NOHASH")
        set(expect "Memory BAT mapping: ${bats}" "${PROC_BANNER}" "${PROC_CMDLINE}" "${PROC_MEMORY}")
        list(APPEND reject "Total memory = ")
    else()
        set(expect "Memory BAT mapping: ${bats}" "${hash}" "${PROC_BANNER}" "${PROC_CMDLINE}"
            "${PROC_MEMORY}")
    endif()
    set(args -machine ${machine} -strict -trace exceptions -append "debug=ser"
        -timeout-virtual 3 -rtc-base 2026-01-01T00:00:00)
    if(pvr)
        list(APPEND args -pvr ${pvr})
    endif()
    boot_test(boot-proc-${name} EXPECT ${expect} REJECT ${reject} EXIT panic ARGS ${args})
endfunction()

set(HASH64 "Total memory = 63MB; using 128kB for hash table \\(at c0[0-9a-f]+\\)")
set(BATS64 "BAT2=32Mb, BAT3=16Mb, residual: 15Mb")

# The machine presets with their own processors.
proc_boot(a4000 a4000 "" ${BATS64} ${HASH64})
proc_boot(a1200 a1200 "" "BAT2=16Mb, BAT3=8Mb, residual: 7Mb" NOHASH)
proc_boot(a3000 a3000 "" ${BATS64} ${HASH64})
proc_boot(a4000t a4000t "" ${BATS64} ${HASH64})

# One version for each row of the processor table, in table order. The 601 takes BAT blocks
# of at most 8 MB, so more of its memory, and the Amiga's chip space, go through the page
# tables and the hashed table.
proc_boot(row00-601 a4000 0x00010001 "BAT2=8Mb, BAT3=8Mb, residual: 47Mb" ${HASH64})
proc_boot(row01-603 a4000 0x00030001 ${BATS64} NOHASH)
proc_boot(row02-603e a4000 0x00060101 ${BATS64} NOHASH)
proc_boot(row03-603ev a4000 0x00070101 ${BATS64} NOHASH)
proc_boot(row04-604 a4000 0x00040103 ${BATS64} ${HASH64})
proc_boot(row05-604e a4000 0x00090204 ${BATS64} ${HASH64})
proc_boot(row06-604r a4000 0x00091101 ${BATS64} ${HASH64})
proc_boot(row07-604ev a4000 0x000a0101 ${BATS64} ${HASH64})
proc_boot(row08-750 a4000 0x00084202 ${BATS64} ${HASH64})
proc_boot(row09-755 a4000 0x00083203 ${BATS64} ${HASH64})
proc_boot(row10-750cx a4000 0x00082201 ${BATS64} ${HASH64})
proc_boot(row11-750fx-no-dpm a4000 0x70000200 ${BATS64} ${HASH64})
proc_boot(row12-750fx-dual-pll a4000 0x70000102 ${BATS64} ${HASH64})
proc_boot(row13-740 a4000 0x00080202 ${BATS64} ${HASH64})
proc_boot(row14-7400-1.1 a4000 0x000c1101 ${BATS64} ${HASH64})
proc_boot(row15-7400 a4000 0x000c0209 ${BATS64} ${HASH64})
proc_boot(row16-7410 a4000 0x800c1104 ${BATS64} ${HASH64})
proc_boot(row17-7450 a4000 0x80000200 ${BATS64} ${HASH64})
proc_boot(row18-7450-l3 a4000 0x80000201 ${BATS64} ${HASH64})
proc_boot(row19-7450-nap a4000 0x80000203 ${BATS64} ${HASH64})
proc_boot(row20-7455 a4000 0x80010101 ${BATS64} ${HASH64})
proc_boot(row21-7455-l3 a4000 0x80010200 ${BATS64} ${HASH64})
proc_boot(row22-7455-nap a4000 0x80010302 ${BATS64} ${HASH64})
proc_boot(row23-82xx a4000 0x00810101 ${BATS64} NOHASH)
proc_boot(row24-generic a4000 0x00390000 ${BATS64} ${HASH64})

# "mem=": sizes, suffixes and the last word winning; "nobats": everything through the hashed
# table (604e) or the software-loaded TLB (603e).
foreach(c
        "mem=24M|BAT2=16Mb, BAT3=8Mb, residual: 0Mb|Total memory = 24MB; using 64kB for hash"
        "mem=20480k|BAT2=16Mb, BAT3=4Mb, residual: 0Mb|Total memory = 20MB; using 64kB for hash"
        "mem=16M mem=48M|BAT2=32Mb, BAT3=16Mb, residual: 0Mb|Total memory = 48MB; using 128kB for hash"
        "mem=0x1000000|BAT2=16Mb, BAT3=0Mb, residual: 0Mb|Total memory = 16MB; using 64kB for hash")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 option)
    list(GET parts 1 bats)
    list(GET parts 2 hash)
    string(REGEX REPLACE "[^a-z0-9]+" "-" tag "${option}")
    string(REGEX REPLACE "-$" "" tag "${tag}")
    boot_test(boot-proc-${tag}
        EXPECT "Memory BAT mapping: ${bats}" "${hash}" "${PROC_BANNER}"
               "Kernel command line: debug=ser ${option}"
        REJECT ${PROC_NO_TRAPS}
        EXIT panic
        ARGS -machine a4000 -strict -trace exceptions -append "debug=ser ${option}"
             -timeout-virtual 3 -rtc-base 2026-01-01T00:00:00)
endforeach()

foreach(m a4000 a1200)
    boot_test(boot-proc-nobats-${m}
        EXPECT "${PROC_BANNER}" "Kernel command line: debug=ser nobats" "RUZE: BATs=0"
               "Calibrating delay loop"
        REJECT ${PROC_NO_TRAPS}
        EXIT panic
        ARGS -machine ${m} -strict -trace exceptions -append "debug=ser nobats"
             -timeout-virtual 4 -rtc-base 2026-01-01T00:00:00)
endforeach()

# "l2cr=" acts only where the processor has an L2 control register.
boot_test(boot-proc-l2cr-750
    EXPECT "Kernel command line: debug=ser l2cr=0x80000000" "l2cr set to 80000000"
    REJECT ${PROC_NO_TRAPS}
    EXIT panic
    ARGS -machine a3000 -strict -trace exceptions -append "debug=ser l2cr=0x80000000"
         -timeout-virtual 3 -rtc-base 2026-01-01T00:00:00)
boot_test(boot-proc-l2cr-604e-ignored
    EXPECT "Kernel command line: debug=ser l2cr=0x80000000" "${PROC_MEMORY}"
    REJECT "l2cr set to" ${PROC_NO_TRAPS}
    EXIT panic
    ARGS -machine a4000 -strict -trace exceptions -append "debug=ser l2cr=0x80000000"
         -timeout-virtual 3 -rtc-base 2026-01-01T00:00:00)

# A processor without a set-up routine keeps the caches as the loader left them: off here.
boot_test(boot-proc-generic-caches-off
    EXPECT "${HASH64}" "${PROC_BANNER}" "${PROC_CMDLINE}" "${PROC_MEMORY}"
    REJECT ${PROC_NO_TRAPS}
    EXIT panic
    ARGS -machine a4000 -pvr 0x00390000 -hid0 0 -strict -trace exceptions -append "debug=ser"
         -timeout-virtual 3 -rtc-base 2026-01-01T00:00:00)

# /proc reads and link reads into a buffer the caller cannot write give EFAULT.
boot_test(boot-proc-copy-faults-reported EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 profile=2 proc-copy-faults")

# The text files of a process directory held open after the process was reaped.
boot_test(boot-proc-reaped-task-texts EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 proc-reaped")
