// Interval timers (real, virtual, profiling), alarm and nanosleep. The virtual and profiling
// timers count down in the tick accounting; the real one is a kernel timer.
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/errno.h>
#include <asm/delay.h>
#include <asm/uaccess.h>

// Keeps three interval timers per task and the sleeps built on similar tick arithmetic. Times from
// user space are rounded up to ticks, stored in the current task and turned back into seconds and
// microseconds when read. Only the real timer is a kernel timer, whose handler itimer_real_expire
// signals the task and re-arms it; the other two are plain counters that this code sets and the
// per-tick accounting lowers. sys_alarm shares the real timer, so it and sys_setitimer replace
// each other's setting.
enum : int { ITIMER_REAL = 0, ITIMER_VIRTUAL = 1, ITIMER_PROF = 2 };


namespace {

constexpr unsigned long longest_timeout = 2147483647;

// Rounds part of a tick up, so a short time does not become 0, which would disarm the timer: 2 s
// and 15000 us give 200 + 2 ticks at HZ 100. Seconds too large for the word, and negative ones
// once cast, give ~0, which the users of the result cap.
unsigned long timeval_to_ticks(const timeval& tv) {
    unsigned long sec = (unsigned long)tv.tv_sec;
    unsigned long usec = (unsigned long)tv.tv_usec;
    if (sec > (~0ul - 99) / HZ) return ~0ul;
    return sec * HZ + (usec + 9999) / 10000;
}

bool usec_valid(const timeval& tv) { return tv.tv_usec >= 0 && tv.tv_usec < 1000000; }

// The tick counters count down from this at most, so that the tick in progress can be added
// without wrapping to 0, which would disarm the timer.
unsigned long saturated(unsigned long ticks) { return ticks > longest_timeout ? longest_timeout : ticks; }

timeval ticks_to_timeval(unsigned long ticks) {
    return {long(ticks / HZ), long((ticks % HZ) * 10000)};
}

}  // namespace

extern "C" int itimer_get(int which, itimerval* value) {
    task_struct* p = current;
    unsigned long val, interval;
    switch (which) {
    case ITIMER_REAL:
        val = 0;
        if (timer_pending(&p->itimer_real_timer)) {
            val = p->itimer_real_timer.expires - jiffies;
            if (long(val) <= 0) val = 1;  // due but not yet run
        }
        interval = p->itimer_real_incr;
        break;
    case ITIMER_VIRTUAL:
        val = p->itimer_virt_value;
        interval = p->itimer_virt_incr;
        break;
    case ITIMER_PROF:
        val = p->itimer_prof_value;
        interval = p->itimer_prof_incr;
        break;
    default: return -EINVAL;
    }
    value->it_value = ticks_to_timeval(val);
    value->it_interval = ticks_to_timeval(interval);
    return 0;
}

extern "C" int itimer_set(int which, const itimerval* value, itimerval* ovalue) {
    task_struct* p = current;
    if (!usec_valid(value->it_value) || !usec_valid(value->it_interval)) return -EINVAL;
    unsigned long j = timeval_to_ticks(value->it_value);
    unsigned long i = timeval_to_ticks(value->it_interval);
    if (ovalue) {
        // Taken before the timer is touched, since the old setting is lost below.
        int k = itimer_get(which, ovalue);
        if (k < 0) return k;
    }
    switch (which) {
    case ITIMER_REAL:
        // A pending timer must be unlinked before expires changes: its place in the wheel follows
        // from expires, and add_timer refuses a timer that is still pending.
        del_timer(&p->itimer_real_timer);
        p->itimer_real_value = j;
        p->itimer_real_incr = i;
        if (!j) break;
        if (j > longest_timeout) j = longest_timeout;
        p->itimer_real_timer.expires = jiffies + j;
        p->itimer_real_timer.data = reinterpret_cast<unsigned long>(p);
        p->itimer_real_timer.function = itimer_real_expire;
        add_timer(&p->itimer_real_timer);
        break;
    case ITIMER_VIRTUAL:
        // The tick in progress does not count.
        if (j) j = saturated(j) + 1;
        p->itimer_virt_value = j;
        p->itimer_virt_incr = saturated(i);
        break;
    case ITIMER_PROF:
        if (j) j = saturated(j) + 1;
        p->itimer_prof_value = j;
        p->itimer_prof_incr = saturated(i);
        break;
    default: return -EINVAL;
    }
    return 0;
}

extern "C" void itimer_real_expire(unsigned long data) {
    auto* p = reinterpret_cast<task_struct*>(data);
    send_kernel_signal(SIGALRM, p);
    unsigned long interval = p->itimer_real_incr;
    if (interval) {
        if (interval > longest_timeout) interval = longest_timeout;
        // Counted from the current tick rather than the old expiry, so a late run shifts the later
        // ones too. The wheel has already unlinked the timer when it calls this, which lets
        // add_timer accept it.
        p->itimer_real_timer.expires = jiffies + interval;
        add_timer(&p->itimer_real_timer);
    }
}

extern "C" long sys_getitimer(int which, itimerval* user_value) {
    if (!user_value) return -EFAULT;
    itimerval v;
    int error = itimer_get(which, &v);
    if (error) return error;
    return user_write_block(user_value, &v, sizeof(v)) ? -EFAULT : 0;
}

extern "C" long sys_setitimer(int which, const itimerval* user_value, itimerval* user_old) {
    itimerval v = {};
    itimerval old;
    // A null user_value leaves v all zero, which disarms the timer.
    if (user_value && user_read_block(&v, user_value, sizeof(v))) return -EFAULT;
    int error = itimer_set(which, &v, user_old ? &old : nullptr);
    if (error || !user_old) return error;
    return user_write_block(user_old, &old, sizeof(old)) ? -EFAULT : 0;
}

extern "C" long sys_alarm(unsigned int seconds) {
    itimerval v = {{0, 0}, {long(seconds), 0}};
    itimerval old;
    itimer_set(ITIMER_REAL, &v, &old);
    long left = old.it_value.tv_sec;
    // Part of a second counts as a whole one, so an alarm still due is not reported as 0.
    if (old.it_value.tv_usec) left++;
    return left;
}

extern "C" long sys_nanosleep(const timespec* user_req, timespec* user_rem) {
    timespec t;
    if (user_read_block(&t, user_req, sizeof(t))) return -EFAULT;
    if (t.tv_nsec >= 1000000000L || t.tv_nsec < 0 || t.tv_sec < 0) return -EINVAL;

    if (t.tv_sec == 0 && t.tv_nsec <= 2000000L && (current->policy & ~SCHED_YIELD) != SCHED_OTHER) {
        // Real-time tasks get short sleeps exactly, by spinning.
        unsigned long long usecs = (unsigned long long)(t.tv_nsec + 999) / 1000;
        __delay((unsigned long)((usecs * 4294 * loops_per_jiffy) >> 32) * HZ);
        return 0;
    }

    long ticks;
    // The cap leaves room for the increment below: 2147483646 + 1 is the largest 32-bit long.
    if (t.tv_sec >= 21474836)
        ticks = 2147483646;
    else
        ticks = t.tv_sec * HZ + (t.tv_nsec + 9999999) / 10000000;
    // The current tick is partly over, so one more is needed to sleep at least the time asked: 15
    // ms round up to 2 ticks and become 3.
    if (t.tv_sec || t.tv_nsec) ticks++;

    // Must precede schedule_timeout, which would otherwise return early with the task still
    // runnable.
    current->state = TASK_INTERRUPTIBLE;
    long left = schedule_timeout(ticks);
    if (left) {
        if (user_rem) {
            timespec rem = {left / HZ, (left % HZ) * 10000000};
            if (user_write_block(user_rem, &rem, sizeof(rem))) return -EFAULT;
        }
        return -EINTR;
    }
    return 0;
}
