// The ELF format: 32-bit big-endian PowerPC programs and shared objects, with an ELF or a.out
// program interpreter.
#include "binfmt_elf_internal.h"
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/kernel.h>
#include <tavek/mm_struct.h>
#include <tavek/personality.h>
#include <tavek/ptrace.h>
#include <tavek/rwsem.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/vm_area.h>
#include <tavek/file_table.h>
#include <asm/processor.h>
#include <asm/thread.h>
#include <asm/uaccess.h>

// Replaces the calling program with an ELF image. load_elf_binary reads the headers, opens the
// interpreter and checks the segments while the caller can still get an error back; flush_old_exec
// is the point of no return, after which failures end the new process by signal. Then map_segments
// maps the file and records its bounds in segment_bounds, the interpreter is loaded, the stack
// tables and break are set up, and start_thread points the registers at the entry.
constinit binfmt elf_format = {
    .next = nullptr,
    .owner = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = load_elf_library,
    .core_dump = elf_core_dump,
    .min_coredump = 4096,
};

namespace {

// SVR4 with sticky timeouts and a read-only page at address 0.
constexpr unsigned long PER_SVR4 = 0x04100001;
// PER_SVR4 contains this bit, so choosing that personality is what later maps the page at address
// 0.
constexpr unsigned long MMAP_PAGE_ZERO = 0x0100000;

// Separate bits, so that both kinds can be candidates until the header rules one out.
enum interp_kind : int { interp_none = 0, interp_aout = 1, interp_elf = 2 };

// Only the low half of the word holds the magic; the upper half is ignored.
bool aout_magic(u32 word) {
    u32 m = word & 0xffff;
    return m == AOUT_OMAGIC || m == AOUT_ZMAGIC || m == AOUT_QMAGIC;
}

void personality_to(unsigned long personality) {
    if (current->personality != personality) __set_personality(personality);
}

// What one pass over the loadable segments found, before the bias is added.
struct segment_bounds {
    // start_code looks for a minimum and so begins at the top; the other bounds look for a maximum
    // and begin at 0.
    u32 start_code = ~0u, end_code = 0, start_data = 0, end_data = 0;
    // bss is the highest end of file data, brk the highest end of memory. What lies between them
    // has no bytes in the file and must read as zero.
    u32 bss = 0, brk = 0;
    u32 load_addr = 0, load_bias = 0;
};

// An a.out interpreter lives in anonymous memory from 0 (4096 for QMAGIC) up.
bool aout_sound(const aout_header& ex) {
    // Summed in 64 bits so that large sizes cannot wrap: text 0xfffff000 plus data 0x2000 would
    // come to 0x1000 in 32 bits and pass.
    u64 text_data = u64(be32_to_cpu(ex.text)) + be32_to_cpu(ex.data);
    u64 end = text_data + be32_to_cpu(ex.bss);
    return end + 4096 <= 0x80000000ull;
}

// 0, or the error of the first segment that failed to map.
int map_segments(file* f, const elf32_header& ex, const elf32_phdr* phdrs, segment_bounds& b) {
    u32 type = be16_to_cpu(ex.type);
    bool load_addr_set = false;
    for (u32 i = 0; i < be16_to_cpu(ex.phnum); ++i) {
        const elf32_phdr& ph = phdrs[i];
        if (be32_to_cpu(ph.type) != PT_LOAD) continue;
        if (b.brk > b.bss) {
            // The previous segment's memory runs on past its file data: give it the break.
            elf_set_brk(b.bss + b.load_bias, b.brk + b.load_bias);
            // Clears what follows the file data in its last page, but never past brk. With bss
            // 0x10001234 and brk 0x10003000 the offset is 0x234, so 0xdcc bytes are zeroed.
            u32 n = elf_page_offset(b.bss);
            if (n) {
                n = 4096 - n;
                if (n > b.brk - b.bss) n = b.brk - b.bss;
                // Best effort: a page the image left read-only keeps its bytes.
                (void)user_zero_block(reinterpret_cast<void*>(b.bss + b.load_bias), n);
            }
        }
        u32 vaddr = be32_to_cpu(ph.vaddr);
        u32 flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
        // An ET_EXEC segment must sit at its own address. For ET_DYN only the first segment may be
        // placed freely; the later ones are fixed relative to it, since the code counts on their
        // distances.
        if (type == ET_EXEC || load_addr_set)
            flags |= MAP_FIXED;
        else
            b.load_bias = elf_page_start(ELF_ET_DYN_BASE - vaddr);
        u32 mapped = elf_map(f, b.load_bias + vaddr, &ph, elf_segment_prot(be32_to_cpu(ph.flags)),
                             flags);
        if (elf_bad_addr(mapped)) return int(mapped);
        if (!load_addr_set) {
            load_addr_set = true;
            // The address at which file offset 0 would lie, which is where the ELF header is when
            // the first segment covers it.
            b.load_addr = vaddr - be32_to_cpu(ph.offset);
            if (type == ET_DYN) {
                // The mapping may land elsewhere than asked, and the bias takes up the difference.
                // With vaddr 0 the request is 0x08000000; if it lands at 0x08010000, the bias
                // grows by 0x10000 and later segments follow.
                b.load_bias += mapped - elf_page_start(b.load_bias + vaddr);
                b.load_addr += b.load_bias;
            }
        }
        u32 k = vaddr;
        if (k < b.start_code) b.start_code = k;
        // The highest segment start counts as the start of data, wherever it comes in the table.
        if (b.start_data < k) b.start_data = k;
        k = vaddr + be32_to_cpu(ph.filesz);
        if (k > b.bss) b.bss = k;
        if ((be32_to_cpu(ph.flags) & PF_X) && b.end_code < k) b.end_code = k;
        if (b.end_data < k) b.end_data = k;
        k = vaddr + be32_to_cpu(ph.memsz);
        if (k > b.brk) b.brk = k;
    }
    return 0;
}

}  // namespace

// Segments that cannot all be mapped as they stand are refused while the caller still runs:
// a load that skipped one would start a program with a hole where its code or data should be.
bool elf_segments_sound(const elf32_header& ex, const elf32_phdr* phdrs) {
    u32 type = be16_to_cpu(ex.type);
    for (u32 i = 0; i < be16_to_cpu(ex.phnum); ++i) {
        const elf32_phdr& ph = phdrs[i];
        if (be32_to_cpu(ph.type) != PT_LOAD) continue;
        u32 vaddr = be32_to_cpu(ph.vaddr), offset = be32_to_cpu(ph.offset);
        u32 filesz = be32_to_cpu(ph.filesz), memsz = be32_to_cpu(ph.memsz);
        if (filesz > memsz) return false;
        // Files are mapped in whole pages, so address and offset must agree within the page:
        // 0x10001234 goes with offset 0x1234 but not with 0x1200.
        if (elf_page_offset(vaddr) != elf_page_offset(offset)) return false;
        if (u64(offset) + filesz > 0xffffffffull) return false;
        u64 end = u64(vaddr) + memsz;
        // User space ends at 0x80000000. An ET_EXEC end is final and is held to that; an ET_DYN
        // end still gets a bias, so here it only must not pass 32 bits.
        if (end > 0xffffffffull || (type == ET_EXEC && end > 0x80000000ull)) return false;
        if (memsz > 0x80000000u) return false;
    }
    return true;
}

extern "C" int load_elf_binary(binprm* bprm, exception_frame* regs) {
    elf32_header ex;
    // Copied out because bp_buf is later overwritten with the start of the interpreter.
    memcpy(&ex, bprm->bp_buf, sizeof ex);
    u32 type = be16_to_cpu(ex.type);
    if (!elf_ident_ok(ex.ident) || (type != ET_EXEC && type != ET_DYN) ||
        be16_to_cpu(ex.machine) != EM_PPC)
        return -ENOEXEC;
    file* f = bprm->bp_file;
    if (!f->f_ops || !f->f_ops->mmap) return -ENOEXEC;
    // The interpreter's name picks the personality before the old program is gone; a load
    // that fails before that point leaves the caller as it was.
    unsigned long old_personality = current->personality;
    bool old_program_gone = false;
    if (be16_to_cpu(ex.phentsize) != sizeof(elf32_phdr)) return -ENOMEM;
    // Cannot overflow, as phnum has 16 bits. With 32-byte headers the limit of 65536 bytes allows
    // 2048 of them.
    u32 size = be16_to_cpu(ex.phnum) * u32(sizeof(elf32_phdr));
    if (size > ELF_MAX_PHDRS_BYTES) return -ENOMEM;

    auto* phdrs = static_cast<elf32_phdr*>(kmalloc(size ? size : 1, gfp_kernel));
    if (!phdrs) return -ENOMEM;
    int error = elf_read_exact(f, be32_to_cpu(ex.phoff), phdrs, size);
    if (error) goto out_free_phdrs;

    int fd;
    fd = error = get_unused_fd();
    if (error < 0) goto out_free_phdrs;
    // The descriptor needs a reference of its own, which sys_close gives up later; bprm keeps the
    // other. From here on each failure has to close fd as well.
    file_take_ref(f);
    fd_install(fd, f);

    {
        char* interp_name = nullptr;
        file* interpreter = nullptr;
        int kind = interp_none;
        aout_header aout_ex;
        elf32_header interp_ex;
        char fd_text[16];
        segment_bounds b;
        u32 entry, interp_load_addr = 0;
        mm_struct* map;

        for (u32 i = 0; i < be16_to_cpu(ex.phnum); ++i) {
            const elf32_phdr& ph = phdrs[i];
            if (be32_to_cpu(ph.type) != PT_INTERP) continue;
            u32 len = be32_to_cpu(ph.filesz);
            // error is set ahead of each test, so that a bare goto carries the right code.
            error = -ENOMEM;
            if (len > ELF_INTERP_PATH_MAX) goto out_free_fd;
            // The path is used as a string: it must end in its NUL inside the segment.
            error = -ENOEXEC;
            if (len == 0) goto out_free_fd;
            error = -ENOMEM;
            interp_name = static_cast<char*>(kmalloc(len, gfp_kernel));
            if (!interp_name) goto out_free_fd;
            error = elf_read_exact(f, be32_to_cpu(ph.offset), interp_name, len);
            if (!error && interp_name[len - 1]) error = -ENOEXEC;
            if (error) goto out_free_interp;
            bool svr4 = !strcmp(interp_name, "/usr/lib/libc.so.1") ||
                        !strcmp(interp_name, "/usr/lib/ld.so.1");
            personality_to(svr4 ? PER_SVR4 : 0);
            interpreter = open_exec(interp_name);
            if (IS_ERR(interpreter)) {
                error = int(PTR_ERR(interpreter));
                interpreter = nullptr;
                goto out_free_interp;
            }
            // A short interpreter must not leave the program's own header behind.
            memset(bprm->bp_buf, 0, BINPRM_BUF_SIZE);
            error = kernel_read(interpreter, 0, bprm->bp_buf, BINPRM_BUF_SIZE);
            if (error < 0) goto out_free_dentry;
            memcpy(&aout_ex, bprm->bp_buf, sizeof aout_ex);
            memcpy(&interp_ex, bprm->bp_buf, sizeof interp_ex);
            // Only the first PT_INTERP counts.
            break;
        }

        if (interp_name) {
            // Both kinds start as candidates, value 3. An ELF header has no a.out magic, which
            // leaves 2; an a.out header fails the ident test, and 3 & ~2 leaves 1; a file that is
            // neither ends at 0 and gives -ELIBBAD.
            kind = interp_aout | interp_elf;
            if (!aout_magic(be32_to_cpu(aout_ex.magic))) kind = interp_elf;
            if (!elf_ident_ok(interp_ex.ident)) kind &= ~interp_elf;
            error = -ELIBBAD;
            if (!kind) goto out_free_dentry;
            if (kind != interp_aout) kind = interp_elf;
        } else {
            personality_to(0);
        }

        error = -ENOEXEC;
        if (!elf_segments_sound(ex, phdrs)) goto out_free_dentry;
        if (kind == interp_aout && !aout_sound(aout_ex)) goto out_free_dentry;

        if (kind == interp_aout && !bprm->bp_is_script) {
            // An a.out interpreter gets the program as a descriptor number in text: descriptor 3
            // is pushed as "3" in front of the other arguments, and so the count goes up.
            char* text = fd_text;
            snprintf(fd_text, sizeof fd_text, "%d", fd);
            error = copy_strings_kernel(1, &text, bprm);
            if (error < 0) goto out_free_dentry;
            bprm->bp_argc++;
        }

        // Everything that can be refused politely has been checked above; past a success here the
        // caller's memory is gone.
        error = flush_old_exec(bprm);
        if (error) goto out_free_dentry;
        old_program_gone = true;

        // The old program is gone: no error can reach it any more.
        map = current->mm;
        map->code_end = map->data_start = map->data_end = 0;
        current->flags &= ~PF_FORKNOEXEC;
        map->resident_pages = 0;
        error = setup_arg_pages(bprm);
        if (error < 0) {
            send_sig(SIGKILL, current, 0);
            goto out_free_dentry;
        }
        map->stack_start = bprm->bp_pos;

        error = map_segments(f, ex, phdrs, b);
        if (error) {
            // Past the point of no return: the half-built program must not run, and no
            // other format may be tried on the map already replaced.
            send_sig(SIGKILL, current, 0);
            if (error == -ENOEXEC) error = -EINVAL;
            goto out_free_dentry;
        }
        // The bias is 0 for ET_EXEC, so only shared objects move: entry 0x540 with bias 0x08000000
        // becomes 0x08000540. load_addr is left out because map_segments has already added the
        // bias to it.
        entry = be32_to_cpu(ex.entry) + b.load_bias;
        b.bss += b.load_bias;
        b.brk += b.load_bias;
        b.start_code += b.load_bias;
        b.end_code += b.load_bias;
        b.start_data += b.load_bias;
        b.end_data += b.load_bias;

        // With an interpreter, execution starts there and not in the program. The program's own
        // header and bias still go to create_elf_tables below.
        if (interpreter) {
            if (kind == interp_aout)
                entry = load_aout_interp(&aout_ex, interpreter);
            else
                entry = load_elf_interp(&interp_ex, interpreter, &interp_load_addr);
            allow_file_writes(interpreter);
            fput(interpreter);
            interpreter = nullptr;
            kfree(interp_name);
            interp_name = nullptr;
            // Catches ELF_LOAD_FAILED too, as ~0 lies above the user limit. The old program cannot
            // take an error any more, so the result is 0 and the signal ends the process.
            if (elf_bad_addr(entry)) {
                printk("<3>Unable to load interpreter\n");
                kfree(phdrs);
                sys_close(fd);
                send_sig(SIGSEGV, current, 0);
                return 0;
            }
        }

        kfree(phdrs);
        // Only an a.out interpreter still needs the descriptor, having been given its number.
        if (kind != interp_aout) sys_close(fd);
        set_binfmt(&elf_format);
        compute_creds(bprm);
        current->flags &= ~PF_FORKNOEXEC;

        bprm->bp_pos = create_elf_tables(bprm->bp_pos, bprm->bp_argc, bprm->bp_envc, &ex,
                                         b.load_addr, b.load_bias, interp_load_addr,
                                         kind == interp_aout);
        if (kind == interp_aout) map->args_start += strlen(fd_text) + 1;
        map->heap_start = map->heap_end = b.brk;
        map->code_end = b.end_code;
        map->code_start = b.start_code;
        map->data_start = b.start_data;
        map->data_end = b.end_data;
        map->stack_start = bprm->bp_pos;

        // map_segments fills the gap only when another segment follows, so the last one is
        // finished here. With bss 0x10021234 and brk 0x10025000, elf_set_brk maps 0x10022000 to
        // 0x10025000 and elf_padzero clears the rest of the page at 0x10021000.
        elf_set_brk(b.bss, b.brk);
        elf_padzero(b.bss);

        if (current->personality & MMAP_PAGE_ZERO) {
            down_write(&map->map_sem);
            do_mmap_pgoff(nullptr, 0, 4096, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
            up_write(&map->map_sem);
        }

        start_thread(regs, entry, bprm->bp_pos);
        // Lets a tracer stop the new program before its first instruction.
        if (current->ptrace & PT_TRACED) send_sig(SIGTRAP, current, 0);
        return 0;

    // The labels release in reverse order of acquisition. Jumps from beyond flush_old_exec come
    // through here too, with their signal already sent.
    out_free_dentry:
        if (interpreter) {
            allow_file_writes(interpreter);
            fput(interpreter);
        }
    out_free_interp:
        kfree(interp_name);
    }
out_free_fd:
    sys_close(fd);
    // Undone only while the caller lives on; a process already replaced keeps the new personality.
    if (!old_program_gone) personality_to(old_personality);
out_free_phdrs:
    kfree(phdrs);
    return error;
}

extern "C" int __init elf_format_boot_init() { return register_binfmt(&elf_format); }
