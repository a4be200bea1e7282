// The kernel's own sysctl tables: "kernel", "vm", "fs", the empty "net", "proc", "debug" and
// "dev", and "abi".
#include "core/init/init_internal.h"
#include <tavek/binfmt.h>
#include <tavek/personality.h>
#include <tavek/user.h>
#include <tavek/vm_area.h>
#include <tavek/msg.h>
#include <tavek/shm.h>
#include <tavek/swap.h>
#include <tavek/fs.h>
#include <tavek/kmod.h>
#include <tavek/random.h>
#include <asm/l2cache.h>
#include <tavek/initcalls.h>
#include <tavek/sysctl.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/utsname.h>
#include <tavek/capability.h>
#include <tavek/reboot.h>
#include <tavek/kernel.h>
#include <tavek/fork.h>
#include <tavek/signal.h>
#include <tavek/sem.h>
#include <tavek/console.h>
#include <asm/time.h>
#include <asm/pgtable.h>
#include <tavek/pagemap.h>

// Holds static arrays that tie a number and a name to a kernel variable, its size, mode and
// handlers. Small constexpr builders fill the entries, so the arrays are ready before any code
// runs. sysctl_root_table joins the directories for the root header and for sysctl_boot_init,
// while the abi directory arrives as a separate registration. The arrays are not const because
// registering stores proc entries in them.
extern "C" constinit int sysrq_allowed = 1;

namespace {

constinit int id_minimum = 0;
// The largest 16-bit id. The bounds are not const because entries take them as plain void
// pointers.
constinit int id_maximum = 65535;

// Mode 0555 grants the search bit that walk_table asks for, and no writing. A child without a text
// handler makes the entry a directory under /proc/sys.
constexpr sysctl_entry directory(int number, const char* name, sysctl_entry* child) {
    return {number, name, nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr, nullptr};
}
// Size is in bytes and caps raw access. The plain copy ignores minimum and maximum, so a bounded
// entry needs sysctl_intvec besides its text handler.
constexpr sysctl_entry value(int number, const char* name, void* data, int size, u32 mode,
                             sysctl_text_handler handler = proc_dointvec,
                             sysctl_strategy strategy = nullptr, void* minimum = nullptr,
                             void* maximum = nullptr) {
    return {number, name, data, size, mode, nullptr, handler, strategy, nullptr, minimum,
            maximum};
}
// The 64 bytes include the NUL: sysctl_string cuts a 64-byte write to 63 characters and ends it at
// text[63].
constexpr sysctl_entry uts(int number, const char* name, char* field, u32 mode) {
    return value(number, name, field, 64, mode, proc_do_uts_string, sysctl_string);
}
constexpr sysctl_entry id_bound(int number, const char* name, int* data) {
    return value(number, name, data, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &id_minimum,
                 &id_maximum);
}
// Number 0 stops walk_table and both /proc loops, so each table must finish with it.
constexpr sysctl_entry end = {};

// Numbers serve the sysctl call and names serve /proc/sys. The search is linear, so order is free,
// but a repeated number would hide the later entry. l2cr has no data, so a raw access copies
// nothing and only its text handler acts. sem holds four ints in 16 bytes, each checked against
// the matching element of its bounds.
constinit sysctl_entry kernel_table[] = {
    uts(1, "ostype", system_utsname.sysname, 0444),
    uts(2, "osrelease", system_utsname.release, 0444),
    uts(4, "version", system_utsname.version, 0444),
    uts(7, "hostname", system_utsname.nodename, 0644),
    uts(8, "domainname", system_utsname.domainname, 0644),
    value(15, "panic", &panic_reboot_delay, 4, 0644),
    value(52, "core_uses_pid", &core_uses_pid, 4, 0644),
    value(53, "tainted", &module_load_status, 4, 0644),
    value(14, "cap-bound", &cap_bset, 4, 0600, proc_do_cap_bound),
    value(16, "real-root-dev", &real_root_dev, 4, 0644),
    value(26, "zero-paged", &idle_page_zeroing, 4, 0644),
    value(27, "powersave-nap", &powersave_nap, 4, 0644),
    value(31, "l2cr", nullptr, 0, 0644, l2cr_sysctl_handler),
    value(22, "ctrl-alt-del", &cad_reboot_enabled, 4, 0644),
    value(23, "printk", &printk_levels, 16, 0644),
    value(28, "modprobe", module_loader_path, 256, 0644, proc_dostring, sysctl_string),
    value(32, "rtsig-nr", &queued_signal_count, 4, 0444),
    value(33, "rtsig-max", &queued_signal_max, 4, 0644),
    value(34, "shmmax", &shm_ctlmax, 4, 0644, proc_doulongvec_minmax),
    value(41, "shmall", &shm_ctlall, 4, 0644, proc_doulongvec_minmax),
    value(45, "shmmni", &shm_ctlmni, 4, 0644),
    value(35, "msgmax", &msg_ctlmax, 4, 0644),
    value(42, "msgmni", &msg_ctlmni, 4, 0644),
    value(36, "msgmnb", &msg_ctlmnb, 4, 0644),
    value(43, "sem", &sem_ctls, 16, 0644, proc_dointvec_minmax, sysctl_intvec,
          const_cast<int*>(sem_ctls_min), const_cast<int*>(sem_ctls_max)),
    value(38, "sysrq", &sysrq_allowed, 4, 0644),
    value(54, "cad_pid", &cad_pid, 4, 0600),
    value(39, "threads-max", &task_limit, 4, 0644),
    directory(40, "random", random_sysctl_table),
    id_bound(46, "overflowuid", &overflowuid),
    id_bound(47, "overflowgid", &overflowgid),
    end,
};

// bdflush spans 36 bytes, nine ints, and sysctl_intvec indexes the bounds alike, so bdflush_min
// and bdflush_max must cover nine ints too.
constinit sysctl_entry vm_table[] = {
    value(4, "bdflush", &bdflush_params, 36, 0644, proc_dointvec_minmax, sysctl_intvec,
          &bdflush_min, &bdflush_max),
    value(5, "overcommit_memory", &overcommit_memory, 4, 0644),
    value(8, "kswapd", &kswapd_params, 12, 0644),
    value(9, "pagetable_cache", &pgtable_cache_marks, 8, 0644),
    value(10, "page-cluster", &page_cluster, 4, 0644, proc_dointvec_minmax, sysctl_intvec,
          &page_cluster_min, &page_cluster_max),
    value(11, "max_map_count", &max_map_count, 4, 0644),
    value(12, "min-readahead", &vm_min_readahead, 4, 0644),
    value(13, "max-readahead", &vm_max_readahead, 4, 0644),
    end,
};

// inode-nr and inode-state show the first 8 and 28 bytes of the same inodes_stat, so the order of
// its fields is visible to users.
constinit sysctl_entry fs_table[] = {
    value(1, "inode-nr", &inodes_stat, 8, 0444),
    value(2, "inode-state", &inodes_stat, 28, 0444),
    value(6, "file-nr", &files_stat, 12, 0444),
    value(7, "file-max", &files_stat.max_files, 4, 0644),
    value(4, "dquot-nr", &dquot_stat, 8, 0444),
    value(8, "dentry-state", &dentry_stat, 24, 0444),
    id_bound(11, "overflowuid", &fs_overflowuid),
    id_bound(12, "overflowgid", &fs_overflowgid),
    value(13, "leases-enable", &leases_enable, 4, 0644),
    value(14, "dir-notify-enable", &dir_notify_enable, 4, 0644),
    value(15, "lease-break-time", &lease_break_time, 4, 0644),
    end,
};

constinit sysctl_entry abi_table[] = {
    value(1, "defhandler_coff", &abi_defhandler_coff, 4, 0644, proc_doulongvec_minmax),
    value(2, "defhandler_elf", &abi_defhandler_elf, 4, 0644, proc_doulongvec_minmax),
    value(3, "defhandler_lcall7", &abi_defhandler_lcall7, 4, 0644, proc_doulongvec_minmax),
    value(4, "defhandler_libcso", &abi_defhandler_libcso, 4, 0644, proc_doulongvec_minmax),
    value(5, "trace", &abi_trace, 4, 0644),
    value(6, "fake_utsname", &abi_fake_utsname, 4, 0644),
    end,
};

// Paths are matched from their first number in each registered table, so this one needs its own
// CTL_ABI level above abi_table.
constinit sysctl_entry abi_root_table[] = {directory(CTL_ABI, "abi", abi_table), end};

// Directories that other subsystems fill through their own registrations.
constinit sysctl_entry net_table[] = {end};
// While this is empty, a path such as CTL_PROC, 1 gets -ENOTDIR here, which sends sys_sysctl on to
// the next registered table.
constinit sysctl_entry proc_table[] = {end};
constinit sysctl_entry debug_table[] = {end};
constinit sysctl_entry dev_table[] = {end};

}  // namespace

extern "C" constinit sysctl_entry sysctl_root_table[] = {
    directory(CTL_KERN, "kernel", kernel_table),
    directory(CTL_VM, "vm", vm_table),
    directory(CTL_NET, "net", net_table),
    directory(CTL_PROC, "proc", proc_table),
    directory(CTL_FS, "fs", fs_table),
    directory(CTL_DEBUG, "debug", debug_table),
    directory(CTL_DEV, "dev", dev_table),
    end,
};

extern "C" int abi_sysctl_register() {
    // Linked at the head, the table comes right after the root one in the search at that point.
    register_sysctl_table(abi_root_table, 1);
    return 0;
}
