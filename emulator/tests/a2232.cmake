# The A2232 board with its own 65C02 program, and the image the build makes of that program.
if(TARGET ruze_board)
    emu_test(emu_board_a2232 board_a2232_test.cpp LIBS ruze_host)
    target_include_directories(emu_board_a2232 PRIVATE ${A2232_FIRMWARE_DIR})
    add_dependencies(emu_board_a2232 a2232_firmware)
    add_test(NAME emu-a2232-image-rejects-bad-programs
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/a2232-image-check.sh ${Python3_EXECUTABLE}
                     ${CMAKE_SOURCE_DIR}/cmake/a2232-image.py ${CMAKE_CURRENT_BINARY_DIR}/a2232-image-check)
endif()
