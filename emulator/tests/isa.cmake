# The interpreter's user instruction set: the user-mode harness, the differential tests
# against qemu-ppc and the targeted tests of behaviour qemu-user cannot show.
add_library(ruze_user_mode STATIC ${CMAKE_CURRENT_SOURCE_DIR}/../tools/user_mode.cpp)
target_link_libraries(ruze_user_mode PUBLIC ruze_cpu)
target_include_directories(ruze_user_mode PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_compile_options(ruze_user_mode PRIVATE ${RUZE_WARNINGS})

add_executable(ruze-user ${CMAKE_CURRENT_SOURCE_DIR}/../tools/ppc-user.cpp)
target_link_libraries(ruze-user PRIVATE ruze_user_mode)
target_compile_options(ruze-user PRIVATE ${RUZE_WARNINGS})
set_target_properties(ruze-user PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(NOT RUZE_SANITIZE)
    add_test(NAME emu-user-bad-input COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/user-bad-input.py $<TARGET_FILE:ruze-user>)
endif()
if(NOT RUZE_SANITIZE AND CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_test(NAME emu-user-jit-on-refused-without-executable-memory
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/user-jit-limit.py $<TARGET_FILE:ruze-user>)
endif()

emu_test(emu_isa_diff_tests isa_diff_test.cpp LIBS ruze_user_mode)
emu_test(emu_isa_unit_tests isa_unit_test.cpp LIBS ruze_cpu)
