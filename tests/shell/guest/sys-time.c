/* Time: the clock, nanosleep, the interval timers with their signals, alarm and times. */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

/* Four groups of checks run one after another from main, built on a microsecond clock and two
   counters that the signal handlers raise. A timer test zeroes its counter, arms the timer, waits,
   then compares the count; the counters are volatile because a handler changes them behind the
   waiting loop. SIGALRM goes back to its default action after use, which a later forked child
   relies on to die. Elapsed times get a firm lower bound and a loose upper one, so a slow machine
   still passes. */
static volatile int alarms, vtalarms;
static void on_alarm(int sig) { (void)sig; alarms++; }
static void on_vtalarm(int sig) { (void)sig; vtalarms++; }

/* signal() handlers are reset on delivery; these stay. */
static void catch(int sig, sighandler_t handler) {
    struct sigaction a;
    /* Zeroed flags leave out SA_RESETHAND, which keeps the handler for the next delivery, and the
       mask blocks no further signals. */
    memset(&a, 0, sizeof a);
    a.sa_handler = handler;
    sigaction(sig, &a, 0);
}

static long long usec_now(void) {
    struct timeval tv;
    gettimeofday(&tv, 0);
    /* The cast comes first: in 32 bits the product would overflow after 2147 seconds. */
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

static void the_clock(void) {
    /* Starting from -1 makes the range check fail if the call returns 0 without writing the
       record. */
    struct timeval tv = {-1, -1};
    CHECK_INT("gettimeofday", gettimeofday(&tv, 0), 0);
    CHECK("microseconds in range", tv.tv_usec >= 0 && tv.tv_usec < 1000000);
    time_t t = time(0);
    /* A second may turn over between the two calls, so one more is accepted. */
    CHECK("time agrees with gettimeofday", t >= tv.tv_sec && t <= tv.tv_sec + 1);
    long long last = usec_now();
    int monotonic = 1;
    for (int i = 0; i < 2000; i++) {
        long long now = usec_now();
        /* Equal readings pass; a single step back clears the flag for good, so one check covers
           all 2000 rounds. */
        monotonic &= now >= last;
        last = now;
    }
    CHECK("the clock never goes back", monotonic);
    CHECK_INT("gettimeofday with no record", gettimeofday(0, 0), 0);
    /* Cleared first, so that the EFAULT seen below comes from this call. */
    errno = 0;
    CHECK_INT("gettimeofday into the kernel", gettimeofday((struct timeval*)0xc0000000, 0), -1);
    CHECK_INT("EFAULT", errno, EFAULT);
}

static void sleeping(void) {
    long long before = usec_now();
    /* 100000000 ns is 100 ms, the 100000 microseconds used as the lower bound below. */
    struct timespec t = {0, 100000000}, rem = {7, 7};
    CHECK_INT("nanosleep", nanosleep(&t, &rem), 0);
    long long slept = usec_now() - before;
    CHECK("sleeps at least the time asked", slept >= 100000);
    CHECK("and not far longer", slept < 2000000);
    static const struct {
        const char* name;
        struct timespec t;
    } bad[] = {
        {"nanoseconds of a whole second", {0, 1000000000}},
        {"negative nanoseconds", {0, -1}},
        {"negative seconds", {-1, 0}},
    };
    /* Each row breaks one field; 1000000000 is the first value past the largest valid nanosecond
       count, 999999999. */
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        errno = 0;
        int r = nanosleep(&bad[i].t, 0);
        CHECK_INT(bad[i].name, r == -1 && errno == EINVAL, 1);
    }

    /* A signal ends the sleep early and the rest is reported. */
    catch(SIGALRM, on_alarm);
    alarms = 0;
    /* With a zero interval it fires once, 50 ms into a 2 s sleep. About 1.95 s remain, so the
       reported seconds must be 1. */
    struct itimerval v = {{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &v, 0);
    t.tv_sec = 2;
    t.tv_nsec = 0;
    errno = 0;
    CHECK_INT("nanosleep interrupted", nanosleep(&t, &rem), -1);
    CHECK_INT("EINTR", errno, EINTR);
    CHECK_INT("by the alarm", alarms, 1);
    CHECK("the rest is reported", rem.tv_sec >= 1 && rem.tv_sec < 2 && rem.tv_nsec >= 0 && rem.tv_nsec < 1000000000);
    signal(SIGALRM, SIG_DFL);
}

static void interval_timers(void) {
    /* The first expiry is 3 s away, far beyond these checks; SIGALRM has its default action here
       and would end the process. */
    struct itimerval v = {{0, 250000}, {3, 0}}, old, now;
    CHECK_INT("setitimer", setitimer(ITIMER_REAL, &v, 0), 0);
    CHECK_INT("getitimer", getitimer(ITIMER_REAL, &now), 0);
    /* Either no time has passed and exactly 3 s 0 us is read, or the value is already 2 s and a
       fraction. */
    CHECK("value counts down from the setting", now.it_value.tv_sec <= 3 && now.it_value.tv_sec >= 2 &&
                                                  (now.it_value.tv_sec < 3 || now.it_value.tv_usec == 0));
    CHECK_INT("interval seconds", now.it_interval.tv_sec, 0);
    CHECK_INT("interval microseconds", now.it_interval.tv_usec, 250000);
    struct itimerval off = {{0, 0}, {0, 0}};
    CHECK_INT("setitimer gives the old setting", setitimer(ITIMER_REAL, &off, &old), 0);
    CHECK("old value", old.it_value.tv_sec >= 2 && old.it_value.tv_sec <= 3);
    CHECK_INT("old interval", old.it_interval.tv_usec, 250000);
    getitimer(ITIMER_REAL, &now);
    CHECK_INT("disarmed", now.it_value.tv_sec | now.it_value.tv_usec | now.it_interval.tv_usec, 0);

    /* A repeating timer: three alarms, then off. */
    catch(SIGALRM, on_alarm);
    alarms = 0;
    struct itimerval rep = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &rep, 0);
    /* Read after the timer is armed, so the measured time can fall a little short of 60 ms; hence
       the 50 ms lower bound. */
    long long start = usec_now();
    while (alarms < 3 && usec_now() - start < 5000000) pause();
    /* Disarmed before the count is compared, so no fourth alarm can slip in. */
    setitimer(ITIMER_REAL, &off, 0);
    CHECK_INT("a repeating timer fires again and again", alarms, 3);
    long long took = usec_now() - start;
    CHECK("three periods took about 60 ms", took >= 50000 && took < 2000000);

    errno = 0;
    /* The known timers are 0 to 2, so 3 is the first number past them. */
    CHECK_INT("setitimer of an unknown timer", setitimer(3, &v, 0), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK_INT("getitimer of an unknown timer", getitimer(-1, &now), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK_INT("getitimer into nothing", getitimer(ITIMER_REAL, 0), -1);
    CHECK_INT("EFAULT", errno, EFAULT);

    CHECK_INT("alarm with none pending", alarm(5), 0);
    /* Slightly less than 5 s remain by now; cutting off the fraction would give 4. */
    CHECK_INT("alarm(0) gives the rest, rounded up", alarm(0), 5);
    /* alarm uses the same timer as ITIMER_REAL, so getitimer shows its state. */
    getitimer(ITIMER_REAL, &now);
    CHECK_INT("alarm(0) disarms", now.it_value.tv_sec | now.it_value.tv_usec, 0);
    signal(SIGALRM, SIG_DFL);

    pid_t pid = fork();
    if (pid == 0) {
        struct itimerval once = {{0, 0}, {0, 10000}};
        setitimer(ITIMER_REAL, &once, 0);
        /* Only the signal ends this loop. The child inherits the default action restored just
           before the fork. */
        for (;;) pause();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CHECK("an uncaught SIGALRM ends the process", WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM);

    /* The virtual timer counts only time spent running in user mode. */
    catch(SIGVTALRM, on_vtalarm);
    vtalarms = 0;
    struct itimerval virt = {{0, 0}, {0, 30000}};
    CHECK_INT("set the virtual timer", setitimer(ITIMER_VIRTUAL, &virt, 0), 0);
    start = usec_now();
    /* Spins instead of pausing, since a sleeping process gains no user time and the timer would
       stand still. The 5 s limit ends the loop if no signal comes. */
    while (!vtalarms && usec_now() - start < 5000000) {
    }
    CHECK_INT("SIGVTALRM after user time", vtalarms, 1);
    signal(SIGVTALRM, SIG_DFL);
}

static void process_times(void) {
    struct tms a, b;
    /* Every field starts as -1, so one left unwritten fails the check. */
    memset(&a, 0xff, sizeof a);
    clock_t t0 = times(&a);
    CHECK("times fills the record", a.tms_utime >= 0 && a.tms_stime >= 0 && a.tms_cutime == 0);
    long long start = usec_now();
    while (usec_now() - start < 100000) {
    }
    clock_t t1 = times(&b);
    /* Ten ticks in 100 ms corresponds to 100 ticks a second. */
    CHECK("the tick count advances", t1 - t0 >= 10);
    /* The sum is compared because the loop's time is split between user code and its clock calls. */
    CHECK("time spent running is counted", b.tms_utime + b.tms_stime > a.tms_utime + a.tms_stime);
    pid_t pid = fork();
    if (pid == 0) {
        long long s = usec_now();
        while (usec_now() - s < 100000) {
        }
        _exit(0);
    }
    /* Must come before waitpid: a child's time is added to the parent only when it is reaped. */
    times(&a);
    CHECK_INT("no child time before the wait", a.tms_cutime + a.tms_cstime, 0);
    int status;
    waitpid(pid, &status, 0);
    times(&b);
    CHECK("a reaped child's time is added", b.tms_cutime + b.tms_cstime > 0);
    CHECK_INT("times with no record", times(0) >= t1, 1);
}

int main(void) {
    the_clock();
    sleeping();
    interval_timers();
    process_times();
    return tt_done();
}
