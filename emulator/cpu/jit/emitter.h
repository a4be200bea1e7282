// The few x86-64 instruction forms the block compiler needs, as bytes into a fixed scratch
// area. Operands are 32-bit registers or memory at [base + index + disp32]. Blocks have no
// frame: the registers the caller keeps that they use (see regs.h) wait in the red zone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ruze::jit {

enum Reg : uint8_t {
    rax = 0, rcx = 1, rdx = 2, rbx = 3, rsp = 4, rbp = 5, rsi = 6, rdi = 7,
    r8 = 8, r9 = 9, r10 = 10, r11 = 11, r12 = 12, r13 = 13, r14 = 14, r15 = 15, none = 0xff
};

// Condition codes, as the low nibble of jcc/setcc/cmovcc.
enum Cond : uint8_t { c_b = 2, c_ae = 3, c_e = 4, c_ne = 5, c_a = 7, c_l = 0xc, c_le = 0xe, c_g = 0xf };

struct Mem {
    Reg base;
    Reg index = none;
    int32_t disp = 0;
};

class Emitter {
public:
    Emitter(uint8_t* start, size_t size) : start_(start), p_(start), end_(start + size) {}

    size_t size() const { return size_t(p_ - start_); }
    // False once anything did not fit; the block is then dropped.
    bool ok() const { return ok_; }
    uint8_t* here() { return p_; }
    // An emitter over the space after this one's code, running from where that will.
    Emitter rest() const {
        Emitter r(p_, size_t(end_ - p_));
        if (origin_) r.origin_ = origin_ + size();
        return r;
    }

    void byte(uint8_t b) {
        if (p_ < end_) *p_++ = b;
        else ok_ = false;
    }
    void u32(uint32_t v) { for (int n = 0; n < 4; ++n) byte(uint8_t(v >> (8 * n))); }
    void u64(uint64_t v) { for (int n = 0; n < 8; ++n) byte(uint8_t(v >> (8 * n))); }

    // Opcode (with an optional 0x66 operand-size prefix and 0x0f escape) and a register or
    // memory operand; `reg` fills the ModRM reg field (a register or an opcode extension).
    void rm(uint16_t opcode, unsigned reg, Mem m, bool wide = false, bool op16 = false, bool byte_reg = false) {
        if (op16) byte(0x66);
        unsigned x = m.index == none ? 0 : (m.index >> 3) & 1;
        rex(wide, (reg >> 3) & 1, x, (m.base >> 3) & 1, byte_reg && reg >= 4);
        opc(opcode);
        if (m.index == none && (m.base & 7) != 4) {
            byte(uint8_t(0x80 | (reg & 7) << 3 | (m.base & 7)));
        } else {
            byte(uint8_t(0x80 | (reg & 7) << 3 | 4));
            byte(uint8_t(((m.index == none ? 4 : m.index) & 7) << 3 | (m.base & 7)));
        }
        u32(uint32_t(m.disp));
    }
    void rr(uint16_t opcode, unsigned reg, Reg r, bool wide = false, bool op16 = false) {
        if (op16) byte(0x66);
        rex(wide, (reg >> 3) & 1, 0, (r >> 3) & 1, false);
        opc(opcode);
        byte(uint8_t(0xc0 | (reg & 7) << 3 | (r & 7)));
    }

    void load(Reg d, Mem m) { rm(0x8b, d, m); }                  // mov d32, [m]
    void load64(Reg d, Mem m) { rm(0x8b, d, m, true); }          // mov d64, [m]
    void store(Mem m, Reg s) { rm(0x89, s, m); }                 // mov [m], s32
    void store64(Mem m, Reg s) { rm(0x89, s, m, true); }         // mov [m], s64
    void store16(Mem m, Reg s) { rm(0x89, s, m, false, true); }
    void store8(Mem m, Reg s) { rm(0x88, s, m, false, false, true); }
    void movzx8(Reg d, Mem m) { rm(0x0fb6, d, m); }
    void movzx16(Reg d, Mem m) { rm(0x0fb7, d, m); }
    void movsx8(Reg d, Mem m) { rm(0x0fbe, d, m); }
    void movsx16(Reg d, Mem m) { rm(0x0fbf, d, m); }
    void mov(Reg d, Reg s) { rr(0x89, s, d); }
    void lea(Reg d, Mem m) { rm(0x8d, d, m); }                   // d32 = the address, wrapping at 2^32
    void mov64(Reg d, Reg s) { rr(0x89, s, d, true); }
    void mov_imm(Reg d, uint32_t v) {
        rex(false, 0, 0, (d >> 3) & 1, false);
        byte(uint8_t(0xb8 | (d & 7)));
        u32(v);
    }
    void mov_imm64(Reg d, uint64_t v) {
        rex(true, 0, 0, (d >> 3) & 1, false);
        byte(uint8_t(0xb8 | (d & 7)));
        u64(v);
    }

    // Two-operand arithmetic: the ModRM opcodes (op d32, [m] / op d32, s32) and the group-1
    // extension of the immediate forms.
    enum Alu : uint8_t { add = 0, or_ = 1, adc = 2, sbb = 3, and_ = 4, sub = 5, xor_ = 6, cmp = 7 };
    void alu(Alu op, Reg d, Mem m, bool wide = false) { rm(uint16_t(op << 3 | 3), d, m, wide); }
    void alu(Alu op, Reg d, Reg s, bool wide = false) { rr(uint16_t(op << 3 | 1), s, d, wide); }
    void alu_imm(Alu op, Reg d, uint32_t v, bool wide = false) { rr(0x81, op, d, wide), u32(v); }
    void alu_imm(Alu op, Mem m, uint32_t v, bool wide = false) { rm(0x81, op, m, wide), u32(v); }

    enum Shift : uint8_t { rol = 0, shl = 4, shr = 5, sar = 7 };
    void shift(Shift op, Reg d, uint8_t n, bool op16 = false) { rr(0xc1, op, d, false, op16), byte(n); }
    void shift_cl(Shift op, Reg d) { rr(0xd3, op, d); }   // by cl, as x86 masks it (to 0-31)
    void test_imm(Reg a, uint32_t v) { rr(0xf7, 0, a), u32(v); }
    void not_(Reg d) { rr(0xf7, 2, d); }
    void neg(Reg d) { rr(0xf7, 3, d); }
    void bswap(Reg d) {
        rex(false, 0, 0, (d >> 3) & 1, false);
        byte(0x0f);
        byte(uint8_t(0xc8 | (d & 7)));
    }
    void test(Reg a, Reg b) { rr(0x85, b, a); }
    void test_low8(Reg a, uint8_t v) {   // test a8, imm8
        if (a == rax) {
            byte(0xa8);
        } else {
            rex(false, 0, 0, (a >> 3) & 1, a >= 4);   // spl..dil need a prefix, or they read ah..bh
            byte(0xf6);
            byte(uint8_t(0xc0 | (a & 7)));
        }
        byte(v);
    }
    void movsxd(Reg d, Reg s) { rr(0x63, d, s, true); }          // d64 = sign-extended s32
    void shift64(Shift op, Reg d, uint8_t n) { rr(0xc1, op, d, true), byte(n); }
    void imul(Reg d, Reg s) { rr(0x0faf, d, s); }
    void imul_imm(Reg d, Reg s, uint32_t v) { rr(0x69, d, s), u32(v); }
    void movsx8(Reg d, Reg s) {   // d32 = sign-extended s8 (spl..dil need a prefix)
        rex(false, (d >> 3) & 1, 0, (s >> 3) & 1, s >= 4);
        opc(0x0fbe);
        byte(uint8_t(0xc0 | (d & 7) << 3 | (s & 7)));
    }
    void movsx16(Reg d, Reg s) { rr(0x0fbf, d, s); }
    void cmov(Cond c, Reg d, Reg s) { rr(uint16_t(0x0f40 | c), d, s); }
    void bt_mem(Mem m, uint8_t bit) { rm(0x0fba, 4, m), byte(bit); }
    void bt(Reg r, uint8_t bit) { rr(0x0fba, 4, r), byte(bit); }
    void cmc() { byte(0xf5); }

    // Jumps: rel32 to a label bound later (a load's alignment and page tests both jump to
    // its miss), or to a host address through rax.
    // Any number of jumps may name one label; those made after it is bound go back to it.
    struct Label {
        std::vector<uint8_t*> at;
        const uint8_t* bound = nullptr;
        bool used() const { return !at.empty(); }
    };
    void jcc(Cond c, Label& l) {
        byte(0x0f);
        byte(uint8_t(0x80 | c));
        uint8_t* field = p_;
        u32(0);
        if (!ok_) return;
        l.at.push_back(field);
        if (l.bound) patch(field, l.bound);
    }
    void jmp(Label& l) {   // jmp rel32 to a label
        byte(0xe9);
        uint8_t* field = p_;
        u32(0);
        if (!ok_) return;
        l.at.push_back(field);
        if (l.bound) patch(field, l.bound);
    }
    // Points the jumps to a label here, those made so far and those to come.
    void bind(Label& l) {
        l.bound = p_;
        if (!ok_) return;
        for (uint8_t* field : l.at) patch(field, p_);
    }
    void jmp_abs(const void* to) {
        mov_imm64(rax, uint64_t(reinterpret_cast<uintptr_t>(to)));
        byte(0xff);
        byte(0xe0);   // jmp rax
    }
    void jmp_mem(Mem m) { rm(0xff, 4, m, false); }   // jmp qword [m]
    // Where the bytes will run from once copied out of the scratch area, for jumps to
    // fixed places in the code buffer.
    void set_origin(const uint8_t* o) { origin_ = o; }
    void jmp_to(const void* to) {   // jmp rel32 to a final address
        byte(0xe9);
        int64_t rel = 0;
        if (origin_) rel = static_cast<const uint8_t*>(to) - (origin_ + size() + 4);
        if (!origin_ || rel != int32_t(rel)) ok_ = false;
        u32(uint32_t(rel));
    }
    void jmp_back(const uint8_t* at) {   // jmp rel32 to an earlier place in the scratch area
        byte(0xe9);
        u32(uint32_t(int32_t(at - (p_ + 4))));
    }

private:
    static void patch(uint8_t* field, const uint8_t* to) {
        int32_t rel = int32_t(to - (field + 4));
        std::memcpy(field, &rel, 4);
    }
    void rex(bool w, unsigned r, unsigned x, unsigned b, bool force) {
        uint8_t v = uint8_t(0x40 | w << 3 | r << 2 | x << 1 | b);
        if (v != 0x40 || force) byte(v);
    }
    void opc(uint16_t o) {
        if (o > 0xff) byte(uint8_t(o >> 8));
        byte(uint8_t(o));
    }
    uint8_t* start_;
    uint8_t* p_;
    uint8_t* end_;
    const uint8_t* origin_ = nullptr;
    bool ok_ = true;
};

} // namespace ruze::jit
