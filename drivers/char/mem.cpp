// Character major 1: physical and kernel memory, the null, zero and full devices, the port
// space, and the two random devices; and the character-device start-up step.
#include <tavek/memdev.h>
#include <tavek/initcalls.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/chrdev.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/tty.h>
#include <tavek/fb.h>
#include <asm/page.h>
#include <asm/uaccess.h>

constexpr unsigned long PAGE_OFFSET_VIRT = 0xc0000000;

namespace {

loff_t memdev_seek(file* f, loff_t offset, int whence) {
    switch (whence) {
    case 0: f->f_pos = offset; return f->f_pos;
    case 1: f->f_pos += offset; return f->f_pos;
    default: return -EINVAL;
    }
}

loff_t null_seek(file* f, loff_t, int) { return f->f_pos = 0; }

int memdev_open_privileged(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }


// Copies between the caller and the kernel window [base, top) at the position's address
// (its low 32 bits); a position outside the window moves nothing.
ssize_t window_transfer(char* buf, size_t count, loff_t* ppos, unsigned long base,
                        unsigned long top, void* (*kernel_address)(unsigned long), bool write) {
    unsigned long p = (unsigned long)*ppos;
    if (p < base || p >= top) return 0;
    if (count > top - p) count = top - p;
    void* k = kernel_address(p);
    unsigned long left = write ? user_read_block(k, buf, count) : user_write_block(buf, k, count);
    if (left) return -EFAULT;
    *ppos += count;
    return ssize_t(count);
}

void* physical_address(unsigned long p) { return __va(p); }
void* virtual_address(unsigned long p) { return reinterpret_cast<void*>(p); }

ssize_t physmem_read(file*, char* buf, size_t count, loff_t* ppos) {
    return window_transfer(buf, count, ppos, 0, __pa(high_memory), physical_address, false);
}
ssize_t physmem_write(file*, const char* buf, size_t count, loff_t* ppos) {
    return window_transfer(const_cast<char*>(buf), count, ppos, 0, __pa(high_memory),
                           physical_address, true);
}

// Kernel addresses: only directly mapped memory is reached; below it lie user addresses of
// whoever runs, above it mappings this device does not walk, so both read as nothing.
ssize_t kvmem_read(file*, char* buf, size_t count, loff_t* ppos) {
    return window_transfer(buf, count, ppos, PAGE_OFFSET_VIRT, (unsigned long)high_memory,
                           virtual_address, false);
}
ssize_t kvmem_write(file*, const char* buf, size_t count, loff_t* ppos) {
    return window_transfer(const_cast<char*>(buf), count, ppos, PAGE_OFFSET_VIRT,
                           (unsigned long)high_memory, virtual_address, true);
}
// No device answers in the port space of this platform: reads give all ones, writes go
// nowhere, and the hardware is never touched.
ssize_t port_transfer(char* buf, size_t count, loff_t* ppos, bool write) {
    if (!user_range_ok(buf, count)) return -EFAULT;
    unsigned long i = (unsigned long)*ppos;
    size_t done = 0;
    while (done < count && i < 65536) {
        if (!write) {
            u8 v = 0xff;
            if (__user_write_value(v, reinterpret_cast<u8*>(buf + done))) return -EFAULT;
        } else {
            u8 v;
            if (__user_read_value(v, reinterpret_cast<const u8*>(buf + done))) return -EFAULT;
        }
        done++;
        i++;
    }
    *ppos = i;
    return ssize_t(done);
}

ssize_t port_read(file*, char* buf, size_t count, loff_t* ppos) {
    return port_transfer(buf, count, ppos, false);
}
ssize_t port_write(file*, const char* buf, size_t count, loff_t* ppos) {
    return port_transfer(const_cast<char*>(buf), count, ppos, true);
}

ssize_t null_read(file*, char*, size_t, loff_t*) { return 0; }
// A count is reported in a signed word, so a larger request is taken as the largest it holds.
size_t reportable(size_t count) { return count > 0x7fffffff ? 0x7fffffff : count; }

ssize_t null_write(file*, const char*, size_t count, loff_t*) { return ssize_t(reportable(count)); }
ssize_t full_write(file*, const char*, size_t, loff_t*) { return -ENOSPC; }

ssize_t zero_read(file*, char* buf, size_t count, loff_t*) {
    if (!count) return 0;
    if (!user_range_ok(buf, count)) return -EFAULT;
    count = reportable(count);
    size_t done = 0;
    while (done < count) {
        size_t chunk = count - done < 4096 ? count - done : 4096;
        unsigned long left = user_zero_block(buf + done, chunk);
        done += chunk - left;
        if (left) break;
        cond_resched();
    }
    return done ? ssize_t(done) : -EFAULT;
}

constexpr file_operations mem_fops = {
    .llseek = memdev_seek, .read = physmem_read, .write = physmem_write,
    .open = memdev_open_privileged,
};
constexpr file_operations kmem_fops = {
    .llseek = memdev_seek, .read = kvmem_read, .write = kvmem_write,
    .open = memdev_open_privileged,
};
constexpr file_operations null_fops = {.llseek = null_seek, .read = null_read, .write = null_write};
constexpr file_operations port_fops = {
    .llseek = memdev_seek, .read = port_read, .write = port_write,
    .open = memdev_open_privileged,
};
constexpr file_operations zero_fops = {.llseek = null_seek, .read = zero_read, .write = null_write};
constexpr file_operations full_fops = {.llseek = null_seek, .read = zero_read, .write = full_write};

int memory_open(inode* node, file* f) {
    switch (dev_minor(u16(node->i_rdev))) {
    case 1: f->f_ops = &mem_fops; break;
    case 2: f->f_ops = &kmem_fops; break;
    case 3: f->f_ops = &null_fops; break;
    case 4: f->f_ops = &port_fops; break;
    case 5: f->f_ops = &zero_fops; break;
    case 7: f->f_ops = &full_fops; break;
    case 8: f->f_ops = &random_fops; break;
    case 9: f->f_ops = &urandom_fops; break;
    default: return -ENXIO;
    }
    if (f->f_ops->open) return f->f_ops->open(node, f);
    return 0;
}

constexpr file_operations memory_fops = {.open = memory_open};

}

extern "C" int __init chrdev_boot_init() {
    if (register_chrdev(1, "mem", &memory_fops)) printk("unable to get major %d for memory devs\n", 1);
    random_boot_init();
    fb_boot_init();
    tty_boot_init();
    misc_boot_init();
    return 0;
}
