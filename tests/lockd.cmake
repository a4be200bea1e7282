# The guest's status monitor beside the guest's port mapper: registration, monitors from
# privileged local callers only, and the callback on a reboot notice.
boot_test(boot-lockd-statmon EXIT poweroff
    EXPECT "[1-9][0-9]* passed, 0 failed" "init: all programs passed"
    REJECT "Oops" "kernel BUG" "Kernel panic" " [1-9][0-9]* failed" "ended with status"
    ARGS -machine a4000 -serial stdio -timeout-virtual 120
         -initrd ${CMAKE_BINARY_DIR}/images/root.img
         -append "console=ttyS0 root=/dev/ram0 lockd-statmon")

# nlmpeer: the host's own lock manager client and callback server for the tests, its codecs
# built by rpcgen from tests/lockd/nlm_prot.x.
find_program(RPCGEN rpcgen)
find_path(TIRPC_INCLUDE rpc/rpc.h PATHS /usr/include/tirpc NO_DEFAULT_PATH)
find_library(TIRPC_LIBRARY tirpc)
set(NLMPEER_GEN ${CMAKE_BINARY_DIR}/tests/lockd/gen)
if(RPCGEN AND TIRPC_INCLUDE AND TIRPC_LIBRARY)
    file(MAKE_DIRECTORY ${NLMPEER_GEN})
    # rpcgen names the header it includes after its input: run it on a copy in the output folder.
    add_custom_command(OUTPUT ${NLMPEER_GEN}/nlm_prot.h ${NLMPEER_GEN}/nlm_prot_xdr.c
        COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/lockd/nlm_prot.x ${NLMPEER_GEN}/nlm_prot.x
        COMMAND ${CMAKE_COMMAND} -E rm -f ${NLMPEER_GEN}/nlm_prot.h ${NLMPEER_GEN}/nlm_prot_xdr.c
        COMMAND ${RPCGEN} -h -o nlm_prot.h nlm_prot.x
        COMMAND ${RPCGEN} -c -o nlm_prot_xdr.c nlm_prot.x
        WORKING_DIRECTORY ${NLMPEER_GEN}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lockd/nlm_prot.x VERBATIM)
    add_executable(nlmpeer ${CMAKE_CURRENT_SOURCE_DIR}/lockd/nlmpeer.c ${NLMPEER_GEN}/nlm_prot_xdr.c
        ${NLMPEER_GEN}/nlm_prot.h)
    target_include_directories(nlmpeer PRIVATE ${NLMPEER_GEN} ${TIRPC_INCLUDE})
    target_link_libraries(nlmpeer PRIVATE ${TIRPC_LIBRARY})
    target_compile_options(nlmpeer PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
    # What rpcgen writes is not held to the project's warnings.
    set_source_files_properties(${NLMPEER_GEN}/nlm_prot_xdr.c PROPERTIES COMPILE_OPTIONS -w)
    set_target_properties(nlmpeer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/lockd)
    # smpeer: the host's status-monitor client, from tests/lockd/sm_inter.x.
    add_custom_command(OUTPUT ${NLMPEER_GEN}/sm_inter.h ${NLMPEER_GEN}/sm_inter_xdr.c
        COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/lockd/sm_inter.x ${NLMPEER_GEN}/sm_inter.x
        COMMAND ${CMAKE_COMMAND} -E rm -f ${NLMPEER_GEN}/sm_inter.h ${NLMPEER_GEN}/sm_inter_xdr.c
        COMMAND ${RPCGEN} -h -o sm_inter.h sm_inter.x
        COMMAND ${RPCGEN} -c -o sm_inter_xdr.c sm_inter.x
        WORKING_DIRECTORY ${NLMPEER_GEN}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lockd/sm_inter.x VERBATIM)
    add_executable(smpeer ${CMAKE_CURRENT_SOURCE_DIR}/lockd/smpeer.c ${NLMPEER_GEN}/sm_inter_xdr.c
        ${NLMPEER_GEN}/sm_inter.h)
    target_include_directories(smpeer PRIVATE ${NLMPEER_GEN} ${TIRPC_INCLUDE})
    target_link_libraries(smpeer PRIVATE ${TIRPC_LIBRARY})
    target_compile_options(smpeer PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
    set_source_files_properties(${NLMPEER_GEN}/sm_inter_xdr.c PROPERTIES COMPILE_OPTIONS -w)
    set_target_properties(smpeer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/lockd)
else()
    message(WARNING "rpcgen or libtirpc-dev missing: nlmpeer and smpeer are not built and the peer-lockd cases that use them fail")
endif()

# The lock manager against the host's lock server: nfs-ganesha's NLM version 4 with rpc.statd
# (tests/lockd/lockd-peer.py), the guest's rpcmap and statmon running; and the guest's own
# service driven by nlmpeer over UDP and TCP (server).
foreach(c ganesha-locks ganesha-locks-tcp ganesha-reclaim server files v2-locks statmon)
    add_test(NAME peer-lockd-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/lockd/lockd-peer.py --ruze $<TARGET_FILE:ruze>
                --kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland
                --case ${c})
    set_tests_properties(peer-lockd-${c} PROPERTIES TIMEOUT 1000)
endforeach()
