# The first process: init from the root image on an initial RAM disk (gzip-compressed or not),
# the guest system-call suite it runs, the init= and fallback roads, and bad root images.
set(IMAGES ${CMAKE_BINARY_DIR}/images)
add_custom_command(OUTPUT ${IMAGES}/bad-crc.img ${IMAGES}/damaged.img ${IMAGES}/too-big.ext2
        ${IMAGES}/no-sbin-init.ext2 ${IMAGES}/no-init.ext2 ${IMAGES}/tavekrc.ext2
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/shell/make-bad-initrds.py
            ${IMAGES}/root.img ${IMAGES}
    DEPENDS ${IMAGES}/root.img ${CMAKE_CURRENT_SOURCE_DIR}/shell/make-bad-initrds.py VERBATIM)
add_custom_target(bad_initrds ALL DEPENDS ${IMAGES}/bad-crc.img)
# The root image is another directory's output: only a target-level edge orders the two.
add_dependencies(bad_initrds root_image)

set(SHELL_RUN -machine a4000 -serial stdio -timeout-virtual 120)
set(SHELL_REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    "unable to open an initial console")

# Guest programs run by init; each prints "N passed, N failed".
boot_test(boot-syscalls EXIT poweroff
    EXPECT "RAMDISK: Compressed image found at block 0"
           "VFS: Mounted root \\(ext2 filesystem\\) readonly"
           "Freeing unused kernel memory:"
           "[1-9][0-9]* passed, 0 failed"
           "init: all programs passed"
    REJECT ${SHELL_REJECT}
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/root.img
         -append "console=ttyS0 root=/dev/ram0 sys-pipes sys-files sys-uname sys-signals sys-memory sys-time sys-select")

boot_test(boot-root-uncompressed-initrd EXIT poweroff
    EXPECT "RAMDISK: ext2 filesystem found at block 0"
           "RAMDISK: Loading 4096 blocks"
           "4 passed, 0 failed"
           "init: all programs passed"
    REJECT ${SHELL_REJECT}
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/root.ext2
         -append "console=ttyS0 root=/dev/ram0 sys-uname")

# init= names the program, which becomes the first process: when it ends, the kernel stops.
boot_test(boot-root-init-option EXIT panic
    EXPECT "4 passed, 0 failed"
           "Kernel panic: Attempted to kill init!"
    REJECT "Oops" "kernel BUG" "init: all programs"
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/root.img
         -append "console=ttyS0 root=/dev/ram0 init=/test/sys-uname")

boot_test(boot-root-type-not-there EXIT panic
    EXPECT "RAMDISK: Compressed image found at block 0"
           "Kernel panic: VFS: Unable to mount root fs on 01:00"
    REJECT "Oops" "Freeing unused kernel memory"
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/root.img
         -append "console=ttyS0 root=/dev/ram0 rootfstype=nosuchfs")

# A wrong checksum is reported by the decoder; the data is whole, so the boot goes on.
boot_test(boot-initrd-bad-gzip-checksum EXIT poweroff
    EXPECT "RAMDISK: Compressed image found at block 0"
           "crc error"
           "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic"
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/bad-crc.img
         -append "console=ttyS0 root=/dev/ram0 sys-uname")

# Data the decoder refuses leaves RAM disk 0 empty; the boot goes on to mount it and stops there.
boot_test(boot-initrd-damaged-gzip EXIT panic
    EXPECT "RAMDISK: Compressed image found at block 0"
           "invalid compressed format \\(err=2\\)"
           "Kernel panic: VFS: Unable to mount root fs on 01:00"
    REJECT "Oops" "kernel BUG" "crc error" "VFS: Mounted root"
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/damaged.img -append "console=ttyS0 root=/dev/ram0")

# The handed-over image is ignored: nothing is loaded into the RAM disk named as the root.
boot_test(boot-root-noinitrd EXIT panic
    EXPECT "Kernel panic: VFS: Unable to mount root fs on 01:00"
    REJECT "Oops" "kernel BUG" "RAMDISK: Compressed image" "VFS: Mounted root"
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/root.img -append "console=ttyS0 root=/dev/ram0 noinitrd")

# Without /sbin/init the fallback ends at /bin/sh, which waits at its prompt for a person.
boot_test(boot-root-fallback-to-bin-sh EXIT timeout
    EXPECT "Freeing unused kernel memory:" "^# "
    REJECT "Oops" "kernel BUG" "Kernel panic" "unable to open an initial console"
    ARGS -machine a4000 -serial stdio -timeout-virtual 20 -initrd ${IMAGES}/no-sbin-init.ext2
         -append "console=ttyS0 root=/dev/ram0")

boot_test(boot-root-no-init-found EXIT panic
    EXPECT "Freeing unused kernel memory:" "Kernel panic: No init found\\.  Try passing init="
    REJECT "Oops" "kernel BUG" "unable to open an initial console"
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/no-init.ext2 -append "console=ttyS0 root=/dev/ram0")

# /tavekrc on the initial RAM disk fills RAM disk 1 and names it in real-root-dev: that disk
# becomes the root, the RAM disk moves to /initrd, and init there runs on the console: the
# descriptors kept for the way back from the RAM disk must not take 0 and 1 from it.
boot_test(boot-root-tavekrc-changes-real-root-dev EXIT poweroff
    EXPECT "RAMDISK: ext2 filesystem found at block 0"
           "tavekrc: 1048576 bytes copied, real-root-dev set: 0"
           "VFS: Mounted root \\(ext2 filesystem\\) readonly"
           "Trying to move old root to /initrd \\.\\.\\. okay"
           "Freeing unused kernel memory:"
           "4 passed, 0 failed"
           "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" "unable to open an initial console"
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/tavekrc.ext2
         -append "console=ttyS0 root=/dev/ram2 sys-uname")

boot_test(boot-initrd-too-big-for-the-ram-disk EXIT panic
    EXPECT "RAMDISK: ext2 filesystem found at block 0"
           "RAMDISK: image too big! \\(8192/4096 blocks\\)"
           "Kernel panic: VFS: Unable to mount root fs on 01:00"
    REJECT "Oops" "kernel BUG"
    ARGS ${SHELL_RUN} -initrd ${IMAGES}/too-big.ext2 -append "console=ttyS0 root=/dev/ram0")

# A person at the serial console, played through a pty: pipelines, redirections, a background
# job, Ctrl-C, Ctrl-Z and fg, a line the shell refuses, exit and a new shell, poweroff.
add_test(NAME boot-shell-session
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/shell/shell-session.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${IMAGES}/root.img)
set_tests_properties(boot-shell-session PROPERTIES TIMEOUT 180)

# The tools' failures at the prompt: writes to a full device, kill of what is no process id,
# the mounts listed, error words: each with its message and its status.
add_test(NAME boot-shell-tool-faults
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/shell/tool-faults-session.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${IMAGES}/root.img)
set_tests_properties(boot-shell-tool-faults PROPERTIES TIMEOUT 180)

# A first session with a disk: mounted at the prompt, written, powered off; clean on the host.
add_test(NAME boot-shell-held-session-leaves-the-disk-clean
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/shell/held-session.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${IMAGES}/root.img)
set_tests_properties(boot-shell-held-session-leaves-the-disk-clean PROPERTIES TIMEOUT 180
    ENVIRONMENT "PATH=/usr/sbin:/sbin:$ENV{PATH}")

# The small tools, each against the host's own answer for the same data.
add_test(NAME boot-shell-tools
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/shell/tools-session.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${IMAGES}/root.img)
set_tests_properties(boot-shell-tools PROPERTIES TIMEOUT 180
    ENVIRONMENT "PATH=/usr/sbin:/sbin:$ENV{PATH}")

# The shell's first-day faults: syntax errors, 2>&1, globs, jobs, signals, Ctrl-C at the prompt.
add_test(NAME boot-shell-faults
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/shell/shell-faults-session.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
            --initrd ${IMAGES}/root.img)
set_tests_properties(boot-shell-faults PROPERTIES TIMEOUT 180)

# A 2 GB damaged directory: its listing ends at Ctrl-C.
foreach(fs ext2 ext3)
    set(name boot-shell-ctrl-c-ends-a-damaged-listing)
    if(fs STREQUAL ext3)
        set(name ${name}-on-ext3)
    endif()
    add_test(NAME ${name}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/shell/storm-session.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --initrd ${IMAGES}/root.img --fs ${fs})
    set_tests_properties(${name} PROPERTIES TIMEOUT 180)
endforeach()
