# The keyboard, the virtual-terminal switching protocol and SysRq, driven by key scripts that
# the emulator types on its Amiga keyboard.
set(KBD_RUN -machine a4000 -serial stdio -timeout-virtual 200
    -initrd ${CMAKE_BINARY_DIR}/images/root.img)
set(KBD_KEYS ${CMAKE_CURRENT_SOURCE_DIR}/boot/keys)
set(KBD_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    "ruze: keyboard script")

boot_test(boot-kbd-keys EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${KBD_REJECT} "amikeyb: keyboard lost sync"
    ARGS ${KBD_RUN} -keyboard file:${KBD_KEYS}/kbd-keys.keys
         -append "console=ttyS0 root=/dev/ram0 kbd-keys")

boot_test(boot-kbd-ioctl EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${KBD_REJECT}
    ARGS ${KBD_RUN} -keyboard file:${KBD_KEYS}/kbd-ioctl.keys
         -append "console=ttyS0 root=/dev/ram0 kbd-ioctl")
