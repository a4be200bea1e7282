# In-kernel suites of the Amiga machine layer. The debug serial console is the only console
# until the serial driver exists, so the runner's report needs "debug=ser".
function(amiga_ktest name suite)
    boot_test(${name} IMAGE tavekimage-test EXIT poweroff
        EXPECT "ktest: [1-9][0-9]* passed, 0 failed"
        ARGS -append "debug=ser ktest=${suite}" ${ARGN})
endfunction()

amiga_ktest(ktest-amiga_bootinfo amiga_bootinfo -machine a4000)
amiga_ktest(ktest-amiga_model amiga_model -machine a4000)
amiga_ktest(ktest-amiga_time amiga_time -machine a4000)
# Paula's software and vertical-blank interrupts and two CIA B timers taken end to end,
# through a 604e and through a 603e that dozes between them.
amiga_ktest(ktest-amiga_irq amiga_irq -machine a4000)
amiga_ktest(ktest-amiga_irq-a1200 amiga_irq -machine a1200)
amiga_ktest(ktest-amiga_clock amiga_clock -machine a1200 -rtc-12h -rtc-base 2005-06-07T20:09:10)
amiga_ktest(ktest-amiga_clock-a3000 amiga_clock -machine a3000 -rtc-base 2005-06-07T20:09:10)
amiga_ktest(ktest-amiga_ipl amiga_ipl -machine a4000)
amiga_ktest(ktest-amiga_ipl-raw amiga_ipl -machine a4000 -ipl-raw-report)
