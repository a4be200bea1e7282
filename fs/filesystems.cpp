// The registry of file-system types: registration, lookup by name with a module request,
// the /proc/filesystems text and the sysfs call.
#include <tavek/super.h>
#include <tavek/namei.h>
#include <tavek/module.h>
#include <tavek/kmod.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <asm/page.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

extern "C" {
// Keeps the known file-system types on a singly linked list and pins a type's module while the
// type is in use. Searches yield the address of a link, so registration appends through the same
// pointer that showed the name to be free. A type from get_fs_type carries a module reference that
// the caller returns through fs_type_put. sys_sysfs numbers types from 0 by list position, so
// removing one shifts those behind it.
constinit file_system_type* file_systems = nullptr;
}

namespace {

// Without a match the result is the address of the null link at the tail, so callers test what it
// points to.
file_system_type** find_filesystem(const char* name) {
    file_system_type** p = &file_systems;
    while (*p && strcmp((*p)->name, name)) p = &(*p)->next;
    return p;
}

bool fs_type_take(file_system_type* fs) { return !fs->owner || try_inc_mod_count(fs->owner); }

}  // namespace

extern "C" {

int register_filesystem(file_system_type* fs) {
    if (!fs) return -EINVAL;
    // A type already listed has a next, except the last one, which the name search below catches.
    if (fs->next) return -EBUSY;
    list_init(&fs->fs_supers);
    file_system_type** p = find_filesystem(fs->name);
    if (*p) return -EBUSY;
    *p = fs;
    return 0;
}

int unregister_filesystem(file_system_type* fs) {
    for (file_system_type** p = &file_systems; *p; p = &(*p)->next) {
        if (*p != fs) continue;
        *p = fs->next;
        // Lets the type be registered again, since register_filesystem refuses one whose next is
        // set.
        fs->next = nullptr;
        return 0;
    }
    return -EINVAL;
}

file_system_type* get_fs_type(const char* name) {
    file_system_type* fs = *find_filesystem(name);
    if (fs && fs_type_take(fs)) return fs;
    // A loaded module may have registered the type meanwhile, hence the second search. This is
    // also reached when the type was found but its module could not be pinned.
    if (request_module(name)) return nullptr;
    fs = *find_filesystem(name);
    return fs && fs_type_take(fs) ? fs : nullptr;
}

void fs_type_put(file_system_type* fs) {
    if (!fs->owner) return;
    module_ref_drop(fs->owner);
}

int filesystem_list_text(char* page) {
    constexpr int room = int(PAGE_SIZE);
    int len = 0;
    page[0] = 0;
    // Only lines that fit whole: a long type name must not run past the page.
    for (file_system_type* fs = file_systems; fs; fs = fs->next) {
        int n = snprintf(page + len, size_t(room - len), "%s\t%s\n",
                         (fs->fs_flags & FSTYPE_REQUIRES_DEV) ? "" : "nodev", fs->name);
        // snprintf returns the length the whole line needs without its terminator. With 10 bytes
        // left, a 10-character line is therefore dropped and the text ends again at len.
        if (n >= room - len) {
            page[len] = 0;
            break;
        }
        len += n;
    }
    return len;
}

long sys_sysfs(int option, unsigned long arg1, unsigned long arg2) {
    switch (option) {
    case 1: {
        char* name = getname(reinterpret_cast<const char*>(arg1));
        if (IS_ERR(name)) return PTR_ERR(name);
        long index = 0, result = -EINVAL;
        for (file_system_type* fs = file_systems; fs; fs = fs->next, ++index)
            if (!strcmp(fs->name, name)) {
                result = index;
                break;
            }
        putname(name);
        return result;
    }
    case 2: {
        file_system_type* fs = file_systems;
        // An index at or past the end of the list leaves fs null and gives -EINVAL.
        for (unsigned long n = arg1; fs && n; --n) fs = fs->next;
        if (!fs || !fs_type_take(fs)) return -EINVAL;
        // The count includes the terminating null. The module stays pinned during the copy, which
        // may sleep.
        unsigned long len = strlen(fs->name) + 1;
        long result = user_write_block(reinterpret_cast<void*>(arg2), fs->name, len) ? -EFAULT : 0;
        fs_type_put(fs);
        return result;
    }
    case 3: {
        long count = 0;
        for (file_system_type* fs = file_systems; fs; fs = fs->next) ++count;
        return count;
    }
    }
    return -EINVAL;
}

}  // extern "C"

EXPORT_SYMBOL(register_filesystem);
EXPORT_SYMBOL(unregister_filesystem);
