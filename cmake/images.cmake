# The root images: build/images/root.ext2 (ext2, uncompressed) and build/images/root.img (the
# same, gzip-compressed: the default initial RAM disk of `make run`).
set(IMAGE_TOOLS sh ls cat echo mkdir rm mv cp ln mount umount kill sleep dd sync poweroff reboot
    init insmod rmmod lsmod modprobe ps free true false uname chmod chown mknod df losetup swapon
    swapoff wc head grep cmp cksum nbr routeq echoreq pathprobe udpio rpcmap slipup)
# The test programs go into /test.
file(GLOB image_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/userland/tests/*-*.c)
foreach(t ${image_tests})
    get_filename_component(n ${t} NAME_WE)
    list(APPEND IMAGE_TOOLS ${n})
endforeach()
# The capture tool for packet sockets goes into /bin with the others.
list(APPEND IMAGE_TOOLS framecap)
# The small TCP tools.
list(APPEND IMAGE_TOOLS tcpsource tcpsink tcpecho tcplisten tcpinfo)
# The serial-line IP daemons.
list(APPEND IMAGE_TOOLS pppup)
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
add_custom_command(OUTPUT ${IMAGES_DIR}/root.img ${IMAGES_DIR}/root.ext2
    COMMAND ${CMAKE_COMMAND} -E make_directory ${IMAGES_DIR}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/make-root-image.sh ${CMAKE_BINARY_DIR}/userland ${IMAGES_DIR}
            ${CMAKE_BINARY_DIR}/modules ${IMAGE_MODULES_CONF}
    DEPENDS ${IMAGE_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/make-root-image.sh
    VERBATIM)
add_custom_target(root_image ALL DEPENDS ${IMAGES_DIR}/root.img)
