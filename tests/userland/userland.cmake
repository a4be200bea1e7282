# The userland runtime checked against an independent machine model: qemu's user-mode
# PowerPC emulation runs the runtime's own test program.
find_program(QEMU_PPC NAMES qemu-ppc qemu-ppc-static)
if(QEMU_PPC AND TARGET user_hello)
    add_test(NAME emu-userland-runtime
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/userland/qemu-run.sh ${QEMU_PPC}
                ${CMAKE_BINARY_DIR}/userland/hello)
    set_tests_properties(emu-userland-runtime PROPERTIES TIMEOUT 60)
endif()

# The shell and the tools, each run by the same model on the host's files.
if(QEMU_PPC AND TARGET user_sh)
    add_test(NAME emu-userland-tools
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/userland/tools-check.sh ${QEMU_PPC}
                ${CMAKE_BINARY_DIR}/userland)
    set_tests_properties(emu-userland-tools PROPERTIES TIMEOUT 120)
endif()
