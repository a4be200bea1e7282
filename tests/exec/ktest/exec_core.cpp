// ELF core files of a test map, written into a memory file: the layout checked here, and the
// whole file printed in hex between markers for a reader on the host (tests/exec/).
#include "tests/exec/ktest/exec_fixture.h"
#include "tests/vm/ktest/mmap_fixture.h"
#include "fs/exec/binfmt_elf_internal.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/ktest.h>
#include <tavek/vmalloc.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

namespace {

constexpr u32 core_capacity = 64 * 1024;

struct memory_file {
    u8* data = static_cast<u8*>(vmalloc(core_capacity));
    u32 size = 0;
    inode node;
    dentry entry;
    file f;

    static memory_file* of(file* f) { return static_cast<memory_file*>(f->f_private); }
    static ssize_t write(file* f, const char* buffer, size_t count, loff_t* pos) {
        memory_file* m = of(f);
        if (*pos + count > core_capacity) return -EFBIG;
        // The core writer passes kernel buffers with the copy limit lifted.
        if (user_read_block(m->data + *pos, buffer, count)) return -EFAULT;
        *pos += count;
        if (*pos > m->size) m->size = u32(*pos);
        return ssize_t(count);
    }
    static loff_t llseek(file* f, loff_t offset, int origin) {
        if (origin != 0 || offset < 0) return -EINVAL;
        f->f_pos = offset;
        return offset;
    }
    static constexpr file_operations ops = {.llseek = llseek, .write = write};

    memory_file() {
        memset(&node, 0, sizeof node);
        memset(&entry, 0, sizeof entry);
        memset(&f, 0, sizeof f);
        if (data) memset(data, 0, core_capacity);
        node.i_mode = S_IFREG | 0600;
        entry.d_inode = &node;
        f.f_dentry = &entry;
        f.f_ops = &ops;
        f.f_count = 1;
        f.f_private = this;
    }
    ~memory_file() { vfree(data); }
    u32 word(u32 at) const { return be32_to_cpu(*reinterpret_cast<const u32*>(data + at)); }
};

// A text page (read-only: listed, not dumped), two data pages with a pattern, one of them
// never touched, and a stack page with a marker; the frame names every register.
struct core_scene {
    map_fixture m;
    exception_frame regs = {};
    scoped_value<unsigned long> limit{current->limits[RLIMIT_CORE].rlim_cur, RLIM_INFINITY};

    bool build() {
        if (!m.ok()) return false;
        if (m.mmap(0x10000000, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED) != 0x10000000)
            return false;
        if (m.mmap(0x10010000, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) !=
            0x10010000)
            return false;
        if (m.mmap(0x7fffe000, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN) !=
            0x7fffe000)
            return false;
        user_limit_scope user(1);
        for (u32 i = 0; i < 1024; ++i)
            if (user_write_value(0xc0de0000u + i, reinterpret_cast<u32*>(0x10010000) + i))
                return false;
        if (user_write_value(0x5e6f7a8bu, reinterpret_cast<u32*>(0x7ffffff0))) return false;
        for (int i = 0; i < 32; ++i) regs.gpr[i] = 0x1000u + u32(i);
        regs.nip = 0x10000074;
        regs.msr = 0xd032;
        regs.link = 0x10000100;
        regs.trap = 0x300;
        regs.dar = 0;
        return true;
    }
};

// The scene dumped into core with SIGSEGV; false (a failure noted) when it could not be.
bool dump_scene(ktest_context* kt, core_scene& s, memory_file& core, unsigned long limit = RLIM_INFINITY) {
    bool ready = core.data && s.build();
    KT_EXPECT(ready);
    if (!ready) return false;
    current->limits[RLIMIT_CORE].rlim_cur = limit;
    KT_EXPECT_EQ(elf_core_dump(11, &s.regs, &core.f), 1);
    KT_EXPECT_EQ(current->flags & PF_DUMPCORE, PF_DUMPCORE);
    KT_EXPECT_EQ(current->thread.address_limit, 0);
    current->flags &= ~PF_DUMPCORE;
    return true;
}

}  // namespace

KTEST(exec_core, layout_of_notes_headers_and_pages) {
    core_scene s;
    memory_file core;
    if (!dump_scene(kt, s, core)) return;

    const elf32_header* h = reinterpret_cast<const elf32_header*>(core.data);
    KT_EXPECT(elf_ident_ok(h->ident) && h->ident[4] == 1 && h->ident[5] == 2);
    KT_EXPECT_EQ(h->type, ET_CORE);
    KT_EXPECT_EQ(h->machine, EM_PPC);
    KT_EXPECT_EQ(h->phnum, 4);
    const elf32_phdr* ph = reinterpret_cast<const elf32_phdr*>(core.data + 52);
    KT_EXPECT_EQ(ph[0].type, PT_NOTE);
    KT_EXPECT_EQ(ph[0].offset, 52 + 4 * 32);
    KT_EXPECT_EQ(ph[0].filesz, 4 * 16 + 268 + 128 + 992 + 264);
    u32 data = (52 + 4 * 32 + ph[0].filesz + 4095) & ~4095u;
    struct {
        u32 vaddr, filesz, flags, offset;
    } want[] = {
        {0x10000000, 0, PF_R | PF_X, data},
        {0x10010000, 8192, PF_R | PF_W, data},
        {0x7fffe000, 8192, PF_R | PF_W, data + 8192},
    };
    for (int i = 0; i < 3; ++i) {
        KT_EXPECT_EQ(ph[1 + i].type, PT_LOAD);
        KT_EXPECT_EQ(ph[1 + i].vaddr, want[i].vaddr);
        KT_EXPECT_EQ(ph[1 + i].filesz, want[i].filesz);
        KT_EXPECT_EQ(ph[1 + i].memsz, i ? 8192 : 4096);
        KT_EXPECT_EQ(ph[1 + i].flags, want[i].flags);
        KT_EXPECT_EQ(ph[1 + i].offset, want[i].offset);
    }
    // The notes in order, each named "CORE" without its NUL.
    u32 at = ph[0].offset;
    const u32 types[] = {NT_PRSTATUS, NT_PRPSINFO, NT_TASKSTRUCT, NT_PRFPREG};
    const u32 sizes[] = {268, 128, 992, 264};
    for (int i = 0; i < 4; ++i) {
        KT_EXPECT_EQ(core.word(at), 4);
        KT_EXPECT_EQ(core.word(at + 4), sizes[i]);
        KT_EXPECT_EQ(core.word(at + 8), types[i]);
        KT_EXPECT(!memcmp(core.data + at + 12, "CORE", 4));
        if (i == 0) {
            const u8* st = core.data + at + 16;
            KT_EXPECT_EQ(*reinterpret_cast<const s32*>(st), 11);
            KT_EXPECT_EQ(*reinterpret_cast<const s16*>(st + 12), 11);
            KT_EXPECT_EQ(*reinterpret_cast<const s32*>(st + 24), current->pid);
            const u32* r = reinterpret_cast<const u32*>(st + 72);
            KT_EXPECT_EQ(r[3], 0x1003);
            KT_EXPECT_EQ(r[32], 0x10000074);
            KT_EXPECT_EQ(r[44], 0);
            KT_EXPECT_EQ(*reinterpret_cast<const s32*>(st + 264), 1);
        }
        if (i == 1) {
            const u8* ps = core.data + at + 16;
            KT_EXPECT_EQ(ps[0], 0);
            KT_EXPECT_EQ(ps[1], 'R');
            KT_EXPECT(!memcmp(ps + 32, current->command_name, 16));
        }
        at += 16 + sizes[i];
    }
    KT_EXPECT_EQ(at, ph[0].offset + ph[0].filesz);
    KT_EXPECT_EQ(core.word(data), 0xc0de0000);
    KT_EXPECT_EQ(core.word(data + 4092), 0xc0de03ff);
    // The data page never touched is the zero page: skipped, left as a hole of zeros.
    KT_EXPECT_EQ(core.word(data + 4096), 0);
    KT_EXPECT_EQ(core.word(data + 8192 + 8192 - 16), 0x5e6f7a8b);
    KT_EXPECT_EQ(core.size, data + 16384);
}

// The task note keeps its size, but carries none of the task record's kernel words.
KTEST(exec_core, task_note_carries_no_kernel_addresses) {
    core_scene s;
    memory_file core;
    if (!dump_scene(kt, s, core)) return;
    const elf32_phdr* ph = reinterpret_cast<const elf32_phdr*>(core.data + 52);
    u32 at = ph[0].offset + 16 + 268 + 16 + 128;
    KT_EXPECT_EQ(core.word(at + 4), 992);
    KT_EXPECT_EQ(core.word(at + 8), NT_TASKSTRUCT);
    bool zero = true;
    for (u32 k = 0; k < 992; ++k) zero = zero && core.data[at + 16 + k] == 0;
    KT_EXPECT(zero);
}

KTEST(exec_core, size_limit_ends_the_file) {
    core_scene s;
    memory_file core;
    if (!dump_scene(kt, s, core, 4096 + 100)) return;
    // Header, program headers and notes fit; the first data page would pass the limit.
    KT_EXPECT(core.size > 52 && core.size <= 4096 + 100);
    KT_EXPECT_EQ(core.word(0), 0x7f454c46);
}

// The whole file in hex, for tests/exec/core-check.py.
KTEST(exec_core_dump, print) {
    core_scene s;
    memory_file core;
    if (!dump_scene(kt, s, core)) return;
    print_hex_file("core", core.data, core.size);
}
