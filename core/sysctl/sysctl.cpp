// The sysctl tree's registry and the sysctl call, which walks the registered tables by a
// path of numbers and copies raw values in and out.
#include <tavek/capability.h>
#include <tavek/sysctl.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

// Resolves number paths against a ring of table headers that starts at this static one, so the
// built-in tables are searched first. sys_sysctl runs walk_table on one header after another while
// the answer is -ENOTDIR; a match ends in leaf_access, which lets the entry's strategy act before
// the plain copy. Registered tables are linked by pointer, not copied, and must outlive their
// registration.
extern "C" constinit sysctl_table_header sysctl_root_header = {
    sysctl_root_table, LIST_HEAD_INIT(sysctl_root_header.list_link)};

// The permission rule of sysctl entries, also applied by /proc/sys to its inodes' modes.
extern "C" int sysctl_mode_permission(u32 mode, int op) {
    if (current->euid == 0)
        mode >>= 6;
    else if (in_egroup_p(0))
        mode >>= 3;
    // Just one class of bits counts, so uid 0 is bound by the mode too: 0444 refuses it a write.
    // With 0644 and op 2, uid 0 has 6 & 2 = 2 and passes; the last class has 4 & 2 = 0 and gets
    // -EACCES.
    return (mode & u32(op) & 7) == u32(op) ? 0 : -EACCES;
}

namespace {

int leaf_access(sysctl_entry* entry, int* name, int nlen, void* oldval, size_t* oldlenp,
                void* newval, size_t newlen, void** context) {
    int op = (oldval ? 4 : 0) | (newval ? 2 : 0);
    if (sysctl_permission(entry, op)) return -EPERM;
    if (entry->strategy) {
        int rc = entry->strategy(entry, name, nlen, oldval, oldlenp, newval, newlen, context);
        // Zero from a strategy means go on with the plain copy, as sysctl_intvec does after its
        // bounds check; a positive value, as from sysctl_string, means the work is done.
        if (rc < 0) return rc;
        if (rc > 0) return 0;
    }
    if (!entry->data || !entry->max_length) return 0;
    size_t limit = size_t(entry->max_length);
    if (oldval && oldlenp) {
        size_t length;
        if (user_read_value(length, oldlenp)) return -EFAULT;
        if (length) {
            if (length > limit) length = limit;
            if (user_write_block(oldval, entry->data, length)) return -EFAULT;
            if (user_write_value(length, oldlenp)) return -EFAULT;
        }
    }
    // The old value has been copied out by now, so one call can fetch and replace it.
    if (newval && newlen) {
        size_t length = newlen > limit ? limit : newlen;
        if (user_read_block(entry->data, newval, length)) return -EFAULT;
    }
    return 0;
}

int walk_table(sysctl_entry* table, int* name, int nlen, void* oldval, size_t* oldlenp,
               void* newval, size_t newlen, void** context) {
    for (;;) {
        if (nlen <= 0) return -ENOTDIR;
        int number;
        if (user_read_value(number, name)) return -EFAULT;
        sysctl_entry* entry = table;
        while (entry->number && entry->number != number && entry->number != CTL_ANY) ++entry;
        if (!entry->number) return -ENOTDIR;
        if (!entry->child)
            return leaf_access(entry, name, nlen, oldval, oldlenp, newval, newlen, context);
        // Passing through a directory needs its search bit, and -EPERM ends the whole search
        // instead of trying the next table.
        if (sysctl_permission(entry, 1)) return -EPERM;
        if (entry->strategy) {
            int rc = entry->strategy(entry, name, nlen, oldval, oldlenp, newval, newlen, context);
            if (rc) return rc;
        }
        ++name;
        --nlen;
        table = entry->child;
    }
}

}  // namespace

extern "C" int sysctl_permission(const sysctl_entry* entry, int op) {
    return sysctl_mode_permission(entry->mode, op);
}

extern "C" long sys_sysctl(void* user_arguments) {
    sysctl_arguments a;
    if (user_read_block(&a, user_arguments, sizeof a)) return -EFAULT;
    if (a.nlen <= 0 || a.nlen >= CTL_MAXNAME) return -ENOTDIR;
    if (a.oldval) {
        size_t length;
        if (!a.oldlenp || user_read_value(length, a.oldlenp)) return -EFAULT;
    }
    list_link* head = &sysctl_root_header.list_link;
    list_link* link = head;
    do {
        auto* header = list_entry(link, sysctl_table_header, list_link);
        void* context = nullptr;
        int error = walk_table(header->table, a.name, a.nlen, a.oldval, a.oldlenp, a.newval,
                               a.newlen, &context);
        // Memory a strategy leaves in context belongs to this one walk; the next table starts with
        // a fresh null.
        if (context) kfree(context);
        if (error != -ENOTDIR) return error;
        link = link->next;
    } while (link != head);
    return -ENOTDIR;
}

extern "C" sysctl_table_header* register_sysctl_table(sysctl_entry* table, int insert_at_head) {
    auto* header = static_cast<sysctl_table_header*>(kmalloc(sizeof(sysctl_table_header), gfp_kernel));
    if (!header) return nullptr;
    header->table = table;
    list_init(&header->list_link);
    if (insert_at_head)
        list_add(&header->list_link, &sysctl_root_header.list_link);
    else
        list_add_tail(&header->list_link, &sysctl_root_header.list_link);
    sysctl_proc_register(table, nullptr);
    return header;
}

extern "C" void unregister_sysctl_table(sysctl_table_header* header) {
    // Unlinked first, so new number lookups miss the table before its /proc entries go.
    list_del(&header->list_link);
    sysctl_proc_unregister(header->table, nullptr);
    kfree(header);
}

EXPORT_SYMBOL(register_sysctl_table);
EXPORT_SYMBOL(unregister_sysctl_table);
