// /proc/kcore: kernel memory as an ELF core file. A header area of notes and program headers
// is followed by the data area, whose byte at header size + (v - kernel base) is the byte at
// kernel virtual address v; device mappings and holes read as zeros.
#include "proc_internal.h"
#include <tavek/elf.h>
#include <tavek/vmalloc.h>
#include <tavek/capability.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/uaccess.h>

namespace {

// Presents kernel memory as a core file whose layout is worked out again on every read. read_kcore
// asks get_kcore_size for the sizes, builds the header with kcore_header_store if the range
// touches it, then walks the data area page by page. The header writer has to count memory areas
// by the same rule as get_kcore_size, or the notes would not follow the last program header.
constexpr u32 kernel_base = PAGE_OFFSET;

struct kcore_note {
    u32 type;
    u32 size;
    const void* data;
};

// Three notes, each with its header and the four bytes of "CORE". The sizes are added without
// padding, so they match what store_note writes only while each is a multiple of 4.
constexpr u32 notes_size =
    u32(sizeof(elf32_note) + 4) * 3 + sizeof(core_status) + sizeof(core_psinfo) + task_note_size;

struct kcore_layout {
    u32 header_size;
    u64 file_size;
    u32 phdr_count;  // program headers: the note, the direct map, each memory area
};

unsigned long direct_map_end() { return reinterpret_cast<unsigned long>(high_memory); }

kcore_layout get_kcore_size() {
    // Without memory areas the header takes one page and has two program headers.
    kcore_layout l = {PAGE_SIZE, 0, 2};
    u64 memory_end = u64(direct_map_end()) - kernel_base + PAGE_SIZE;
    if (!vm_area_list) {
        l.file_size = memory_end;
        return l;
    }
    u32 areas = 0;
    u64 top = direct_map_end();
    for (vmalloc_area* a = vm_area_list; a; a = a->next) {
        // Counts device mappings too, although they get no program header, so the header area may
        // come out larger than needed but not smaller.
        areas++;
        // Added in 64 bits, because an area that ends at the top of a 32-bit address space would
        // wrap to 0.
        u64 end = u64(reinterpret_cast<unsigned long>(a->addr)) + a->size;
        if (end > top) top = end;
        if (!(a->flags & vm_area_ioremap)) l.phdr_count++;
    }
    u32 header = sizeof(elf32_header) + (areas + 2) * sizeof(elf32_phdr) + notes_size;
    // Rounds up to whole pages, which keeps file offsets and addresses aligned alike: with
    // 4096-byte pages, 5000 becomes 8192.
    l.header_size = (header + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    l.file_size = top - kernel_base + l.header_size;
    return l;
}

// Returns where the next note starts, with the data rounded up to 4 bytes: 5 bytes of data advance
// by 8.
char* store_note(char* p, const kcore_note& n) {
    elf32_note h = {cpu_to_be32(4), cpu_to_be32(n.size), cpu_to_be32(n.type)};
    memcpy(p, &h, sizeof h);
    p += sizeof h;
    memcpy(p, "CORE", 4);
    p += 4;
    memcpy(p, n.data, n.size);
    return p + ((n.size + 3) & ~3u);
}

void fill_phdr(elf32_phdr* ph, u32 type, u32 flags, u32 offset, u32 vaddr, u32 paddr, u32 size,
               u32 align) {
    ph->type = cpu_to_be32(type);
    ph->flags = cpu_to_be32(flags);
    ph->offset = cpu_to_be32(offset);
    ph->vaddr = cpu_to_be32(vaddr);
    ph->paddr = cpu_to_be32(paddr);
    ph->filesz = ph->memsz = cpu_to_be32(size);
    ph->align = cpu_to_be32(align);
}

// The zeroed header area of the layout's size.
void kcore_header_store(char* buffer, const kcore_layout& l) {
    auto* eh = reinterpret_cast<elf32_header*>(buffer);
    // The bytes after the magic say 32-bit, big-endian, version 1, which is why each field goes
    // through a cpu_to_be call.
    static const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
    memcpy(eh->ident, ident, sizeof ident);
    eh->type = cpu_to_be16(ET_CORE);
    eh->machine = cpu_to_be16(EM_PPC);
    eh->version = cpu_to_be32(1);
    eh->phoff = cpu_to_be32(sizeof(elf32_header));
    eh->ehsize = cpu_to_be16(sizeof(elf32_header));
    eh->phentsize = cpu_to_be16(sizeof(elf32_phdr));
    eh->phnum = cpu_to_be16(u16(l.phdr_count));

    auto* ph = reinterpret_cast<elf32_phdr*>(buffer + sizeof(elf32_header));
    // The notes follow the program headers directly: with three of them, 52 + 3 * 32 puts the
    // notes at 148.
    u32 notes_offset = sizeof(elf32_header) + l.phdr_count * sizeof(elf32_phdr);
    fill_phdr(ph++, PT_NOTE, 0, notes_offset, 0, 0, notes_size, 0);
    fill_phdr(ph++, PT_LOAD, PF_R | PF_W | PF_X, l.header_size, kernel_base, 0,
              u32(direct_map_end() - kernel_base), PAGE_SIZE);
    for (vmalloc_area* a = vm_area_list; a; a = a->next) {
        if (a->flags & vm_area_ioremap) continue;
        u32 address = u32(reinterpret_cast<unsigned long>(a->addr));
        // The offset repeats the rule read_kcore uses to turn positions into addresses. An area
        // 0x1000 above the base, after a header of 0x1000, lies at 0x2000.
        fill_phdr(ph++, PT_LOAD, PF_R | PF_W | PF_X, address - kernel_base + l.header_size,
                  address, address - kernel_base, a->size, PAGE_SIZE);
    }

    core_status status = {};
    core_psinfo info = {};
    info.sname = 'R';
    strncpy(info.fname, "tavekimage", sizeof info.fname);
    // Copies the full width of the field whatever the length of the text, so command_line_copy
    // must be at least that large.
    memcpy(info.psargs, command_line_copy, sizeof info.psargs);
    char* p = buffer + notes_offset;
    p = store_note(p, {NT_PRSTATUS, sizeof status, &status});
    p = store_note(p, {NT_PRPSINFO, sizeof info, &info});
    // The task recorded is the one doing the read.
    store_note(p, {NT_TASKSTRUCT, task_note_size, current});
}

int open_kcore(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

ssize_t read_kcore(file* f, char* buffer, size_t count, loff_t* ppos) {
    kcore_layout l = get_kcore_size();
    // Areas come and go, so the visible size is refreshed on each read.
    f->f_dentry->d_inode->i_size = loff_t(l.file_size);
    if (proc_root_kcore) proc_root_kcore->size = u32(l.file_size);
    loff_t pos = *ppos;
    if (!count || pos < 0 || u64(pos) >= l.file_size) return 0;
    if (u64(count) > l.file_size - u64(pos)) count = size_t(l.file_size - u64(pos));
    size_t done = 0;
    if (pos < l.header_size) {
        char* header = static_cast<char*>(kmalloc(l.header_size, gfp_atomic));
        if (!header) return -ENOMEM;
        memset(header, 0, l.header_size);
        kcore_header_store(header, l);
        // A read may span both parts: with a header of 4096, position 100 and count 5000, 3996
        // bytes come from the header and 1004 from the data area.
        size_t n = size_t(l.header_size - pos);
        if (n > count) n = count;
        unsigned long left = user_write_block(buffer, header + pos, n);
        kfree(header);
        if (left) return -EFAULT;
        buffer += n, pos += loff_t(n), done += n, count -= n;
        if (!count) {
            *ppos = pos;
            return ssize_t(done);
        }
    }
    unsigned long address = kernel_base + (unsigned long)(pos - l.header_size);
    unsigned long vm_start = vmalloc_base(), vm_end = vmalloc_limit();
    while (count) {
        // The first piece runs to the end of its page and later ones start on a page boundary, so
        // no piece crosses a page or needs more than a page of bounce buffer.
        size_t piece = PAGE_SIZE - (address & (PAGE_SIZE - 1));
        if (piece > count) piece = count;
        unsigned long left;
        // Addresses outside the vmalloc range are copied straight from the direct map, or read as
        // zeros where it does not reach.
        if (address < vm_start || address >= vm_end) {
            if (address > kernel_base && address < direct_map_end())
                left = user_write_block(buffer, reinterpret_cast<const void*>(address), piece);
            else
                left = user_zero_block(buffer, piece);
        } else {
            char* bounce = static_cast<char*>(kmalloc(piece, gfp_kernel));
            if (!bounce) return -ENOMEM;
            // Cleared first, so bytes that read_vmalloc_range does not fill reach the reader as
            // zeros and not as old heap contents.
            memset(bounce, 0, piece);
            read_vmalloc_range(bounce, reinterpret_cast<char*>(address), piece);
            left = user_write_block(buffer, bounce, piece);
            kfree(bounce);
        }
        // The error returns leave the file position unmoved, even when earlier pieces were already
        // copied.
        if (left) return -EFAULT;
        buffer += piece, address += piece, pos += loff_t(piece), done += piece, count -= piece;
    }
    *ppos = pos;
    return ssize_t(done);
}

}  // namespace

constexpr file_operations proc_kcore_operations = {
    .read = read_kcore,
    .open = open_kcore,
};
