// The two mmap entries: byte offsets and page offsets onto do_mmap_pgoff.
#include <tavek/file_table.h>
#include <tavek/vm_area.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <asm/page.h>

namespace {

long map_with_lock(file* f, long address, long len, long prot, unsigned long map_flags,
                   long page_offset) {
    mm_struct* map = current->mm;
    if (!map) return -ENOMEM;
    write_guard held(&map->map_sem);
    return long(do_mmap_pgoff(f, (unsigned long)address, (unsigned long)len, (unsigned long)prot,
                              map_flags, (unsigned long)page_offset));
}

}  // namespace

extern "C" long sys_mmap2(long address, long len, long prot, long flags, long fd, long page_offset,
                          exception_frame*) {
    // Only the kernel maps a program deny-write or as its executable.
    unsigned long map_flags = (unsigned long)flags & ~(MAP_DENYWRITE | MAP_EXECUTABLE);
    if (map_flags & MAP_ANONYMOUS)
        return map_with_lock(nullptr, address, len, prot, map_flags, page_offset);
    // Without a descriptor table no descriptor is open.
    file_ref ref((unsigned int)fd);
    if (!ref.f) return -EBADF;
    return map_with_lock(ref.f, address, len, prot, map_flags, page_offset);
}

extern "C" long sys_mmap(long address, long len, long prot, long flags, long fd, long offset,
                         exception_frame* frame) {
    if ((unsigned long)offset & ~PAGE_MASK) return -EINVAL;
    return sys_mmap2(address, len, prot, flags, fd, long((unsigned long)offset >> PAGE_SHIFT), frame);
}
