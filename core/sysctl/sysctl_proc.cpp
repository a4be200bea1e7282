// The sysctl tree as files under /proc/sys: one entry per named table entry, directories of
// several tables merged by name, and reads and writes handed to the text handlers.
#include <tavek/sysctl.h>
#include <tavek/proc_fs.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>


namespace {

// Mirrors sysctl tables as proc entries and routes file access back to them. Registration walks a
// table recursively and stores two links: de->data leads to the table entry and serves
// sysctl_proc_transfer, while table->proc_entry leads back and serves unregistering. This lookup
// by name lets several tables share one directory. sysctl_boot_init mirrors the root table; others
// come through register_sysctl_table.
proc_entry* subdir_named(proc_entry* parent, const char* name) {
    size_t length = strlen(name);
    for (proc_entry* de = parent->subdir; de; de = de->next)
        if (de->namelen == length && !memcmp(de->name, name, length)) return de;
    return nullptr;
}

proc_entry* sys_root_or(proc_entry* parent) {
    if (parent) return parent;
    return proc_sys_root;
}

}  // namespace

extern "C" void sysctl_proc_register(sysctl_entry* table, proc_entry* parent) {
    parent = sys_root_or(parent);
    if (!parent) return;
    for (; table->number; ++table) {
        // An entry without a name stays reachable by number only.
        if (!table->name) continue;
        if (!table->text_handler && !table->child) {
            printk("<4>SYSCTL: Can't register %s\n", table->name);
            continue;
        }
        proc_entry* de = nullptr;
        u32 mode = table->mode;
        if (table->text_handler)
            mode |= S_IFREG;
        else {
            mode |= S_IFDIR;
            de = subdir_named(parent, table->name);
        }
        // Only directories are looked up for reuse. A shared one keeps in data the entry that
        // created it, while each table using it records it in its own proc_entry below.
        if (!de) {
            de = create_proc_entry(table->name, mode, parent);
            if (!de) continue;
            de->data = table;
            if (table->text_handler) {
                de->proc_fops = &proc_sys_file_operations;
                de->proc_iops = &proc_sys_inode_operations;
            }
        }
        table->proc_entry = de;
        if ((de->mode & S_IFMT) == S_IFDIR && table->child) sysctl_proc_register(table->child, de);
    }
}

extern "C" void sysctl_proc_unregister(sysctl_entry* table, proc_entry* parent) {
    parent = sys_root_or(parent);
    if (!parent) return;
    for (; table->number; ++table) {
        proc_entry* de = table->proc_entry;
        if (!de) continue;
        if ((de->mode & S_IFMT) == S_IFDIR) {
            if (!table->child) {
                printk("<1>Help - malformed sysctl tree on free\n");
                continue;
            }
            // Children go first, since a directory is removed only when its subdir list is empty.
            sysctl_proc_unregister(table->child, de);
            // Other tables still have entries in the shared directory.
            if (de->subdir) continue;
        }
        if (de->count) continue;
        table->proc_entry = nullptr;
        remove_proc_entry(table->name, parent);
    }
}

extern "C" long sysctl_proc_transfer(proc_entry* de, int write, file* filp, void* buffer,
                                     size_t count) {
    auto* entry = de ? static_cast<sysctl_entry*>(de->data) : nullptr;
    if (!entry || !entry->text_handler) return -ENOTDIR;
    if (sysctl_permission(entry, write ? 2 : 4)) return -EPERM;
    size_t length = count;
    int error = entry->text_handler(entry, write, filp, buffer, &length);
    // The handler reports the bytes handled through length, which starts as count; one that leaves
    // it alone thus reports the full count.
    return error ? error : long(length);
}

namespace {

ssize_t proc_sys_read(file* f, char* buffer, size_t count, loff_t*) {
    return sysctl_proc_transfer(proc_entry_of(f->f_dentry->d_inode), 0, f, buffer, count);
}

ssize_t proc_sys_write(file* f, const char* buffer, size_t count, loff_t*) {
    return sysctl_proc_transfer(proc_entry_of(f->f_dentry->d_inode), 1, f,
                                const_cast<char*>(buffer), count);
}

// The inode mode carries file type bits too; the & 7 in sysctl_mode_permission drops them.
int proc_sys_permission(inode* i, int mask) { return sysctl_mode_permission(i->i_mode, mask); }

}  // namespace

extern "C" {
constinit file_operations proc_sys_file_operations = {
    .read = proc_sys_read,
    .write = proc_sys_write,
};
constinit inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
};
}

extern "C" void sysctl_boot_init() {
    // The root table's header is static and never passes through register_sysctl_table, so its
    // files are made here.
    sysctl_proc_register(sysctl_root_table, sys_root_or(nullptr));
    irq_proc_init();
}
