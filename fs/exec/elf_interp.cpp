// Program interpreters: an ELF one mapped beside the program, or an old a.out one read into
// anonymous memory at address 0.
#include "binfmt_elf_internal.h"
#include <tavek/errno.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/vm_area.h>
#include <tavek/file_table.h>
#include <asm/cache.h>

// Both loaders put an interpreter into the current map and return the address to start it at, or
// ELF_LOAD_FAILED. The ELF one maps each loadable segment, tracks the highest file and memory
// ends, and only then zeroes the last file page and adds anonymous memory behind it. The a.out one
// makes the anonymous memory first and reads text and data into it. They take map_sem themselves,
// directly or through elf_map, so the caller must not hold it.
u32 load_elf_interp(const elf32_header* header, file* interpreter, u32* interp_load_addr) {
    u32 type = be16_to_cpu(header->type);
    if ((type != ET_EXEC && type != ET_DYN) || be16_to_cpu(header->machine) != EM_PPC)
        return ELF_LOAD_FAILED;
    if (!interpreter->f_ops || !interpreter->f_ops->mmap) return ELF_LOAD_FAILED;
    if (be16_to_cpu(header->phentsize) != sizeof(elf32_phdr)) return ELF_LOAD_FAILED;
    u32 count = be16_to_cpu(header->phnum);
    // The count has 16 bits, so the product cannot overflow; the limit below then bounds the
    // allocation.
    u32 size = count * u32(sizeof(elf32_phdr));
    if (size > ELF_INTERP_PHDRS_BYTES) return ELF_LOAD_FAILED;
    auto* phdrs = static_cast<elf32_phdr*>(kmalloc(size ? size : 1, gfp_kernel));
    if (!phdrs) return ELF_LOAD_FAILED;

    u32 result = ELF_LOAD_FAILED;
    u32 load_addr = 0, file_end = 0, mem_end = 0;
    bool load_addr_set = false;
    if (elf_read_exact(interpreter, be32_to_cpu(header->phoff), phdrs, size)) goto out;
    if (!elf_segments_sound(*header, phdrs)) goto out;
    for (u32 i = 0; i < count; ++i) {
        const elf32_phdr& ph = phdrs[i];
        if (be32_to_cpu(ph.type) != PT_LOAD) continue;
        u32 flags = MAP_PRIVATE | MAP_DENYWRITE;
        // The first segment of an ET_DYN file may land anywhere. Once its place is known, the
        // others are fixed at the same distance from it.
        if (type == ET_EXEC || load_addr_set) flags |= MAP_FIXED;
        u32 vaddr = be32_to_cpu(ph.vaddr);
        u32 mapped = elf_map(interpreter, load_addr + vaddr, &ph,
                             elf_segment_prot(be32_to_cpu(ph.flags)), flags);
        if (elf_bad_addr(mapped)) goto out;
        if (!load_addr_set && type == ET_DYN) {
            // The distance between linked and real addresses: a first segment linked at 0x10000
            // and mapped at 0x30010000 gives 0x30000000, which is added to later segments and the
            // entry.
            load_addr = mapped - elf_page_start(vaddr);
            load_addr_set = true;
        }
        u32 k = load_addr + vaddr + be32_to_cpu(ph.filesz);
        if (k > file_end) file_end = k;
        k = load_addr + vaddr + be32_to_cpu(ph.memsz);
        if (k > mem_end) mem_end = k;
    }
    // Needs the unrounded end: for 0x1f234 it clears the 0xdcc bytes up to 0x20000. Rounding first
    // would leave file bytes where zeroed data is expected.
    elf_padzero(file_end);
    file_end = elf_page_align(file_end);
    if (mem_end > file_end) {
        mm_struct* map = current->mm;
        down_write(&map->map_sem);
        do_brk(file_end, mem_end - file_end);
        up_write(&map->map_sem);
    }
    *interp_load_addr = load_addr;
    result = be32_to_cpu(header->entry) + load_addr;
out:
    kfree(phdrs);
    return result;
}

u32 load_aout_interp(const aout_header* header, file* interpreter) {
    u32 text = be32_to_cpu(header->text), data = be32_to_cpu(header->data);
    u32 bss = be32_to_cpu(header->bss);
    u32 text_data = text + data;
    mm_struct* map = current->mm;
    map->code_end = text;
    map->data_end = text_data;
    map->heap_end = text_data + bss;

    u32 offset, address;
    // Only the low 16 bits select the layout, which sets where reading starts in the file and
    // where the text goes in memory.
    switch (be32_to_cpu(header->magic) & 0xffff) {
    case AOUT_OMAGIC: offset = 32, address = 0; break;
    case AOUT_ZMAGIC: offset = 1024, address = 0; break;
    case AOUT_QMAGIC: offset = 0, address = 4096; break;
    default: return ELF_LOAD_FAILED;
    }
    down_write(&map->map_sem);
    // The memory has to exist before the read below, which stores straight to user addresses.
    do_brk(0, text_data);
    up_write(&map->map_sem);
    if (!interpreter->f_ops || !interpreter->f_ops->read) return ELF_LOAD_FAILED;
    loff_t pos = offset;
    ssize_t n = interpreter->f_ops->read(interpreter, reinterpret_cast<char*>(address), text_data,
                                        &pos);
    if (n < 0) return ELF_LOAD_FAILED;
    // Only what the read stored is known to be mapped.
    flush_icache_range(address, address + u32(n));
    down_write(&map->map_sem);
    // Zeroed data gets fresh pages starting at the first page boundary after text and data.
    do_brk(elf_page_align(text_data), bss);
    up_write(&map->map_sem);
    return be32_to_cpu(header->entry);
}
