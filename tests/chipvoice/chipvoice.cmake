# The Paula sound modules: signals made with sox played through the sound core's device and
# measured in the emulator's WAV; the modules' life, refusals and bad input.
foreach(case formats volume noise14 blocks filter life bad edges)
    add_test(NAME peer-chipvoice-${case}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/chipvoice/chipvoice-peer.py
                --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                --userland ${CMAKE_BINARY_DIR}/userland --case ${case})
    set_tests_properties(peer-chipvoice-${case} PROPERTIES TIMEOUT 600)
endforeach()
