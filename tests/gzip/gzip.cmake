# The RAM-disk gzip decoder: images made at build time by the host's gzip from generated data,
# and hand-made streams.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(GZIP_FIXTURE_DIR ${CMAKE_BINARY_DIR}/gzip-fixtures)
set(GZIP_FIXTURE_DATA ${GZIP_FIXTURE_DIR}/gzip_fixture_data.h)
add_custom_command(OUTPUT ${GZIP_FIXTURE_DATA}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${GZIP_FIXTURE_DIR}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/gzip/make-fixtures.py
            ${GZIP_PROGRAM} ${GZIP_FIXTURE_DATA}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gzip/make-fixtures.py
    COMMENT "Compressing the gzip decoder's test images"
    VERBATIM)
add_custom_target(gzip_fixture_data DEPENDS ${GZIP_FIXTURE_DATA})
if(TARGET ktest_objs)
    add_dependencies(ktest_objs gzip_fixture_data)
    target_include_directories(ktest_objs PRIVATE ${GZIP_FIXTURE_DIR})
endif()

ktest(gzip)
