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
#include <tavek/mm.h>
#include <tavek/vm_area.h>
#include <tavek/vmalloc.h>
#include <tavek/shmem.h>
#include <asm/pgtable.h>
#include <asm/mmu.h>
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

// A count is reported in a signed word, so a larger request is taken as the largest it holds.
size_t reportable(size_t count) { return count > 0x7fffffff ? 0x7fffffff : count; }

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

// Kernel addresses: directly mapped memory is copied as it is; above it the vmalloc range is
// read through a bounce page, so unmapped holes read as zeros and nothing faults. Below it lie
// the user addresses of whoever runs, which this device never reaches.
ssize_t kvmem_transfer(char* buf, size_t count, loff_t* ppos, bool write) {
    unsigned long p = (unsigned long)*ppos, top = (unsigned long)high_memory;
    if (p < PAGE_OFFSET_VIRT) return 0;
    size_t done = 0;
    if (p < top) {
        ssize_t r = window_transfer(buf, count, ppos, PAGE_OFFSET_VIRT, top, virtual_address, write);
        if (r < 0) return r;
        done = size_t(r);
        p += done;
    }
    if (done == count || p < top) return ssize_t(done);
    char* bounce = reinterpret_cast<char*>(__get_free_page(gfp_kernel));
    if (!bounce) return done ? ssize_t(done) : -ENOMEM;
    while (done < count) {
        unsigned long chunk = count - done < PAGE_SIZE ? count - done : PAGE_SIZE;
        long moved;
        if (write) {
            if (user_read_block(bounce, buf + done, chunk)) goto fault;
            moved = write_vmalloc_range(bounce, reinterpret_cast<char*>(p), chunk);
        } else {
            moved = read_vmalloc_range(bounce, reinterpret_cast<char*>(p), chunk);
            if (moved > 0 && user_write_block(buf + done, bounce, (unsigned long)moved))
                goto fault;
        }
        if (moved <= 0) break;
        done += size_t(moved);
        p += (unsigned long)moved;
        *ppos += moved;
    }
    free_page((unsigned long)bounce);
    return ssize_t(done);
fault:
    free_page((unsigned long)bounce);
    return -EFAULT;
}

ssize_t kvmem_read(file*, char* buf, size_t count, loff_t* ppos) {
    return kvmem_transfer(buf, reportable(count), ppos, false);
}
ssize_t kvmem_write(file*, const char* buf, size_t count, loff_t* ppos) {
    return kvmem_transfer(const_cast<char*>(buf), reportable(count), ppos, true);
}

// Physical memory at the area's offset. Memory the kernel manages is never handed out this
// way (the page-range service leaves such pages unmapped), and a fault there gives SIGBUS
// rather than quietly supplying fresh anonymous memory.
page* physmem_nopage(vm_area_struct*, unsigned long, int) { return nullptr; }
constinit vm_operations physmem_area_ops = {.nopage = physmem_nopage};

int physmem_mmap(file* f, vm_area_struct* area) {
    u64 phys = u64(area->page_offset) << PAGE_SHIFT;
    unsigned long size = area->end - area->start;
    if (phys + size > 0x100000000ull) return -EINVAL;
    if (phys >= __pa(high_memory) || (f->f_flags & O_SYNC)) {
        area->prot |= pte_no_cache | pte_guarded;
        area->flags |= AREA_IO;
    }
    area->flags |= AREA_RESERVED;
    area->ops = &physmem_area_ops;
    if (remap_page_range(area->start, (unsigned long)phys, size, u32(area->prot))) return -EAGAIN;
    return 0;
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

ssize_t null_write(file*, const char*, size_t count, loff_t*) { return ssize_t(reportable(count)); }
ssize_t full_write(file*, const char*, size_t, loff_t*) { return -ENOSPC; }

// Shared, the area becomes a shared anonymous object; private, it reads as the zero page
// and is copied on the first write like any anonymous memory.
int zero_mmap(file*, vm_area_struct* area) {
    if (area->flags & AREA_SHARED) return setup_shared_zero_area(area);
    if (map_zero_page_range(area->start, area->end - area->start, u32(area->prot))) return -EAGAIN;
    return 0;
}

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
    .llseek = memdev_seek, .read = physmem_read, .write = physmem_write, .mmap = physmem_mmap,
    .open = memdev_open_privileged,
};
constexpr file_operations kmem_fops = {
    .llseek = memdev_seek, .read = kvmem_read, .write = kvmem_write, .mmap = physmem_mmap,
    .open = memdev_open_privileged,
};
constexpr file_operations null_fops = {.llseek = null_seek, .read = null_read, .write = null_write};
constexpr file_operations port_fops = {
    .llseek = memdev_seek, .read = port_read, .write = port_write,
    .open = memdev_open_privileged,
};
constexpr file_operations zero_fops = {
    .llseek = null_seek, .read = zero_read, .write = null_write, .mmap = zero_mmap,
};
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
