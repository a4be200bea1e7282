# Kernel start: the banner, the command line as the loader passed it, and the delay loop.
# Without a root file system the boot ends in the init thread's panic.
boot_test(boot-banner-and-command-line
    EXPECT "Tavek version 2\\.4\\.20-ruze \\([^@ ]+@[^) ]+\\) \\([^)]+\\) #1 "
           "Kernel command line: debug=ser root=/dev/ram0 console=ttyS0,9600 foo=bar debug"
           "Calibrating delay loop\\.\\.\\. [0-9]+\\.[0-9][0-9] BogoMIPS"
    EXIT panic
    ARGS -append "debug=ser root=/dev/ram0 console=ttyS0,9600 foo=bar debug" -timeout-virtual 3)

# The delay loop under virtual time: the count is a whole number of steps of 1/256 of its top
# bit, the largest that a tick (less its interrupt) holds, so each core clock gives one exact
# value on every preset and processor family. A change here means the loop or the tick's cost
# changed.
foreach(c
        "a4000|-cpu;604e|399.76"
        "a4000|-cpu;601|399.76"
        "a1200|-core-mhz;400|799.53"
        "a3000|-cpu;750;-core-mhz;233|465.30"
        "a4000t|-cpu;7455;-core-mhz;100|199.47")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 machine)
    list(GET parts -1 bogomips)
    list(SUBLIST parts 1 -1 extra)
    list(REMOVE_AT extra -1)
    string(REGEX REPLACE "[^a-z0-9]+" "-" tag "${machine}-${extra}")
    string(REPLACE "." "\\." want "${bogomips}")
    boot_test(boot-delay-loop-${tag}
        EXPECT "Calibrating delay loop\\.\\.\\. ${want} BogoMIPS"
        EXIT panic
        ARGS -machine ${machine} ${extra} -append "debug=ser" -timeout-virtual 3)
endforeach()

# In-kernel suites of the kernel core: the text library, the command line, the kernel log and
# the delay loop.
ktest(lib)
ktest(cmdline)
ktest(printk)
ktest(delay)
# The profiling buffer exists only when the command line asks for it.
ktest(profile APPEND profile=2)
