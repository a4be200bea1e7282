// Wall-clock ticks with the adjtime slew and the NTP second, adjtimex's checks, the interval
// timers and alarm. Every test puts the clock state it touched back.
#include "tests/signal/ktest/signal_fixture.h"
#include <tavek/time.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/interrupt.h>
#include <tavek/timer.h>
#include <asm/system.h>

namespace {

struct clock_state {
    timeval x;
    int state, status;
    long offset, adjust, adj, phase, freq, maxerror, esterror, constant;
};

clock_state saved;

// The tests change the clock with interrupts masked so no tick of the real clock interferes.
unsigned long clock_take() {
    unsigned long flags;
    __save_flags_ptr(&flags);
    __cli();
    saved = {{xtime.tv_sec, xtime.tv_usec}, time_state, time_status, time_offset, time_adjust,
             time_adj, time_phase, time_freq, time_maxerror, time_esterror, time_constant};
    return flags;
}

void clock_give_back(unsigned long flags) {
    xtime.tv_sec = saved.x.tv_sec;
    xtime.tv_usec = saved.x.tv_usec;
    time_state = saved.state;
    time_status = saved.status;
    time_offset = saved.offset;
    time_adjust = saved.adjust;
    time_adj = saved.adj;
    time_phase = saved.phase;
    time_freq = saved.freq;
    time_maxerror = saved.maxerror;
    time_esterror = saved.esterror;
    time_constant = saved.constant;
    __restore_flags(flags);
}

}  // namespace

KTEST(time, ticks_advance_wall_clock_with_slew) {
    unsigned long flags = clock_take();
    time_adj = 0;
    time_phase = 0;
    xtime.tv_sec = 1000;
    xtime.tv_usec = 0;
    time_adjust = 12;  // µs still to slew in
    wall_time_advance(3);
    long usec = xtime.tv_usec;
    long left = time_adjust;
    clock_give_back(flags);
    KT_EXPECT_EQ(usec, 3 * 10000 + 5 + 5 + 2);
    KT_EXPECT_EQ(left, 0);
}

KTEST(time, second_boundary_carries_and_inserts_leap_second_at_midnight) {
    unsigned long flags = clock_take();
    time_adj = 0;
    time_phase = 0;
    time_adjust = 0;
    time_offset = 0;
    time_status = STA_INS;
    time_state = TIME_OK;
    xtime.tv_sec = 86400 * 3 - 1;
    xtime.tv_usec = 995000;
    wall_time_advance(1);  // reaches midnight: OK -> insert pending
    long sec1 = xtime.tv_sec, usec1 = xtime.tv_usec;
    int state1 = time_state;
    xtime.tv_sec = 86400 * 4 - 1;
    xtime.tv_usec = 995000;
    wall_time_advance(1);
    long sec2 = xtime.tv_sec;
    int state2 = time_state;
    clock_give_back(flags);
    KT_EXPECT_EQ(sec1, 86400 * 3);
    KT_EXPECT_EQ(usec1, 5000);
    KT_EXPECT_EQ(state1, TIME_INS);
    KT_EXPECT_EQ(sec2, 86400 * 4 - 1);  // 23:59:60 repeats the second
    KT_EXPECT_EQ(state2, TIME_OOP);
}

KTEST(time, adjtimex_checks) {
    unsigned long saved_caps = current->caps_effective;
    current->caps_effective &= ~(1ul << 25);
    timex tx = {};
    tx.modes = 0;
    int read_only = adjtimex_apply(&tx);
    KT_EXPECT(read_only >= 0);
    KT_EXPECT_EQ(tx.tick, 10000);
    tx.modes = ADJ_STATUS;
    KT_EXPECT_EQ(adjtimex_apply(&tx), -EPERM);
    current->caps_effective = saved_caps;

    static const struct {
        u32 modes;
        long offset;
        long tick;
    } invalid[] = {
        {ADJ_OFFSET_SINGLESHOT | ADJ_STATUS, 0, 10000},
        {ADJ_OFFSET, 512000, 10000},
        {ADJ_OFFSET, -512000, 10000},
        {ADJ_TICK, 0, 8999},
        {ADJ_TICK, 0, 11001},
    };
    for (const auto& c : invalid) {
        tx = {};
        tx.modes = c.modes;
        tx.offset = c.offset;
        tx.tick = c.tick;
        KT_EXPECT_EQ(adjtimex_apply(&tx), -EINVAL);
    }

    // A refused frequency is reported as such, even while the clock is unsynchronised.
    unsigned long flags = clock_take();
    long freq_before = time_freq;
    __restore_flags(flags);
    tx = {};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = MAXFREQ + 1;
    KT_EXPECT_EQ(adjtimex_apply(&tx), -EINVAL);
    KT_EXPECT_EQ(time_freq, freq_before);

    // The one-shot offset comes back as the slew that was pending before.
    flags = clock_take();
    time_adjust = 77;
    __restore_flags(flags);
    tx = {};
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = 1234;
    adjtimex_apply(&tx);
    KT_EXPECT_EQ(tx.offset, 77);
    KT_EXPECT_EQ(time_adjust, 1234);
    irq_save_guard masked;
    time_adjust = saved.adjust;
}

KTEST(time, virtual_timer_counts_only_user_ticks_after_the_current_one) {
    task_struct* self = current;
    itimerval one_tick = {{0, 10000}, {0, 10000}};
    KT_EXPECT_EQ(itimer_set(1, &one_tick, nullptr), 0);
    KT_EXPECT_EQ(self->itimer_virt_value, 2ul);
    {
        irq_save_guard masked;
        task_tick_account(0);  // a system tick does not count
        KT_EXPECT_EQ(self->itimer_virt_value, 2ul);
        task_tick_account(1);
        task_tick_account(1);  // expired: reloaded from the interval
        KT_EXPECT_EQ(self->itimer_virt_value, 1ul);
    }
    itimerval off = {};
    itimerval old;
    KT_EXPECT_EQ(itimer_set(1, &off, &old), 0);
    KT_EXPECT_EQ(old.it_interval.tv_usec, 10000);
    KT_EXPECT_EQ(itimer_set(3, &off, nullptr), -EINVAL);
    KT_EXPECT_EQ(itimer_get(3, &old), -EINVAL);
}

// Virtual and profiling values past 42949671 s wrapped to 0 and disarmed the timer, and a
// tv_usec outside a second was taken.
KTEST(time, itimer_long_values_saturate_and_bad_usec_is_refused) {
    task_struct* self = current;
    const long huge_seconds[] = {42949672, 0x7fffffff};
    const int counted[] = {1, 2}, every[] = {0, 1, 2};
    for (int which : counted) {
        for (long sec : huge_seconds) {
            itimerval v = {{sec, 0}, {sec, 999999}};
            KT_EXPECT_EQ(itimer_set(which, &v, nullptr), 0);
            unsigned long value = which == 1 ? self->itimer_virt_value : self->itimer_prof_value;
            unsigned long interval = which == 1 ? self->itimer_virt_incr : self->itimer_prof_incr;
            KT_EXPECT_EQ(value, 2147483648ul);
            KT_EXPECT_EQ(interval, 2147483647ul);
        }
    }
    itimerval armed = {{0, 0}, {1, 0}};
    const timeval bad[] = {{0, -1}, {0, 1000000}, {5, 0x7fffffff}};
    for (int which : every) {
        KT_EXPECT_EQ(itimer_set(which, &armed, nullptr), 0);
        for (const timeval& b : bad) {
            itimerval as_value = {{0, 0}, b}, as_interval = {b, {1, 0}};
            KT_EXPECT_EQ(itimer_set(which, &as_value, nullptr), -EINVAL);
            KT_EXPECT_EQ(itimer_set(which, &as_interval, nullptr), -EINVAL);
        }
        itimerval now;
        KT_EXPECT_EQ(itimer_get(which, &now), 0);
        KT_EXPECT(now.it_value.tv_sec == 1 || (now.it_value.tv_sec == 0 && now.it_value.tv_usec > 0));
        itimerval off = {};
        itimer_set(which, &off, nullptr);
    }
}

KTEST(time, alarm_zero_cancels_and_reports_rounded_up_seconds) {
    task_struct* self = current;
    KT_EXPECT_EQ(sys_alarm(5), 0);
    KT_EXPECT(timer_pending(&self->itimer_real_timer));
    itimerval now;
    itimer_get(0, &now);
    KT_EXPECT(now.it_value.tv_sec <= 5);
    KT_EXPECT_EQ(sys_alarm(0), 5);  // a part second left counts as a whole one
    KT_EXPECT(!timer_pending(&self->itimer_real_timer));
    itimer_get(0, &now);
    KT_EXPECT_EQ(now.it_value.tv_sec, 0);
    KT_EXPECT_EQ(now.it_value.tv_usec, 0);
}

KTEST(time, clock_calls_read_freely_and_set_only_with_the_capability) {
    long seconds = -1;
    long result = sys_time(&seconds);
    KT_EXPECT_EQ(result, seconds);
    KT_EXPECT(sys_time(nullptr) >= seconds);

    timeval tv = {-1, -1};
    timezone tz = {-1, -1};
    KT_EXPECT_EQ(sys_gettimeofday(&tv, &tz), 0);
    KT_EXPECT(tv.tv_sec >= seconds && tv.tv_usec >= 0 && tv.tv_usec < 1000000);
    KT_EXPECT_EQ(tz.tz_minuteswest, sys_tz.tz_minuteswest);

    unsigned long saved_caps = current->caps_effective;
    current->caps_effective &= ~(1ul << 25);
    KT_EXPECT_EQ(sys_stime(&seconds), -EPERM);
    KT_EXPECT_EQ(sys_settimeofday(&tv, nullptr), -EPERM);
    timex tx = {};
    tx.modes = ADJ_TICK;
    tx.tick = 10000;
    KT_EXPECT_EQ(adjtimex_apply(&tx), -EPERM);
    current->caps_effective = saved_caps;
    KT_EXPECT_EQ(sys_time(reinterpret_cast<long*>(0x7ffffffe)), -EFAULT);
}

// Every 500 ticks of wall time each load average moves toward 2048 per running or
// uninterruptible task (the idle task aside) by its own decay.
KTEST(time, load_averages_decay_toward_the_active_count_every_500_ticks) {
    static constexpr unsigned long decay[3] = {1884, 2014, 2037};
    const unsigned long start[3] = {0, 3 * 2048, 100000};
    unsigned long kept[3];
    local_bh_disable();
    unsigned long flags = clock_take();
    unsigned long active = 0;
    for_each_task(p) if (p->state == TASK_RUNNING || p->state == TASK_UNINTERRUPTIBLE) active += 2048;
    for (int i = 0; i < 3; i++) {
        kept[i] = load_average[i];
        load_average[i] = start[i];
    }
    unsigned long saved_wall = wall_clock_jiffies;
    unsigned long now = jiffies;
    wall_clock_jiffies = now - 500;
    timer_bottom_half();
    KT_EXPECT_EQ(wall_clock_jiffies, now);
    for (int i = 0; i < 3; i++) {
        KT_EXPECT_EQ(load_average[i], (start[i] * decay[i] + active * (2048 - decay[i])) >> 11);
        load_average[i] = kept[i];
    }
    wall_clock_jiffies = saved_wall;
    clock_give_back(flags);
    local_bh_enable();
}

// A time constant of 40 was taken, and the clock loop then shifted by 32 bits or more.
KTEST(time, adjtimex_time_constant_stays_in_the_shifts_range) {
    unsigned long flags = clock_take();
    __restore_flags(flags);
    const struct {
        long constant;
        int result_sign;  // -1: refused
    } cases[] = {{-1, -1}, {11, -1}, {16, -1}, {40, -1}, {0x7fffffff, -1}, {0, 0}, {10, 0}};
    for (const auto& c : cases) {
        long before = time_constant;
        timex tx = {};
        tx.modes = ADJ_TIMECONST;
        tx.constant = c.constant;
        int r = adjtimex_apply(&tx);
        if (c.result_sign < 0) {
            KT_EXPECT_EQ(r, -EINVAL);
            KT_EXPECT_EQ(time_constant, before);
        } else {
            KT_EXPECT(r >= 0);
            KT_EXPECT_EQ(time_constant, c.constant);
        }
    }
    irq_save_guard masked;
    time_constant = saved.constant;
}

// settimeofday stored a tv_usec of two seconds, and multiplied any zone by 60 unchecked.
KTEST(time, settimeofday_refuses_a_bad_time_or_zone_and_changes_nothing) {
    timezone kept_tz = sys_tz;
    unsigned long flags = clock_take();
    long before = xtime.tv_sec;
    const timeval bad_times[] = {{1000, 2000000}, {1000, 1000000}, {1000, -1}};
    for (const timeval& tv : bad_times) {
        KT_EXPECT_EQ(set_time_and_zone(&tv, nullptr), -EINVAL);
        timezone fine = {0, 0};
        KT_EXPECT_EQ(set_time_and_zone(&tv, &fine), -EINVAL);
    }
    const timezone bad_zones[] = {{24 * 60 + 1, 0}, {-24 * 60 - 1, 0}, {0x7fffffff, 0}};
    for (const timezone& tz : bad_zones) KT_EXPECT_EQ(set_time_and_zone(nullptr, &tz), -EINVAL);
    KT_EXPECT(xtime.tv_sec - before <= 1);
    KT_EXPECT_EQ(sys_tz.tz_minuteswest, kept_tz.tz_minuteswest);
    clock_give_back(flags);
}

// Until the first time zone arrives the clock runs in local time: that first zone, given
// without a time, moves the clock by its offset; later zones only change the zone.
KTEST(time, first_time_zone_alone_warps_the_clock_once) {
    timezone kept_tz = sys_tz;
    unsigned long flags = clock_take();
    long before = xtime.tv_sec;
    timezone first = {60, 0}, second = {-120, 1};
    KT_EXPECT_EQ(set_time_and_zone(nullptr, &first), 0);
    KT_EXPECT_EQ(xtime.tv_sec - before, 3600);
    KT_EXPECT_EQ(set_time_and_zone(nullptr, &second), 0);
    KT_EXPECT_EQ(xtime.tv_sec - before, 3600);
    KT_EXPECT_EQ(sys_tz.tz_minuteswest, -120);
    KT_EXPECT_EQ(sys_tz.tz_dsttime, 1);
    sys_tz = kept_tz;
    clock_give_back(flags);
}

// CPU time past the current limit brings SIGXCPU at each whole second, and SIGKILL once it
// is also past the maximum.
KTEST(time, cpu_time_limit_sends_sigxcpu_each_second_and_sigkill_past_the_maximum) {
    struct {
        unsigned long ticks_before;
        bool xcpu, kill;
    } cases[] = {
        {99, false, false},   // 1 s: at the limit, not past it
        {250, false, false},  // past it, between seconds
        {199, true, false},   // 2 s: past the limit, at the maximum
        {299, true, true},    // 3 s: past both
    };
    task_struct* self = current;
    rlimit kept_limit = self->limits[RLIMIT_CPU];
    long kept_user = self->user_ticks, kept_system = self->system_ticks;
    long kept_counter = self->counter;
    int kept_resched = self->resched_needed;
    for (auto& c : cases) {
        current_signal_state state;
        irq_save_guard masked;
        self->limits[RLIMIT_CPU] = {1, 2};
        self->user_ticks = long(c.ticks_before);
        self->system_ticks = 0;
        task_tick_account(0);
        KT_EXPECT_EQ(sigset_has_signal(self->pending.signal, SIGXCPU), c.xcpu);
        KT_EXPECT_EQ(sigset_has_signal(self->pending.signal, SIGKILL), c.kill);
        self->limits[RLIMIT_CPU] = kept_limit;
    }
    irq_save_guard masked;
    self->user_ticks = kept_user;
    self->system_ticks = kept_system;
    self->counter = kept_counter;
    self->resched_needed = kept_resched;
}
