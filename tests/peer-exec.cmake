# A core file the kernel wrote, read back by the host's ELF reader.
add_test(NAME peer-exec-core-readelf
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/exec/core-check.py
            --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage-test
            --readelf ${LLVM_READELF})
set_tests_properties(peer-exec-core-readelf PROPERTIES TIMEOUT 180)
