// Running guest programs through the whole execve road: a file of the root file system
// whose reads and mappings the test serves from an image carried in the test image, and a
// child of the test that execs it.
#pragma once
#include "tests/exec/ktest/exec_fixture.h"
#include "tests/exec/ktest/exec_programs.h"
#include "tests/fork/ktest/fork_fixture.h"
#include "core/boot_syscall.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/namei.h>
#include <asm/cputable.h>
#include <asm/uaccess.h>


struct program_image {
    const u8* data;
    const u8* end;
    u32 size() const { return u32(end - data); }
};

inline const program_image* image_of(file* f) {
    return static_cast<const program_image*>(f->f_dentry->d_inode->i_fs_info.pointer);
}

inline ssize_t image_read(file* f, char* buffer, size_t count, loff_t* pos) {
    const program_image* im = image_of(f);
    if (*pos >= im->size()) return 0;
    u32 n = u32(im->size() - *pos) < count ? u32(im->size() - *pos) : u32(count);
    if (user_write_block(buffer, im->data + *pos, n)) return -EFAULT;
    *pos += n;
    return n;
}

inline page* image_nopage(vm_area_struct* area, unsigned long address, int) {
    const program_image* im = image_of(area->file);
    u32 offset = u32((address - area->start) + (area->page_offset << 12));
    page* p = alloc_page(gfp_highuser);
    if (!p) return NOPAGE_OOM;
    u8* to = static_cast<u8*>(page_address(p));
    u32 n = offset < im->size() ? (im->size() - offset < 4096 ? im->size() - offset : 4096) : 0;
    memcpy(to, im->data + offset, n);
    memset(to + n, 0, 4096 - n);
    return p;
}

inline vm_operations image_vm_ops = {.nopage = image_nopage};

inline int image_mmap(file*, vm_area_struct* area) {
    area->ops = &image_vm_ops;
    return 0;
}

inline constexpr file_operations image_ops = {.read = image_read, .mmap = image_mmap};

// A file at path holding the image, with the given mode and owner.
inline bool place(const char* path, const program_image* im, u32 mode, uid_t owner = 0) {
    sys_unlink(path);
    if (sys_mknod(path, int(S_IFREG | 0600), 0)) return false;
    path_walk_state walk;
    if (path_init_walk(path, WALK_FOLLOW | WALK_POSITIVE, &walk)) return false;
    inode* i = walk.pw_dentry->d_inode;
    i->i_fops = &image_ops;
    i->i_fs_info.pointer = const_cast<program_image*>(im);
    i->i_size = im->size();
    i->i_uid = owner;
    i->i_mode = u16(S_IFREG | (mode & 07777));
    path_release(&walk);
    return true;
}

struct run_request {
    const char* path;
    const char* const* argv;
    const char* const* envp;
    uid_t uid;
    unsigned long ptrace = 0;
};

inline int exec_child(void* arg) {
    auto* r = static_cast<run_request*>(arg);
    task_struct* self = current;
    self->limits[RLIMIT_CORE].rlim_cur = RLIM_INFINITY;
    if (r->uid) {
        self->uid = self->euid = self->suid = self->fsuid = r->uid;
        self->caps_effective = self->caps_permitted = self->caps_inheritable = 0;
    }
    self->ptrace = r->ptrace;
    long error = boot_syscall(NR_execve, boot_arg(r->path), boot_arg(r->argv), boot_arg(r->envp));
    boot_syscall(NR_exit, 100 + (-error & 0x7f));
    return 0;
}

// The child's wait status, -1 when it could not be run.
inline int run(const char* path, const char* const* argv, const char* const* envp, uid_t uid = 0,
               unsigned long share = 0) {
    run_request r = {path, argv, envp, uid};
    long pid = spawn(exec_child, &r, 17 | share);
    if (pid <= 0) return -1;
    int status = -1;
    if (reap(pid, &status) != pid) return -1;
    return status;
}

// What the child's exec failed with: 100 + its error number as the exit status.
inline int exec_error(int status) { return (status & 0x7f) ? -1000 : 100 - ((status >> 8) & 0xff); }

// The boot table's formats, registered for the length of a case.
struct formats_scope {
    binfmt* saved = formats;
    formats_scope() {
        formats = nullptr;
        script_format_boot_init();
        elf_format_boot_init();
    }
    ~formats_scope() {
        unregister_binfmt(&elf_format);
        unregister_binfmt(&script_format);
        formats = saved;
    }
};

inline constexpr program_image probe_image = {exec_probe_start, exec_probe_end};
inline constexpr program_image segv_image = {exec_segv_start, exec_segv_end};
inline constexpr program_image true_image = {exec_true_start, exec_true_end};
inline constexpr program_image chain_image = {exec_chain_start, exec_chain_end};

struct probe_env {
    char args[160], hwcap[32], euid[32];
    const char* envp[10];
    int count = 4;
    probe_env(const char* joined_args, uid_t euid_wanted) {
        snprintf(args, sizeof args, "ARGS=%s", joined_args);
        snprintf(hwcap, sizeof hwcap, "HWCAP=%#x", cur_cpu_spec[0]->user_features);
        snprintf(euid, sizeof euid, "EUID=%u", unsigned(euid_wanted));
        envp[0] = "ONE=1";
        envp[1] = args;
        envp[2] = hwcap;
        envp[3] = euid;
        envp[4] = nullptr;
    }
    void add(const char* entry) {
        if (count + 1 >= int(sizeof envp / sizeof envp[0])) return;
        envp[count++] = entry;
        envp[count] = nullptr;
    }
};

