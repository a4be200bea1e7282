// The net.core tunables of the buffers and the device layer: spare socket-buffer heads, the
// receive road's limits and congestion levels, and the warning rate limiter. Directories
// of the same name merge with the socket layer's net.core table.
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/sysctl.h>

namespace {

constexpr sysctl_entry integer(int number, const char* name, int* data) {
    return {.number = number, .name = name, .data = data, .max_length = sizeof(int), .mode = 0644,
            .text_handler = proc_dointvec, .strategy = sysctl_intvec};
}

constinit sysctl_entry core_table[] = {
    integer(6, "netdev_max_backlog", &netdev_max_backlog),
    integer(8, "message_cost", &net_msg_cost),
    integer(9, "message_burst", &net_msg_burst),
    integer(10, "no_cong_thresh", &no_cong),
    integer(14, "no_cong", &no_cong),
    integer(15, "lo_cong", &lo_cong),
    integer(16, "mod_cong", &mod_cong),
    integer(17, "dev_weight", &weight_p),
    integer(18, "hot_list_length", &sysctl_hot_list_len),
    {},
};
constinit sysctl_entry net_dir[] = {
    {.number = 1, .name = "core", .mode = 0555, .child = core_table}, {}};
constinit sysctl_entry root_dir[] = {
    {.number = CTL_NET, .name = "net", .mode = 0555, .child = net_dir}, {}};

}  // namespace

extern "C" void net_core_sysctl_register() { register_sysctl_table(root_dir, 0); }
