# The SCSI bus library, its targets and the test host board.
if(TARGET ruze_board)
    emu_test(emu_scsi scsi_bus_test.cpp scsi_host_test.cpp LIBS ruze_board)
endif()
