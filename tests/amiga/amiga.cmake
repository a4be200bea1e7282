# The Amiga machine layer on each machine preset: identification, the board's own line,
# the decrementer calibration, the clock and the heartbeat. Runs stop after a few seconds of
# emulated time, or at the panic for the missing root; the lines come from the first second.
# The heartbeat and idle runs use the test image with the init thread held asleep after its
# set-up, so that the idle loop has the machine.
set(AMIGA_RUN -timeout-virtual 4)
set(PARK_INIT "ktest.park-init")
# The decrementer against 0x8000 E-clock cycles, polled once per E-clock: within 30 ppm of the
# time base's rate (a quarter of the bus clock).
set(DEC_16_67 "16\\.66(6[1-9]|7[0-2])[0-9][0-9] MHz")
set(DEC_15 "(14\\.999[5-9]|15\\.000[0-4])[0-9][0-9] MHz")
set(DEC_10 "(9\\.999[6-9]|10\\.000[0-3])[0-9][0-9] MHz")

boot_test(boot-amiga-a4000 EXIT panic
    EXPECT "Amiga hardware found: \\[A4000\\] VIDEO BLITTER AUDIO FLOPPY A4000_IDE KEYBOARD MOUSE SERIAL PARALLEL A3000_CLK CHIP_RAM PAULA LISA ALICE_PAL ZORRO3 \r?$"
           "RUZE: BATs=1, BUS=67MHz, RAM=70ns, PCI bridge=0"
           "time_init: decrementer frequency = ${DEC_16_67}"
    REJECT "real time clock seems stuck" "Unable to determine bus speed"
    ARGS -machine a4000 -append "debug=ser" ${AMIGA_RUN})

# The A1200's CIAs take two E-clock cycles an access; the kernel halves the count for it.
boot_test(boot-amiga-a1200 EXIT panic
    EXPECT "Amiga hardware found: \\[A1200\\] VIDEO BLITTER AUDIO FLOPPY A1200_IDE KEYBOARD MOUSE SERIAL PARALLEL A2000_CLK CHIP_RAM PAULA LISA ALICE_PAL PCMCIA ZORRO \r?$"
           "RUZE: BATs=1, BUS=67MHz, RAM=70ns, PCI bridge=0"
           "time_init: decrementer frequency = ${DEC_16_67}"
    REJECT "real time clock seems stuck"
    ARGS -machine a1200 -append "debug=ser" ${AMIGA_RUN})

boot_test(boot-amiga-a3000 EXIT panic
    EXPECT "Amiga hardware found: \\[A3000\\] VIDEO BLITTER AMBER_FF AUDIO FLOPPY A3000_SCSI KEYBOARD MOUSE SERIAL PARALLEL A3000_CLK CHIP_RAM PAULA DENISE_HR AGNUS_HR_PAL MAGIC_REKICK ZORRO3 \r?$"
           "RUZE: BATs=1, BUS=60MHz, RAM=70ns, PCI bridge=0"
           "time_init: decrementer frequency = ${DEC_15}"
    ARGS -machine a3000 -append "debug=ser" ${AMIGA_RUN})

boot_test(boot-amiga-a4000t EXIT panic
    EXPECT "Amiga hardware found: \\[A4000T\\] VIDEO BLITTER AUDIO FLOPPY A4000_SCSI A4000_IDE KEYBOARD MOUSE SERIAL PARALLEL A3000_CLK CHIP_RAM PAULA LISA ALICE_PAL ZORRO3 \r?$"
           "RUZE: BATs=1, BUS=67MHz, RAM=70ns, PCI bridge=0"
    ARGS -machine a4000t -append "debug=ser" ${AMIGA_RUN})

boot_test(boot-amiga-ntsc EXIT panic
    EXPECT "ALICE_NTSC ZORRO3 \r?$" "RUZE: BATs=1, BUS=67MHz" "decrementer frequency = ${DEC_16_67}"
    ARGS -machine a4000 -ntsc -append "debug=ser" ${AMIGA_RUN})

boot_test(boot-amiga-60nsram EXIT panic
    EXPECT "RUZE: BATs=1, BUS=60MHz, RAM=60ns, PCI bridge=0"
    ARGS -machine a3000 -append "60nsram debug=ser" ${AMIGA_RUN})

boot_test(boot-amiga-nobats EXIT panic
    EXPECT "RUZE: BATs=0, BUS=67MHz, RAM=70ns, PCI bridge=0"
    ARGS -machine a4000 -append "debug=ser nobats" ${AMIGA_RUN})

boot_test(boot-amiga-pci-bridge EXIT panic
    EXPECT "RUZE: BATs=1, BUS=67MHz, RAM=70ns, PCI bridge=1"
    ARGS -machine a4000 -pci-bridge -append "debug=ser" ${AMIGA_RUN})

# A bus clock outside every window: the fallback and both reports of it.
boot_test(boot-amiga-bus-speed-failed EXIT panic
    EXPECT "RUZE: Unable to determine bus speed \\([0-9]+\\)\\. Defaulting to 50MHz"
           "RUZE: BATs=1, BUS=50MHz\\[FAILED - please report\\], RAM=70ns, PCI bridge=0"
           "time_init: decrementer frequency = ${DEC_10}"
    ARGS -machine a4000 -bus-mhz 40 -append "debug=ser" ${AMIGA_RUN})

# The bus clock's windows: 47-52 gives 50 MHz, 57-62 gives 60 and 63-68 gives 67, the A1200's
# count halved first; just above the last window the fallback reports what it measured.
foreach(run "a4000|50|50" "a1200|50|50" "a1200|60|60" "a4000|66|67")
    string(REPLACE "|" ";" parts "${run}")
    list(GET parts 0 machine)
    list(GET parts 1 mhz)
    list(GET parts 2 reported)
    boot_test(boot-amiga-bus-${mhz}mhz-${machine} EXIT panic
        EXPECT "RUZE: BATs=1, BUS=${reported}MHz, RAM=70ns, PCI bridge=0"
        REJECT "Unable to determine bus speed"
        ARGS -machine ${machine} -bus-mhz ${mhz} -append "debug=ser" ${AMIGA_RUN})
endforeach()
boot_test(boot-amiga-bus-70mhz-above-the-windows EXIT panic
    EXPECT "RUZE: Unable to determine bus speed \\((69|70)\\)\\. Defaulting to 50MHz"
           "RUZE: BATs=1, BUS=50MHz\\[FAILED - please report\\]"
    ARGS -machine a4000 -bus-mhz 70 -append "debug=ser" ${AMIGA_RUN})

# The left mouse button held at boot lists the four data BATs.
boot_test(boot-amiga-mouse-button-bats EXIT panic
    EXPECT "RUZE: BAT0 fff00000-fff1ffff -> fff00000"
           "RUZE: BAT1 80000000-80ffffff -> 00000000"
           "RUZE: BAT2 c0000000-c1ffffff -> 08000000"
           "RUZE: BAT3 c2000000-c2ffffff -> 0a000000"
    ARGS -machine a4000 -mouse-button -append "debug=ser" ${AMIGA_RUN})

boot_test(boot-amiga-rtc-stuck EXIT panic
    EXPECT "time_init: decrementer frequency" "Warning: real time clock seems stuck!"
    ARGS -machine a4000 -rtc-stuck -append "debug=ser" ${AMIGA_RUN})

boot_test(boot-amiga-model-0 EXIT panic
    EXPECT "Amiga hardware found: VIDEO BLITTER AUDIO FLOPPY KEYBOARD MOUSE SERIAL PARALLEL CHIP_RAM PAULA DENISE ALICE_PAL ZORRO \r?$"
    ARGS -machine a4000 -model 0 -chipset 0 -append "debug=ser" ${AMIGA_RUN})

boot_test(boot-amiga-draco-stops EXIT panic
    EXPECT "Amiga hardware found: \\[Draco\\] .*Kernel panic: No support for Draco yet"
    ARGS -machine a4000 -model 15 -append "debug=ser" ${AMIGA_RUN})

boot_test(boot-amiga-unknown-model-stops EXIT panic
    EXPECT "Amiga hardware found: .*Kernel panic: Unknown Amiga Model"
    ARGS -machine a4000 -model 16 -append "debug=ser" ${AMIGA_RUN})

# No load at boot: a double blink every 2.54 s. On the 601 the tick is counted on a clock that
# wraps every second; the rhythm past the second wrap shows the tick stamps stay on it.
foreach(run "heartbeat|" "heartbeat-601-clock-wrap|-cpu;601")
    string(REPLACE "|" ";" parts "${run}")
    list(GET parts 0 name)
    list(SUBLIST parts 1 -1 extra)
    add_test(NAME boot-amiga-${name}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/amiga/heartbeat-check.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test
                -- -machine a4000 ${extra} -append "debug=ser ${PARK_INIT}" -timeout-virtual 8)
    set_tests_properties(boot-amiga-${name} PROPERTIES TIMEOUT 600)
endforeach()

# The idle loop dozes where the processor can (the emulator then skips ahead to the next
# interrupt, so four emulated seconds take far fewer instructions) and spins where it cannot.
# The 7455 has nap only, which stays off until "powersave-nap" is set.
set(IDLE_DOZES "emulated, ([1-3][0-9]{8}|[0-9]{1,8}) instructions\n  power saving: [1-9][0-9]* sleeps \\(doze [1-9]")
set(IDLE_SPINS "emulated, [6-9][0-9]{8} instructions\n  power saving: 0 sleeps")
boot_test(boot-amiga-idle-dozes-603e IMAGE tavekimage-test EXIT timeout EXPECT "${IDLE_DOZES}"
    ARGS -machine a1200 -append "debug=ser ${PARK_INIT}" ${AMIGA_RUN})
boot_test(boot-amiga-idle-dozes-750 IMAGE tavekimage-test EXIT timeout EXPECT "${IDLE_DOZES}"
    ARGS -machine a3000 -cpu 750 -append "debug=ser ${PARK_INIT}" ${AMIGA_RUN})
boot_test(boot-amiga-idle-spins-604e IMAGE tavekimage-test EXIT timeout EXPECT "${IDLE_SPINS}"
    ARGS -machine a4000 -cpu 604e -append "debug=ser ${PARK_INIT}" ${AMIGA_RUN})
boot_test(boot-amiga-idle-spins-7455 IMAGE tavekimage-test EXIT timeout EXPECT "${IDLE_SPINS}"
    ARGS -machine a4000t -cpu 7455 -append "debug=ser ${PARK_INIT}" ${AMIGA_RUN})
# The 601 has neither doze nor nap.
boot_test(boot-amiga-idle-spins-601 IMAGE tavekimage-test EXIT timeout EXPECT "${IDLE_SPINS}"
    ARGS -machine a4000 -cpu 601 -append "debug=ser ${PARK_INIT}" ${AMIGA_RUN})

# The 601 has no time base to calibrate: its real-time clock counts nanoseconds, so the tick
# is 10,000,000 of them and nothing is measured against the CIAs.
boot_test(boot-amiga-601-clock EXIT panic
    EXPECT "Amiga hardware found: \\[A4000\\]" "Calibrating delay loop\\.\\.\\. 399\\.[0-9][0-9] BogoMIPS"
    REJECT "time_init: decrementer" "real time clock seems stuck"
    ARGS -machine a4000 -cpu 601 -append "debug=ser" ${AMIGA_RUN})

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
