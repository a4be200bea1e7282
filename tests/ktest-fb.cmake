# The frame-buffer registry, colour maps, the mode database and "video=", and the console on
# the test frame buffer, in the kernel.
ktest(fb_registry)
ktest(fb_modes)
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
# /dev/vcsa, and the emulator's picture of the chips against the planes, per chip set and layout;
# the cursor requests and their limits, and the sprite in the picture; the display trace: the
# picture registers change only in the vertical blank, interlaced lists alternate.
foreach(c mode-refresh picture-aga picture-aga-ilbm picture-ecs-lace picture-ocs-pal picture-ocs-ntsc cursor-aga cursor-ecs
        vblank-trace-aga vblank-trace-ecs-lace)
    add_test(NAME peer-amifb-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fb/amifb-peer.py --case ${c}
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
    set_tests_properties(peer-amifb-${c} PROPERTIES TIMEOUT 600)
endforeach()

# The FrameMaster II driver on its board, with the console on it.
ktest(fb_fm2 ARGS -video-board fm2 APPEND "video=amifb:off video=fm2fb:,xyz,palette,ntscish")

# Graphics boards seen from the host: the console's text in the board's own picture against the
# font data and the dumped screen memory; the FrameMaster's start-up bars.
foreach(c fm2-console fm2-console-ntsc fm2-bars)
    add_test(NAME peer-boards-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fb/boards-peer.py --case ${c}
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test)
    set_tests_properties(peer-boards-${c} PROPERTIES TIMEOUT 600)
endforeach()
