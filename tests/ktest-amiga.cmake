# In-kernel suites of the Amiga machine layer.
ktest(amiga_bootinfo ARGS -machine a4000)
ktest(amiga_model ARGS -machine a4000)
ktest(amiga_time ARGS -machine a4000)
# Paula's software and vertical-blank interrupts and two CIA B timers taken end to end,
# through a 604e and through a 603e that dozes between them.
ktest(amiga_irq ARGS -machine a4000)
ktest(amiga_irq VARIANT a1200 ARGS -machine a1200)
ktest(amiga_clock ARGS -machine a1200 -rtc-12h -rtc-base 2005-06-07T20:09:10)
ktest(amiga_clock VARIANT a3000 ARGS -machine a3000 -rtc-base 2005-06-07T20:09:10)
ktest(amiga_ipl ARGS -machine a4000)
ktest(amiga_ipl VARIANT raw ARGS -machine a4000 -ipl-raw-report)
# power_save on a processor that dozes, one that naps only when allowed, and one with neither.
ktest(idle VARIANT 603e ARGS -machine a1200)
ktest(idle VARIANT 7455 ARGS -machine a4000t -cpu 7455)
ktest(idle VARIANT 604e ARGS -machine a4000 -cpu 604e)
