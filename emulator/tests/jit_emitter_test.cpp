// The block compiler's instruction emitter, run as host code: byte tests on every register
// it may name, and labels jumped to from more places than two.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include "cpu/jit/emitter.h"

using namespace ruze::jit;

#if defined(__x86_64__)

namespace {

// Host code of at most a page, called as uint32_t f(uint32_t).
struct HostCode {
    uint8_t* mem = nullptr;
    HostCode() {
        void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) mem = static_cast<uint8_t*>(m);
    }
    ~HostCode() {
        if (mem) munmap(mem, 4096);
    }
    uint32_t operator()(uint32_t x) const { return reinterpret_cast<uint32_t (*)(uint32_t)>(mem)(x); }
};

} // namespace

// f(x) = 1 when any of bits 0, 1, 6 or 7 of x is set, tested in `r`, with one label taken from
// three tests, and a backward jump to a label bound before it.
TEST(JitEmitter, LowByteTestsAndLabelsWithManyJumps) {
    HostCode code;
    if (!code.mem) GTEST_SKIP() << "no executable memory";
    for (Reg r : {rax, rcx, rdx, rsi, rdi, r8, r9, r10, r11}) {
        Emitter e(code.mem, 4096);
        Emitter::Label any, back, out;
        e.mov(r, rdi);
        e.test_low8(r, 0x03);
        e.jcc(c_ne, any);
        e.test_low8(r, 0x40);
        e.jcc(c_ne, any);
        e.test_low8(r, 0x80);
        e.jcc(c_ne, any);
        e.mov_imm(rax, 0);
        e.byte(0xc3);   // ret
        e.bind(back);
        e.byte(0xc3);
        e.bind(any);
        e.mov_imm(rax, 1);
        e.alu(Emitter::cmp, rax, rax);
        e.jcc(c_e, back);   // after bind: goes back
        e.jcc(c_ne, out);
        e.bind(out);
        e.mov_imm(rax, 7);   // never reached
        e.byte(0xc3);
        ASSERT_TRUE(e.ok()) << "register " << int(r);
        // The high byte of each 16-bit half is set, which the same test of ah..bh would see.
        for (uint32_t x : {0x0u, 0x1u, 0x2u, 0x3cu, 0x40u, 0x80u, 0xff00u, 0xff3cu, 0xff01u, 0xffff0000u, 0xff80u})
            EXPECT_EQ(code(x), (x & 0xc3) ? 1u : 0u) << "register " << int(r) << ", x = " << x;
    }
}

#endif
