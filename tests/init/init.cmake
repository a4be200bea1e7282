# The init thread: after its set-up the root road runs. With no disk behind the root device
# the one disk file system built in (ext2) cannot open it, so the boot ends in the panic for a
# missing root after the messages for a device that cannot be opened, with the device given
# by "root=" in them.
set(INIT_RUN -timeout-virtual 4)
set(INIT_REJECT "Oops" "kernel BUG" "keventd has not started" "Freeing unused kernel memory")

boot_test(boot-init-no-root-device EXIT panic
    EXPECT "Zorro: Probing AutoConfig expansion devices"
           "VFS: Cannot open root device \"\" or 00:00"
           "Kernel panic: VFS: Unable to mount root fs on 00:00"
    REJECT ${INIT_REJECT}
    ARGS -machine a4000 -append "debug=ser" ${INIT_RUN})

boot_test(boot-init-root-named EXIT panic
    EXPECT "Kernel command line: debug=ser root=/dev/hda1"
           "VFS: Cannot open root device \"hda1\" or 03:01"
           "Kernel panic: VFS: Unable to mount root fs on 03:01"
    REJECT ${INIT_REJECT}
    ARGS -machine a1200 -append "debug=ser root=/dev/hda1" ${INIT_RUN})

boot_test(boot-init-root-type-cannot-mount EXIT panic
    EXPECT "VFS: Cannot open root device \"sda1\" or 08:01"
           "Please append a correct \"root=\" boot option"
           "Kernel panic: VFS: Unable to mount root fs on 08:01"
    REJECT ${INIT_REJECT}
    ARGS -machine a4000 -append "debug=ser root=/dev/sda1 rootfstype=ext2,minix" ${INIT_RUN})

# An initial RAM disk that holds no image: the loader reads it through /dev/initrd into
# RAM disk 0, identifies nothing, gives the image's memory back, and the named root is tried
# as without one.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/init-empty-initrd.img "\n\n\n\n\n\n\n\n")
boot_test(boot-init-initrd-holds-no-image EXIT panic
    EXPECT "RAMDISK driver initialized: 16 RAM disks of 4096K size 1024 blocksize"
           "RAMDISK: Couldn't find valid RAM disk image starting at 0."
           "Freeing initrd memory: 0k freed"
           "Kernel panic: VFS: Unable to mount root fs on 01:00"
    REJECT ${INIT_REJECT} "initrd overwritten"
    ARGS -machine a4000 -initrd ${CMAKE_CURRENT_BINARY_DIR}/init-empty-initrd.img
         -append "debug=ser root=/dev/ram0" ${INIT_RUN})

# The init thread's set-up and root words, run on the boot task before the init thread.
ktest(init)
