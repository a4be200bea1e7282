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
# The test programs of /test: the one list of them, an area to a line.
set(ROOT_TEST_PROGRAMS hello
    bench-chipvoice bench-dummy bench-ether bench-fbcon bench-netlink bench-nfs bench-nlm
    bench-packet bench-sockets bench-spin bench-syscall bench-tcp bench-udp
    chipvoice-peer
    cramfs-peer
    dev-raw dev-rtc
    disk-parts disk-write
    dummy-failalloc dummy-module
    ether-arp ether-ifflags ether-paced ether-udp
    exec-chain exec-probe exec-segv exec-true
    fat-peer
    fb-amibad fb-amifb fb-badvar fb-boards fb-console fb-dev fb-twoboards
    inet-addr inet-icmp inet-raw inet-tcp inet-udp inet-wire
    initrd-rc
    ip-replay ip-udp-options
    ipc-stat-slots
    isofs-peer
    kbd-ioctl kbd-keys kbd-mouse kbd-reply-race kbd-sysrq-kill kbd-sysrq
    lockd-locks lockd-reclaim lockd-server lockd-statmon lockd-v2locks
    mem-reclaim mem-swap
    minix-peer
    modprobe-log modules-autoload modules-calls modules-loader
    neigh-tool
    netdev-ioctl netdev-proc netdev-rtnl
    netfilter-module
    nfs-attr nfs-badrec nfs-badreply nfs-dirs nfs-drops nfs-links nfs-mount nfs-ops nfs-read
    nfs-stop nfs-v3 nfs-v3w nfs-write
    packet-capture packet-replay packet-ring packet-sockets packet-wire
    ppp-async ppp-dev ppp-link ppp-sync pppoe-sockets
    proc-copy-faults proc-core proc-kcore proc-pid proc-reaped proc-system
    romfs-peer
    route-lo route-wire
    rpc-map rpc-sysctl
    scsi-cd scsi-removable
    slip-link
    sockets-calls sockets-files sockets-generic sockets-msghdr sockets-netlink sockets-options
    sockets-unix-fds sockets-unix-proc sockets-unix
    sys-files sys-leases sys-locks sys-memory sys-pipes sys-select sys-signals sys-time sys-uname
    sys-xattr
    tcpcalls-close tcpcalls-opts tcpcalls-recv tcpcalls-send tcpcalls-sysctl tcpcalls-urgent
    tcpconn-peer
    tty-pty tty-vcs)
# The test programs that are not on the root image: their tests put them on an initial RAM disk
# or a disk image of their own.
set(OWN_IMAGE_TEST_PROGRAMS a2232lines a2232ports bdevmap bdevshare cdromtest diskbench diskfault
    diskide ext3crash failwork floppy fsfuzzwalk fstrunc fuzzcall fuzzplant ioerr loopdisk mapdisk
    netlinkproc parportclient scsidisk serialboards swapdisk ttyleftover ttyrefused wdscsi
    lockd-files lockd-smhost)
# Every test program is on exactly one of the two lists, and every name listed is a program.
# A program still in userland/tests/ (the areas not moved yet) that is on neither list goes by
# its old rule: a name with a dash is a /test program.
foreach(n ${TEST_PROGRAMS})
    list(FIND ROOT_TEST_PROGRAMS ${n} on_root)
    list(FIND OWN_IMAGE_TEST_PROGRAMS ${n} on_own)
    if(on_root EQUAL -1 AND on_own EQUAL -1 AND n IN_LIST UNMOVED_TEST_PROGRAMS)
        if(n MATCHES "-")
            list(APPEND ROOT_TEST_PROGRAMS ${n})
        else()
            list(APPEND OWN_IMAGE_TEST_PROGRAMS ${n})
        endif()
    elseif(on_root EQUAL -1 AND on_own EQUAL -1)
        message(FATAL_ERROR "The test program ${n} is on no image list: add it to ROOT_TEST_PROGRAMS "
            "in cmake/images.cmake for /test on the root image, or to OWN_IMAGE_TEST_PROGRAMS when "
            "its test makes an image of its own")
    elseif(NOT on_root EQUAL -1 AND NOT on_own EQUAL -1)
        message(FATAL_ERROR "The test program ${n} is on both ROOT_TEST_PROGRAMS and "
            "OWN_IMAGE_TEST_PROGRAMS in cmake/images.cmake: keep it on one")
    endif()
endforeach()
foreach(n ${ROOT_TEST_PROGRAMS} ${OWN_IMAGE_TEST_PROGRAMS})
    list(FIND TEST_PROGRAMS ${n} found)
    if(found EQUAL -1)
        message(FATAL_ERROR "cmake/images.cmake lists the test program ${n}, which has no source: "
            "add tests/AREA/guest/${n}.c or take the name off the list")
    endif()
endforeach()
list(APPEND IMAGE_TOOLS ${ROOT_TEST_PROGRAMS})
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
string(REPLACE ";" " " root_test_programs "${ROOT_TEST_PROGRAMS}")
add_custom_command(OUTPUT ${IMAGES_DIR}/root.img ${IMAGES_DIR}/root.ext2
    COMMAND ${CMAKE_COMMAND} -E make_directory ${IMAGES_DIR}
    COMMAND ${CMAKE_COMMAND} -E env "ROOT_BIN_TOOLS=${root_bin_tools}" "ROOT_SBIN_TOOLS=${root_sbin_tools}"
            "ROOT_TEST_PROGRAMS=${root_test_programs}"
            ${CMAKE_SOURCE_DIR}/cmake/make-root-image.sh ${CMAKE_BINARY_DIR}/userland ${IMAGES_DIR}
            ${CMAKE_BINARY_DIR}/modules ${IMAGE_MODULES_CONF}
    DEPENDS ${IMAGE_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/make-root-image.sh
    VERBATIM)
add_custom_target(root_image ALL DEPENDS ${IMAGES_DIR}/root.img)
