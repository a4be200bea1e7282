/* The signal mask and action calls, the timers and select. */
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/times.h>

/* Wrappers for signals, timers and select pass the caller's arguments on to the kernel and return
   its answer, keeping no state. */
long __syscall6(long n, long a, long b, long c, long d, long e, long f);

#define SC(n, a, b, c) __syscall6(n, (long)(a), (long)(b), (long)(c), 0, 0, 0)

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    return SC(SYS_sigaction, sig, act, old);
}
int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    return SC(SYS_sigprocmask, how, set, old);
}
int sigpending(sigset_t* set) { return SC(SYS_sigpending, set, 0, 0); }
/* The mask goes by value, not by address as in sigprocmask, so it is read here before the call and
   must be a valid pointer. */
int sigsuspend(const sigset_t* mask) { return SC(SYS_sigsuspend, *mask, 0, 0); }
int gettimeofday(struct timeval* tv, void* tz) { return SC(SYS_gettimeofday, tv, tz, 0); }
int setitimer(int which, const struct itimerval* value, struct itimerval* old) {
    return SC(SYS_setitimer, which, value, old);
}
int getitimer(int which, struct itimerval* value) { return SC(SYS_getitimer, which, value, 0); }
/* times answers with the tick count, which may look negative: never an error. */
clock_t times(struct tms* t) { return __syscall6(SYS_times, (long)t, 0, 0, 0, 0, 0); }
/* Five arguments do not fit SC, hence the direct call. n is the highest descriptor plus one, not a
   count of descriptors. */
int select(int n, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
    return __syscall6(SYS_select, n, (long)readfds, (long)writefds, (long)exceptfds,
                      (long)timeout, 0);
}
