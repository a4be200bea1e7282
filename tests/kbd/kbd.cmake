# The keyboard, the virtual-terminal switching protocol and SysRq, driven by key scripts that
# the emulator types on its Amiga keyboard.
set(KBD_RUN -machine a4000 -serial stdio -timeout-virtual 200
    -initrd ${CMAKE_BINARY_DIR}/images/root.img)
set(KBD_KEYS ${CMAKE_CURRENT_SOURCE_DIR}/kbd/keys)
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

# SysRq: Shift and right Alt held, Help, then the action's letter.
boot_test(boot-kbd-sysrq EXIT poweroff
    EXPECT "kbd: ready tasks"
           "SysRq : Show State"
           "  task             PC    stack   pid father child younger older"
           "init +S"
           "kbd: ready loglevel"
           "SysRq : Changing Loglevel"
           "Loglevel set to 5"
           "kbd: ready help"
           "SysRq : HELP : loglevel0-8 reBoot tErm kIll saK showMem showPc unRaw Sync showTasks Unmount \\r?$"
           "kbd: ready release-order\\r?\\n((?!.*SysRq).*\\n)*kbd: release-order done"
           "kbd: ready sync"
           "SysRq : Emergency Sync"
           "Syncing device .* OK"
           "Done."
           "kbd: ready unmount"
           "SysRq : Emergency Remount R/O"
           "Remounting device .* OK"
           "Done."
           "kbd: ready off\\r?\\n((?!.*SysRq).*\\n)*kbd: off done"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${KBD_REJECT}
    ARGS ${KBD_RUN} -keyboard file:${KBD_KEYS}/kbd-sysrq.keys
         -append "console=ttyS0 root=/dev/ram0 kbd-sysrq")

boot_test(boot-kbd-sysrq-kill EXIT poweroff
    EXPECT "kbd: ready kill"
           "SysRq : Kill All Tasks"
           "init: /test/kbd-sysrq-kill ended with status 0x9"
           "init: some programs failed"
    REJECT "Oops" "kernel BUG" "Kernel panic" "kbd: still alive"
    ARGS ${KBD_RUN} -keyboard file:${KBD_KEYS}/kbd-sysrq-kill.keys
         -append "console=ttyS0 root=/dev/ram0 kbd-sysrq-kill")

boot_test(boot-kbd-sysrq-reboot EXIT restart
    EXPECT "SysRq : Resetting"
    REJECT "Oops" "kernel BUG" "Kernel panic" "kbd: still alive" "init: some programs"
    ARGS ${KBD_RUN} -keyboard file:${KBD_KEYS}/kbd-sysrq-reboot.keys
         -append "console=ttyS0 root=/dev/ram0 kbd-sysrq-kill")

boot_test(boot-kbd-mouse EXIT poweroff
    EXPECT "Amiga mouse installed."
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${KBD_REJECT}
    ARGS ${KBD_RUN} -mouse file:${KBD_KEYS}/kbd-mouse.keys
         -append "console=ttyS0 root=/dev/ram0 kbd-mouse")

# A key taken at the one instruction where a console reply has read the flip buffer's count.
add_test(NAME boot-kbd-key-between-a-reply-count-test-and-store
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/kbd/kbd-reply-race.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${CMAKE_BINARY_DIR}/images/root.img)
set_tests_properties(boot-kbd-key-between-a-reply-count-test-and-store PROPERTIES TIMEOUT 300)

ktest(kbd)
