// The "sunrpc" sysctl directory with the four debug masks, and the RPC layer's start-up.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_stats.h>
#include <tavek/rpc_debug.h>
#include <tavek/sysctl.h>
#include <tavek/proc_fs.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/ctype.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

extern "C" {
u32 rpc_debug = 0;
u32 nfs_debug = 0;
u32 nfsd_debug = 0;
u32 nlm_debug = 0;
}

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr sysctl_entry mask(int number, const char* name, u32* data) {
    return {.number = number, .name = name, .data = data, .max_length = sizeof(u32), .mode = 0644,
            .text_handler = rpc_debug_handler};
}

constinit sysctl_entry debug_table[] = {
    mask(1, "rpc_debug", &rpc_debug),
    mask(2, "nfs_debug", &nfs_debug),
    mask(3, "nfsd_debug", &nfsd_debug),
    mask(4, "nlm_debug", &nlm_debug),
    {},
};
constinit sysctl_entry sunrpc_dir[] = {
    {.number = 7249, .name = "sunrpc", .mode = 0555, .child = debug_table}, {}};

constinit sysctl_table_header* sunrpc_header = nullptr;

}  // namespace

extern "C" {

int rpc_debug_handler(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* lenp) {
    size_t left = *lenp;
    if (!left || (!write && sysctl_file_position(filp))) {
        *lenp = 0;
        return 0;
    }
    if (!user_range_ok(buffer, left)) return -EFAULT;
    char* user = static_cast<char*>(buffer);
    if (write) {
        char c;
        while (left) {
            if (user_read_value(c, user)) return -EFAULT;
            if (!space(c)) break;
            left--, user++;
        }
        if (left) {
            char tmp[20];
            if (left > sizeof tmp - 1) return -EINVAL;
            if (user_read_block(tmp, user, left)) return -EFAULT;
            tmp[left] = 0;
            u32 value = 0;
            char* s = tmp;
            while (*s >= '0' && *s <= '9') value = value * 10 + u32(*s++ - '0');
            if (*s && !space(*s)) return -EINVAL;
            while (space(*s)) s++;
            left = strlen(s);
            *static_cast<u32*>(entry->data) = value;
            if (entry->number == 1) rpc_task_dump();
        }
    } else {
        char tmp[16];
        int n = snprintf(tmp, sizeof tmp, "%d", int(*static_cast<u32*>(entry->data)));
        size_t len = size_t(n) > left ? left : size_t(n);
        if (user_write_block(user, tmp, len)) return -EFAULT;
        left -= len;
        user += len;
        if (left) {
            char nl = '\n';
            if (user_write_value(nl, user)) return -EFAULT;
            left--;
        }
    }
    *lenp -= left;
    sysctl_file_position(filp) += *lenp;
    return 0;
}

int rpc_layer_init() {
    if (!sunrpc_header) sunrpc_header = register_sysctl_table(sunrpc_dir, 1);
    if (!proc_net_rpc) proc_net_rpc = proc_mkdir("net/rpc", nullptr);
    return 0;
}

void rpc_layer_exit() {
    if (sunrpc_header) {
        unregister_sysctl_table(sunrpc_header);
        sunrpc_header = nullptr;
    }
    if (proc_net_rpc) {
        rpc_dprintk(RPCDBG_STATS, "RPC: unregistering /proc/net/rpc\n");
        remove_proc_entry("net/rpc", nullptr);
        proc_net_rpc = nullptr;
    }
}

}
