# The kernel image: every source under the kernel's folders, linked at 0xc0000000 by
# machine/tavekimage.lds. The test image adds the in-kernel test suites: each test area's
# ktest/ folder (tests/AREA/ktest/), the benchmarks' loads in bench/ktest/, and the runner in
# tests/ktest/.
set(KERNEL_DIRS machine core memory fs drivers net)
set(KERNEL_GLOBS)
foreach(d ${KERNEL_DIRS})
    list(APPEND KERNEL_GLOBS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.S)
endforeach()
file(GLOB_RECURSE KERNEL_SOURCES CONFIGURE_DEPENDS ${KERNEL_GLOBS})
file(GLOB ktest_found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/ktest/*.cpp
     ${CMAKE_SOURCE_DIR}/tests/*/ktest/*.cpp ${CMAKE_SOURCE_DIR}/bench/ktest/*.cpp)
# The suites run in link order, which is the order of their file names whatever folder holds
# them: "ktest=all" then runs them in one order that does not move when a file changes folder.
set(ktest_keyed)
foreach(f ${ktest_found})
    get_filename_component(n ${f} NAME)
    list(APPEND ktest_keyed "${n}|${f}")
endforeach()
list(SORT ktest_keyed)
set(KTEST_SOURCES)
foreach(k ${ktest_keyed})
    string(REGEX REPLACE "^[^|]*\\|" "" f "${k}")
    list(APPEND KTEST_SOURCES ${f})
endforeach()
# The production image's empty test hooks; the test image has the runner's instead.
set(KTEST_HOOKS_NONE ${CMAKE_SOURCE_DIR}/core/ktest_hooks_none.cpp)
list(REMOVE_ITEM KERNEL_SOURCES ${KTEST_HOOKS_NONE})
# The allocators are built twice: the test image's copy asks whether to fail an allocation
# (include/tavek/failalloc.h), the production image's has no such question in it.
set(ALLOC_SOURCES ${CMAKE_SOURCE_DIR}/memory/page_alloc.cpp ${CMAKE_SOURCE_DIR}/memory/slab.cpp
    ${CMAKE_SOURCE_DIR}/memory/vmalloc.cpp)
list(REMOVE_ITEM KERNEL_SOURCES ${ALLOC_SOURCES})
# The IPv4 stand-ins are built twice as well: the test image's copy hands a call to a double
# when the running suite installed one (include/tavek/ipv4_doubles.h, tcp_doubles.h). So is
# icmp_send, which the route suites replace with a double once it is built.
set(STANDIN_SOURCES ${CMAKE_SOURCE_DIR}/net/ipv4/not_yet.cpp ${CMAKE_SOURCE_DIR}/net/ipv4/icmp_send.cpp)
list(REMOVE_ITEM KERNEL_SOURCES ${STANDIN_SOURCES})

# clang's lock analysis over the folders whose semaphores are held by guard, or by routines
# that say what they take and release: a path that leaves a semaphore held, or releases one it
# does not hold, does not compile. Not yet under it: fs/'s own files (the superblock's unmount
# lock and a parent's content lock go from one routine to another), fs/ext2, fs/ext3 and
# fs/jbd (lock routines in their headers), drivers/block and drivers/scsi (semaphores used as
# wake-up counts, not locks), drivers/net (the tty line's dead-line semaphore), fs/lockd and
# net/rpc.
set(LOCK_CHECKED_DIRS machine core memory net/core net/ipv4 net/netlink net/packet
    net/unix drivers/cdrom drivers/char drivers/ide drivers/parport drivers/sound drivers/video
    fs/affs fs/cramfs fs/devpts fs/fat fs/hfs fs/isofs fs/minix fs/msdos fs/nfs fs/nls
    fs/partitions fs/proc fs/romfs fs/vfat)
foreach(d ${LOCK_CHECKED_DIRS})
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${d})
        message(FATAL_ERROR "LOCK_CHECKED_DIRS names ${d}, which is not a folder: mend the list in cmake/kernel.cmake")
    endif()
    file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    set_source_files_properties(${checked} PROPERTIES COMPILE_OPTIONS -Wthread-safety)
endforeach()
guest_objects(kernel_objs KERNEL_FLAGS ${KERNEL_SOURCES})
target_include_directories(kernel_objs PRIVATE ${ZLIB_INCLUDE})
add_dependencies(kernel_objs zlib_source a2232_firmware ncr53c7xx_script ncr53c770_scripts)
target_include_directories(kernel_objs PRIVATE ${A2232_FIRMWARE_DIR} ${SCRIPTS_DIR})

set(KERNEL_LDS ${CMAKE_SOURCE_DIR}/machine/tavekimage.lds)

# link_kernel(OUTPUT OBJECT-LIBRARIES...)
function(link_kernel out)
    set(objs)
    foreach(lib ${ARGN})
        list(APPEND objs $<TARGET_OBJECTS:${lib}>)
    endforeach()
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${out}
        COMMAND ${LD_LLD} -m elf32ppc -T ${KERNEL_LDS} --no-undefined -z noexecstack -z norelro -z max-page-size=4096
                -Map ${CMAKE_BINARY_DIR}/${out}.map -o ${CMAKE_BINARY_DIR}/${out} ${objs}
        COMMAND ${CMAKE_SOURCE_DIR}/cmake/check-image.sh ${LLVM_READELF} ${CMAKE_BINARY_DIR}/${out}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check-weak.py ${LLVM_NM} ${LLVM_READELF}
                ${CMAKE_BINARY_DIR}/${out} ${objs}
        DEPENDS ${ARGN} ${objs} ${KERNEL_LDS} ${CMAKE_SOURCE_DIR}/cmake/check-image.sh
                ${CMAKE_SOURCE_DIR}/cmake/check-weak.py
        COMMENT "Linking ${out}"
        COMMAND_EXPAND_LISTS VERBATIM)
    # The target is not named like its file: make would see a cycle and relink every time.
    add_custom_target(link_${out} ALL DEPENDS ${CMAKE_BINARY_DIR}/${out})
endfunction()

guest_objects(ktest_hooks_none KERNEL_FLAGS ${KTEST_HOOKS_NONE})
guest_objects(alloc_objs KERNEL_FLAGS ${ALLOC_SOURCES})
guest_objects(standin_objs KERNEL_FLAGS ${STANDIN_SOURCES})
link_kernel(tavekimage kernel_objs alloc_objs standin_objs ktest_hooks_none guest_zlib)
if(KTEST_SOURCES)
    guest_objects(alloc_objs_failalloc KERNEL_FLAGS ${ALLOC_SOURCES})
    target_compile_definitions(alloc_objs_failalloc PRIVATE TAVEK_FAILALLOC=1)
    guest_objects(ktest_objs KERNEL_FLAGS ${KTEST_SOURCES})
    target_include_directories(ktest_objs PRIVATE ${ZLIB_INCLUDE})
    add_dependencies(ktest_objs zlib_source a2232_firmware ncr53c7xx_script ncr53c770_scripts)
    target_include_directories(ktest_objs PRIVATE ${A2232_FIRMWARE_DIR} ${SCRIPTS_DIR})
    target_compile_definitions(ktest_objs PRIVATE TAVEK_FAILALLOC=1)
    guest_objects(standin_objs_doubles KERNEL_FLAGS ${STANDIN_SOURCES})
    target_compile_definitions(standin_objs_doubles PRIVATE TAVEK_IPV4_DOUBLES=1 TAVEK_NET_DOUBLES=1)
    link_kernel(tavekimage-test kernel_objs alloc_objs_failalloc standin_objs_doubles guest_zlib
                ktest_objs)
endif()

# The version banner names who built the kernel, and where.
cmake_host_system_information(RESULT TAVEK_BUILD_HOST QUERY HOSTNAME)
set(TAVEK_BUILD_USER "$ENV{USER}")
if(NOT TAVEK_BUILD_USER)
    set(TAVEK_BUILD_USER builder)
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/core/version.cpp PROPERTIES COMPILE_DEFINITIONS
    "TAVEK_COMPILE_BY=\"${TAVEK_BUILD_USER}\";TAVEK_COMPILE_HOST=\"${TAVEK_BUILD_HOST}\"")
