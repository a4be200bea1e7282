// The two mmap entries: byte offsets and page offsets onto do_mmap_pgoff.
#include <tavek/file_table.h>
#include <tavek/vm_area.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <asm/page.h>

struct file;


extern "C" long sys_mmap2(long address, long len, long prot, long flags, long fd, long page_offset,
                          exception_frame*) {
    // Only the kernel maps a program deny-write or as its executable.
    unsigned long map_flags = (unsigned long)flags & ~(MAP_DENYWRITE | MAP_EXECUTABLE);
    file* f = nullptr;
    if (!(map_flags & MAP_ANONYMOUS)) {
        // Without a descriptor table no descriptor is open.
        f = fget((unsigned int)fd);
        if (!f) return -EBADF;
    }
    long result;
    {
        mm_struct* map = current->mm;
        if (!map) {
            result = -ENOMEM;
        } else {
            write_guard held(&map->map_sem);
            result = long(do_mmap_pgoff(f, (unsigned long)address, (unsigned long)len,
                                        (unsigned long)prot, map_flags,
                                        (unsigned long)page_offset));
        }
    }
    if (f) fput(f);
    return result;
}

extern "C" long sys_mmap(long address, long len, long prot, long flags, long fd, long offset,
                         exception_frame* frame) {
    if ((unsigned long)offset & ~PAGE_MASK) return -EINVAL;
    return sys_mmap2(address, len, prot, flags, fd, long((unsigned long)offset >> PAGE_SHIFT), frame);
}
