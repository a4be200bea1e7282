// Execution tests: an execve state with no file, its argument area read back, and an open
// file served from a byte buffer (read only; its mmap exists but maps nothing).
#pragma once
#include <tavek/binfmt.h>
#include <tavek/dcache.h>
#include <tavek/elf.h>
#include <tavek/errno.h>
#include <tavek/vm_area.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/string.h>

// The file header of a PowerPC executable with its program headers right behind it.
inline elf32_header test_elf_header(u32 entry, u16 phnum) {
    elf32_header h = {};
    memcpy(h.ident, "\177ELF\1\2\1", 7);
    h.type = ET_EXEC;
    h.machine = EM_PPC;
    h.version = 1;
    h.entry = entry;
    h.phoff = sizeof(elf32_header);
    h.ehsize = sizeof(elf32_header);
    h.phentsize = sizeof(elf32_phdr);
    h.phnum = phnum;
    return h;
}

inline void binprm_init(binprm& b, const char* filename = "/test/prog") {
    memset(&b, 0, sizeof b);
    b.bp_pos = MAX_ARG_PAGES * 4096 - 4;
    b.bp_filename = filename;
}

// The byte at position pos of the argument area, or -1 where no page is.
inline int arg_byte(const binprm& b, u32 pos) {
    if (pos >= MAX_ARG_PAGES * 4096) return -1;
    page* p = b.bp_pages[pos / 4096];
    if (!p) return -1;
    return static_cast<u8*>(page_address(p))[pos % 4096];
}

// The string at pos (copied into out, at most n bytes with its NUL); its length + 1, or 0.
inline u32 arg_string(const binprm& b, u32 pos, char* out, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        int c = arg_byte(b, pos + i);
        if (c < 0) return 0;
        out[i] = char(c);
        if (!c) return i + 1;
    }
    return 0;
}

// Runs kernel code with the user-copy limit of a program, as execve does.
struct user_limit_scope {
    unsigned long saved = current->thread.address_limit;
    explicit user_limit_scope(unsigned long limit) { current->thread.address_limit = limit; }
    ~user_limit_scope() { current->thread.address_limit = saved; }
};

struct buffer_file {
    const u8* data;
    u32 size;
    inode node;
    dentry entry;
    file f;

    static ssize_t read(file* f, char* buffer, size_t count, loff_t* pos) {
        auto* self = static_cast<buffer_file*>(f->f_private);
        if (*pos >= self->size) return 0;
        u32 n = u32(self->size - *pos) < count ? u32(self->size - *pos) : u32(count);
        memcpy(buffer, self->data + *pos, n);
        *pos += n;
        return n;
    }
    static int mmap(file*, vm_area_struct*) { return -ENODEV; }

    static constexpr file_operations with_mmap = {.read = read, .mmap = mmap};
    static constexpr file_operations without_mmap = {.read = read};

    buffer_file(const void* bytes, u32 n, bool mappable = true) : data(static_cast<const u8*>(bytes)), size(n) {
        memset(&node, 0, sizeof node);
        memset(&entry, 0, sizeof entry);
        memset(&f, 0, sizeof f);
        node.i_mode = S_IFREG | 0755;
        node.i_nlink = 1;
        entry.d_inode = &node;
        f.f_dentry = &entry;
        f.f_ops = mappable ? &with_mmap : &without_mmap;
        f.f_count = 1;
        f.f_mode = FMODE_READ;
        f.f_private = this;
    }
};

// A file's bytes on the console: "NAME-file-begin SIZE", lines "NAME HEX" of 64 bytes each,
// "NAME-file-end", for a reader on the host.
inline void print_hex_file(const char* name, const u8* data, u32 size) {
    static const char digits[] = "0123456789abcdef";
    printk("%s-file-begin %u\n", name, size);
    char line[2 * 64 + 1];
    for (u32 at = 0; at < size; at += 64) {
        u32 n = size - at < 64 ? size - at : 64;
        for (u32 i = 0; i < n; ++i) {
            line[2 * i] = digits[data[at + i] >> 4];
            line[2 * i + 1] = digits[data[at + i] & 15];
        }
        line[2 * n] = 0;
        printk("%s %s\n", name, line);
    }
    printk("%s-file-end\n", name);
}
