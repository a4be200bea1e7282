// The root road: device nodes in the boot root, the mount of the real root on "/root" and
// its move onto "/", with an initial RAM disk as a temporary root on the way when there is one.
#include "init_internal.h"
#include "core/boot_syscall.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/namei.h>
#include <tavek/super.h>
#include <asm/setup.h>
#include <asm/thread.h>

extern "C" {
// initrd_root_fd holds the boot root and initrd_old_fd its /old directory while initrd_handle
// works inside the RAM disk; -1 means not open.
int initrd_root_fd = -1;
int initrd_old_fd = -1;
}

namespace {

constexpr unsigned MODE_CHAR_DEVICE = 0020000;
constexpr unsigned MODE_BLOCK_DEVICE = 0060000;
constexpr dev_t CONSOLE_DEV = 0x0501;
constexpr dev_t INITRD_DEV = 0x01fa;
constexpr unsigned FLOPPY_MAJOR = 2;
constexpr long UMOUNT_DETACH = 2;
constexpr unsigned long BLOCK_FLUSH_BUFFERS = 0x20001261;
// A kernel thread whose end is reported with SIGCHLD.
constexpr unsigned long RC_THREAD_FLAGS = 0x11;
constexpr unsigned long NEW_STAT_SIZE = 72;

const char* root_dev_text(dev_t dev) { return kdevname(dev); }

// The names to try, each ended by NUL, an empty name ending the list.
void __init root_fs_names_get(char* page) {
    page[0] = page[1] = 0;
    if (root_fs_names) {
        // strncpy fills the rest with NULs, so "ext2,minix" becomes two names followed by an empty
        // one. A text that fills the page is cut so that the last two bytes stay zero.
        strncpy(page, root_fs_names, PAGE_SIZE - 2);
        page[PAGE_SIZE - 2] = page[PAGE_SIZE - 1] = 0;
        for (char* p = page; *p; ++p)
            if (*p == ',') *p = 0;
        return;
    }
    int len = filesystem_list_text(page);
    if (len < 0) len = 0;
    // Leaves room for the NUL written at page[len].
    if (len > int(PAGE_SIZE) - 1) len = PAGE_SIZE - 1;
    page[len] = 0;
    // Lines are "nodev\tname\n" or "\tname\n"; the kept names move to the page's front.
    char* out = page;
    for (char* line = page; *line;) {
        char* end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        char* next = *end ? end + 1 : end;
        *end = 0;
        // Types marked "nodev" are not mounted from a block device, so they are dropped:
        // "nodev\tproc\n\text2\n" leaves only "ext2".
        if (strncmp(line, "nodev", 5)) {
            char* name = strchr(line, '\t');
            name = name ? name + 1 : line;
            unsigned n = strlen(name);
            if (n) {
                // Names move toward the front within one page, so source and target may overlap;
                // memcpy would not do.
                memmove(out, name, n + 1);
                out += n + 1;
            }
        }
        line = next;
    }
    *out = 0;
}

// The device of the file system mounted at the current directory: the first word of the
// stat record.
dev_t __init mounted_dev() {
    u32 record[NEW_STAT_SIZE / 4] = {};
    // On failure the old ROOT_DEV is handed back, so the assignment in root_block_mount changes
    // nothing.
    if (boot_syscall(NR_newstat, boot_arg("."), boot_arg(record)) < 0) return ROOT_DEV;
    return dev_t(record[0]);
}

char* __init names_buffer_get() {
    return static_cast<char*>(kmem_cache_alloc(names_cache, gfp_kernel));
}

void __init names_buffer_put(char* names) { kmem_cache_free(names_cache, names); }

// The node is made again because ROOT_DEV may have changed since root_namespace_prepare made it.
void __init root_mount() {
    boot_dev_node_create("/dev/root", ROOT_DEV);
    root_block_mount("/dev/root", root_mount_flags);
}

// The current directory must be the top of the mount to be moved; root_block_mount leaves it
// there. The move does not change what "/" means to this process, so the chroot has to follow.
void __init move_cwd_onto_root() {
    boot_syscall(NR_mount, boot_arg("."), boot_arg("/"), 0, MOUNT_MOVE, 0);
    boot_syscall(NR_chroot, boot_arg("."));
}

}  // namespace

// An old node of that name goes first, since mknod fails on an existing name. The unlink may fail
// because there is none, so its result is ignored.
extern "C" int __init boot_dev_node_create(const char* path, dev_t dev) {
    boot_syscall(NR_unlink, boot_arg(path));
    return int(boot_syscall(NR_mknod, boot_arg(path), MODE_BLOCK_DEVICE | 0600, dev));
}

extern "C" void __init root_block_mount(const char* device_path, unsigned long flags) {
    char* names = names_buffer_get();
    if (names) root_fs_names_get(names);
    const char* mounted = nullptr;
    for (char* p = names; p && *p && !mounted; p += strlen(p) + 1) {
        for (;;) {
            long err = boot_syscall(NR_mount, boot_arg(device_path), boot_arg("/root"),
                                    boot_arg(p), flags, boot_arg(root_mount_data));
            if (err == 0) {
                mounted = p;
                break;
            }
            // A mount refused with -EACCES is tried again read-only under the same name. flags
            // keeps the bit, so later names are tried read-only too, and a second -EACCES moves on
            // to the next name.
            if (err == -EACCES && !(flags & MOUNT_READ_ONLY)) {
                flags |= MOUNT_READ_ONLY;
                continue;
            }
            if (err == -EINVAL || err == -EACCES) break;
            printk("VFS: Cannot open root device \"%s\" or %s\n", root_device_name,
                   root_dev_text(ROOT_DEV));
            printk("Please append a correct \"root=\" boot option\n");
            panic("VFS: Unable to mount root fs on %s", root_dev_text(ROOT_DEV));
        }
    }
    if (!mounted) panic("VFS: Unable to mount root fs on %s", root_dev_text(ROOT_DEV));
    // mounted_dev and move_cwd_onto_root both work on the current directory.
    boot_syscall(NR_chdir, boot_arg("/root"));
    ROOT_DEV = mounted_dev();
    printk("VFS: Mounted root (%s filesystem)%s.\n", mounted,
           (flags & MOUNT_READ_ONLY) ? " readonly" : "");
    // mounted points into this buffer, so the buffer is given back only after the message.
    names_buffer_put(names);
}

extern "C" int initrd_rc_run(void* path) {
    // The parent still uses both descriptors after this thread ends, so the thread must have a
    // descriptor table of its own.
    boot_syscall(NR_close, initrd_old_fd);
    boot_syscall(NR_close, initrd_root_fd);
    // With 0 to 2 closed, open takes the lowest free descriptor, 0, and the two dups give 1 and 2.
    for (int fd = 0; fd < 3; ++fd) boot_syscall(NR_close, fd);
    boot_syscall(NR_setsid);
    if (boot_syscall(NR_open, boot_arg("/dev/console"), OPEN_READ_WRITE, 0) == 0) {
        boot_syscall(NR_dup, 0);
        boot_syscall(NR_dup, 0);
    }
    const char* argv[] = {"tavekrc", nullptr};
    return int(boot_syscall(NR_execve, boot_arg(path), boot_arg(argv), boot_arg(init_envp)));
}

// Needs /root to exist. Each return leaves the current directory at the mount that
// root_namespace_prepare then moves onto "/": /old when the RAM disk stays the root, /root
// otherwise.
extern "C" void __init initrd_handle() {
    boot_dev_node_create("/dev/root.old", RAMDISK0_DEV);
    root_block_mount("/dev/root.old", root_mount_flags & ~MOUNT_READ_ONLY);
    boot_syscall(NR_mkdir, boot_arg("/old"), 0700);
    // Both are opened before the chroot, because afterwards no path leads back to the boot root.
    initrd_root_fd = int(boot_syscall(NR_open, boot_arg("/"), OPEN_READ_ONLY, 0));
    initrd_old_fd = int(boot_syscall(NR_open, boot_arg("/old"), OPEN_READ_ONLY, 0));
    boot_syscall(NR_chdir, boot_arg("/root"));
    move_cwd_onto_root();

    long pid = kernel_thread(initrd_rc_run, const_cast<char*>("/tavekrc"), RC_THREAD_FLAGS);
    // waitpid(-1) may report another child or an error, so the loop goes on until this pid comes
    // back. If no thread was started there is nothing to wait for.
    if (pid > 0)
        while (boot_syscall(NR_waitpid, -1, 0, 0) != pid) yield();

    // "/" is still the RAM disk here and "." is the boot root's /old, so the move parks the RAM
    // disk there. The next two calls make the boot root "/" again.
    boot_syscall(NR_fchdir, initrd_old_fd);
    boot_syscall(NR_mount, boot_arg("/"), boot_arg("."), 0, MOUNT_MOVE, 0);
    boot_syscall(NR_fchdir, initrd_root_fd);
    boot_syscall(NR_chroot, boot_arg("."));
    // Kept open here they would take descriptors 0 and 1 from the console of the first process.
    boot_syscall(NR_close, initrd_old_fd);
    boot_syscall(NR_close, initrd_root_fd);
    initrd_old_fd = initrd_root_fd = -1;

    // ROOT_DEV cannot tell the wanted root here, since root_block_mount set it to the device of
    // the mounted RAM disk.
    if (real_root_dev == RAMDISK0_DEV) {
        boot_syscall(NR_chdir, boot_arg("/old"));
        return;
    }
    ROOT_DEV = dev_t(real_root_dev);
    root_mount();
    printk("<5>Trying to move old root to /initrd ... ");
    if (boot_syscall(NR_mount, boot_arg("/old"), boot_arg("/root/initrd"), 0, MOUNT_MOVE, 0) ==
        0) {
        printk("okay\n");
        return;
    }
    long fd = boot_syscall(NR_open, boot_arg("/dev/root.old"), OPEN_READ_WRITE, 0);
    printk("failed\n");
    printk("<5>Unmounting old root\n");
    boot_syscall(NR_umount, boot_arg("/old"), UMOUNT_DETACH);
    printk("<5>Trying to free ramdisk memory ... ");
    // A failed open leaves its negative code here and prints "failed"; otherwise the result of the
    // ioctl decides.
    long error = fd;
    if (fd >= 0) {
        error = boot_syscall(NR_ioctl, fd, BLOCK_FLUSH_BUFFERS, 0);
        boot_syscall(NR_close, fd);
    }
    printk(error ? "failed\n" : "okay\n");
}

extern "C" void __init root_namespace_prepare() {
    bool floppy_root = (ROOT_DEV >> 8) == FLOPPY_MAJOR;
    if (!initrd_image_start) initrd_enabled = 0;
    // Saved before any mount, because root_block_mount rewrites ROOT_DEV.
    real_root_dev = ROOT_DEV;

    boot_syscall(NR_mkdir, boot_arg("/dev"), 0700);
    boot_syscall(NR_mkdir, boot_arg("/root"), 0700);
    boot_syscall(NR_mknod, boot_arg("/dev/console"), MODE_CHAR_DEVICE | 0600, CONSOLE_DEV);
    boot_dev_node_create("/dev/root", ROOT_DEV);

    if (initrd_enabled) {
        // The image is loaded even when the RAM disk is itself the wanted root; that case, like a
        // failed load, goes on to the plain root_mount below.
        if (initrd_load() && ROOT_DEV != RAMDISK0_DEV) {
            initrd_handle();
            move_cwd_onto_root();
            return;
        }
    } else if (floppy_root && ramdisk_load_mode && ramdisk_floppy_load(0)) {
        ROOT_DEV = RAMDISK0_DEV;
    }
    root_mount();
    move_cwd_onto_root();
}

extern "C" int __init initrd_load() {
    boot_dev_node_create("/dev/ram", RAMDISK0_DEV);
    boot_dev_node_create("/dev/initrd", INITRD_DEV);
    return ramdisk_image_load("/dev/initrd");
}

// Reads from /dev/root, so that node must already name the floppy, as root_namespace_prepare
// arranges.
extern "C" int __init ramdisk_floppy_load(int minor) {
    if (ramdisk_prompt) floppy_change_prompt("root floppy disk to be loaded into RAM disk");
    boot_dev_node_create("/dev/ram", dev_t(RAMDISK0_DEV | minor));
    return ramdisk_image_load("/dev/root");
}
