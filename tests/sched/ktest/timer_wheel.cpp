// The timer wheel: every level and the wrap of the tick counter, on a private wheel whose
// clock the test sets; and the return values of the kernel wheel's calls.
#include "core/time/timer_wheel.h"
#include <tavek/ktest.h>
#include <asm/system.h>

namespace {

// Shared by the tests that drive their own clock; each calls reset() before filing, so its tick
// numbers do not depend on the test that ran before.
timer_wheel wheel;

struct probe {
    kernel_timer timer;
    unsigned long ran_at;
    int runs;
    int re_add;  // times the function files itself again for the current tick
};

void probe_fn(unsigned long data) {
    auto* p = reinterpret_cast<probe*>(data);
    p->ran_at = wheel.wheel_jiffies;
    p->runs++;
    // The count drops before filing, so the timer stops re-adding itself after re_add runs. The
    // new expiry is the tick being processed, which is already due.
    if (p->re_add) {
        p->re_add--;
        p->timer.expires = wheel.wheel_jiffies;
        wheel.file(&p->timer);
    }
}

// Clears the whole record, so re_add has to be set after this call. The timer's data is the
// probe's own address, so the probe must stay in place while its timer is filed.
void probe_init(probe* p, unsigned long expires) {
    *p = {};
    init_timer(&p->timer);
    p->timer.expires = expires;
    p->timer.function = probe_fn;
    p->timer.data = reinterpret_cast<unsigned long>(p);
}

void file_masked(kernel_timer* t) {
    irq_save_guard masked;
    wheel.file(t);
}

}  // namespace

KTEST(timer, fires_exactly_at_expiry_on_every_level_and_across_wrap) {
    // The later starts lie shortly before the 32-bit wrap: from 0xffffff00, 255 ticks ahead is the
    // last tick before it and 256 ahead is tick 0.
    static const unsigned long starts[] = {0, 0xffffff00ul, 0xffffffff - 20000, 0xfc000000ul - 3};
    // The distances sit on both sides of the level limits 2^8, 2^14, 2^20 and 2^26: 255 is filed
    // in level 1, 256 in level 2.
    static const struct {
        unsigned long ahead;
        int level;
        bool last_start_only;  // 2^26 ticks take a while to run: once, across the wrap
    } cases[] = {
        {0, 1, false},       {1, 1, false},     {255, 1, false},
        {256, 2, false},     {300, 2, false},   {16383, 2, false},
        {16384, 3, false},   {(1ul << 20) - 1, 3, false},
        {1ul << 20, 4, false}, {(1ul << 26) + 7, 5, true},
    };
    for (unsigned long start : starts) {
        for (const auto& c : cases) {
            if (c.last_start_only && start != starts[ARRAY_SIZE(starts) - 1]) continue;
            wheel.reset(start);
            probe p;
            // The unsigned sum may wrap: 0xfc000000 - 3 plus 2^26 + 7 gives expiry 4.
            unsigned long expiry = start + c.ahead;
            probe_init(&p, expiry);
            file_masked(&p.timer);
            KT_EXPECT_EQ(wheel.level_of(&p.timer), c.level);
            // With nothing ahead, expiry - 1 would lie before the wheel's start. The start tick
            // itself is still to be processed after reset(), so run(expiry) fires this timer.
            if (c.ahead) {
                wheel.run(expiry - 1);
                KT_EXPECT_EQ(p.runs, 0);
            }
            wheel.run(expiry);
            KT_EXPECT_EQ(p.runs, 1);
            KT_EXPECT_EQ(p.ran_at, expiry);
            KT_EXPECT(!timer_pending(&p.timer));
        }
    }
}

KTEST(timer, level2_timer_moves_to_level1_when_level1_wraps) {
    wheel.reset(0);
    probe p;
    probe_init(&p, 300);
    file_masked(&p.timer);
    KT_EXPECT_EQ(wheel.level_of(&p.timer), 2);
    // Only 45 ticks remain here, yet the timer stays in level 2: the move comes when the low eight
    // bits return to 0 at tick 256, not when the distance drops below 256.
    wheel.run(255);
    KT_EXPECT_EQ(wheel.level_of(&p.timer), 2);
    wheel.run(256);
    KT_EXPECT_EQ(wheel.level_of(&p.timer), 1);
    wheel.run(300);
    KT_EXPECT_EQ(p.ran_at, 300ul);
}

KTEST(timer, past_expiry_runs_at_next_step_and_re_add_waits_for_the_next) {
    wheel.reset(1000);
    wheel.run(1009);  // the wheel has processed up to 1009; 1010 is next
    probe late;
    probe_init(&late, 990);
    file_masked(&late.timer);
    wheel.run(1010);
    KT_EXPECT_EQ(late.runs, 1);
    KT_EXPECT_EQ(late.ran_at, 1010ul);

    probe again;
    probe_init(&again, 1011);
    again.re_add = 1;
    file_masked(&again.timer);
    // probe_fn files the timer again for 1011 while 1011 is being processed, so it must wait for
    // 1012.
    wheel.run(1011);
    KT_EXPECT_EQ(again.runs, 1);  // not run twice in the step that is running
    wheel.run(1012);
    KT_EXPECT_EQ(again.runs, 2);
    KT_EXPECT_EQ(again.ran_at, 1012ul);
}

KTEST(timer, timers_of_one_slot_run_in_filing_order) {
    static int order[3];
    static int n;
    n = 0;
    struct tagged {
        kernel_timer t;
        int tag;
    };
    static tagged ts[3];
    wheel.reset(50);
    for (int i = 0; i < 3; ++i) {
        init_timer(&ts[i].t);
        ts[i].tag = i;
        ts[i].t.expires = 60;
        ts[i].t.data = reinterpret_cast<unsigned long>(&ts[i]);
        // A lambda without captures converts to the plain function pointer, hence the static order
        // and n; the tag is reached through data.
        ts[i].t.function = [](unsigned long d) { order[n++] = reinterpret_cast<tagged*>(d)->tag; };
        file_masked(&ts[i].t);
    }
    wheel.run(60);
    KT_EXPECT_EQ(n, 3);
    for (int i = 0; i < 3; ++i) KT_EXPECT_EQ(order[i], i);
}

KTEST(timer, mod_and_del_report_whether_pending) {
    kernel_timer t;
    init_timer(&t);
    t.function = [](unsigned long) {};
    KT_EXPECT_EQ(del_timer(&t), 0);
    KT_EXPECT_EQ(mod_timer(&t, jiffies + 1000), 0);
    KT_EXPECT(timer_pending(&t));
    KT_EXPECT_EQ(mod_timer(&t, jiffies + 2000), 1);
    KT_EXPECT_EQ(t.expires, jiffies + 2000);
    // The timer is on the stack, so it has to leave the kernel wheel before the test returns.
    KT_EXPECT_EQ(del_timer(&t), 1);
    KT_EXPECT(!timer_pending(&t));
    KT_EXPECT_EQ(del_timer(&t), 0);
}

KTEST(timer, add_of_pending_timer_changes_nothing) {
    kernel_timer t;
    init_timer(&t);
    t.function = [](unsigned long) {};
    t.expires = jiffies + 500;
    add_timer(&t);
    // The neighbour in the slot's list marks the position; filing again with the nearer expiry
    // would change it.
    list_link* where = t.list.prev;
    t.expires = jiffies + 5;
    add_timer(&t);  // reports "bug: kernel timer added twice"
    KT_EXPECT(t.list.prev == where);
    KT_EXPECT_EQ(del_timer(&t), 1);
}
