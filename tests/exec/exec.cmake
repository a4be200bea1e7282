# In-kernel suite of program execution: the format registry, the argument area, the initial
# stack, the script and ELF header checks, and guest programs run from the test image.
set(EXEC_PROGRAM_DIR ${CMAKE_BINARY_DIR}/exec-programs)
set(EXEC_PROGRAMS exec-probe exec-segv exec-true exec-chain)
set(exec_program_files)
foreach(p ${EXEC_PROGRAMS})
    set(out ${EXEC_PROGRAM_DIR}/${p})
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${EXEC_PROGRAM_DIR}
        COMMAND ${LLVM_OBJCOPY} --strip-all ${CMAKE_BINARY_DIR}/userland/${p} ${out}
        DEPENDS user_${p} ${CMAKE_BINARY_DIR}/userland/${p}
        VERBATIM)
    list(APPEND exec_program_files ${out})
endforeach()
add_custom_target(exec_programs DEPENDS ${exec_program_files})
if(TARGET ktest_objs)
    add_dependencies(ktest_objs exec_programs)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/exec/ktest/exec_programs.cpp
        DIRECTORY ${CMAKE_SOURCE_DIR}
        PROPERTIES OBJECT_DEPENDS "${exec_program_files}"
                   COMPILE_DEFINITIONS "EXEC_PROGRAM_DIR=\"${EXEC_PROGRAM_DIR}\"")
endif()

ktest(exec)
ktest(exec_core)
ktest(exec_run)
# Guest programs on the 603's software-TLB reloads and on the 601's unified cache too.
ktest(exec_run VARIANT 603e ARGS -cpu 603e)
ktest(exec_run VARIANT 601 ARGS -cpu 601)

# A core file the kernel wrote, read back by the host's ELF reader.
add_test(NAME peer-exec-core-readelf
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/exec/core-check.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test
            --readelf ${LLVM_READELF})
set_tests_properties(peer-exec-core-readelf PROPERTIES TIMEOUT 180)
