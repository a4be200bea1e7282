// Alignment fix-up: the processor describes the refused access in DSISR (instruction index,
// data register, base register) and DAR (the address); the access is redone byte by byte.
#include <asm/thread.h>
#include <asm/alignment.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/string.h>

namespace {

constexpr u8 LD = ALIGN_LOAD, ST = ALIGN_STORE, SE = ALIGN_SIGNED, FP = ALIGN_FLOAT,
             U = ALIGN_UPDATE, M = ALIGN_MULTIPLE, SW = ALIGN_SWAP, S = ALIGN_SINGLE,
             SP = ALIGN_SPECIAL;

struct alignment_row {
    u8 index;
    alignment_entry entry;
};

constexpr alignment_row alignment_rows[] = {
    {0x00, {4, LD}},              {0x60, {4, LD}},              // lwz, lwzx
    {0x02, {4, ST}},              {0x62, {4, ST}},              // stw, stwx
    {0x04, {2, LD}},              {0x64, {2, LD}},              // lhz, lhzx
    {0x05, {2, LD | SE}},         {0x65, {2, LD | SE}},         // lha, lhax
    {0x06, {2, ST}},              {0x66, {2, ST}},              // sth, sthx
    {0x07, {4, LD | M}},                                        // lmw
    {0x08, {4, LD | FP | S}},     {0x68, {4, LD | FP | S}},     // lfs, lfsx
    {0x09, {8, LD | FP}},         {0x69, {8, LD | FP}},         // lfd, lfdx
    {0x0a, {4, ST | FP | S}},     {0x6a, {4, ST | FP | S}},     // stfs, stfsx
    {0x0b, {8, ST | FP}},         {0x6b, {8, ST | FP}},         // stfd, stfdx
    {0x10, {4, LD | U}},          {0x70, {4, LD | U}},          // lwzu, lwzux
    {0x12, {4, ST | U}},          {0x72, {4, ST | U}},          // stwu, stwux
    {0x14, {2, LD | U}},          {0x74, {2, LD | U}},          // lhzu, lhzux
    {0x15, {2, LD | SE | U}},     {0x75, {2, LD | SE | U}},     // lhau, lhaux
    {0x16, {2, ST | U}},          {0x76, {2, ST | U}},          // sthu, sthux
    {0x17, {4, ST | M}},                                        // stmw
    {0x18, {4, LD | FP | S | U}}, {0x78, {4, LD | FP | S | U}}, // lfsu, lfsux
    {0x19, {8, LD | FP | U}},     {0x79, {8, LD | FP | U}},     // lfdu, lfdux
    {0x1a, {4, ST | FP | S | U}}, {0x7a, {4, ST | FP | S | U}}, // stfsu, stfsux
    {0x1b, {8, ST | FP | U}},     {0x7b, {8, ST | FP | U}},     // stfdu, stfdux
    {0x28, {0, LD | SP}},         {0x29, {0, LD | SP}},         // lswx, lswi
    {0x2a, {0, ST | SP}},         {0x2b, {0, ST | SP}},         // stswx, stswi
    {0x42, {0, ST | SP}},                                       // stwcx.
    {0x48, {4, LD | SW}},                                       // lwbrx
    {0x4a, {4, ST | SW}},                                       // stwbrx
    {0x4c, {2, LD | SW}},                                       // lhbrx
    {0x4e, {2, ST | SW}},                                       // sthbrx
    {0x5f, {0, ST | SP}},                                       // dcbz
};

struct alignment_table_t {
    alignment_entry e[128];
};

constexpr alignment_table_t build_alignment_table() {
    alignment_table_t t{};
    for (const alignment_row& r : alignment_rows) t.e[r.index] = r.entry;
    return t;
}

constexpr alignment_table_t built = build_alignment_table();

// The 32 bytes of a cache line, as the program's dcbz would have left them.
int zero_cache_line(unsigned long address) {
    u32* line = reinterpret_cast<u32*>(address & ~31ul);
    for (int i = 0; i < 8; ++i)
        if (user_write_value(u32(0), line + i)) return user_access_fault;
    return 1;
}

}  // namespace

extern "C" constinit const alignment_entry alignment_table[128] = {
#define E(i) built.e[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
    E8(0x00), E8(0x08), E8(0x10), E8(0x18), E8(0x20), E8(0x28), E8(0x30), E8(0x38),
    E8(0x40), E8(0x48), E8(0x50), E8(0x58), E8(0x60), E8(0x68), E8(0x70), E8(0x78),
#undef E8
#undef E
};

asmlinkage int fix_alignment(exception_frame* frame) {
    unsigned index = (frame->dsisr >> 10) & 0x7f;
    unsigned reg = (frame->dsisr >> 5) & 0x1f;
    unsigned base = frame->dsisr & 0x1f;
    alignment_entry entry = alignment_table[index];
    unsigned long address = frame->dar;
    unsigned length = entry.length;
    unsigned flags = entry.flags;

    if (length == 0) return index == alignment_dcbz_index ? zero_cache_line(address) : 0;

    if (user_mode(frame) && current->thread.address_limit != 0 &&
        address > user_space_top - length)
        return user_access_fault;

    if ((flags & ALIGN_FLOAT) && (frame->msr & MSR_FP)) giveup_fpu(current);
    if (flags & ALIGN_MULTIPLE) return 0;

    // A 2-byte access lives in bytes 2 and 3, so that the first word is the register's value.
    union {
        u8 b[8];
        u32 w;
        u64 d;
    } buffer;
    buffer.d = 0;
    u8* bytes = buffer.b + (length == 2 ? 2 : 0);
    const u8* at = reinterpret_cast<const u8*>(address);

    if (flags & ALIGN_LOAD)
        for (unsigned i = 0; i < length; ++i)
            if (user_read_value(bytes[i], at + i)) return user_access_fault;

    u64* fpr = &current->thread.fp_regs[reg];
    u64* fpscr = &current->thread.fp_status;
    switch (flags & ~ALIGN_UPDATE) {
    case ALIGN_LOAD | ALIGN_SIGNED:
        if (buffer.b[2] & 0x80) buffer.b[0] = buffer.b[1] = 0xff;
        frame->gpr[reg] = buffer.w;
        break;
    case ALIGN_LOAD | ALIGN_SWAP:
    case ALIGN_STORE | ALIGN_SWAP:
        if (flags & ALIGN_STORE) buffer.w = u32(frame->gpr[reg]);
        if (length == 2)
            buffer.w = (buffer.w & 0xffff0000) | ((buffer.w & 0xff) << 8) | ((buffer.w >> 8) & 0xff);
        else
            buffer.w = __builtin_bswap32(buffer.w);
        if (flags & ALIGN_LOAD) frame->gpr[reg] = buffer.w;
        break;
    case ALIGN_LOAD:
        frame->gpr[reg] = buffer.w;
        break;
    case ALIGN_STORE:
        buffer.w = u32(frame->gpr[reg]);
        break;
    case ALIGN_LOAD | ALIGN_FLOAT:
        *fpr = buffer.d;
        break;
    case ALIGN_STORE | ALIGN_FLOAT:
        buffer.d = *fpr;
        break;
    case ALIGN_LOAD | ALIGN_FLOAT | ALIGN_SINGLE:
        enable_kernel_fp();
        single_to_double(buffer.b, fpr, fpscr);
        break;
    case ALIGN_STORE | ALIGN_FLOAT | ALIGN_SINGLE:
        enable_kernel_fp();
        double_to_single(fpr, buffer.b, fpscr);
        break;
    default:
        printk("align: can't handle flags=%x\n", flags);
        return 0;
    }

    if (flags & ALIGN_STORE) {
        u8* to = reinterpret_cast<u8*>(address);
        for (unsigned i = 0; i < length; ++i)
            if (user_write_value(bytes[i], to + i)) return user_access_fault;
    }
    if (flags & ALIGN_UPDATE) frame->gpr[base] = address;
    return 1;
}
