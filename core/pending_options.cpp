// The boot-option entries of the lock manager and the network devices, kept here until they
// move beside their handlers in fs/lockd/ and net/core/ as every other owner's entry has.
#include <tavek/init.h>
#include <tavek/boot_options.h>

BOOT_OPTION(18, "lockd.udpport=", lockd_udpport_option);
BOOT_OPTION(19, "lockd.tcpport=", lockd_tcpport_option);
BOOT_OPTION(31, "netdev=", netdev_option);
BOOT_OPTION(32, "ether=", netdev_option);
