// ELF core files: the header, a note segment (status, process information, the task record,
// floating-point registers) and one loadable header per memory area, then the writable areas'
// pages.
#include "binfmt_elf_internal.h"
#include <tavek/file_table.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/vm_area.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/thread.h>
#include <asm/uaccess.h>

namespace {

// A core is laid out before it is written: the ELF header, the note header, one load header per
// area, the notes, then page data from the next page boundary. Note and area offsets come from
// note_size and area_dumped, so those must agree exactly with what core_writer and dump_areas
// later put in the file. A failure sticks in core_writer and turns later writes and seeks into
// no-ops, which is why elf_core_dump does not test each call. The map semaphore is held for
// writing from the area count to the last page, so headers and data describe the same area list.
static_assert(sizeof(task_struct) <= task_note_size);
// The task note keeps its size for readers of the format, but the task record itself is
// kernel pointers: none of them goes into a file the user can read.
constinit const u8 zero_task_note[task_note_size] = {};
constexpr u32 fp_note_size = 264;

struct core_note {
    u32 type;
    u32 size;
    const void* data;
};

// Must equal what core_writer::note advances the file by: header, the four name bytes, and the
// data rounded up to four. A 13-byte record counts 16 for its data.
u32 note_size(const core_note& n) { return sizeof(elf32_note) + 4 + ((n.size + 3) & ~3u); }

// Device areas and unreadable ones are left out, and so are read-only areas unless they grow like
// a stack. Both the load headers and dump_areas ask this function, so its answer must not change
// during a dump.
bool area_dumped(const vm_area_struct* a) {
    if (!(a->flags & AREA_READ) || (a->flags & AREA_IO)) return false;
    return a->flags & (AREA_WRITE | AREA_GROWS_DOWN | AREA_GROWS_UP);
}

// Takes 100 ticks to the second: 250 ticks give 2 seconds and 50 * 10000 = 500000 microseconds.
core_timeval ticks_to_timeval(long ticks) {
    return {s32(ticks / 100), s32((ticks % 100) * 10000)};
}

// Writes and seeks on the core file, counting written bytes against the size limit; the first
// failure ends the dump.
struct core_writer {
    file* f;
    unsigned long limit;
    unsigned long written = 0;
    bool failed = false;

    bool write(const void* data, u32 n) {
        if (failed) return false;
        // Counted before the write, so a block that would pass the limit is not started. Seeks are
        // not counted, so holes use up none of the limit. A short write is a failure like an
        // error.
        written += n;
        if (written > limit ||
            f->f_ops->write(f, static_cast<const char*>(data), n, &f->f_pos) != ssize_t(n))
            failed = true;
        return !failed;
    }
    bool seek(loff_t to) {
        if (failed) return false;
        if (f->f_ops->llseek) {
            if (f->f_ops->llseek(f, to, 0) != to) failed = true;
        } else {
            f->f_pos = to;
        }
        return !failed;
    }
    // Rounds the position up to a multiple of four: 61 becomes 64, and 64 stays.
    bool align4() { return seek((f->f_pos + 3) & ~loff_t(3)); }
    bool note(const core_note& n) {
        // The name length is 4, without a terminating NUL, which matches the 4 that note_size
        // adds.
        elf32_note head = {cpu_to_be32(4), cpu_to_be32(n.size), cpu_to_be32(n.type)};
        return write(&head, sizeof head) && write("CORE", 4) && align4() &&
               write(n.data, n.size) && align4();
    }
};

void fill_psinfo(core_psinfo& ps, task_struct* self) {
    long state = self->state;
    // Turns the lowest set state bit into an index for the letters below: state 0 gives 0 and 'R',
    // 1 gives 1 and 'S', 4 gives 3 and 'Z'. Numbers past the six letters show as a dot.
    int number = state ? 1 + __builtin_ctz(u32(state)) : 0;
    ps.state = s8(number);
    ps.sname = number < 6 ? "RSDZTD"[number] : '.';
    ps.zombie = ps.sname == 'Z';
    ps.nice = s8(self->nice);
    ps.flags = u32(self->flags);
    ps.uid = u32(self->uid);
    ps.gid = u32(self->gid);
    ps.pid = self->pid;
    ps.ppid = self->parent->pid;
    ps.pgrp = self->process_group;
    ps.sid = self->session;
    memcpy(ps.fname, self->command_name, sizeof ps.fname);
}

// The command's argument text, at most 79 bytes, NULs shown as spaces.
void fill_psargs(core_psinfo& ps, const mm_struct* map) {
    // An end at or below the start counts as no arguments.
    u32 len = map->args_end > map->args_start ? u32(map->args_end - map->args_start) : 0;
    if (len > sizeof ps.psargs - 1) len = sizeof ps.psargs - 1;
    // The result is taken as the number of bytes not copied, so a partly readable argument area
    // still gives its readable front.
    len -= u32(user_read_block(ps.psargs, reinterpret_cast<const void*>(map->args_start), len));
    for (u32 i = 0; i < len; ++i)
        if (!ps.psargs[i]) ps.psargs[i] = ' ';
    ps.psargs[len] = 0;
}

// Moves the file position by exactly one page per page of a dumped area, whether it writes or
// skips, because the load headers have already promised that size. The caller holds map_sem.
void dump_areas(core_writer& out, mm_struct* map) {
    for (vm_area_struct* a = map->areas; a; a = a->next) {
        if (!area_dumped(a)) continue;
        for (unsigned long address = a->start; address < a->end; address += PAGE_SIZE) {
            page* p;
            vm_area_struct* found;
            // A page that cannot be had becomes a hole instead of ending the dump.
            if (get_user_pages(current, map, address, 1, 0, 1, &p, &found) <= 0) {
                if (!out.seek(out.f->f_pos + PAGE_SIZE)) return;
                continue;
            }
            // The shared zero page is skipped too, so untouched memory costs neither writes nor
            // limit.
            bool ok = p == zero_page_record() ? out.seek(out.f->f_pos + PAGE_SIZE)
                                              : out.write(page_address(p), PAGE_SIZE);
            // Gives back the reference from get_user_pages, before the early return so that a
            // failed write does not leak the page.
            __free_page(p);
            if (!ok) return;
        }
    }
}

}  // namespace

extern "C" int elf_core_dump(long signr, exception_frame* regs, file* f) {
    task_struct* self = current;
    mm_struct* map = self->mm;

    core_status status = {};
    core_psinfo psinfo = {};
    u64 fp[fp_note_size / 8];
    // Done while the task's own address limit still applies, since args_start is a user address.
    fill_psargs(psinfo, map);
    memcpy(status.regs, regs, sizeof(exception_frame));

    down_write(&map->map_sem);
    // One header more than there are areas, for the note segment.
    u32 segments = u32(map->area_count) + 1;
    elf32_header eh = {};
    // The bytes after the magic mean 32-bit, big-endian, version 1; the rest of ident stays zero.
    memcpy(eh.ident, "\177ELF\1\2\1", 7);
    eh.type = cpu_to_be16(ET_CORE);
    eh.machine = cpu_to_be16(EM_PPC);
    eh.version = cpu_to_be32(1);
    eh.phoff = cpu_to_be32(sizeof(elf32_header));
    eh.ehsize = cpu_to_be16(sizeof(elf32_header));
    eh.phentsize = cpu_to_be16(sizeof(elf32_phdr));
    eh.phnum = cpu_to_be16(u16(segments));
    unsigned long limit = self->thread.address_limit;
    // The file's write method now gets kernel buffers, so the limit is lifted until the dump ends;
    // the old value is put back before the semaphore is released.
    self->thread.address_limit = 0;
    self->flags |= PF_DUMPCORE;

    core_writer out{f, self->limits[RLIMIT_CORE].rlim_cur};
    out.write(&eh, sizeof eh);

    status.signo = s32(signr);
    status.cursig = s16(signr);
    status.sigpend = u32(self->pending.signal.sig[0]);
    status.sighold = u32(self->blocked.sig[0]);
    status.pid = self->pid;
    status.ppid = self->parent->pid;
    status.pgrp = self->process_group;
    status.sid = self->session;
    status.utime = ticks_to_timeval(self->user_ticks);
    status.stime = ticks_to_timeval(self->system_ticks);
    status.cutime = ticks_to_timeval(self->child_user_ticks);
    status.cstime = ticks_to_timeval(self->child_system_ticks);
    status.fpvalid = 1;
    fill_psinfo(psinfo, self);
    copy_fpu_regs(regs, fp);

    const core_note notes[] = {
        {NT_PRSTATUS, sizeof status, &status},
        {NT_PRPSINFO, sizeof psinfo, &psinfo},
        {NT_TASKSTRUCT, task_note_size, zero_task_note},
        {NT_PRFPREG, fp_note_size, fp},
    };
    u32 notes_size = 0;
    for (const core_note& n : notes) notes_size += note_size(n);

    // With three areas there are four headers, so the notes start at 52 + 4 * 32 = 180. If they
    // took 1000 bytes, the data would start at 1180 rounded up to 4096.
    u32 offset = sizeof(elf32_header) + segments * sizeof(elf32_phdr);
    elf32_phdr ph = {};
    ph.type = cpu_to_be32(PT_NOTE);
    ph.offset = cpu_to_be32(offset);
    ph.filesz = cpu_to_be32(notes_size);
    out.write(&ph, sizeof ph);
    offset = elf_page_align(offset + notes_size);
    // Keeps the start of the data, because the loop below moves offset on to the end of the file.
    u32 data_offset = offset;
    for (vm_area_struct* a = map->areas; a; a = a->next) {
        u32 size = u32(a->end - a->start);
        ph = {};
        ph.type = cpu_to_be32(PT_LOAD);
        ph.offset = cpu_to_be32(offset);
        ph.vaddr = cpu_to_be32(u32(a->start));
        // An area that is not dumped keeps its memory size but has file size 0, so the reader
        // still learns of it and the next area gets the same offset.
        ph.filesz = cpu_to_be32(area_dumped(a) ? size : 0);
        ph.memsz = cpu_to_be32(size);
        ph.flags = cpu_to_be32(((a->flags & AREA_READ) ? PF_R : 0) |
                               ((a->flags & AREA_WRITE) ? PF_W : 0) |
                               ((a->flags & AREA_EXEC) ? PF_X : 0));
        ph.align = cpu_to_be32(4096);
        offset += area_dumped(a) ? size : 0;
        out.write(&ph, sizeof ph);
    }
    for (const core_note& n : notes) out.note(n);
    out.seek(data_offset);
    dump_areas(out, map);

    // After a complete dump the position must equal the sum promised by the headers; a difference
    // means the sizing and the writing have drifted apart.
    if (!out.failed && f->f_pos != loff_t(offset))
        printk("elf_core_dump: file->f_pos (%ld) != offset (%ld)\n", long(f->f_pos),
               long(offset));
    self->thread.address_limit = limit;
    up_write(&map->map_sem);
    return 1;
}
