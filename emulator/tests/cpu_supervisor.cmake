# Supervisor side of the processor: translation, exceptions, special registers, timers.
emu_test(emu_cpu_supervisor_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/cpu_mmu_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/cpu_exceptions_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/cpu_spr_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/cpu_timer_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/cpu_run_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/jit_emitter_test.cpp
    LIBS ruze_cpu)
target_include_directories(emu_cpu_supervisor_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/emulator)
