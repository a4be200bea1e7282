# zlib 1.3.1, the one dependency: fetched at build time, checked, compiled for the guest with
# Z_SOLO so that it calls nothing outside itself. Its users hand it memory through zalloc/zfree.
set(ZLIB_DIR ${CMAKE_BINARY_DIR}/zlib)
set(ZLIB_NAMES inflate deflate trees adler32 crc32 zutil inffast inftrees)
set(ZLIB_SOURCES)
foreach(n ${ZLIB_NAMES})
    list(APPEND ZLIB_SOURCES ${ZLIB_DIR}/src/${n}.c)
endforeach()
add_custom_command(OUTPUT ${ZLIB_DIR}/src/.stamp ${ZLIB_SOURCES} ${ZLIB_DIR}/src/zlib.h
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/fetch-zlib.sh ${ZLIB_DIR}
    COMMENT "Fetching and checking zlib 1.3.1"
    VERBATIM)
add_custom_target(zlib_source DEPENDS ${ZLIB_DIR}/src/.stamp)
guest_objects(guest_zlib KERNEL_FLAGS ${ZLIB_SOURCES})
target_compile_options(guest_zlib PRIVATE -DZ_SOLO -w)
add_dependencies(guest_zlib zlib_source)
set(ZLIB_INCLUDE ${ZLIB_DIR}/src)
