# The frame buffer and its console on the test image's memory-backed frame buffer: guest
# programs run by init read and change it through /dev/fb and the console.
set(FB_RUN -machine a4000 -serial stdio -timeout-virtual 200)
set(FB_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status")

boot_test(boot-fb-dev IMAGE tavekimage-test EXIT poweroff
    EXPECT "fbtest: set_cmap start 32 length 16"
           "fbtest: set_cmap start 48 length 16"
           "fbtest: set_cmap start 192 length 16"
           "fbtest: set_cmap start 208 length 11"
           "Console: switching to colour frame buffer device 80x30"
           "fbtest: test 640x480-8 registered as fb0"
           "fbtest: blank 1"
           "fbtest: blank 0"
           "Remapping obsolete /dev/fb. minor 37 to 1"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${FB_REJECT}
    ARGS ${FB_RUN} -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 video=amifb:off ktest.fb=640x480-8 fb-dev")
