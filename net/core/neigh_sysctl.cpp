// The sysctl directory of a neighbour parameter set:
// net/<protocol>/neigh/<device or "default">/.
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/sysctl.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>

constexpr int device_variables = 12;
constexpr int default_variables = 16;
constexpr int default_directory_number = -3;

struct sysctl_neigh_block {
    sysctl_table_header* header;
    sysctl_entry variables[default_variables + 1];
    sysctl_entry device_dir[2];
    sysctl_entry neigh_dir[2];
    sysctl_entry proto_dir[2];
    sysctl_entry net_dir[2];
};

namespace {

constexpr sysctl_entry variable(int number, const char* name, sysctl_text_handler handler) {
    return {number, name, nullptr, 4, 0644, nullptr, handler, nullptr, nullptr, nullptr, nullptr};
}
constexpr sysctl_entry directory(int number, const char* name) {
    return {number, name, nullptr, 0, 0555, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

constinit const sysctl_neigh_block block_template = {
    nullptr,
    {
        variable(1, "mcast_solicit", proc_dointvec),
        variable(2, "ucast_solicit", proc_dointvec),
        variable(3, "app_solicit", proc_dointvec),
        variable(4, "retrans_time", proc_dointvec),
        variable(5, "base_reachable_time", proc_dointvec_jiffies),
        variable(6, "delay_first_probe_time", proc_dointvec_jiffies),
        variable(7, "gc_stale_time", proc_dointvec_jiffies),
        variable(8, "unres_qlen", proc_dointvec),
        variable(9, "proxy_qlen", proc_dointvec),
        variable(10, "anycast_delay", proc_dointvec),
        variable(11, "proxy_delay", proc_dointvec),
        variable(12, "locktime", proc_dointvec),
        variable(13, "gc_interval", proc_dointvec_jiffies),
        variable(14, "gc_thresh1", proc_dointvec),
        variable(15, "gc_thresh2", proc_dointvec),
        variable(16, "gc_thresh3", proc_dointvec),
        {},
    },
    {directory(default_directory_number, "default"), {}},
    {directory(0, "neigh"), {}},
    {directory(0, nullptr), {}},
    {directory(CTL_NET, "net"), {}},
};

}  // namespace

extern "C" {

int neigh_sysctl_register(netdevice* dev, neigh_parms* p, int proto_no, int neigh_no,
                          const char* proto_name) {
    if (!dev && !p->table) return -EINVAL;
    auto* block = static_cast<sysctl_neigh_block*>(kmalloc(sizeof(sysctl_neigh_block), gfp_kernel));
    if (!block) return -ENOBUFS;
    memcpy(block, &block_template, sizeof(*block));
    s32* fields[device_variables] = {
        &p->mcast_probes, &p->ucast_probes, &p->app_probes, &p->retrans_time,
        &p->base_reachable_time, &p->delay_probe_time, &p->gc_stale_time, &p->queue_len,
        &p->proxy_qlen, &p->anycast_delay, &p->proxy_delay, &p->locktime,
    };
    for (int i = 0; i < device_variables; ++i) block->variables[i].data = fields[i];
    if (dev) {
        block->device_dir[0].name = dev->name;
        block->device_dir[0].number = dev->if_index;
        memset(&block->variables[device_variables], 0, sizeof(sysctl_entry));
    } else {
        neigh_table* table = p->table;
        s32* table_fields[] = {&table->gc_interval, &table->gc_thresh1, &table->gc_thresh2,
                               &table->gc_thresh3};
        for (int i = device_variables; i < default_variables; ++i)
            block->variables[i].data = table_fields[i - device_variables];
    }
    block->proto_dir[0].name = proto_name;
    block->proto_dir[0].number = proto_no;
    block->neigh_dir[0].number = neigh_no;
    block->device_dir[0].child = block->variables;
    block->neigh_dir[0].child = block->device_dir;
    block->proto_dir[0].child = block->neigh_dir;
    block->net_dir[0].child = block->proto_dir;
    block->header = register_sysctl_table(block->net_dir, 0);
    if (!block->header) {
        kfree(block);
        return -ENOBUFS;
    }
    p->sysctl_table = block;
    return 0;
}

void neigh_sysctl_release(neigh_parms* p) {
    sysctl_neigh_block* block = p->sysctl_table;
    if (!block) return;
    p->sysctl_table = nullptr;
    unregister_sysctl_table(block->header);
    kfree(block);
}

}  // extern "C"

EXPORT_SYMBOL(neigh_sysctl_register);
EXPORT_SYMBOL(neigh_sysctl_release);
