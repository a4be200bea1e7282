// The net.core sysctls: the default and largest socket buffer sizes and option memory.
#include <tavek/sock.h>
#include <tavek/sysctl.h>
#include <tavek/init.h>
#include "socket_internal.h"

namespace {

// Builds a sysctl tree of three levels, net over core over five integers, and registers it by its
// root; each table points at the one below and ends in an empty entry.
enum : int { NET_CORE = 1 };
enum : int {
    NET_CORE_WMEM_MAX = 1,
    NET_CORE_RMEM_MAX = 2,
    NET_CORE_WMEM_DEFAULT = 3,
    NET_CORE_RMEM_DEFAULT = 4,
    NET_CORE_OPTMEM_MAX = 11,
};

// Makes a leaf for a 4-byte int, writable by its owner and readable by everyone (0644).
// proc_dointvec reads and writes through data, so it must point at an int that outlives the table.
constexpr sysctl_entry value(int number, const char* name, int* data) {
    return {number, name, data, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr,
            nullptr};
}

constinit sysctl_entry core_table[] = {
    value(NET_CORE_WMEM_MAX, "wmem_max", &sysctl_wmem_max),
    value(NET_CORE_RMEM_MAX, "rmem_max", &sysctl_rmem_max),
    value(NET_CORE_WMEM_DEFAULT, "wmem_default", &sysctl_wmem_default),
    value(NET_CORE_RMEM_DEFAULT, "rmem_default", &sysctl_rmem_default),
    value(NET_CORE_OPTMEM_MAX, "optmem_max", &sysctl_optmem_max),
    {},
};

constinit sysctl_entry net_table[] = {
    {NET_CORE, "core", nullptr, 0, 0555, core_table, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {},
};

constinit sysctl_entry root_table[] = {
    {CTL_NET, "net", nullptr, 0, 0555, net_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

extern "C" void __init net_core_sysctl_init() { register_sysctl_table(root_table, 0); }
