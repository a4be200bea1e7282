# Kernel start: the banner, the command line as the loader passed it, and the delay loop.
# Without a first program the boot ends in the idle loop, so the emulated-time limit ends the run.
boot_test(boot-banner-and-command-line
    EXPECT "Tavek version 2\\.4\\.20-ruze \\([^@ ]+@[^) ]+\\) \\([^)]+\\) #1 "
           "Kernel command line: debug=ser root=/dev/ram0 console=ttyS0,9600 foo=bar debug"
           "Calibrating delay loop\\.\\.\\. [0-9]+\\.[0-9][0-9] BogoMIPS"
    EXIT timeout
    ARGS -append "debug=ser root=/dev/ram0 console=ttyS0,9600 foo=bar debug" -timeout-virtual 3)
