// The new program's initial stack: argc, the argument and environment pointers and the
// auxiliary vector, under the strings the argument pages hold.
#include "binfmt_elf_internal.h"
#include <tavek/sched.h>
#include <tavek/mm_struct.h>
#include <asm/cputable.h>
#include <asm/uaccess.h>

namespace {

// Builds the words a new program finds at its stack pointer, in rising order: the count, argument
// pointers, a null, environment pointers, a null and the auxiliary pairs. The strings are already
// in place from p upwards, arguments first, and are walked once to find each pointer and the
// bounds kept in the map. create_elf_tables returns the new stack pointer, or 0 on a bad string or
// a failed write.
constexpr u32 string_limit = MAX_ARG_PAGES * 4096;

// Remembers a failed store and goes on, so the result needs testing just once at the end.
struct stack_writer {
    u32* at;
    bool failed = false;
    void put(u32 value) {
        if (user_write_value(value, at)) failed = true;
        ++at;
    }
};

}  // namespace

u32 create_elf_tables(u32 p, int argc, int envc, const elf32_header* exec, u32 load_addr,
                      u32 load_bias, u32 interp_load_addr, bool aout_interp) {
    task_struct* self = current;
    mm_struct* map = self->mm;
    u32 top = p & ~15u;
    // A trial stack pointer that differs from the real one by a multiple of 16, so lowering top by
    // its remainder leaves sp on a 16-byte boundary. With one argument and one environment string
    // it is top - 156, remainder 4, and sp becomes top - 4 - 172 = top - 176. Adding a single
    // auxiliary pair moves sp by 8, so the 36 must follow the table's size.
    u32 c = top - 4 * u32(argc + envc + 36) - (aout_interp ? 12 : 4);
    top -= c & 12;

    const u32 aux[][2] = {
        {AT_IGNOREPPC, AT_IGNOREPPC},
        {AT_IGNOREPPC, AT_IGNOREPPC},
        {AT_DCACHEBSIZE, u32(dcache_line_bytes)},
        {AT_ICACHEBSIZE, u32(icache_line_bytes)},
        {AT_UCACHEBSIZE, u32(ucache_line_bytes)},
        {AT_HWCAP, cur_cpu_spec[0]->user_features},
        {AT_PAGESZ, 4096},
        {AT_CLKTCK, 100},
        {AT_PHDR, load_addr + be32_to_cpu(exec->phoff)},
        {AT_PHENT, sizeof(elf32_phdr)},
        {AT_PHNUM, be16_to_cpu(exec->phnum)},
        {AT_BASE, interp_load_addr},
        {AT_FLAGS, 0},
        {AT_ENTRY, load_bias + be32_to_cpu(exec->entry)},
        {AT_UID, u32(self->uid)},
        {AT_EUID, u32(self->euid)},
        {AT_GID, u32(self->gid)},
        {AT_EGID, u32(self->egid)},
        {AT_NULL, 0},
    };
    constexpr u32 aux_words = sizeof(aux) / sizeof(u32);
    u32 words = 1 + (aout_interp ? 2 : 0) + u32(argc) + 1 + u32(envc) + 1 + aux_words;
    u32 sp = top - 4 * words;

    stack_writer out{reinterpret_cast<u32*>(sp)};
    u32 argv_at = sp + 4 + (aout_interp ? 8 : 0);
    u32 envp_at = argv_at + 4 * (u32(argc) + 1);
    out.put(u32(argc));
    // An a.out interpreter also gets the addresses of both pointer lists, right after the count.
    if (aout_interp) {
        out.put(argv_at);
        out.put(envp_at);
    }
    u32 string = p;
    auto put_strings = [&](int count) {
        while (count-- > 0) {
            out.put(string);
            long len = user_string_length(reinterpret_cast<const char*>(string), string_limit);
            if (len <= 0 || u32(len) > string_limit) return false;
            // The length includes the NUL, so this lands on the next string; the environment
            // follows the arguments without a gap.
            string += u32(len);
        }
        out.put(0);
        return true;
    };
    map->args_start = string;
    if (!put_strings(argc)) return 0;
    map->args_end = map->env_start = string;
    if (!put_strings(envc)) return 0;
    map->env_end = string;
    for (const auto& pair : aux) {
        out.put(pair[0]);
        out.put(pair[1]);
    }
    return out.failed ? 0 : sp;
}
