// The uselib call's ELF loader: a fixed-address library of exactly one loadable segment.
#include "binfmt_elf_internal.h"
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/vm_area.h>

// Maps the library's single loadable segment at its linked address, zeroes the rest of its last
// file page and adds anonymous memory for what remains of the memory size. Header checks come
// first, so a file of the wrong kind is refused before the map is touched. The result is 0 or a
// negative error, and the header buffer is freed on each path after its allocation.
extern "C" int load_elf_library(file* f) {
    elf32_header ex;
    if (kernel_read(f, 0, reinterpret_cast<char*>(&ex), sizeof ex) != sizeof ex) return -ENOEXEC;
    u32 count = be16_to_cpu(ex.phnum);
    if (!elf_ident_ok(ex.ident) || be16_to_cpu(ex.type) != ET_EXEC || count > 2 ||
        be16_to_cpu(ex.machine) != EM_PPC || !f->f_ops || !f->f_ops->mmap)
        return -ENOEXEC;
    // The headers are read as 32-byte records whatever the file claims.
    u32 size = count * u32(sizeof(elf32_phdr));
    auto* phdrs = static_cast<elf32_phdr*>(kmalloc(size ? size : 1, gfp_kernel));
    if (!phdrs) return -ENOMEM;

    int error = elf_read_exact(f, be32_to_cpu(ex.phoff), phdrs, size);
    const elf32_phdr* load = nullptr;
    int loads = 0;
    for (u32 i = 0; !error && i < count; ++i)
        if (be32_to_cpu(phdrs[i].type) == PT_LOAD) load = &phdrs[i], ++loads;
    // With exactly one match, load is known to be set below.
    if (!error && loads != 1) error = -ENOEXEC;
    if (!error) {
        u32 vaddr = be32_to_cpu(load->vaddr);
        u32 mapped = elf_map(f, vaddr, load, PROT_READ | PROT_WRITE | PROT_EXEC,
                             MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE);
        // A fixed mapping gives back the requested page, so another value is an error code and is
        // passed on.
        if (mapped != elf_page_start(vaddr)) {
            error = int(mapped);
        } else {
            u32 file_end = vaddr + be32_to_cpu(load->filesz);
            elf_padzero(file_end);
            u32 start = elf_page_align(file_end);
            u32 end = vaddr + be32_to_cpu(load->memsz);
            // For a segment at 0x60000000 with file size 0x1800 and memory size 0x3000, start is
            // 0x60002000 and one page is added.
            if (end > start) {
                mm_struct* map = current->mm;
                down_write(&map->map_sem);
                do_brk(start, end - start);
                up_write(&map->map_sem);
            }
        }
    }
    kfree(phdrs);
    return error;
}
