# The RUZE board: devices, the loader and whole-machine runs of a small guest program.
if(TARGET ruze_board)
    emu_test(emu_board_devices
        board_bus_test.cpp board_paula_test.cpp board_accelerator_test.cpp board_cia_test.cpp
        board_clock_test.cpp board_serial_test.cpp board_audio_test.cpp board_gayle_test.cpp
        board_keyboard_test.cpp board_floppy_test.cpp board_parallel_test.cpp
        board_ioblix_test.cpp board_ethernet_test.cpp board_display_test.cpp
        LIBS ruze_host)
    emu_test(emu_board_loader board_loader_test.cpp board_options_test.cpp LIBS ruze_host)

    # The guest program, assembled once per way of ending the run.
    set(guest_dir ${CMAKE_CURRENT_BINARY_DIR}/guest)
    file(GLOB guest_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/guest/*)
    set(guest_elves)
    foreach(ending 1 2 3 4 5 6 7 8)
        set(obj ${guest_dir}/smoke-${ending}.o)
        set(elf ${guest_dir}/smoke-${ending}.elf)
        add_custom_command(OUTPUT ${elf}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${guest_dir}
            COMMAND ${CMAKE_C_COMPILER} --target=powerpc-unknown-none-elf -mcpu=604 -c -DENDING=${ending}
                    ${CMAKE_CURRENT_SOURCE_DIR}/guest/smoke.S -o ${obj}
            COMMAND ${LD_LLD} -T ${CMAKE_CURRENT_SOURCE_DIR}/guest/smoke.lds ${obj} -o ${elf}
            DEPENDS ${guest_sources}
            COMMENT "Assembling the board's guest test program (ending ${ending})")
        list(APPEND guest_elves ${elf})
    endforeach()
    set(obj ${guest_dir}/calib.o)
    set(elf ${guest_dir}/calib.elf)
    add_custom_command(OUTPUT ${elf}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${guest_dir}
        COMMAND ${CMAKE_C_COMPILER} --target=powerpc-unknown-none-elf -mcpu=604 -c
                ${CMAKE_CURRENT_SOURCE_DIR}/guest/calib.S -o ${obj}
        COMMAND ${LD_LLD} -T ${CMAKE_CURRENT_SOURCE_DIR}/guest/smoke.lds ${obj} -o ${elf}
        DEPENDS ${guest_sources}
        COMMENT "Assembling the board's timing guest program")
    list(APPEND guest_elves ${elf})
    add_custom_target(emu_board_guest_programs DEPENDS ${guest_elves})

    if(TARGET ruze)
        # Bad kernel and initrd files and options: clear errors and exit statuses.
        add_test(NAME emu-bad-input-table
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/bad-input-table.py $<TARGET_FILE:ruze>
                    ${CMAKE_BINARY_DIR}/tavekimage)
        # The same table and a boot with the emulator built under the sanitizers.
        if(NOT RUZE_SANITIZE)
            # Under an address-space limit (which the sanitizers' shadow memory cannot live with).
            add_test(NAME emu-allocation-failure-aborts-under-a-memory-limit
                COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/memory-limit.py $<TARGET_FILE:ruze>
                        ${CMAKE_BINARY_DIR}/tavekimage allocation)
            if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
                add_test(NAME emu-jit-on-runs-interpreted-without-executable-memory
                    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/memory-limit.py $<TARGET_FILE:ruze>
                            ${CMAKE_BINARY_DIR}/tavekimage jit)
            endif()
            add_test(NAME emu-sanitizers-boot-and-bad-input
                COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/sanitizers.sh ${PROJECT_SOURCE_DIR}
                        ${CMAKE_BINARY_DIR}/sanitize ${CMAKE_BINARY_DIR}/tavekimage)
            set_tests_properties(emu-sanitizers-boot-and-bad-input PROPERTIES TIMEOUT 900)
        endif()
        emu_test(emu_board_guest board_guest_test.cpp board_gdb_test.cpp LIBS ruze_host)
        add_dependencies(emu_board_guest emu_board_guest_programs ruze)
        target_compile_definitions(emu_board_guest PRIVATE
            RUZE_BINARY="$<TARGET_FILE:ruze>" GUEST_DIR="${guest_dir}")
        # With the debugger users attach, when it is installed.
        find_program(GDB_MULTIARCH gdb-multiarch)
        if(GDB_MULTIARCH)
            add_test(NAME emu-gdb-multiarch-attach
                COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/gdb-attach.sh $<TARGET_FILE:ruze> ${GDB_MULTIARCH}
                        ${guest_dir}/smoke-1.elf)
        endif()
    endif()
endif()

# The IDE interfaces and the ATA disk model.
if(TARGET ruze_board)
    # A doubler drive without ide=doubler on the command line gets a hint, and only then.
    add_test(NAME emu-ide-doubler-hint
        COMMAND sh -c "r=$1; k=$2; $r -machine a4000 -kernel $k -cdrom /dev/null -append console=ttyS0 -timeout 1 2>&1 | grep -q 'need ide=doubler' && ! $r -machine a4000 -kernel $k -hdc /dev/null -append 'console=ttyS0 ide=doubler' -timeout 1 2>&1 | grep -q 'need ide=doubler'"
                sh $<TARGET_FILE:ruze> ${CMAKE_BINARY_DIR}/tavekimage)
    emu_test(emu_board_ide board_ide_test.cpp LIBS ruze_host)
    add_dependencies(emu_board_ide ruze-disk-replay)
    target_compile_definitions(emu_board_ide PRIVATE DISK_REPLAY="$<TARGET_FILE:ruze-disk-replay>")
    # hdparm decodes the drive's IDENTIFY block, an independent check of it.
    find_program(HDPARM hdparm HINTS /usr/sbin /sbin)
    if(HDPARM)
        target_compile_definitions(emu_board_ide PRIVATE HDPARM="${HDPARM}")
    endif()
endif()

# The ATAPI CD-ROM drive and removable disk.
if(TARGET ruze_board)
    emu_test(emu_board_atapi board_atapi_test.cpp LIBS ruze_host)
    # cd-info reads the same cue sheets: an independent check of the table of contents.
    find_program(CD_INFO cd-info)
    if(CD_INFO)
        target_compile_definitions(emu_board_atapi PRIVATE CD_INFO="${CD_INFO}")
    endif()
    # bchunk splits a BIN/CUE into an ISO and WAV files: the tracks' bytes as another reader sees them.
    find_program(BCHUNK bchunk)
    if(BCHUNK)
        target_compile_definitions(emu_board_atapi PRIVATE BCHUNK="${BCHUNK}")
    endif()
endif()
