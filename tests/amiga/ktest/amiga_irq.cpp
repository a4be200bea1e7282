// Interrupt registration and dispatch on a line of its own with a counting controller, then
// Paula and CIA interrupts taken end to end through the board's interrupt-level register.
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/system.h>
#include <tavek/errno.h>
#include <tavek/irq.h>
#include <tavek/ktest.h>
#include <tavek/sched.h>

namespace {

// Most cases drive the interrupt core by hand: with interrupts masked they register handlers on a
// private line, call the dispatcher directly and compare the controller's call counts with the
// cookies the handlers leave in order. line_begin gives such a case a fresh descriptor, and
// zeroing the descriptor at the end detaches the line again. The Paula and CIA cases instead raise
// real requests, let interrupts in and poll hits until the handlers have run. Two cases swap a
// global, ppc_md.next_irq or mem_init_done, and must put it back before the guard opens
// interrupts.
constexpr unsigned TEST_IRQ = 250;

struct counting_controller {
    int enables, disables, ends;
} counts;

void count_enable(unsigned) { counts.enables++; }
void count_disable(unsigned) { counts.disables++; }
void count_end(unsigned) { counts.ends++; }
irq_controller test_ctl = {"test", nullptr, nullptr, count_enable, count_disable, nullptr, count_end, nullptr};

int order[8];
int order_len;
// The device id is used as a plain number naming the handler. Calls past the eighth are not
// stored, so order_len stops at 8 however often a handler runs.
void record(int irq, void* dev_id, exception_frame*) {
    if (order_len < 8) order[order_len++] = int(reinterpret_cast<uintptr_t>(dev_id));
    (void)irq;
}

// Clearing the descriptor also drops its action pointer, so handlers must be freed before this
// runs again.
void line_begin() {
    counts = {};
    order_len = 0;
    irq_desc[TEST_IRQ] = {};
    irq_desc[TEST_IRQ].controller = &test_ctl;
}

// These pointers are just numbers for telling handlers apart and must not be dereferenced.
void* cookie(int n) { return reinterpret_cast<void*>(uintptr_t(n)); }

}  // namespace

KTEST(amiga_irq, shared_chain_runs_in_order_and_unshared_is_refused) {
    irq_save_guard guard;
    line_begin();
    constexpr u32 f = irqf_shared | irqf_interrupts_off;
    KT_EXPECT_EQ(request_irq(TEST_IRQ, record, f, "one", cookie(1)), 0);
    KT_EXPECT_EQ(request_irq(TEST_IRQ, record, f, "two", cookie(2)), 0);
    // Both registered handlers agreed to share, but a newcomer without irqf_shared is still turned
    // away.
    KT_EXPECT_EQ(request_irq(TEST_IRQ, record, irqf_interrupts_off, "three", cookie(3)), -EBUSY);
    // Only the first registration switched the line on; joining the chain does not enable it
    // again.
    KT_EXPECT_EQ(counts.enables, 1);
    unsigned before = kstat.irqs[TEST_IRQ];
    ppc_irq_dispatch_handler(nullptr, TEST_IRQ);
    KT_EXPECT_EQ(order_len, 2);
    KT_EXPECT_EQ(order[0], 1);
    KT_EXPECT_EQ(order[1], 2);
    // One occurrence counts once in the statistics and is ended once, however many handlers the
    // chain holds.
    KT_EXPECT_EQ(kstat.irqs[TEST_IRQ], before + 1);
    KT_EXPECT_EQ(counts.ends, 1);
    KT_EXPECT_EQ(irq_desc[TEST_IRQ].status & (irq_in_progress | irq_pending), 0);

    // A null handler frees the record of that device id.
    KT_EXPECT_EQ(request_irq(TEST_IRQ, nullptr, 0, "one", cookie(1)), 0);
    // Removing the head leaves the second record as the head, and the line stays enabled until
    // that one goes too.
    KT_EXPECT(irq_desc[TEST_IRQ].action && irq_desc[TEST_IRQ].action->dev_id == cookie(2));
    free_irq(TEST_IRQ, cookie(2));
    KT_EXPECT(irq_desc[TEST_IRQ].action == nullptr);
    KT_EXPECT(irq_desc[TEST_IRQ].status & irq_disabled);
    KT_EXPECT_EQ(counts.disables, 1);
    KT_EXPECT_EQ(request_irq(300, record, 0, "big", cookie(9)), -EINVAL);
    irq_desc[TEST_IRQ] = {};
}

KTEST(amiga_irq, disable_depth_nests) {
    irq_save_guard guard;
    line_begin();
    KT_EXPECT_EQ(request_irq(TEST_IRQ, record, irqf_interrupts_off, "depth", cookie(1)), 0);
    // request_irq has already enabled the line once, so the counts start over here.
    counts = {};
    disable_irq_nosync(TEST_IRQ);
    disable_irq_nosync(TEST_IRQ);
    // Only the first disable reaches the controller; the second just raises the depth to 2.
    KT_EXPECT_EQ(counts.disables, 1);
    KT_EXPECT_EQ(irq_desc[TEST_IRQ].depth, 2);

    // An occurrence while disabled stays pending and runs nothing.
    ppc_irq_dispatch_handler(nullptr, TEST_IRQ);
    KT_EXPECT_EQ(order_len, 0);
    KT_EXPECT(irq_desc[TEST_IRQ].status & irq_pending);

    enable_irq(TEST_IRQ);
    // The depth falls from 2 to 1, so the controller must not be called yet.
    KT_EXPECT_EQ(counts.enables, 0);
    enable_irq(TEST_IRQ);
    KT_EXPECT_EQ(counts.enables, 1);
    KT_EXPECT_EQ(irq_desc[TEST_IRQ].depth, 0);
    // The occurrence held back while the line was off is now marked for replay.
    KT_EXPECT(irq_desc[TEST_IRQ].status & irq_replay);
    enable_irq(TEST_IRQ);  // unbalanced: reported, nothing changes
    KT_EXPECT_EQ(counts.enables, 1);
    KT_EXPECT_EQ(irq_desc[TEST_IRQ].depth, 0);
    free_irq(TEST_IRQ, cookie(1));
    irq_desc[TEST_IRQ] = {};
}

KTEST(amiga_irq, unhandled_line_is_disabled_and_counted) {
    irq_save_guard guard;
    line_begin();
    u32 spurious = spurious_irq_count;
    // The fresh descriptor has no action, so this occurrence finds nobody to serve it.
    ppc_irq_dispatch_handler(nullptr, TEST_IRQ);
    KT_EXPECT_EQ(spurious_irq_count, spurious + 1);
    KT_EXPECT(irq_desc[TEST_IRQ].status & irq_disabled);
    KT_EXPECT_EQ(irq_desc[TEST_IRQ].depth, 1);
    KT_EXPECT_EQ(counts.disables, 1);
    irq_desc[TEST_IRQ] = {};
}

namespace {
int answers[4];
int answer_pos;
// Hands out the scripted answers in turn. A script must finish with a negative answer, which ends
// the loop in do_IRQ before it reads beyond the script.
int scripted_next_irq(exception_frame*) { return answers[answer_pos++]; }
}  // namespace

KTEST(amiga_irq, spurious_counting_of_the_first_answer) {
    irq_save_guard guard;
    auto real = ppc_md.next_irq;
    ppc_md.next_irq = scripted_next_irq;
    u32 spurious = spurious_irq_count;
    // A first answer of -2 is not counted as spurious, while a first answer of -1 is.
    answers[0] = -2, answer_pos = 0;
    do_IRQ(nullptr);
    KT_EXPECT_EQ(spurious_irq_count, spurious);
    answers[0] = -1, answer_pos = 0;
    do_IRQ(nullptr);
    KT_EXPECT_EQ(spurious_irq_count, spurious + 1);

    line_begin();
    KT_EXPECT_EQ(request_irq(TEST_IRQ, record, irqf_interrupts_off, "loop", cookie(7)), 0);
    // The closing -1 follows two served interrupts, so it merely ends the loop and the spurious
    // count stays at its earlier + 1.
    answers[0] = TEST_IRQ, answers[1] = TEST_IRQ, answers[2] = -1, answer_pos = 0;
    do_IRQ(nullptr);
    KT_EXPECT_EQ(order_len, 2);
    KT_EXPECT_EQ(spurious_irq_count, spurious + 1);
    ppc_md.next_irq = real;
    free_irq(TEST_IRQ, cookie(7));
    irq_desc[TEST_IRQ] = {};
}

KTEST(amiga_irq, amiga_enable_twice_after_one_disable) {
    irq_save_guard guard;
    amiga_disable_irq(IRQ_AMIGA_SOFT);
    KT_EXPECT_EQ(custom_read(INTENAR) & IF_SOFT, 0);
    amiga_enable_irq(IRQ_AMIGA_SOFT);
    amiga_enable_irq(IRQ_AMIGA_SOFT);
    // The surplus enable must leave the count at 0; were it to go below, a later disable would no
    // longer balance.
    KT_EXPECT_EQ(amiga_ablecount[IRQ_AMIGA_SOFT], 0);
    KT_EXPECT_EQ(custom_read(INTENAR) & IF_SOFT, IF_SOFT);
    // Written without IF_SETCLR, the register clears the named bits, so this masks the software
    // interrupt again.
    custom_write(INTENA, IF_SOFT);
}

namespace {
// Volatile because a handler changes it while wait_hits polls; otherwise the compiler could read
// it once and loop on the old value.
volatile int hits;
void count_hit(int irq, void* dev_id, exception_frame*) {
    hits = hits + 1;
    record(irq, dev_id, nullptr);
}
// Interrupts are on while a test waits; the board delivers within a few instructions.
bool wait_hits(int n) {
    // The bound turns a lost interrupt into a failed expectation instead of a hang.
    for (int i = 0; i < 1000000; i++)
        if (hits >= n) return true;
    return false;
}
}  // namespace

KTEST(amiga_irq, paula_software_interrupt_end_to_end) {
    hits = 0, order_len = 0;
    KT_EXPECT_EQ(request_irq(IRQ_AMIGA_SOFT, count_hit, 0, "ktest soft", cookie(11)), 0);
    // Paula's source arrives through the level 1 line, so that line's statistic must rise by one
    // too.
    unsigned before = kstat.irqs[IRQ_AMIGA_AUTO_1];
    custom_write(INTREQ, IF_SETCLR | IF_SOFT);
    KT_EXPECT(wait_hits(1));
    KT_EXPECT_EQ(hits, 1);
    KT_EXPECT_EQ(kstat.irqs[IRQ_AMIGA_AUTO_1], before + 1);
    // The request bit must be clear after service, or the same interrupt would be taken again.
    KT_EXPECT_EQ(custom_read(INTREQR) & IF_SOFT, 0);
    free_irq(IRQ_AMIGA_SOFT, cookie(11));
    KT_EXPECT_EQ(custom_read(INTENAR) & IF_SOFT, 0);
}

KTEST(amiga_irq, vertical_blank_runs_the_whole_chain) {
    {
        // the board's own vertical blank must not find only the first handler
        irq_save_guard guard;
        hits = 0, order_len = 0;
        KT_EXPECT_EQ(request_irq(IRQ_AMIGA_VERTB, count_hit, irqf_shared, "vb one", cookie(1)), 0);
        KT_EXPECT_EQ(request_irq(IRQ_AMIGA_VERTB, count_hit, irqf_shared, "vb two", cookie(2)), 0);
        // Setting the request bit by software spares the wait for the next real blank.
        custom_write(INTREQ, IF_SETCLR | IF_VERTB);
    }
    KT_EXPECT(wait_hits(2));
    {
        // A blank between the two calls would run only the second handler and leave an odd number
        // of entries.
        irq_save_guard guard;
        free_irq(IRQ_AMIGA_VERTB, cookie(1));
        free_irq(IRQ_AMIGA_VERTB, cookie(2));
    }
    // Real blanks may add further runs, each storing a pair; the cap of 8 is even, so a full array
    // passes as well.
    KT_EXPECT(order_len >= 2 && order_len % 2 == 0);
    KT_EXPECT_EQ(order[0], 1);
    KT_EXPECT_EQ(order[1], 2);
}

// CIA B's timers as one-shots: both expire while interrupts are masked, then one level-6
// interrupt serves them in bit order and runs the EXTER chain once.
KTEST(amiga_irq, two_cia_sources_in_bit_order_then_the_server_chain) {
    // Timer B is registered before timer A, so the order 19, 20 below must come from the bit order
    // and not from registration.
    hits = 0, order_len = 0;
    KT_EXPECT_EQ(request_irq(IRQ_AMIGA_CIAB_TB, count_hit, 0, "ktest tb", cookie(20)), 0);
    KT_EXPECT_EQ(request_irq(IRQ_AMIGA_CIAB_TA, count_hit, 0, "ktest ta", cookie(19)), 0);
    KT_EXPECT_EQ(request_irq(IRQ_AMIGA_EXTER, count_hit, irqf_shared, "ktest exter", cookie(13)), 0);
    {
        irq_save_guard guard;
        constexpr u32 B = CIAB_PHYS;
        io_write8(B + CIA_CRA, (io_read8(B + CIA_CRA) & 0xc0) | 0x08);
        io_write8(B + CIA_CRB, (io_read8(B + CIA_CRB) & 0x80) | 0x08);
        // In one-shot mode writing the high byte loads and starts the timer, so the low byte has
        // to go in first.
        io_write8(B + CIA_TBLO, 20);
        io_write8(B + CIA_TBHI, 0);
        io_write8(B + CIA_TALO, 10);
        io_write8(B + CIA_TAHI, 0);
        // a few dozen CIA accesses outlast both counts
        for (int i = 0; i < 64; i++) (void)io_read8(B + CIA_PRA);
    }
    KT_EXPECT(wait_hits(3));
    KT_EXPECT_EQ(order_len, 3);
    KT_EXPECT_EQ(order[0], 19);
    KT_EXPECT_EQ(order[1], 20);
    KT_EXPECT_EQ(order[2], 13);
    free_irq(IRQ_AMIGA_CIAB_TA, cookie(19));
    free_irq(IRQ_AMIGA_CIAB_TB, cookie(20));
    free_irq(IRQ_AMIGA_EXTER, cookie(13));
    // The emptied EXTER chain switched Paula's bit off; CIA B needs it back.
    amiga_enable_irq(IRQ_AMIGA_EXTER);
    KT_EXPECT_EQ(custom_read(INTENAR) & IF_EXTER, IF_EXTER);
}

// Before the allocator runs, handler records come from eight static ones.
KTEST(amiga_irq, early_records_come_from_the_pool) {
    irq_save_guard guard;
    int saved = mem_init_done;
    // With the flag at zero irq_alloc draws on the static records, as it does early in boot.
    mem_init_done = 0;
    void* taken[9];
    int got = 0;
    for (int i = 0; i < 9; i++)
        if ((taken[i] = irq_alloc(sizeof(irq_action), 0))) got++;
    // the boot's static level records are not from the pool, the CIA handlers' records are
    KT_EXPECT(got >= 1 && got <= 6);
    KT_EXPECT(taken[8] == nullptr);
    line_begin();
    // The pool is drained at this point, so registration must fail cleanly; once the records are
    // released below, the same line can be registered.
    KT_EXPECT_EQ(request_irq(TEST_IRQ, record, 0, "late", cookie(1)), -ENOMEM);
    for (int i = 0; i < 9; i++)
        if (taken[i]) irq_release(taken[i]);
    KT_EXPECT_EQ(request_irq(TEST_IRQ, record, irqf_interrupts_off, "early", cookie(1)), 0);
    free_irq(TEST_IRQ, cookie(1));
    mem_init_done = saved;
    irq_desc[TEST_IRQ] = {};
}

namespace {
int reentry_calls;
void fire_again(int irq, void*, exception_frame*) {
    // the line fires again while its chain runs: marked pending, not run nested
    if (++reentry_calls == 1) ppc_irq_dispatch_handler(nullptr, irq);
}
}  // namespace

KTEST(amiga_irq, occurrence_during_the_chain_runs_it_again) {
    irq_save_guard guard;
    line_begin();
    reentry_calls = 0;
    KT_EXPECT_EQ(request_irq(TEST_IRQ, fire_again, irqf_interrupts_off, "again", cookie(1)), 0);
    ppc_irq_dispatch_handler(nullptr, TEST_IRQ);
    KT_EXPECT_EQ(reentry_calls, 2);
    KT_EXPECT_EQ(irq_desc[TEST_IRQ].status & (irq_in_progress | irq_pending), 0);
    // There were two dispatch calls, the outer one and the one nested in the handler, and two ends
    // are expected.
    KT_EXPECT_EQ(counts.ends, 2);
    free_irq(TEST_IRQ, cookie(1));
    irq_desc[TEST_IRQ] = {};
}
