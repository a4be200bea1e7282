# The NFS client's peers: the version-2 test server nfspeer (a host tool built from the host's
# protocol files with rpcgen and libtirpc) and the cases of tests/nfs/nfs-peer.py.
find_program(RPCGEN rpcgen)
find_path(TIRPC_INCLUDE rpc/rpc.h PATHS /usr/include/tirpc NO_DEFAULT_PATH)
find_library(TIRPC_LIBRARY tirpc)
set(NFSPEER_GEN ${CMAKE_BINARY_DIR}/tests/nfs/gen)
if(RPCGEN AND TIRPC_INCLUDE AND TIRPC_LIBRARY AND EXISTS /usr/include/rpcsvc/nfs_prot.x)
    set(nfspeer_generated)
    file(MAKE_DIRECTORY ${NFSPEER_GEN})
    foreach(x nfs_prot mount)
        # rpcgen names the header it includes after its input: run it on a copy in the output folder.
        add_custom_command(OUTPUT ${NFSPEER_GEN}/${x}.h ${NFSPEER_GEN}/${x}_xdr.c
            COMMAND ${CMAKE_COMMAND} -E copy /usr/include/rpcsvc/${x}.x ${NFSPEER_GEN}/${x}.x
            COMMAND ${CMAKE_COMMAND} -E rm -f ${NFSPEER_GEN}/${x}.h ${NFSPEER_GEN}/${x}_xdr.c
            COMMAND ${RPCGEN} -h -o ${x}.h ${x}.x
            COMMAND ${RPCGEN} -c -o ${x}_xdr.c ${x}.x
            WORKING_DIRECTORY ${NFSPEER_GEN}
            DEPENDS /usr/include/rpcsvc/${x}.x VERBATIM)
        list(APPEND nfspeer_generated ${NFSPEER_GEN}/${x}_xdr.c)
    endforeach()
    add_executable(nfspeer ${CMAKE_CURRENT_SOURCE_DIR}/nfs/nfspeer.c ${nfspeer_generated}
        ${NFSPEER_GEN}/nfs_prot.h ${NFSPEER_GEN}/mount.h)
    target_include_directories(nfspeer PRIVATE ${NFSPEER_GEN} ${TIRPC_INCLUDE})
    target_link_libraries(nfspeer PRIVATE ${TIRPC_LIBRARY})
    target_compile_options(nfspeer PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
    # What rpcgen writes is not held to the project's warnings.
    set_source_files_properties(${nfspeer_generated} PROPERTIES COMPILE_OPTIONS -w)
    set_target_properties(nfspeer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/nfs)
else()
    message(WARNING "rpcgen, libtirpc-dev or /usr/include/rpcsvc/nfs_prot.x missing: nfspeer is not built "
                    "and the peer-nfs tests fail")
endif()

# The script's cases.
set(NFS_PEER_CASES server mount-call ops ops-tcp attrcache bad-record bad-replies drops reads reads-tcp stop-soft
    stop-intr v2-writes v2-writes-tcp v2-write-stop v2-write-drops v2-dirs v2-dirs-tcp v2-bad-dirs v2-links
    v2-links-tcp v2-bad-links v2-write-intr)
foreach(c ${NFS_PEER_CASES})
    add_test(NAME peer-nfs-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/nfs/nfs-peer.py --ruze $<TARGET_FILE:ruze>
                --kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland
                --case ${c})
    set_tests_properties(peer-nfs-${c} PROPERTIES TIMEOUT 1000)
endforeach()

# Version 3: nfs-ganesha, the misbehaving version-3 server tests/nfs/nfs3peer.py, and a
# version-3 mount against nfspeer falling back to version 2 (tests/nfs/nfs-v3.py).
set(NFS_V3_CASES ganesha-names ganesha-names-tcp ganesha-writes ganesha-writes-tcp v3odd-replies
    v3odd-exclusive-create v3odd-writes v2-v3-mount-falls-back ganesha-write-sizes ganesha-write-sizes-tcp
    ganesha-dirs ganesha-dirs-tcp ganesha-links ganesha-links-tcp ganesha-write-drops ganesha-write-stop
    ganesha-write-sigstop ganesha-write-intr)
foreach(c ${NFS_V3_CASES})
    add_test(NAME peer-nfs-${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/nfs/nfs-v3.py --ruze $<TARGET_FILE:ruze>
                --kernel ${CMAKE_BINARY_DIR}/tavekimage --userland ${CMAKE_BINARY_DIR}/userland
                --case ${c})
    set_tests_properties(peer-nfs-${c} PROPERTIES TIMEOUT 1000)
endforeach()
