// The registry of executable formats: registration, the search that offers a file to each
// format in turn (asking user space for a format module once), and the uselib call.
#include <tavek/binfmt.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/kernel.h>
#include <tavek/kmod.h>
#include <tavek/module.h>
#include <tavek/mount.h>
#include <tavek/super.h>
#include <tavek/namei.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <asm/system.h>

// Keeps the executable formats in one singly linked list, newest first, and offers a file to each
// in turn until one answers with something other than -ENOEXEC. Both search_binary_handler and
// sys_uselib walk that list, and each pins a format's module around the handler call so that the
// code cannot be unloaded while it runs. set_binfmt holds a longer use of the module, for as long
// as the task keeps the format.
constinit binfmt* formats = nullptr;

namespace {

// A format without an owner is built in and always there. A use dropped marks the module
// as visited, as every module use does.
bool pin_format(binfmt* fmt) { return !fmt->owner || try_inc_mod_count(fmt->owner); }
void module_use_put(loaded_module* m) {
    if (m) module_ref_drop(m);
}
void unpin_format(binfmt* fmt) { module_use_put(fmt->owner); }

bool printable(u8 c) { return c == '\t' || c == '\n' || (c >= 32 && c <= 126); }

}  // namespace

extern "C" int register_binfmt(binfmt* fmt) {
    if (!fmt) return -EINVAL;
    if (fmt->next) return -EBUSY;
    // The last format in the list has a null next, so the test above cannot tell that it is
    // registered; only this walk finds it.
    for (binfmt* f = formats; f; f = f->next)
        if (f == fmt) return -EBUSY;
    fmt->next = formats;
    formats = fmt;
    return 0;
}

extern "C" int unregister_binfmt(binfmt* fmt) {
    for (binfmt** link = &formats; *link; link = &(*link)->next) {
        if (*link != fmt) continue;
        *link = fmt->next;
        // A cleared link is what lets register_binfmt accept the same format again.
        fmt->next = nullptr;
        return 0;
    }
    return -EINVAL;
}

extern "C" void set_binfmt(binfmt* fmt) {
    binfmt* old = current->binfmt;
    // The new use is taken before the old one is dropped, so setting the format the task already
    // has never lets its count reach zero in between.
    if (fmt && fmt->owner) module_ref_take(fmt->owner);
    current->binfmt = fmt;
    if (old) module_use_put(old->owner);
}

extern "C" int search_binary_handler(binprm* bprm, exception_frame* regs) {
    current->thread.address_limit = 1;
    int result = -ENOENT;
    for (int pass = 0; pass < 2; ++pass) {
        for (binfmt* fmt = formats; fmt; fmt = fmt->next) {
            if (!fmt->load_binary || !pin_format(fmt)) continue;
            result = fmt->load_binary(bprm, regs);
            unpin_format(fmt);
            if (result >= 0) {
                binprm_release_file(bprm);
                current->did_exec = 1;
                return result;
            }
            // Only -ENOEXEC passes the file on; any other error is final. A null bp_file also ends
            // the search, as there is no file left to offer.
            if (result != -ENOEXEC || !bprm->bp_file) return result;
        }
        if (result != -ENOEXEC || pass) break;
        const u8* b = reinterpret_cast<const u8*>(bprm->bp_buf);
        // Four printable bytes suggest text, for which no module is requested. Otherwise bytes 2
        // and 3 make the name: 7f 45 4c 46 asks for "binfmt-4c46", and the second pass tries the
        // list again.
        if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3])) break;
        char name[16];
        snprintf(name, sizeof name, "binfmt-%04x", (unsigned(b[2]) << 8) | b[3]);
        request_module(name);
    }
    return result;
}

extern "C" long sys_uselib(const char* library) {
    path_walk_state walk;
    int error = user_path_walk(library, &walk);
    if (error) return error;
    error = -EINVAL;
    if (!S_ISREG(walk.pw_dentry->d_inode->i_mode)) {
        path_release(&walk);
        return error;
    }
    // A library is code: a volume mounted without execution gives none, as for execve.
    if ((walk.pw_mount->mnt_flags & MNTF_NOEXEC) ||
        (walk.pw_dentry->d_inode->i_sb->sb_flags & MOUNT_NOEXEC)) {
        path_release(&walk);
        return -EACCES;
    }
    if ((error = permission(walk.pw_dentry->d_inode, PERM_READ | PERM_EXEC))) {
        path_release(&walk);
        return error;
    }
    file* f = dentry_open(walk.pw_dentry, walk.pw_mount, O_RDONLY);
    if (IS_ERR(f)) return PTR_ERR(f);
    // Also the answer when the file has no read operation or no format has a library loader.
    error = -ENOEXEC;
    if (f->f_ops && f->f_ops->read) {
        for (binfmt* fmt = formats; fmt; fmt = fmt->next) {
            if (!fmt->load_shlib || !pin_format(fmt)) continue;
            error = fmt->load_shlib(f);
            unpin_format(fmt);
            if (error != -ENOEXEC) break;
        }
    }
    fput(f);
    return error;
}
