// The execve road: open the program, copy its arguments and environment, work out the ids it
// runs with, and hand it to the formats.
#include <tavek/binfmt.h>
#include <tavek/capability.h>
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/fs_struct.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/mount.h>
#include <tavek/super.h>
#include <tavek/namei.h>
#include <tavek/sched.h>
#include <tavek/signal_act.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

namespace {

// Vector entries up to the null pointer; more than max gives -E2BIG.
int count_vector(char** argv, int max) {
    int n = 0;
    // A null vector counts as an empty one.
    if (!argv) return 0;
    for (;;) {
        char* p;
        if (user_read_value(p, argv)) return -EFAULT;
        if (!p) return n;
        if (++n > max) return -E2BIG;
        ++argv;
    }
}

inode* file_inode(file* f) { return f->f_dentry->d_inode; }

}  // namespace

// On success the file is returned with writes to it forbidden. Whoever takes it must undo that as
// well as drop the reference, as binprm_release_file does.
extern "C" file* open_exec(const char* name) {
    path_walk_state walk;
    int error = path_init_walk(name, WALK_FOLLOW | WALK_POSITIVE, &walk);
    if (error) return ERR_PTR<file>(error);
    inode* i = walk.pw_dentry->d_inode;
    error = -EACCES;
    // A file system may forbid execution for the whole volume, whatever the mount says.
    if ((walk.pw_mount->mnt_flags & MNTF_NOEXEC) || (i->i_sb->sb_flags & MOUNT_NOEXEC) || !S_ISREG(i->i_mode))
        goto out;
    if ((error = permission(i, PERM_EXEC))) goto out;
    error = -EACCES;
    // At least one execute bit is required even where the permission check has let the caller
    // through.
    if (!(i->i_mode & 0111)) goto out;
    {
        // The walk's dentry and mount pass to dentry_open, so no path below this line releases the
        // walk, not even the failing ones.
        file* f = dentry_open(walk.pw_dentry, walk.pw_mount, O_RDONLY);
        if (IS_ERR(f)) return f;
        if ((error = forbid_file_writes(f))) {
            fput(f);
            return ERR_PTR<file>(error);
        }
        return f;
    }
out:
    path_release(&walk);
    return ERR_PTR<file>(error);
}

// Reads into a kernel buffer by lifting the address limit around the file's read method. It works
// on its own position, so the file's stays put. The count may be short; callers that need it all
// must compare.
extern "C" int kernel_read(file* f, unsigned long offset, char* buffer, unsigned long count) {
    if (!f->f_ops || !f->f_ops->read) return -ENOSYS;
    loff_t pos = offset;
    unsigned long limit = current->thread.address_limit;
    current->thread.address_limit = 0;
    ssize_t n = f->f_ops->read(f, buffer, count, &pos);
    current->thread.address_limit = limit;
    return int(n);
}

void binprm_release_file(binprm* bprm) {
    if (!bprm->bp_file) return;
    // Must come before fput, which may drop the last reference. Clearing the pointer afterwards
    // makes a second call harmless.
    allow_file_writes(bprm->bp_file);
    fput(bprm->bp_file);
    bprm->bp_file = nullptr;
}

// Works out the ids and capabilities the file asks for and loads its first bytes. Nothing in the
// task changes yet; compute_creds applies the result. Returns the number of bytes read or a
// negative error.
extern "C" int prepare_binprm(binprm* bprm) {
    file* f = bprm->bp_file;
    inode* i = file_inode(f);
    u32 mode = i->i_mode;
    if (!(mode & 0111) || !f->f_ops) return -EACCES;

    task_struct* self = current;
    bprm->bp_euid = self->euid;
    bprm->bp_egid = self->egid;
    if (!(f->f_mount->mnt_flags & MNTF_NOSUID)) {
        if (mode & S_ISUID) bprm->bp_euid = i->i_uid;
        // Set-group-id without group execute marks mandatory locking instead.
        if ((mode & (S_ISGID | 0010)) == (S_ISGID | 0010)) bprm->bp_egid = i->i_gid;
    }

    bprm->bp_cap_inheritable = bprm->bp_cap_permitted = bprm->bp_cap_effective = 0;
    // With bit 0 of securebits set, user id 0 brings no capabilities.
    if (!(securebits & 1)) {
        // Real root running a file set to another user gets the permitted set but not the
        // effective one: uid 0 with euid 1000 ends with effective 0.
        if (bprm->bp_euid == 0 || self->uid == 0)
            bprm->bp_cap_inheritable = bprm->bp_cap_permitted = ~0u;
        if (bprm->bp_euid == 0) bprm->bp_cap_effective = ~0u;
    }

    // A file shorter than the buffer is then followed by zeros, not by stale stack bytes.
    memset(bprm->bp_buf, 0, BINPRM_BUF_SIZE);
    return kernel_read(f, 0, bprm->bp_buf, BINPRM_BUF_SIZE);
}

extern "C" void compute_creds(binprm* bprm) {
    task_struct* self = current;
    // What the file grants is cut by the system-wide bounding set; what is inherited needs both
    // the file and the task to allow it.
    u32 permitted = (bprm->bp_cap_permitted & u32(cap_bset)) |
                    (bprm->bp_cap_inheritable & u32(self->caps_inheritable));
    // True when the program runs with ids other than the real ones or gains a capability; its
    // memory then must not be dumped.
    if (bprm->bp_euid != self->uid || bprm->bp_egid != self->gid ||
        (permitted & ~u32(self->caps_permitted))) {
        self->mm->dumpable = 0;
        bool traced = (self->ptrace & 0x11) == 0x01;
        bool shared = (self->fs && self->fs->count > 1) ||
                      (self->files && self->files->count > 1) ||
                      (self->signal_actions && self->signal_actions->count > 1);
        // A tracer, or another task sharing files, directories or handlers, could steer the
        // privileged program. Without the matching capability the ids fall back to the real ones
        // and no new capability is added.
        if (traced || shared) {
            if (!capable(CAP_SETUID)) {
                bprm->bp_euid = self->uid;
                bprm->bp_egid = self->gid;
            }
            if (!capable(CAP_SETPCAP)) permitted &= u32(self->caps_permitted);
        }
    }
    // Process 1 keeps its capabilities as they are, though its ids are still set below.
    if (self->pid != 1) {
        self->caps_permitted = permitted;
        self->caps_effective = permitted & bprm->bp_cap_effective;
    }
    self->suid = self->euid = self->fsuid = bprm->bp_euid;
    self->sgid = self->egid = self->fsgid = bprm->bp_egid;
    self->keep_capabilities = 0;
}

extern "C" long do_execve(char* filename, char** argv, char** envp, exception_frame* regs) {
    file* f = open_exec(filename);
    if (IS_ERR(f)) return PTR_ERR(f);

    binprm bprm;
    memset(bprm.bp_pages, 0, sizeof bprm.bp_pages);
    // Strings grow down from four bytes below the area's end: 32 pages give 131068, which also
    // limits each vector to 131068 / 4 = 32767 entries.
    bprm.bp_pos = MAX_ARG_PAGES * 4096 - 4;
    bprm.bp_file = f;
    bprm.bp_filename = filename;
    bprm.bp_is_script = 0;
    bprm.bp_loader = 0;
    bprm.bp_exec = 0;

    int error = bprm.bp_argc = count_vector(argv, int(bprm.bp_pos / 4));
    if (error >= 0) error = bprm.bp_envc = count_vector(envp, int(bprm.bp_pos / 4));
    // No page has been filled yet, so the file is all there is to give back.
    if (error < 0) {
        binprm_release_file(&bprm);
        return error;
    }

    char* name = filename;
    if ((error = prepare_binprm(&bprm)) >= 0 &&
        (error = copy_strings_kernel(1, &name, &bprm)) >= 0) {
        // The file name is copied first and so lies highest, and bp_exec marks it. Environment and
        // then arguments go below, leaving bp_pos at the first argument, the order
        // create_elf_tables walks.
        bprm.bp_exec = bprm.bp_pos;
        if ((error = copy_strings(bprm.bp_envc, envp, &bprm)) >= 0 &&
            (error = copy_strings(bprm.bp_argc, argv, &bprm)) >= 0) {
            error = search_binary_handler(&bprm, regs);
            // After a success neither the file nor the pages are released here; the cleanup below
            // is for failures.
            if (error >= 0) return error;
        }
    }
    binprm_release_file(&bprm);
    binprm_free_pages(&bprm);
    return error;
}
