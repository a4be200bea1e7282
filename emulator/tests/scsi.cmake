# The SCSI bus library, its targets, the test host board, the WD33C93 and the 53C9x.
if(TARGET ruze_board)
    emu_test(emu_scsi scsi_bus_test.cpp scsi_host_test.cpp wd33c93_test.cpp esp_test.cpp esp_boards_test.cpp
             scripts_engine_test.cpp scripts_engine_770_test.cpp scripts_program_test.cpp ncr53c770_scripts_test.cpp ncr710_boards_test.cpp
             LIBS ruze_host)
    # The driver's SCRIPTS program, as the assembler made it.
    add_dependencies(emu_scsi ncr53c7xx_script ncr53c770_scripts)
    target_include_directories(emu_scsi PRIVATE ${CMAKE_BINARY_DIR}/scripts)

    # The units' answers decoded by sg3-utils, which knows nothing of this emulator.
    add_executable(emu_scsi_dump scsi_dump.cpp)
    target_link_libraries(emu_scsi_dump PRIVATE ruze_host)
    add_test(NAME emu-scsi-sg3-decode
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/scsi-sg3-check.sh $<TARGET_FILE:emu_scsi_dump>)
endif()

# The SCRIPTS assembler's forms and its refusals.
add_test(NAME emu-scripts-assembler
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/scripts-asm-check.sh $<TARGET_FILE:ruze-scripts-asm>)
