# The SCSI bus library, its targets, the test host board, the WD33C93 and the 53C9x.
if(TARGET ruze_board)
    emu_test(emu_scsi scsi_bus_test.cpp scsi_host_test.cpp wd33c93_test.cpp esp_test.cpp esp_boards_test.cpp
             scripts_engine_test.cpp
             LIBS ruze_board)

    # The units' answers decoded by sg3-utils, which knows nothing of this emulator.
    add_executable(emu_scsi_dump scsi_dump.cpp)
    target_link_libraries(emu_scsi_dump PRIVATE ruze_board)
    add_test(NAME emu-scsi-sg3-decode
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/scsi-sg3-check.sh $<TARGET_FILE:emu_scsi_dump>)
endif()
