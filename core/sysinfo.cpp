// The sysinfo call: uptime, loads, memory and swap in one record, its memory figures in
// bytes when they fit, else in the units the memory code counts.
#include <tavek/swap.h>
#include <tavek/sysinfo.h>
#include <tavek/timer.h>
#include <tavek/time.h>
#include <tavek/fork.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/system.h>
#include <asm/uaccess.h>

extern "C" {
// Swap is built later; without it the record shows none.
}

// Byte counts where RAM and swap together fit 32 bits once multiplied by the unit.
extern "C" void sysinfo_scale_units(sysinfo* info) {
    u32 sum = info->totalram + info->totalswap;
    if (sum < info->totalram) return;
    int shift = 0;
    for (u32 unit = info->mem_unit; unit > 1; unit >>= 1) {
        if (sum & 0x80000000) return;
        sum <<= 1;
        ++shift;
    }
    info->mem_unit = 1;
    unsigned long* fields[] = {&info->totalram,  &info->freeram,  &info->sharedram, &info->bufferram,
                               &info->totalswap, &info->freeswap, &info->totalhigh,
                               &info->freehigh};
    for (unsigned long* field : fields) *field <<= shift;
}

static void sysinfo_fill(sysinfo* info) {
    memset(info, 0, sizeof *info);
    {
        irq_save_guard masked;
        info->uptime = s32(jiffies / HZ);
        for (int i = 0; i < 3; ++i) info->loads[i] = u32(load_average[i] << 5);
        info->procs = u16(task_count - 1);
    }
    si_meminfo(info);
    get_swap_totals(info);
    sysinfo_scale_units(info);
}

extern "C" long sys_sysinfo(sysinfo* record) {
    sysinfo info;
    sysinfo_fill(&info);
    return user_write_block(record, &info, sizeof info) ? -EFAULT : 0;
}
