// The system files at the top of /proc made at boot: the simple texts in their order (the
// locks and the swap areas are registered by their owners), the module list's files, the
// link to the caller's mounts, the kernel log, the sequential files of their owners, the
// memory image, the profile counters and the hashed page table's report.
#include <tavek/proc_fs.h>
#include "proc_internal.h"
#include <tavek/seq_file.h>
#include <tavek/file_table.h>
#include <tavek/genhd.h>
#include <tavek/slab.h>
#include <tavek/init.h>
#include <tavek/mm.h>
#include <tavek/module.h>
#include <asm/cpuinfo.h>
#include <asm/ppc_htab.h>
#include <asm/page.h>

namespace {

template <const seq_operations* Ops> int seq_entry_open(inode*, file* f) {
    return seq_open(f, Ops);
}

template <const seq_operations* Ops> constexpr file_operations seq_entry_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_entry_open<Ops>,
    .release = seq_release,
};

constexpr file_operations proc_slabinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = slabinfo_write,
    .open = seq_entry_open<&slabinfo_op>,
    .release = seq_release,
};

constexpr file_operations proc_htab_operations = {
    .llseek = htab_proc_seek,
    .read = htab_proc_read,
    .write = htab_proc_write,
};

struct simple_file {
    const char* name;
    proc_read_fn read;
};

constexpr simple_file simple_files[] = {
    {"loadavg", loadavg_read_proc},
    {"uptime", uptime_read_proc},
    {"meminfo", meminfo_read_proc},
    {"version", version_read_proc},
    {"hardware", hardware_read_proc},
    {"stat", kstat_read_proc},
    {"devices", devices_read_proc},
    {"interrupts", interrupts_read_proc},
    {"filesystems", filesystems_read_proc},
    {"dma", dma_read_proc},
    {"ioports", ioports_read_proc},
    {"cmdline", cmdline_read_proc},
    {"iomem", memory_read_proc},
    {"execdomains", execdomains_read_proc},
};

void seq_entry(const char* name, u32 mode, const file_operations* ops) {
    if (proc_entry* e = create_proc_entry(name, mode, nullptr))
        e->proc_fops = const_cast<file_operations*>(ops);
}

}  // namespace

extern "C" void proc_misc_boot_init() {
    for (const simple_file& f : simple_files) create_proc_read_entry(f.name, 0, nullptr, f.read, nullptr);
    module_proc_init();
    proc_symlink("mounts", nullptr, "self/mounts");
    seq_entry("kmsg", 0400, &proc_kmsg_operations);
    seq_entry("cpuinfo", 0, &seq_entry_operations<&cpuinfo_op>);
    seq_entry("partitions", 0, &seq_entry_operations<&partitions_seq_ops>);
    seq_entry("slabinfo", 0644, &proc_slabinfo_operations);
    proc_root_kcore = create_proc_entry("kcore", 0400, nullptr);
    if (proc_root_kcore) {
        proc_root_kcore->proc_fops = const_cast<file_operations*>(&proc_kcore_operations);
        proc_root_kcore->size = u32(reinterpret_cast<unsigned long>(high_memory) - PAGE_OFFSET + PAGE_SIZE);
    }
    if (profile_counts) {
        if (proc_entry* e = create_proc_entry("profile", 0644, nullptr)) {
            e->proc_fops = const_cast<file_operations*>(&proc_profile_operations);
            e->size = u32((profile_len + 1) * sizeof(u32));
        }
    }
    seq_entry("ppc_htab", 0644, &proc_htab_operations);
}
