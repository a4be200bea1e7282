# Every suite that runs on a plain boot, all in one: a suite that leaves state behind, or a
# fault one suite's work exposes in another, fails here though each passes alone. Once on the
# default processor and once on the 601, whose clock and caches differ most. The chip-set
# frame buffer stays off: the console suites take the consoles over themselves.
boot_test(ktest-all-in-one-boot IMAGE tavekimage-test EXIT poweroff TIMEOUT 300
    EXPECT "ktest: [1-9][0-9]* passed, 0 failed"
    ARGS -append "debug=ser ktest=all video=amifb:off")
boot_test(ktest-all-in-one-boot-601 IMAGE tavekimage-test EXIT poweroff TIMEOUT 300
    EXPECT "ktest: [1-9][0-9]* passed, 0 failed"
    ARGS -append "debug=ser ktest=all video=amifb:off" -cpu 601)
