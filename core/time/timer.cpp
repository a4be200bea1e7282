// Kernel timers and the tick: jiffies, the per-task accounting of each tick, and the timer
// bottom half that advances the wall clock, the load averages and the wheel.
#include "timer_wheel.h"
#include <tavek/sched.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/signal.h>
#include <tavek/time.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <asm/processor.h>
#include <asm/ppc_asm.h>

// Counts ticks in the interrupt and does the slower work in a bottom half. timer_tick raises
// jiffies, charges the tick to the running task and marks TIMER_BH; timer_bottom_half then hands
// the ticks owed since wall_clock_jiffies to the clock and the load averages and runs the wheel up
// to jiffies. The wheel files timers in five levels by distance, moves them down as their tick
// nears and runs them from level 1. A timer's list link tells whether it is pending, so run()
// changes it with interrupts masked.
volatile unsigned long jiffies;
constinit masked<timer_wheel> kernel_timer_wheel;
unsigned long load_average[3];
// Below zero a load sample is due; 500 ticks are 5 s at HZ 100.
static long load_countdown = 500;

namespace {

template <int Slots> void level_reset(timer_wheel_level<Slots>& level, u32 index) {
    level.index = index;
    for (auto& slot : level.slots) list_init(&slot);
}

// Slot a level will cascade next, for a wheel at tick `now`.
u32 next_cascade_index(unsigned long now, int shift) {
    // Rounds up, since the slot of a span already begun has been cascaded: with shift 8, tick 256
    // gives 1 and tick 300 gives 2.
    unsigned long span = 1ul << shift;
    return u32(((now >> shift) + ((now & (span - 1)) != 0)) & 63);
}

}  // namespace

void timer_wheel::reset(unsigned long now) {
    wheel_jiffies = now;
    timer_run_queue = nullptr;
    level_reset(level1, u32(now & 255));
    level_reset(level2, next_cascade_index(now, 8));
    level_reset(level3, next_cascade_index(now, 14));
    level_reset(level4, next_cascade_index(now, 20));
    level_reset(level5, next_cascade_index(now, 26));
}

void timer_wheel::file(kernel_timer* t) {
    // Set while run() calls handlers. A handler that re-arms its timer for now would otherwise
    // land in the slot being emptied and could keep the loop going for ever.
    if (timer_run_queue) {
        list_add_tail(&t->list, timer_run_queue);
        return;
    }
    unsigned long expires = t->expires;
    // Distance from the next tick to run, wrapping with jiffies. At wheel tick 1000 a timer for
    // 1300 is 300 away and goes to level 2 slot 5; the cascade at tick 1280 moves it to level 1
    // slot 20.
    unsigned long d = expires - wheel_jiffies;
    list_link* slot;
    if (d < 1ul << 8)
        slot = &level1.slots[expires & 255];
    else if (d < 1ul << 14)
        slot = &level2.slots[(expires >> 8) & 63];
    else if (d < 1ul << 20)
        slot = &level3.slots[(expires >> 14) & 63];
    else if (d < 1ul << 26)
        slot = &level4.slots[(expires >> 20) & 63];
    else if (long(d) < 0)
        slot = &level1.slots[level1.index];  // already due: the next wheel step runs it
    else
        slot = &level5.slots[(expires >> 26) & 63];
    list_add_tail(&t->list, slot);
}

template <int Slots> void timer_wheel::cascade(timer_wheel_level<Slots>& level) {
    list_link* head = &level.slots[level.index];
    list_link* cur = head->next;
    while (cur != head) {
        list_link* next = cur->next;
        file(container_of(cur, kernel_timer, list));
        cur = next;
    }
    // The entries were relinked elsewhere without being unlinked here, so the head still points at
    // them.
    list_init(head);
    level.index = (level.index + 1) & (Slots - 1);
}

void timer_wheel::run(unsigned long now) {
    irq_save_guard masked;
    while (long(now - wheel_jiffies) >= 0) {
        if (level1.index == 0) {
            cascade(level2);
            // Index 1 after the cascade means slot 0 was just emptied, so this level has gone
            // round and the next one is due.
            if (level2.index == 1) {
                cascade(level3);
                if (level3.index == 1) {
                    cascade(level4);
                    if (level4.index == 1) cascade(level5);
                }
            }
        }
        list_link requeue = LIST_HEAD_INIT(requeue);
        timer_run_queue = &requeue;
        list_link* head = &level1.slots[level1.index];
        while (!list_empty(head)) {
            auto* t = container_of(head->next, kernel_timer, list);
            // Unlinked before the call, so the handler may add the timer again. The function and
            // data are read while interrupts are still masked, before the handler or an interrupt
            // can change them.
            list_del_null(&t->list);
            void (*fn)(unsigned long) = t->function;
            unsigned long data = t->data;
            irq_save_guard::unmasked running;
            fn(data);
        }
        // Cleared, and the wheel stepped on, before the requeued timers are filed: file() would
        // otherwise put them back on requeue without end, and one already due must land in the
        // next slot.
        timer_run_queue = nullptr;
        wheel_jiffies++;
        level1.index = (level1.index + 1) & 255;
        while (!list_empty(&requeue)) {
            auto* t = container_of(requeue.next, kernel_timer, list);
            list_del(&t->list);
            file(t);
        }
    }
}

int timer_wheel::level_of(const kernel_timer* t) const {
    auto within = [t](const list_link* slots, int n) {
        for (int i = 0; i < n; ++i)
            for (const list_link* l = slots[i].next; l != &slots[i]; l = l->next)
                if (l == &t->list) return true;
        return false;
    };
    if (within(level1.slots, 256)) return 1;
    if (within(level2.slots, 64)) return 2;
    if (within(level3.slots, 64)) return 3;
    if (within(level4.slots, 64)) return 4;
    if (within(level5.slots, 64)) return 5;
    return 0;
}

extern "C" void timer_wheel_init() {
    kernel_timer_wheel.with([](timer_wheel& wheel) { wheel.reset(jiffies); });
}

extern "C" void add_timer(kernel_timer* t) {
    void* caller = __builtin_return_address(0);
    kernel_timer_wheel.with([t, caller](timer_wheel& wheel) {
        if (timer_pending(t)) {
            printk("bug: kernel timer added twice at %p.\n", caller);
            return;
        }
        wheel.file(t);
    });
}

extern "C" int mod_timer(kernel_timer* t, unsigned long expires) {
    return kernel_timer_wheel.with([t, expires](timer_wheel& wheel) {
        int was_pending = timer_pending(t);
        if (was_pending) list_del_null(&t->list);
        t->expires = expires;
        wheel.file(t);
        return was_pending;
    });
}

extern "C" int del_timer(kernel_timer* t) {
    return kernel_timer_wheel.with([t](timer_wheel&) {
        // Also 0 for a timer whose handler has begun and not armed it again, since run() unlinks
        // it first.
        if (!timer_pending(t)) return 0;
        list_del_null(&t->list);
        return 1;
    });
}

namespace {

// 2048 per task that runs or waits uninterruptibly; the idle task does not count.
unsigned long active_task_count() {
    unsigned long n = 0;
    for_each_task(p) if (p->state == TASK_RUNNING || p->state == TASK_UNINTERRUPTIBLE) n += 2048;
    return n;
}

void calc_load(unsigned long ticks) {
    static constexpr unsigned long decay[3] = {1884, 2014, 2037};  // 1, 5 and 15 minutes
    load_countdown -= long(ticks);
    if (load_countdown >= 0) return;
    load_countdown += 500;
    // Starting from zero, one runnable task gives the one-minute figure 2048 * 164 >> 11 = 164,
    // about 0.08 with 2048 as 1.
    unsigned long active = active_task_count();
    for (int i = 0; i < 3; ++i)
        load_average[i] = (load_average[i] * decay[i] + active * (2048 - decay[i])) >> 11;
}

}  // namespace

extern "C" void timer_bottom_half() {
    unsigned long ticks;
    {
        irq_save_guard masked;
        ticks = jiffies - wall_clock_jiffies;
        if (ticks) {
            wall_clock_jiffies += ticks;
            wall_time_advance(ticks);
        }
    }
    calc_load(ticks);
    kernel_timer_wheel.with([](timer_wheel& wheel) { wheel.run(jiffies); });
}

extern "C" void task_tick_account(int user_tick) {
    task_struct* p = current;
    long u = user_tick ? 1 : 0;
    long s = 1 - u;

    p->cpu_user_ticks += u;
    p->cpu_system_ticks += s;
    p->user_ticks += u;
    p->system_ticks += s;

    unsigned long used = (unsigned long)(p->user_ticks + p->system_ticks);
    unsigned long seconds = used / HZ;
    if (seconds > p->limits[RLIMIT_CPU].rlim_cur) {
        // Sent once a second past the soft limit: with a limit of 10 s the first signal comes at
        // 11 s of use.
        if (used % HZ == 0) send_kernel_signal(SIGXCPU, p);
        if (seconds > p->limits[RLIMIT_CPU].rlim_max) send_kernel_signal(SIGKILL, p);
    }

    if (p->itimer_virt_value && u) {
        // Reaching 0 reloads the interval, and an interval of 0 leaves the timer off.
        if (--p->itimer_virt_value == 0) {
            p->itimer_virt_value = p->itimer_virt_incr;
            send_kernel_signal(SIGVTALRM, p);
        }
    }
    if (p->itimer_prof_value) {
        if (--p->itimer_prof_value == 0) {
            p->itimer_prof_value = p->itimer_prof_incr;
            send_kernel_signal(SIGPROF, p);
        }
    }

    if (p->pid) {
        if (--p->counter <= 0) {
            p->counter = 0;
            if (p->policy != SCHED_FIFO) p->resched_needed = 1;
        }
        if (p->nice > 0)
            kstat.cpu_nice += unsigned(u);
        else
            kstat.cpu_user += unsigned(u);
        kstat.cpu_system += unsigned(s);
    } else if (irq_stat[0].bh_count || irq_stat[0].hardirq_count > 1) {
        // For the idle task, only ticks that hit a bottom half or another interrupt count as
        // system time; the tick's own interrupt accounts for the first hardirq_count.
        kstat.cpu_system += unsigned(s);
    }
}

extern "C" void timer_tick(exception_frame* frame) {
    // The frame's machine state word, as the entry code lays the frame out.
    auto msr = reinterpret_cast<const unsigned long*>(frame)[(_MSR - GPR0) / 4];
    jiffies = jiffies + 1;
    task_tick_account((msr & MSR_PR) ? 1 : 0);
    mark_bh(TIMER_BH);
    if (!list_empty(&tq_timer)) mark_bh(TQUEUE_BH);
}

EXPORT_SYMBOL(jiffies);
EXPORT_SYMBOL(add_timer);
EXPORT_SYMBOL(mod_timer);
EXPORT_SYMBOL(del_timer);
