// Calendar conversion, the tick-to-microsecond scale, the wall-time interpolation across a
// second, and the calibrated constants of this boot.
#include <amiga/amiga_hooks.h>
#include <asm/machdep.h>
#include <ruze/ruze.h>
#include <asm/system.h>
#include <asm/time.h>
#include <tavek/init.h>
#include <tavek/interrupt.h>
#include <tavek/irq.h>
#include <tavek/ktest.h>
#include <tavek/time.h>
#include <tavek/timer.h>
#include "clock_reading.h"

KTEST(amiga_time, to_tm_dates) {
    struct {
        long seconds;
        int year, mon, mday, hour, min, sec, wday;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {951782400, 2000, 2, 29, 0, 0, 0, 2},
        {951868799, 2000, 2, 29, 23, 59, 59, 2},
        {951868800, 2000, 3, 1, 0, 0, 0, 3},
        {2147483647, 2038, 1, 19, 3, 14, 7, 2},
        {1104537600, 2005, 1, 1, 0, 0, 0, 6},
    };
    for (auto& c : cases) {
        ppc_tm tm;
        to_tm(c.seconds, &tm);
        KT_EXPECT_EQ(tm.tm_year, c.year);
        KT_EXPECT_EQ(tm.tm_mon, c.mon);
        KT_EXPECT_EQ(tm.tm_mday, c.mday);
        KT_EXPECT_EQ(tm.tm_hour, c.hour);
        KT_EXPECT_EQ(tm.tm_min, c.min);
        KT_EXPECT_EQ(tm.tm_sec, c.sec);
        KT_EXPECT_EQ(tm.tm_wday, c.wday);
    }
}

// The multiplier is the integer nearest to 2^32 x out / in.
KTEST(amiga_time, scale_factor_is_nearest) {
    struct {
        unsigned long in, out, want;
    } cases[] = {
        {16666667, 1000000, 257698033},
        {16666666, 1000000, 257698048},
        {25000000, 1000000, 171798692},
        {33333333, 1000000, 128849020},
        {1000000000, 1000000, 4294967},
    };
    for (auto& c : cases) KT_EXPECT_EQ(time_scale_factor(c.in, c.out), c.want);
}

KTEST(amiga_time, gettimeofday_carries_into_the_next_second) {
    irq_save_guard guard;
    timeval saved = {xtime.tv_sec, xtime.tv_usec};
    unsigned long saved_stamp = tb_last_tick_stamp;
    unsigned long saved_wall = wall_clock_jiffies;
    xtime.tv_sec = 1000;
    xtime.tv_usec = 999990;
    wall_clock_jiffies = jiffies;
    // 15 µs of time base before now
    tb_last_tick_stamp = clock_test::ago(tb_ticks_per_jiffy * 15 / 10000);
    timeval tv;
    do_gettimeofday(&tv);
    KT_EXPECT_EQ(tv.tv_sec, 1001);
    KT_EXPECT(tv.tv_usec >= 5 && tv.tv_usec < 50);
    xtime.tv_sec = saved.tv_sec;
    xtime.tv_usec = saved.tv_usec;
    tb_last_tick_stamp = saved_stamp;
    wall_clock_jiffies = saved_wall;
}

KTEST(amiga_time, calibration_constants) {
    KT_EXPECT(tb_ticks_per_jiffy != 0);
    // one tick is 10000 µs on the scale the calibration derived
    unsigned long us = (unsigned long)((unsigned long long)tb_ticks_per_jiffy * tb_to_usec_scale >> 32);
    KT_EXPECT(us >= 9999 && us <= 10000);
}

KTEST(amiga_time, ticks_advance) {
    unsigned long start = jiffies;
    for (long i = 0; i < 50000000 && jiffies - start < 3; i++) {
    }
    KT_EXPECT(jiffies - start >= 3);
}

// An interrupt 25 ms late runs the tick twice and leaves the next tick 5 ms away.
KTEST(amiga_time, late_tick_catches_up) {
    static unsigned long frame[48];  // a kernel-mode frame: msr 0
    irq_save_guard guard;
    unsigned long tick = tb_ticks_per_jiffy;
    unsigned long stamp = clock_test::ago(tick * 25 / 10);
    irq_stat[0].jiffy_stamp = stamp;
    unsigned long j0 = jiffies;
    timer_interrupt(reinterpret_cast<exception_frame*>(frame));
    KT_EXPECT_EQ(jiffies - j0, 2);
    KT_EXPECT_EQ(irq_stat[0].jiffy_stamp, clock_test::later(stamp, 2 * tick));
    KT_EXPECT_EQ(tb_last_tick_stamp, clock_test::later(stamp, 2 * tick));
}

// Setting the clock makes it unsynchronised and schedules the battery write-back for the
// next test of the 11-minute rule.
KTEST(amiga_time, settimeofday_marks_the_clock_unsynchronised) {
    timeval before, set = {1500000000, 250000}, after;
    do_gettimeofday(&before);
    do_settimeofday(&set);
    do_gettimeofday(&after);
    KT_EXPECT_EQ(after.tv_sec, 1500000000);
    KT_EXPECT(after.tv_usec >= 250000 && after.tv_usec < 260000);
    KT_EXPECT(time_status & STA_UNSYNC);
    KT_EXPECT_EQ(time_state, TIME_ERROR);
    KT_EXPECT_EQ(time_maxerror, NTP_PHASE_LIMIT);
    KT_EXPECT_EQ(time_esterror, NTP_PHASE_LIMIT);
    KT_EXPECT_EQ(time_adjust, 0);
    KT_EXPECT_EQ(rtc_last_update, 1500000000 - 658);
    do_settimeofday(&before);
}

namespace {

// One tick, late by a tick and a half, from a frame with the given program counter and
// machine state.
void one_tick_from(unsigned long nip, unsigned long msr) {
    static unsigned long frame[48];
    frame[32] = nip;
    frame[33] = msr;
    irq_stat[0].jiffy_stamp = clock_test::ago(tb_ticks_per_jiffy * 3 / 2);
    timer_interrupt(reinterpret_cast<exception_frame*>(frame));
}

unsigned long written_seconds;
int write_calls;
int write_result;
int record_clock_write(unsigned long seconds) {
    written_seconds = seconds;
    write_calls++;
    return write_result;
}

}  // namespace

// Kernel program counters count in their bucket, those past the profiled text in the last
// one; user mode and a cleared processor bit count nothing.
KTEST(amiga_time, profile_counts_kernel_ticks_and_clamps_to_the_last_counter) {
    unsigned long counts[4] = {};
    irq_save_guard guard;
    unsigned long* saved_counts = profile_counts;
    unsigned long saved_len = profile_len, saved_shift = profile_shift, saved_mask = prof_cpu_mask;
    profile_counts = counts;
    profile_len = 4;
    profile_shift = 12;
    one_tick_from(0xc0000000 + 0x1234, 0);
    one_tick_from(0xc0000000 + 0x100000, 0);
    one_tick_from(0xc0000000 + 0x2000, 0x4000);  // user mode
    prof_cpu_mask = 0;
    one_tick_from(0xc0000000 + 0x2000, 0);
    profile_counts = saved_counts;
    profile_len = saved_len;
    profile_shift = saved_shift;
    prof_cpu_mask = saved_mask;
    KT_EXPECT_EQ(counts[0], 0);
    KT_EXPECT_EQ(counts[1], 1);
    KT_EXPECT_EQ(counts[2], 0);
    KT_EXPECT_EQ(counts[3], 1);
}

// The battery clock gets the next second only when the clock is synchronised, 659 s have
// passed since the last write and the tick falls 10 ms before a second; a failed write is
// tried again a minute later.
KTEST(amiga_time, battery_clock_write_back_rule) {
    struct {
        int status;
        long usec;
        long since_last;
        int result;
        int calls;
        long last_update_from_now;  // the new rtc_last_update less the seconds of the tick
    } cases[] = {
        {0, 990000, 659, 0, 1, 1},
        {0, 985001, 700, 0, 1, 1},
        {0, 994999, 659, 0, 1, 1},
        {0, 990000, 659, -1, 1, -659 + 60},
        {0, 990000, 658, 0, 0, -658},
        {0, 985000, 659, 0, 0, -659},
        {0, 995000, 659, 0, 0, -659},
        {STA_UNSYNC, 990000, 700, 0, 0, -700},
    };
    irq_save_guard guard;
    timeval saved = {xtime.tv_sec, xtime.tv_usec};
    int saved_status = time_status;
    long saved_last = rtc_last_update;
    auto saved_write = ppc_md.clock_write;
    ppc_md.clock_write = record_clock_write;
    for (auto& c : cases) {
        const long sec = 1500000000;
        xtime.tv_sec = sec;
        xtime.tv_usec = c.usec;
        wall_clock_jiffies = jiffies;
        time_status = c.status;
        rtc_last_update = sec - c.since_last;
        write_calls = 0;
        write_result = c.result;
        one_tick_from(0xc0000000, 0);
        KT_EXPECT_EQ(write_calls, c.calls);
        if (c.calls) KT_EXPECT_EQ(written_seconds, sec + 1 + rtc_utc_offset);
        KT_EXPECT_EQ(rtc_last_update - sec, c.last_update_from_now);
    }
    ppc_md.clock_write = saved_write;
    time_status = saved_status;
    rtc_last_update = saved_last;
    xtime.tv_sec = saved.tv_sec;
    xtime.tv_usec = saved.tv_usec;
}

namespace {

struct led_event {
    int call;
    int on;
};
led_event led_events[64];
int led_event_count;
int led_call;

void record_led(int on) {
    if (led_event_count < 64) led_events[led_event_count++] = {led_call, on};
}

}  // namespace

// The heartbeat's double blink: bright for 7 calls at the start of a period and again a
// quarter in, each period 0x150000 / (5 x load + 0x3800) + 30 calls long plus one, so it
// quickens as the one-minute load rises.
KTEST(amiga_time, heartbeat_period_follows_the_load) {
    struct {
        unsigned long load;
        int dash, cycle;
    } cases[] = {{0, 31, 127}, {2048, 21, 87}, {4 * 2048, 13, 55}};
    irq_save_guard guard;
    auto kept_hook = amiga_hook_heartbeat;
    unsigned long kept_load = load_average[0];
    amiga_hook_heartbeat = record_led;
    for (auto& c : cases) {
        load_average[0] = c.load;
        led_event_count = 0;
        // Long enough to end the period the previous load set and run three of this one.
        for (led_call = 0; led_call < 128 + 3 * c.cycle; led_call++) ruze_led_heartbeat();
        KT_EXPECT(led_event_count >= 8);
        // The last four bright calls, each followed by a dim one 7 calls later.
        int bright[4], found = 0;
        for (int i = led_event_count - 1; i >= 0 && found < 4; i--)
            if (led_events[i].on) bright[3 - found++] = i;
        KT_EXPECT_EQ(found, 4);
        if (found < 4) continue;
        for (int k = 0; k < 4; k++) {
            int i = bright[k];
            if (i + 1 < led_event_count) {
                KT_EXPECT_EQ(led_events[i + 1].on, 0);
                KT_EXPECT_EQ(led_events[i + 1].call - led_events[i].call, 7);
            }
        }
        int gap1 = led_events[bright[2]].call - led_events[bright[1]].call;
        int gap2 = led_events[bright[3]].call - led_events[bright[2]].call;
        KT_EXPECT_EQ(gap1 + gap2, c.cycle);
        KT_EXPECT(gap1 == c.dash || gap2 == c.dash);
    }
    amiga_hook_heartbeat = kept_hook;
    load_average[0] = kept_load;
}
