# The zone set-up as the boot reports it, and "memfrac=" taken from the command line. Without
# a first program the boot ends in the idle loop, so the emulated-time limit ends it.
boot_test(boot-mem-zones-memfrac
    EXPECT "On node 0 totalpages: 16256" "zone\\(0\\): 16256 pages\\." "zone\\(1\\): 0 pages\\."
           "zone\\(2\\): 0 pages\\." "setup_mem_frac: 64  128  128  "
           "Memory: [0-9]+k available"
    REJECT "Oops" "kernel BUG" "bootmem alloc of"
    EXIT timeout
    ARGS -machine a4000 -append "debug=ser memfrac=64" -timeout-virtual 3)
boot_test(boot-mem-zones-small
    EXPECT "On node 0 totalpages: 8064" "zone\\(0\\): 8064 pages\\." "Memory: [0-9]+k available"
    REJECT "Oops" "kernel BUG" "bootmem alloc of"
    EXIT timeout
    ARGS -machine a1200 -append "debug=ser" -timeout-virtual 3)
