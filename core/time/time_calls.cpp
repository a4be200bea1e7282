// The calls that read and set the wall clock and tune its NTP model.
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <asm/uaccess.h>

namespace {

// Implements the system calls that read, set and tune the clock state kept in shared variables
// such as xtime, time_offset and time_freq. adjtimex_apply checks the privilege and the ranges of
// offset and tick, then masks interrupts while apply_modes stores the requested fields, with
// update_offset feeding a new offset to the loop, and while the record is filled with the
// resulting state. Setting the clock needs CAP_SYS_TIME, and user memory is copied in before
// anything changes.
inline long shift_right_symmetric(long v, int n) { return v < 0 ? -((-v) >> n) : v >> n; }

// Non-zero when the clock is unsynchronised or in error, or when a PPS input in use has no signal,
// shows jitter while it steers time, or shows wander or errors while it steers frequency.
int clock_error_state() {
    int s = time_status;
    return (s & (STA_UNSYNC | STA_CLOCKERR)) ||
           ((s & (STA_PPSFREQ | STA_PPSTIME)) && !(s & STA_PPSSIGNAL)) ||
           ((s & (STA_PPSTIME | STA_PPSJITTER)) == (STA_PPSTIME | STA_PPSJITTER)) ||
           ((s & STA_PPSFREQ) && (s & (STA_PPSWANDER | STA_PPSERROR)));
}

// A new phase offset for the PLL or FLL, which also steers the frequency. Returns
// TIME_ERROR when the interval since the last update is outside the loop's range.
int update_offset(long offset, int result) {
    long ltemp = offset;
    if ((time_status & (STA_PPSTIME | STA_PPSSIGNAL)) == (STA_PPSTIME | STA_PPSSIGNAL))
        ltemp = pps_offset;
    if (ltemp > MAXPHASE)
        time_offset = MAXPHASE << SHIFT_UPDATE;
    else if (ltemp < -MAXPHASE)
        time_offset = -(MAXPHASE << SHIFT_UPDATE);
    else
        time_offset = ltemp << SHIFT_UPDATE;

    // Makes the interval below 0, so the PLL branch adds nothing to the frequency; the FLL branch
    // reports it as too short.
    if ((time_status & STA_FREQHOLD) || time_reftime == 0) time_reftime = xtime.tv_sec;
    long mtemp = xtime.tv_sec - time_reftime;
    time_reftime = xtime.tv_sec;
    if (time_status & STA_FLL) {
        if (mtemp < 16)
            result = TIME_ERROR;
        else
            time_freq += shift_right_symmetric((time_offset / mtemp) << 4, 2);
    } else {
        // The frequency step grows with both offset and interval: 1000 us over 64 s with
        // time_constant 2 adds 64000 >> 4 = 4000. From 1200 s on the frequency gets no step,
        // though the new phase offset stands.
        if (mtemp >= 1200)
            result = TIME_ERROR;
        else
            time_freq += shift_right_symmetric(ltemp * mtemp, 2 * int(time_constant));
    }
    if (time_freq > time_tolerance) time_freq = time_tolerance;
    if (time_freq < -time_tolerance) time_freq = -time_tolerance;
    return result;
}

int apply_modes(const timex* tx, int result) {
    u32 modes = tx->modes;
    // Comes first because the offset step below tests the new status bits. The STA_RONLY bits keep
    // the kernel's values whatever the caller sent.
    if (modes & ADJ_STATUS) time_status = (tx->status & ~STA_RONLY) | (time_status & STA_RONLY);
    if (modes & ADJ_FREQUENCY) {
        if (tx->freq > MAXFREQ || tx->freq < -MAXFREQ) return -EINVAL;
        // The caller's frequency is the total, as adjtimex_apply reports it, so the PPS share
        // comes off.
        time_freq = tx->freq - pps_freq;
    }
    if (modes & ADJ_MAXERROR) {
        if (tx->maxerror < 0 || tx->maxerror >= NTP_PHASE_LIMIT) return -EINVAL;
        time_maxerror = tx->maxerror;
    }
    if (modes & ADJ_ESTERROR) {
        if (tx->esterror < 0 || tx->esterror >= NTP_PHASE_LIMIT) return -EINVAL;
        time_esterror = tx->esterror;
    }
    if (modes & ADJ_TIMECONST) {
        // The clock loop shifts by twice the constant: past 10 the shifts leave the word.
        if (tx->constant < 0 || tx->constant > 10) return -EINVAL;
        time_constant = tx->constant;
    }
    if (modes & ADJ_OFFSET) {
        // A single shot replaces the slew still pending rather than adding to it.
        if (modes == ADJ_OFFSET_SINGLESHOT)
            time_adjust = tx->offset;
        else if (time_status & (STA_PLL | STA_PPSTIME))
            result = update_offset(tx->offset, result);
    }
    if (modes & ADJ_TICK) tick = tx->tick;
    return result;
}

}  // namespace

extern "C" int adjtimex_apply(timex* tx) {
    if (tx->modes && !capable(CAP_SYS_TIME)) return -EPERM;
    // The constant has more than one bit, one of them ADJ_OFFSET, so the whole pattern is
    // compared, and tested before ADJ_OFFSET alone.
    if ((tx->modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT) {
        if (tx->modes != ADJ_OFFSET_SINGLESHOT) return -EINVAL;
    } else if (tx->modes & ADJ_OFFSET) {
        if (tx->offset <= -MAXPHASE || tx->offset >= MAXPHASE) return -EINVAL;
    }
    // Within 10 percent of nominal: 9000 to 11000 us at HZ 100.
    if ((tx->modes & ADJ_TICK) && (tx->tick < 900000 / HZ || tx->tick > 1100000 / HZ))
        return -EINVAL;

    int result;
    {
        irq_save_guard masked;
        // Saved before apply_modes can overwrite it; a single-shot caller gets back the slew that
        // was left.
        long save_adjust = time_adjust;
        result = apply_modes(tx, time_state);
        // A refused value stays visible as -EINVAL; the clock-error report does not mask it.
        if (result >= 0 && clock_error_state()) result = TIME_ERROR;

        tx->offset = tx->modes == ADJ_OFFSET_SINGLESHOT
                         ? save_adjust
                         : shift_right_symmetric(time_offset, SHIFT_UPDATE);
        tx->freq = time_freq + pps_freq;
        tx->maxerror = time_maxerror;
        tx->esterror = time_esterror;
        tx->status = time_status;
        tx->constant = time_constant;
        tx->precision = time_precision;
        tx->tolerance = time_tolerance;
        tx->tick = tick;
        tx->ppsfreq = pps_freq;
        tx->jitter = pps_jitter >> 2;
        tx->shift = int(pps_shift);
        tx->stabil = pps_stabil;
        tx->jitcnt = pps_jitcnt;
        tx->calcnt = pps_calcnt;
        tx->errcnt = pps_errcnt;
        tx->stbcnt = pps_stbcnt;
    }
    do_gettimeofday(&tx->time);
    return result;
}

extern "C" long sys_adjtimex(timex* user_tx) {
    timex tx;
    if (user_read_block(&tx, user_tx, sizeof(tx))) return -EFAULT;
    int result = adjtimex_apply(&tx);
    return user_write_block(user_tx, &tx, sizeof(tx)) ? -EFAULT : result;
}

extern "C" long sys_time(long* user_seconds) {
    long seconds = xtime.tv_sec;
    if (user_seconds && user_write_value(seconds, user_seconds)) return -EFAULT;
    return seconds;
}

extern "C" long sys_stime(const long* user_seconds) {
    if (!capable(CAP_SYS_TIME)) return -EPERM;
    long seconds;
    if (user_read_value(seconds, user_seconds)) return -EFAULT;
    // Masked only after the user copy, which may fault and sleep.
    irq_save_guard masked;
    xtime.tv_sec = seconds;
    xtime.tv_usec = 0;
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    return 0;
}

extern "C" long sys_gettimeofday(timeval* user_tv, timezone* user_tz) {
    if (user_tv) {
        timeval tv;
        do_gettimeofday(&tv);
        if (user_write_block(user_tv, &tv, sizeof(tv))) return -EFAULT;
    }
    if (user_tz && user_write_block(user_tz, &sys_tz, sizeof(sys_tz))) return -EFAULT;
    return 0;
}

namespace {

// Until the first time zone is given, the clock is kept in local time.
void warp_clock() {
    // A zone 300 minutes west adds 18000 s, taking local time to UTC.
    irq_save_guard masked;
    xtime.tv_sec = xtime.tv_sec + sys_tz.tz_minuteswest * 60;
}

}  // namespace

extern "C" int set_time_and_zone(const timeval* tv, const timezone* tz) {
    static bool first_zone = true;
    if (!capable(CAP_SYS_TIME)) return -EPERM;
    // Nothing changes unless both are sound: a time within its second, a zone within a day.
    if (tv && (tv->tv_usec < 0 || tv->tv_usec >= 1000000)) return -EINVAL;
    if (tz && (tz->tz_minuteswest < -24 * 60 || tz->tz_minuteswest > 24 * 60)) return -EINVAL;
    if (tz) {
        sys_tz = *tz;
        if (first_zone) {
            first_zone = false;
            // A time given along with the first zone is not warped; the flag is used up all the
            // same, and later zones leave the clock alone.
            if (!tv) warp_clock();
        }
    }
    if (tv) do_settimeofday(tv);
    return 0;
}

extern "C" long sys_settimeofday(const timeval* user_tv, const timezone* user_tz) {
    timeval tv;
    timezone tz;
    if (user_tv && user_read_block(&tv, user_tv, sizeof(tv))) return -EFAULT;
    if (user_tz && user_read_block(&tz, user_tz, sizeof(tz))) return -EFAULT;
    return set_time_and_zone(user_tv ? &tv : nullptr, user_tz ? &tz : nullptr);
}

EXPORT_SYMBOL(xtime);
EXPORT_SYMBOL(sys_tz);
