# The programs of /bin and of /sbin: the one list of them, which make-root-image.sh is handed.
set(IMAGE_BIN_TOOLS sh ls cat echo mkdir rm mv cp ln mount umount kill sleep dd sync poweroff reboot
    ps free true false uname chmod chown mknod df losetup swapon swapoff wc head grep cmp cksum
    # The network tools: neighbours, routes, the IPv4 probes, UDP, the local port mapper, the
    # packet capture, the interface and link tools, the small TCP tools and the serial-line IP set-up and daemons; the local
    # status monitor.
    nbr routeq echoreq pathprobe udpio rpcmap statmon framecap netif linkctl tcpsource tcpsink tcpecho
    tcplisten tcpinfo
    slipup pppup)
set(IMAGE_SBIN_TOOLS init insmod rmmod lsmod modprobe)
set(IMAGE_TOOLS ${IMAGE_BIN_TOOLS} ${IMAGE_SBIN_TOOLS})
# The test programs go into /test.
file(GLOB image_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/userland/tests/*-*.c)
foreach(t ${image_tests})
    get_filename_component(n ${t} NAME_WE)
    list(APPEND IMAGE_TOOLS ${n})
endforeach()
set(IMAGE_DEPENDS)
foreach(t ${IMAGE_TOOLS})
    list(APPEND IMAGE_DEPENDS user_${t} ${CMAKE_BINARY_DIR}/userland/${t})
endforeach()
# The test modules go into /lib/modules, with the loader's configuration for them.
set(IMAGE_MODULES_CONF ${CMAKE_SOURCE_DIR}/tests/modules/modules.conf)
foreach(m modtest_export modtest_use nls_cp437 nls_iso8859-1 cvftest nbrtest nftest dummy
        modcheck_extable modcheck_oldversion modcheck_paula tonebus chipvoice)
    list(APPEND IMAGE_DEPENDS ${m}_module ${CMAKE_BINARY_DIR}/modules/${m}.o)
endforeach()
list(APPEND IMAGE_DEPENDS ${IMAGE_MODULES_CONF})
file(GLOB IMAGE_NODE_LISTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/drivers/*/dev-nodes)
list(APPEND IMAGE_DEPENDS ${IMAGE_NODE_LISTS})
set(IMAGES_DIR ${CMAKE_BINARY_DIR}/images)
string(REPLACE ";" " " root_bin_tools "${IMAGE_BIN_TOOLS}")
string(REPLACE ";" " " root_sbin_tools "${IMAGE_SBIN_TOOLS}")
add_custom_command(OUTPUT ${IMAGES_DIR}/root.img ${IMAGES_DIR}/root.ext2
    COMMAND ${CMAKE_COMMAND} -E make_directory ${IMAGES_DIR}
    COMMAND ${CMAKE_COMMAND} -E env "ROOT_BIN_TOOLS=${root_bin_tools}" "ROOT_SBIN_TOOLS=${root_sbin_tools}"
            ${CMAKE_SOURCE_DIR}/cmake/make-root-image.sh ${CMAKE_BINARY_DIR}/userland ${IMAGES_DIR}
            ${CMAKE_BINARY_DIR}/modules ${IMAGE_MODULES_CONF}
    DEPENDS ${IMAGE_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/make-root-image.sh
    VERBATIM)
add_custom_target(root_image ALL DEPENDS ${IMAGES_DIR}/root.img)
