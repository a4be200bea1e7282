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

# The frame-buffer registry, colour maps, the mode database and "video=", and the console on
# the test frame buffer, in the kernel.
ktest(fb_registry)
ktest(fb_modes)
ktest(fb_macmodes)
ktest(fb_console APPEND "video=amifb:off")
ktest(fb_planes)
ktest(fb_amifb)

# The refresh rate of every default mode, recomputed by the host from the printed timings.
add_test(NAME peer-fb-mode-refresh
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fb/fb-peer.py --case mode-refresh
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
set_tests_properties(peer-fb-mode-refresh PROPERTIES TIMEOUT 300)

# The console's picture decoded by the host from the screen memory, against the font data and
# /dev/vcsa: each depth, and the redraw, pan and wrap scroll methods at 8 bits.
foreach(c screen-8 screen-16 screen-24 screen-32 screen-8-redraw screen-8-pan screen-8-wrap)
    add_test(NAME peer-fb-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fb/fb-peer.py --case ${c}
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
    set_tests_properties(peer-fb-${c} PROPERTIES TIMEOUT 600)
endforeach()

# The Amiga chip-set frame buffer: its bit planes decoded by the host against the font data and
# /dev/vcsa, the boot picture in the planes, and the emulator's picture of the chips against the
# planes and on its own against the font, per chip set (ECS also as the flicker-fixer machine
# boots it, PAL and NTSC, and in super-hires) and layout, after a pan, with two planes and an 8x8 font, scrolling
# by y-wrap, by moving and by panning, and after absurd requests that must be
# refused; the test frame buffer in separate and interleaved planes decoded the same way; the
# AGA picture's cells against the same text on the test frame buffer at 8, 16, 24 and 32 bits;
# the cursor requests and their limits, and the sprite in the picture; the display
# trace: the picture registers change only in the vertical blank, interlaced lists alternate,
# each blank level moves its syncs; "video=amifb:off" on too little Chip RAM, and the panic
# without it; the emulator without its display model.
foreach(c mode-refresh picture-aga picture-aga-ilbm picture-aga-panned picture-ecs-lace picture-ocs-pal
        picture-ocs-ntsc picture-ecs-ff-pal picture-ecs-ff-ntsc picture-ecs-ff-ntsc-ilbm picture-ocs-ilbm
        picture-ecs-vga70
        picture-ocs-2-planes picture-ocs-font-8x8 picture-aga-wrap picture-aga-ilbm-wrap picture-ocs-wrap
        picture-ecs-ff-wrap picture-aga-scroll-move
        picture-aga-scroll-pan picture-ocs-scroll-move picture-aga-after-bad-requests
        picture-ocs-after-bad-requests testfb-afb-4 testfb-ilbm-4 testfb-afb-2 testfb-ilbm-8
        same-text-8 same-text-16 same-text-24 same-text-32 off-aga off-ocs no-chip-ram
        display-off
        cursor-aga cursor-ecs vblank-trace-aga vblank-trace-ecs-lace)
    add_test(NAME peer-amifb-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fb/amifb-peer.py --case ${c}
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
    set_tests_properties(peer-amifb-${c} PROPERTIES TIMEOUT 600)
endforeach()

# The FrameMaster II driver on its board, with the console on it.
ktest(fb_fm2 ARGS -video-board fm2 APPEND "video=amifb:off video=fm2fb:,xyz,palette,ntscish")

# Graphics boards seen from the host: the console's text in the board's own picture against the
# font data and the dumped screen memory (the Cirrus boards scrolling by panning, in each DAC
# colour order; the Permedia2 and the Piccolo also at 16 and 32 bits, the Piccolo also drawing
# through its engine; the Cybervision 64 and the Retina Z3 through their engines, or not, as
# their rows say); the FrameMaster's start-up bars; the Permedia2's and the Cybervision 64's
# modes as refresh rates from the chip's registers; the Cybervision 64's and the Retina Z3's
# clock choices against the host's; two Retina Z3 boards showing a console each.
foreach(c fm2-console fm2-console-ntsc fm2-bars cvppc-console cvppc-console-16 cvppc-console-32 pm2-modes
        piccolo-console piccolo-console-16 piccolo-console-32 piccolo-console-accel picasso-console
        sd64-console picasso4-console clgen-clocks two-boards cv64-modes cv64-console cv64-console-2m
        cv64-console-16 cv64-console-plain retz3-console retz3-console-70 retz3-console-plain retz3-console-16
        retz3-console-unknown retz3-two-boards retz3-clocks
        cv3d-console-8 cv3d-console-16 cv3d-console-32 cv3d-z2-console-8 cv3d-z2-console-16 cv3d-z2-console-32
        cv3d-console-default cv3d-modes cv64-bad-requests retz3-bad-requests cv3d-bad-requests
        cv3d-z2-bad-requests cv64-put-16 retz3-put-16 cv3d-put-32 cv3d-z2-put-8)
    add_test(NAME peer-boards-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fb/boards-peer.py --case ${c}
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
    set_tests_properties(peer-boards-${c} PROPERTIES TIMEOUT 600)
endforeach()

# The Permedia2 driver on the CVisionPPC behind the PCI bridge, with and without its options.
ktest(fb_pm2 ARGS -pci-bridge APPEND "video=amifb:off video=pm2fb:mode:1024x768-illo,ypan,oldmem,font:VGA8x8")
ktest(fb_pm2 VARIANT plain ARGS -pci-bridge APPEND "video=amifb:off video=pm2fb:mode:nosuch,noblink")

# The Cirrus Logic driver on a Piccolo: its start mode and options, and "mode:Autodetect",
# which registers nothing.
ktest(fb_clgen ARGS -video-board piccolo APPEND "video=amifb:off video=clgen:,mode:800x600,noaccel,xyz")
ktest(fb_clgen VARIANT autodetect ARGS -video-board piccolo APPEND "video=amifb:off video=clgen:mode:Autodetect")

# The Cybervision 64 driver on its board: 4 MB and 2 MB of memory, the default start mode,
# "cyber16", and a row name with "inverse".
ktest(fb_cyber ARGS -video-board cv64 APPEND "video=amifb:off")
ktest(fb_cyber VARIANT small ARGS -video-board cv64:2m APPEND "video=amifb:off cyber-2m")
ktest(fb_cyber VARIANT cyber16 ARGS -video-board cv64 APPEND "video=amifb:off video=cyber:cyber16")
ktest(fb_cyber VARIANT inverse ARGS -video-board cv64 APPEND "video=amifb:off video=cyber:inverse,800x600-8")

# The Retina Z3 driver: without an option, with a row name, with an unknown name, and on two
# boards at once.
ktest(fb_retz3 ARGS -video-board retinaz3 APPEND "video=amifb:off")
ktest(fb_retz3 VARIANT row ARGS -video-board retinaz3 APPEND "video=amifb:off video=retz3:1024x768")
ktest(fb_retz3 VARIANT unknown ARGS -video-board retinaz3 APPEND "video=amifb:off video=retz3:nosuch")
ktest(fb_retz3 VARIANT two ARGS -video-board retinaz3 -video-board retinaz3 APPEND "video=amifb:off two-boards")

# The CyberVision/3D driver in both bus modes: no option (row 9), "virge8", "virge32", an
# unknown name and a row the video memory cannot hold (row 9 again).
ktest(fb_virge ARGS -video-board cv3d APPEND "video=amifb:off")
ktest(fb_virge VARIANT z2 ARGS -video-board cv3d:z2 APPEND "video=amifb:off cv3d-z2 video=virge:virge8")
ktest(fb_virge VARIANT z3-32 ARGS -video-board cv3d APPEND "video=amifb:off video=virge:virge32")
ktest(fb_virge VARIANT unknown ARGS -video-board cv3d:z2 APPEND "video=amifb:off cv3d-z2 video=virge:nosuch")
ktest(fb_virge VARIANT too-big ARGS -video-board cv3d:z2 APPEND "video=amifb:off cv3d-z2 video=virge:1280x1024-32")
