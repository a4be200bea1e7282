// The mapping steps every ELF load takes: one segment from the file, the break behind the file
// data, and the zeroed tail of the last file page.
#include "binfmt_elf_internal.h"
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/vm_area.h>
#include <asm/uaccess.h>

u32 elf_segment_prot(u32 flags) {
    u32 prot = 0;
    if (flags & PF_R) prot |= PROT_READ;
    if (flags & PF_W) prot |= PROT_WRITE;
    if (flags & PF_X) prot |= PROT_EXEC;
    return prot;
}

u32 elf_map(file* f, u32 address, const elf32_phdr* phdr, u32 prot, u32 flags) {
    u32 vaddr = be32_to_cpu(phdr->vaddr), offset = be32_to_cpu(phdr->offset);
    u32 filesz = be32_to_cpu(phdr->filesz);
    // The file offset and the address must sit at the same place in their pages.
    if (elf_page_offset(offset) != elf_page_offset(vaddr)) return u32(-EINVAL);
    u32 len = filesz + elf_page_offset(vaddr);
    if (len < filesz) return u32(-EINVAL);
    mm_struct* map = current->mm;
    down_write(&map->map_sem);
    unsigned long result = do_mmap_pgoff(f, elf_page_start(address), len, prot, flags,
                                         elf_page_start(offset) >> 12);
    up_write(&map->map_sem);
    return u32(result);
}

void elf_padzero(u32 address) {
    u32 n = elf_page_offset(address);
    // Best effort: a page the image left read-only keeps its bytes.
    if (n) (void)user_zero_block(reinterpret_cast<void*>(address), 4096 - n);
}

u32 elf_set_brk(u32 start, u32 end) {
    start = elf_page_align(start);
    end = elf_page_align(end);
    if (end <= start) return 0;
    mm_struct* map = current->mm;
    down_write(&map->map_sem);
    unsigned long result = do_brk(start, end - start);
    up_write(&map->map_sem);
    return u32(result);
}

int elf_read_exact(file* f, u32 offset, void* buffer, u32 count) {
    int n = kernel_read(f, offset, static_cast<char*>(buffer), count);
    if (n < 0) return n;
    return u32(n) == count ? 0 : -ENOEXEC;
}
