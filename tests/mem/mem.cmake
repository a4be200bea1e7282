# The zone set-up as the boot reports it, and "memfrac=" taken from the command line. Without
# a root file system the boot ends in the init thread's panic.
boot_test(boot-mem-zones-memfrac
    EXPECT "On node 0 totalpages: 16256" "zone\\(0\\): 16256 pages\\." "zone\\(1\\): 0 pages\\."
           "zone\\(2\\): 0 pages\\." "setup_mem_frac: 64  128  128  "
           "Memory: [0-9]+k available"
    REJECT "Oops" "kernel BUG" "bootmem alloc of"
    EXIT panic
    ARGS -machine a4000 -append "debug=ser memfrac=64" -timeout-virtual 3)
boot_test(boot-mem-zones-small
    EXPECT "On node 0 totalpages: 8064" "zone\\(0\\): 8064 pages\\." "Memory: [0-9]+k available"
    REJECT "Oops" "kernel BUG" "bootmem alloc of"
    EXIT panic
    ARGS -machine a1200 -append "debug=ser" -timeout-virtual 3)

# Memory sizes from the board and from "mem=": a limit above the board's memory changes
# nothing, only a word that starts with "mem=" counts and the last such word wins; the hashed
# table has a group per 32 KB, at least 1024 and a power of two.
foreach(c
        "mem-above-the-board|-m 64|mem=128M|BAT2=32Mb, BAT3=16Mb, residual: 15Mb|63|128|16256"
        "mem-inside-a-word-ignored|-m 64|xmem=16M|BAT2=32Mb, BAT3=16Mb, residual: 15Mb|63|128|16256"
        "mem-last-word-wins|-m 64|mem=16M xmem=32M|BAT2=16Mb, BAT3=0Mb, residual: 0Mb|16|64|4096"
        "board-16m-least-groups|-m 16||BAT2=8Mb, BAT3=4Mb, residual: 3Mb|15|64|3968"
        "board-128m|-m 128||BAT2=64Mb, BAT3=32Mb, residual: 31Mb|127|256|32640")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 tag)
    list(GET parts 1 board)
    separate_arguments(board UNIX_COMMAND "${board}")
    list(GET parts 2 option)
    list(GET parts 3 bats)
    list(GET parts 4 total_mb)
    list(GET parts 5 hash_kb)
    list(GET parts 6 pages)
    boot_test(boot-mem-${tag}
        EXPECT "Memory BAT mapping: ${bats}"
               "Total memory = ${total_mb}MB. using ${hash_kb}kB for hash table"
               "zone\\(0\\): ${pages} pages\\."
        REJECT "Oops" "kernel BUG"
        EXIT panic
        ARGS -machine a4000 ${board} -append "debug=ser ${option}" -timeout-virtual 2)
endforeach()

# The largest board: the hashed table (2 MB, aligned to its size) lands past the image's first
# 8 MB, which the MMU set-up touches before the RAM blocks are loaded. The test image is the
# bigger of the two. The boot ends at the missing root.
foreach(image tavekimage tavekimage-test)
    boot_test(boot-mem-board-768m-${image}
        IMAGE ${image}
        EXPECT "Memory BAT mapping: BAT2=128Mb, BAT3=128Mb, residual: 511Mb"
               "Total memory = 767MB. using 2048kB for hash table"
               "zone\\(0\\): 196480 pages\\." "Kernel panic: VFS: Unable to mount root fs"
        REJECT "Oops" "kernel BUG"
        ARGS -machine a4000 -m 768 -append "debug=ser" -timeout-virtual 3)
endforeach()

# In-kernel suites of the memory allocators.
ktest(page_alloc)
ktest(slab)
ktest(bootmem)
