// Values behind the kernel's sysctl tables whose owners are built later. Each is a weak
// definition with the value the system starts with; the owner's own definition replaces it.
#include <tavek/sysctl.h>

#define SYSCTL_VALUE(type, name, ...) extern "C" [[gnu::weak]] constinit type name = __VA_ARGS__

SYSCTL_VALUE(int, module_load_status, 0);
SYSCTL_VALUE(int, idle_page_zeroing, 0);
SYSCTL_VALUE(int, sysrq_enable_flag, 1);
SYSCTL_VALUE(char, module_loader_path[256], "/sbin/modprobe");

SYSCTL_VALUE(int, bdflush_params[9], {});
SYSCTL_VALUE(int, bdflush_min[9], {});
SYSCTL_VALUE(int, bdflush_max[9], {});
SYSCTL_VALUE(int, kswapd_params[3], {512, 32, 8});
SYSCTL_VALUE(int, page_cluster, 0);

SYSCTL_VALUE(int, dquot_stat[2], {});
SYSCTL_VALUE(int, leases_enable, 1);
SYSCTL_VALUE(int, dir_notify_enable, 1);
SYSCTL_VALUE(int, lease_break_time, 45);
