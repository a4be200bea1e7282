// Processor primitives: bit numbering of the atomic operations, exchange, interrupt state,
// port string byte order, page clearing and copying, and the semaphore count rules without
// contention.
#include <asm/bitops.h>
#include <asm/cache.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <tavek/ktest.h>

// Each test stands alone, working on its own locals, except that the page test uses two static
// page-aligned buffers. Both results of a primitive are checked, the value it returns and the
// memory or register it leaves. Within a test, the steps build on the words, port values or counts
// left by the steps before, so their order matters.
KTEST(cpu_prims, bit_operations) {
    u32 words[3] = {0, 0, 0};
    KT_EXPECT_EQ(test_and_set_bit(33, words), 0);
    // Bit 33 falls in word 33 / 32 = 1 at position 33 % 32 = 1 from the least significant end,
    // hence 0x2.
    KT_EXPECT_EQ(words[1], 0x2u);
    KT_EXPECT_EQ(test_and_set_bit(33, words), 1);
    set_bit(0, words);
    set_bit(31, words);
    set_bit(95, words);
    KT_EXPECT_EQ(words[0], 0x80000001u);
    KT_EXPECT_EQ(words[2], 0x80000000u);
    clear_bit(31, words);
    change_bit(64, words);
    KT_EXPECT_EQ(words[0], 1u);
    KT_EXPECT_EQ(words[2], 0x80000001u);
    KT_EXPECT_EQ(test_and_clear_bit(64, words), 1);
    KT_EXPECT_EQ(test_and_clear_bit(64, words), 0);
    KT_EXPECT_EQ(test_and_change_bit(1, words), 0);
    KT_EXPECT_EQ(words[0], 3u);
    KT_EXPECT_EQ(test_and_change_bit(1, words), 1);
    KT_EXPECT_EQ(words[0], 1u);
    u32 w = 0x1234;
    KT_EXPECT_EQ(xchg_u32(&w, 0x5678), 0x1234u);
    KT_EXPECT_EQ(w, 0x5678u);
}

KTEST(cpu_prims, interrupt_state) {
    unsigned long outer;
    // The steps below force interrupts on and off, so the state found here is put back last.
    __save_flags_ptr(&outer);
    __sti();
    // __cli() returns whether interrupts were on before it: 1 here, 0 when repeated.
    KT_EXPECT_EQ(__cli(), 1);
    KT_EXPECT_EQ(mfmsr() & MSR_EE, 0u);
    KT_EXPECT_EQ(__cli(), 0);
    unsigned long masked;
    __save_flags_ptr(&masked);
    __restore_flags(masked | MSR_EE);
    KT_EXPECT(mfmsr() & MSR_EE);
    __restore_flags(masked);
    KT_EXPECT_EQ(mfmsr() & MSR_EE, 0u);
    __restore_flags(outer);
}

KTEST(cpu_prims, port_strings) {
    volatile u16 port16 = 0x1234;
    volatile u32 port32 = 0x11223344;
    u16 b16[2] = {0, 0};
    _insw(&port16, b16, 2);
    // The port address stays put, so both halfwords come from the same 0x1234.
    KT_EXPECT_EQ(b16[0], 0x3412);
    KT_EXPECT_EQ(b16[1], 0x3412);
    _insw_ns(&port16, b16, 1);
    KT_EXPECT_EQ(b16[0], 0x1234);
    u32 b32 = 0;
    _insl(&port32, &b32, 1);
    KT_EXPECT_EQ(b32, 0x44332211u);
    _insl_ns(&port32, &b32, 1);
    KT_EXPECT_EQ(b32, 0x11223344u);
    const u16 out[2] = {0xaabb, 0xccdd};
    _outsw(&port16, out, 2);
    KT_EXPECT_EQ(port16, 0xddcc);  // the last word, byte-reversed
    _outsw_ns(&port16, out, 1);
    KT_EXPECT_EQ(port16, 0xaabb);
    u8 bytes[3] = {1, 2, 3};
    volatile u8 port8 = 0;
    _outsb(&port8, bytes, 3);
    KT_EXPECT_EQ(port8, 3);
    _insb(&port8, bytes, 0);  // nothing for a count of 0
    KT_EXPECT_EQ(bytes[0], 1);
}

namespace {
[[gnu::aligned(4096)]] u8 page_a[4096];
[[gnu::aligned(4096)]] u8 page_b[4096];
}  // namespace

KTEST(cpu_prims, pages) {
    // The 0xee fill makes a stretch left uncopied show up as differences; the pattern repeats only
    // every 256 bytes.
    for (int i = 0; i < 4096; ++i) page_a[i] = u8(i * 7 + 1), page_b[i] = 0xee;
    copy_page(page_b, page_a);
    int diffs = 0;
    for (int i = 0; i < 4096; ++i) diffs += page_b[i] != u8(i * 7 + 1);
    KT_EXPECT_EQ(diffs, 0);
    clear_page(page_b);
    int nonzero = 0;
    for (int i = 0; i < 4096; ++i) nonzero += page_b[i] != 0;
    KT_EXPECT_EQ(nonzero, 0);
    KT_EXPECT_EQ(page_a[4095], u8(4095 * 7 + 1));
}

KTEST(cpu_prims, semaphore_counts_without_sleepers) {
    semaphore sem;
    sema_init(&sem, 2);
    // Starting from 2, neither take has to sleep, as nothing else here would wake it.
    down(&sem);
    KT_EXPECT_EQ(sem.count, 1);
    KT_EXPECT_EQ(down_interruptible(&sem), 0);
    KT_EXPECT_EQ(sem.count, 0);
    up(&sem);
    up(&sem);
    KT_EXPECT_EQ(sem.count, 2);
    // A count left negative by sleepers that gave up is clamped before it moves.
    sem.count = -3;
    // The negative count is raised to 0 before the increment, so -3 gives 1, not -2.
    __up(&sem);
    KT_EXPECT_EQ(sem.count, 1);
}
