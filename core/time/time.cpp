// Wall-clock time: xtime advanced tick by tick with the adjtime slew and the phase-locked
// loop of the NTP kernel clock model, and the calls that read and set the clock.
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <asm/uaccess.h>

// Moves xtime forward and steers its rate. wall_time_advance adds the owed ticks one by one, each
// with its share of the adjtime slew and of the fractional correction time_adj. When the
// microseconds reach a million it carries one second and calls ntp_second_overflow, which handles
// leap seconds and works out time_adj for the ticks of the next second. The state is plain shared
// variables, which the timer bottom half advances with interrupts masked.
volatile timeval xtime;
timezone sys_tz;
// The jiffy up to which xtime has been advanced; jiffies minus this is the number of ticks still
// owed.
unsigned long wall_clock_jiffies;

int time_state = TIME_OK;
int time_status = STA_UNSYNC;
long time_offset;
long time_constant = 2;
long time_tolerance = MAXFREQ;
long time_precision = 1;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
// Correction still too small for xtime, in units of 1 / 2^SHIFT_SCALE microsecond.
long time_phase;
long time_freq;
long time_adj;
long time_reftime;
long time_adjust;
long tick = 1000000 / HZ;
long tickadj = 5;
long pps_offset;
long pps_jitter = 800;
long pps_freq;
long pps_stabil = MAXFREQ;
long pps_valid = 120;
long pps_shift = 2;
long pps_jitcnt, pps_calcnt, pps_errcnt, pps_stbcnt;

namespace {

// Right shift that treats negative values as the negated shift of their magnitude.
inline long shift_right_symmetric(long v, int n) { return v < 0 ? -((-v) >> n) : v >> n; }

void wall_time_tick() {
    long step = 0;
    if (time_adjust) {
        step = time_adjust;
        // At most tickadj per tick, so a remaining slew of 12 us with tickadj 5 goes in as 5, 5
        // and 2.
        if (step > tickadj) step = tickadj;
        if (step < -tickadj) step = -tickadj;
        time_adjust -= step;
    }
    xtime.tv_usec = xtime.tv_usec + tick + step;

    time_phase += time_adj;
    // Only whole microseconds move to xtime; the fraction stays for later ticks.
    if (time_phase <= -(1l << SHIFT_SCALE)) {
        long k = (-time_phase) >> SHIFT_SCALE;
        time_phase += k << SHIFT_SCALE;
        xtime.tv_usec = xtime.tv_usec - k;
    } else if (time_phase >= (1l << SHIFT_SCALE)) {
        long k = time_phase >> SHIFT_SCALE;
        time_phase -= k << SHIFT_SCALE;
        xtime.tv_usec = xtime.tv_usec + k;
    }
}

}  // namespace

extern "C" void ntp_second_overflow() {
    time_maxerror += time_tolerance >> 16;
    if (time_maxerror > NTP_PHASE_LIMIT) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    }

    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS)
            time_state = TIME_INS;
        else if (time_status & STA_DEL)
            time_state = TIME_DEL;
        break;
    case TIME_INS:
        // tv_sec has just reached midnight, so stepping it back repeats the last second of the
        // day.
        if (xtime.tv_sec % 86400 == 0) {
            xtime.tv_sec = xtime.tv_sec - 1;
            time_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if ((xtime.tv_sec + 1) % 86400 == 0) {
            xtime.tv_sec = xtime.tv_sec + 1;
            time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP: time_state = TIME_WAIT; break;
    case TIME_WAIT:
        // Waits for the request bits to be cleared; going back to TIME_OK with them set would arm
        // the same leap again.
        if (!(time_status & (STA_INS | STA_DEL))) time_state = TIME_OK;
        break;
    default: break;
    }

    // Phase: a fraction of the remaining offset is slewed in over the next second.
    long ltemp = time_offset < 0 ? -time_offset : time_offset;
    // In PLL mode a fraction of the offset goes in each second, 1/256 with time_constant 2; in FLL
    // mode all of it does, up to the cap below.
    if (!(time_status & STA_FLL)) ltemp >>= 6 + time_constant;
    if (ltemp > (MAXPHASE / 16) << SHIFT_UPDATE) ltemp = (MAXPHASE / 16) << SHIFT_UPDATE;
    if (time_offset < 0) {
        time_offset += ltemp;
        time_adj = -(ltemp << 3);
    } else {
        time_offset -= ltemp;
        time_adj = ltemp << 3;
    }

    if (++pps_valid == 120) {
        pps_jitter = 800;
        pps_stabil = MAXFREQ;
        time_status &= ~(STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR);
    }
    long f = time_freq + pps_freq;
    time_adj += shift_right_symmetric(f, 1);

    // The model assumes 128 ticks a second; scale by 128/100 = 1 + 1/4 + 1/32 (near enough).
    time_adj += shift_right_symmetric(time_adj, 2) + shift_right_symmetric(time_adj, 5);
}

extern "C" void wall_time_advance(unsigned long ticks) {
    while (ticks--) wall_time_tick();
    if (xtime.tv_usec >= 1000000) {
        xtime.tv_usec = xtime.tv_usec - 1000000;
        xtime.tv_sec = xtime.tv_sec + 1;
        ntp_second_overflow();
    }
}
