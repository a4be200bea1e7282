// The decrementer as the system clock: one interrupt per tick, the wall time interpolated
// from the time base between ticks, and the periodic write-back to the battery clock.
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/system.h>
#include <asm/time.h>
#include <tavek/export.h>
#include <tavek/init.h>
#include <tavek/interrupt.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/time.h>
#include <tavek/timer.h>


// Counts elapsed ticks in the decrementer interrupt and turns clock readings into wall time.
// timer_interrupt moves a stamp forward by whole ticks, so a late interrupt still charges each
// tick that has passed. do_gettimeofday adds the scaled time since that stamp to xtime, and
// do_settimeofday subtracts it before storing a new time. time_boot_init has to run first, since
// the tick length, the scale and both stamps get their starting values there.
unsigned long tb_ticks_per_jiffy;
// Microseconds per clock unit as a fraction of 2^32. On the 601, 15000000 ns times 0x418937,
// shifted right by 32, gives 14999, because the fraction is cut off.
unsigned long tb_to_usec_scale;
unsigned long tb_last_tick_stamp;
// A nonzero value keeps timer_interrupt from reloading the decrementer; ticks already due are
// still charged.
unsigned long disarm_decr[1];
long rtc_last_update;
long rtc_utc_offset;

// Upper 32 bits of a 32 x 32 product: the one multiply of the tick-to-microsecond scale.
static inline unsigned long mulhwu(unsigned long a, unsigned long b) {
    return static_cast<unsigned long>(u64(a) * b >> 32);
}

// The interrupted context, at its place in the frame the vector builds.
static unsigned long frame_nip(const exception_frame* f) {
    return reinterpret_cast<const unsigned long*>(f)[32];
}
static unsigned long frame_msr(const exception_frame* f) {
    return reinterpret_cast<const unsigned long*>(f)[33];
}

// The 601 has no time base; its real-time clock counts nanoseconds and wraps at 10^9.
static unsigned long tb_now() { return cpu_has_feature(feature_601) ? get_rtcl() : get_tbl(); }
// Unsigned subtraction covers the 32-bit wrap. On the 601, now = 5 and then = 999999990 give 15
// after the correction. The two readings must lie less than one wrap apart.
static unsigned long tb_delta(unsigned long now, unsigned long then) {
    unsigned long d = now - then;
    if (cpu_has_feature(feature_601) && now < then) d += 1000000000;
    return d;
}
// A stamp moved on by whole ticks stays a reading the clock can give, or the 601's
// differences go wrong once it passes the wrap.
static unsigned long tb_advance(unsigned long stamp, unsigned long ticks) {
    stamp += ticks;
    if (cpu_has_feature(feature_601) && stamp >= 1000000000) stamp -= 1000000000;
    return stamp;
}

constexpr unsigned long MSR_PR_BIT = 0x4000;
constexpr int STA_UNSYNC_BIT = 0x40;

static void profile_tick(exception_frame* regs) {
    if (frame_msr(regs) & MSR_PR_BIT) return;
    if (!profile_counts || !profile_len || !(prof_cpu_mask & 1)) return;
    // One counter covers 2^profile_shift bytes from the kernel base: with a shift of 2, 0xc0001234
    // belongs to counter 0x48d. Addresses past the table share the last counter.
    unsigned long index = (frame_nip(regs) - 0xc0000000) >> profile_shift;
    if (index >= profile_len) index = profile_len - 1;
    __atomic_add_fetch(&profile_counts[index], 1, __ATOMIC_RELAXED);
}

// Every 11 minutes, at half a second past, the battery clock gets the wall time.
static void clock_write_back() {
    if (time_status & STA_UNSYNC_BIT) return;
    // The mark holds the second that was written, one ahead of xtime: after writing 1000, the next
    // try waits for 1659 and writes 1660.
    if (xtime.tv_sec - rtc_last_update < 659) return;
    long usec = xtime.tv_usec;
    if (usec < 990000 - 4999 || usec > 990000 + 4999) return;
    // With xtime one 10 ms tick behind and near 990000 us, the current time is close to the start
    // of the second being written.
    if (jiffies - wall_clock_jiffies != 1) return;
    int ok = ppc_md.clock_write ? ppc_md.clock_write(xtime.tv_sec + 1 + rtc_utc_offset) : -1;
    // A failed write, or a machine without the hook, moves the mark by 60 s, which puts off the
    // next try by a minute.
    if (ok == 0)
        rtc_last_update = xtime.tv_sec + 1;
    else
        rtc_last_update += 60;
}

int timer_interrupt(exception_frame* regs) {
    if (ppc_n_lost_interrupts) do_IRQ(regs);
    unsigned long stamp = irq_stat[0].jiffy_stamp;
    irq_stat[0].hardirq_count++;
    long next;
    // One pass per tick that is due. With 1000 units per tick and 2300 elapsed, next is -1300,
    // then -300, then 700: two ticks are charged and the decrementer is set to 700.
    while ((next = long(tb_ticks_per_jiffy - tb_delta(tb_now(), stamp))) < 0) {
        stamp = tb_advance(stamp, tb_ticks_per_jiffy);
        profile_tick(regs);
        // The count runs through 0 to -1, so a reload value of 99 gives one heartbeat per 100
        // ticks. A reload of 0 turns the heartbeat off.
        if (--irq_stat[0].heartbeat_count == -1 && irq_stat[0].heartbeat_reload) {
            if (ppc_md.heartbeat) ppc_md.heartbeat();
            irq_stat[0].heartbeat_count = irq_stat[0].heartbeat_reload;
        }
        tb_last_tick_stamp = stamp;
        timer_tick(regs);
        clock_write_back();
    }
    if (!disarm_decr[0]) set_dec(u32(next));
    irq_stat[0].hardirq_count--;
    irq_stat[0].jiffy_stamp = stamp;
    if (irq_stat[0].softirq_pending) do_softirq();
    return 1;
}

void do_gettimeofday(timeval* tv) {
    long sec, usec;
    unsigned long delta, lost;
    {
        // The four readings must belong to the same tick; an interrupt between them could count a
        // tick twice or leave it out.
        irq_save_guard guard;
        sec = xtime.tv_sec;
        usec = xtime.tv_usec;
        delta = tb_delta(tb_now(), tb_last_tick_stamp);
        lost = jiffies - wall_clock_jiffies;
    }
    usec += long(mulhwu(tb_to_usec_scale, lost * tb_ticks_per_jiffy + delta));
    while (usec > 999999) {
        usec -= 1000000;
        sec++;
    }
    tv->tv_sec = sec;
    tv->tv_usec = usec;
}

void do_settimeofday(const timeval* tv) {
    irq_save_guard guard;
    unsigned long delta = tb_delta(tb_now(), irq_stat[0].jiffy_stamp) +
                          (jiffies - wall_clock_jiffies) * tb_ticks_per_jiffy;
    long sec = tv->tv_sec;
    // Reading the time adds the elapsed part back. Setting 100 s and 200 us with 5000 us elapsed
    // stores 99 s and 995200 us.
    long usec = tv->tv_usec - long(mulhwu(tb_to_usec_scale, delta));
    while (usec < 0) {
        usec += 1000000;
        sec--;
    }
    xtime.tv_sec = sec;
    xtime.tv_usec = usec;
    // Makes a write-back due from sec + 1, though the unsynchronised flag set below holds it off
    // while it stays set.
    rtc_last_update = sec - 658;
    time_adjust = 0;
    time_status |= STA_UNSYNC_BIT;
    time_state = TIME_ERROR;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
}

static bool gregorian_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void to_tm(long seconds, ppc_tm* tm) {
    static constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    long day = seconds / 86400;
    long rest = seconds % 86400;
    tm->tm_hour = int(rest / 3600);
    tm->tm_min = int(rest % 3600 / 60);
    tm->tm_sec = int(rest % 60);
    // Day 0, 1 January 1970, was a Thursday, which is 4 when Sunday is 0.
    tm->tm_wday = int((day + 4) % 7);
    int year = 1970;
    while (day >= (gregorian_leap(year) ? 366 : 365)) day -= gregorian_leap(year++) ? 366 : 365;
    int month = 0;
    for (;; month++) {
        int len = month_days[month] + (month == 1 && gregorian_leap(year));
        if (day < len) break;
        day -= len;
    }
    tm->tm_mday = int(day + 1);
    // Months run from 1 to 12 and the year is stored in full, unlike the C library's struct tm.
    tm->tm_mon = month + 1;
    tm->tm_year = year;
}

unsigned long time_scale_factor(unsigned long in, unsigned long out) {
    unsigned long m = 0;
    // Builds, from the top bit down, the largest m whose scaled result stays below out; the last
    // step rounds to the nearer value. For in = 1000 and out = 1, m is 4294967.
    for (unsigned long bit = 0x80000000; bit; bit >>= 1)
        if (mulhwu(in, m | bit) < out) m |= bit;
    if (u32(u64(in) * (m + 1)) <= in / 2) m++;
    return m;
}

// Waits for the battery clock's next change of second (at most 2 s), so that the wall time
// starts on a second boundary.
static __init unsigned long read_clock_aligned(unsigned long* stamp) {
    unsigned long t0 = ppc_md.clock_read(), t;
    unsigned long elapsed = 0;
    do {
        unsigned long previous = *stamp;
        *stamp = tb_now();
        // Adding up short steps keeps the total right on the 601, where one difference across more
        // than a second would lose a whole wrap.
        elapsed += tb_delta(*stamp, previous);
        t = ppc_md.clock_read();
    } while (t == t0 && elapsed < 200 * tb_ticks_per_jiffy);
    if (t == t0) printk("Warning: real time clock seems stuck!\n");
    return t;
}

__init void time_boot_init() {
    if (ppc_md.time_setup) rtc_utc_offset = ppc_md.time_setup();
    bool is_601 = cpu_has_feature(feature_601);
    if (is_601) {
        tb_ticks_per_jiffy = 10000000;
        tb_to_usec_scale = 0x418937;
    } else if (ppc_md.decrementer_calibrate) {
        ppc_md.decrementer_calibrate();
    }
    unsigned long stamp = tb_now();
    if (ppc_md.clock_read) {
        unsigned long t = read_clock_aligned(&stamp);
        xtime.tv_sec = long(t);
        xtime.tv_usec = 0;
        rtc_last_update = long(t);
    }
    irq_stat[0].jiffy_stamp = stamp;
    tb_last_tick_stamp = stamp;
    set_dec(u32(tb_ticks_per_jiffy));
    if (rtc_utc_offset) {
        timezone tz = {int(-rtc_utc_offset / 60), 0};
        set_time_and_zone(nullptr, &tz);
    }
}

EXPORT_SYMBOL(tb_ticks_per_jiffy);
EXPORT_SYMBOL(disarm_decr);
EXPORT_SYMBOL(do_gettimeofday);
EXPORT_SYMBOL(do_settimeofday);
EXPORT_SYMBOL(to_tm);
