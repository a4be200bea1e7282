# The A2232 board program (firmware/a2232/README.md): 65C02 code assembled with xa into the
# image the kernel's driver uploads and the emulator's board tests run.
find_program(XA65 xa)
if(NOT XA65)
    message(FATAL_ERROR "The A2232 board program needs the 65C02 assembler xa: install the Debian package xa65 (.ci/run does)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(A2232_FIRMWARE_DIR ${CMAKE_BINARY_DIR}/firmware)
set(A2232_FIRMWARE_SOURCE ${CMAKE_SOURCE_DIR}/firmware/a2232/board.a65)
set(A2232_FIRMWARE_PROGRAM ${A2232_FIRMWARE_DIR}/a2232/board.bin)
set(A2232_FIRMWARE_IMAGE ${A2232_FIRMWARE_DIR}/a2232/a2232_firmware.bin)
set(A2232_FIRMWARE_HEADER ${A2232_FIRMWARE_DIR}/a2232/a2232_firmware.h)
add_custom_command(OUTPUT ${A2232_FIRMWARE_IMAGE} ${A2232_FIRMWARE_HEADER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${A2232_FIRMWARE_DIR}/a2232
    COMMAND ${XA65} -o ${A2232_FIRMWARE_PROGRAM} -l ${A2232_FIRMWARE_DIR}/a2232/board.labels ${A2232_FIRMWARE_SOURCE}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/a2232-image.py ${A2232_FIRMWARE_PROGRAM}
            ${A2232_FIRMWARE_IMAGE} ${A2232_FIRMWARE_HEADER}
    DEPENDS ${A2232_FIRMWARE_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/a2232-image.py
    COMMENT "Assembling the A2232 board program"
    VERBATIM)
add_custom_target(a2232_firmware ALL DEPENDS ${A2232_FIRMWARE_IMAGE} ${A2232_FIRMWARE_HEADER})
