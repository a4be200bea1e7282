/* Signals: handlers and the return through sigreturn, the action flags, the blocked mask,
   kill to the caller and to a child, SIGCHLD and the wait status. */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <time.h>
#include <unistd.h>

/* Sends signals to the process itself and to children, then checks what the handlers recorded and
   what the wait status says. on installs an action, count notes each delivery and the mask in
   force during it, and blocked_now reads the mask outside handlers. The groups share these
   variables and the process's mask and actions, so each clears what it counts and puts masks and
   default actions back for the next. Where timing matters, a signal is blocked first or a pipe
   byte announces that the child is ready. */
static volatile int caught, caught_sig;
static volatile sigset_t mask_in_handler;

static void count(int sig) {
    caught++;
    caught_sig = sig;
    sigset_t now;
    /* A null set changes nothing, so this only reads the mask. It goes through a local because the
       destination is volatile. */
    sigprocmask(SIG_BLOCK, 0, &now);
    mask_in_handler = now;
}

/* The structure is cleared first, so members not set here are zero. The result of sigaction is
   passed on for the checks of refused signals. */
static int on(int sig, sighandler_t handler, unsigned long flags, sigset_t mask) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = handler;
    a.sa_flags = flags;
    a.sa_mask = mask;
    return sigaction(sig, &a, 0);
}

static sigset_t blocked_now(void) {
    sigset_t now = 0;
    sigprocmask(SIG_BLOCK, 0, &now);
    return now;
}

static void handler_and_return(void) {
    caught = 0;
    CHECK_INT("sigaction", on(SIGUSR1, count, 0, sigmask(SIGUSR2)), 0);
    /* volatile forces the later check to read the value from memory again, so damage to the stack
       by signal delivery would show. */
    volatile long before = 0x12345678;
    /* An unblocked signal that a process sends to itself is delivered before kill returns, so
       caught can be checked at once with no wait. */
    CHECK_INT("kill self", kill(getpid(), SIGUSR1), 0);
    CHECK_INT("handler ran once before kill returned", caught, 1);
    CHECK_INT("handler got its signal", caught_sig, SIGUSR1);
    CHECK("signal blocked while its handler runs", mask_in_handler & sigmask(SIGUSR1));
    CHECK("sa_mask blocked while the handler runs", mask_in_handler & sigmask(SIGUSR2));
    /* Expecting 0 relies on the process having started with nothing blocked. */
    CHECK_INT("mask restored by sigreturn", blocked_now(), 0);
    CHECK_INT("locals survive the handler", before, 0x12345678);

    struct sigaction old;
    CHECK_INT("read back the action", sigaction(SIGUSR1, 0, &old), 0);
    CHECK("old handler", old.sa_handler == count);
    CHECK_INT("old mask", old.sa_mask, sigmask(SIGUSR2));
    errno = 0;
    CHECK_INT("SIGKILL cannot be caught", on(SIGKILL, count, 0, 0), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    errno = 0;
    CHECK_INT("signal 0 has no action", on(0, count, 0, 0), -1);
    /* Valid numbers run from 1 to 64, so 0 and 65 are the nearest values outside on both sides. */
    CHECK_INT("signal 65 has no action", on(65, count, 0, 0), -1);
    signal(SIGUSR1, SIG_DFL);
}

static void action_flags(void) {
    caught = 0;
    on(SIGUSR1, count, SA_NODEFER, 0);
    kill(getpid(), SIGUSR1);
    CHECK_INT("SA_NODEFER handler ran", caught, 1);
    CHECK("SA_NODEFER leaves the signal open in the handler", !(mask_in_handler & sigmask(SIGUSR1)));

    caught = 0;
    on(SIGUSR1, count, SA_RESETHAND, 0);
    kill(getpid(), SIGUSR1);
    CHECK_INT("SA_RESETHAND handler ran", caught, 1);
    struct sigaction old;
    sigaction(SIGUSR1, 0, &old);
    CHECK("SA_RESETHAND restores the default", old.sa_handler == SIG_DFL);

    caught = 0;
    signal(SIGUSR2, SIG_IGN);
    /* The default action of SIGUSR2 ends the process, so getting to the next line is part of the
       proof. */
    kill(getpid(), SIGUSR2);
    CHECK_INT("an ignored signal does nothing", caught, 0);
    signal(SIGUSR2, SIG_DFL);
}

/* A read on an empty pipe, interrupted by a timer; a child writes later. */
static void interrupted_read(unsigned long flags, const char* name_result, long want) {
    /* The timer fires at 50 ms and the child writes at 200 ms. Without SA_RESTART the read ends at
       the first event with -1; with it the read goes on and returns the 4 bytes of the second. */
    int p[2];
    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        struct timespec t = {0, 200000000};
        nanosleep(&t, 0);
        write(p[1], "late", 4);
        _exit(0);
    }
    close(p[1]);
    caught = 0;
    on(SIGALRM, count, flags, 0);
    struct itimerval v = {{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &v, 0);
    char buf[8];
    errno = 0;
    long got = read(p[0], buf, sizeof buf);
    CHECK_INT(name_result, got, want);
    if (want < 0) CHECK_INT("EINTR", errno, EINTR);
    CHECK_INT("the timer's handler ran", caught, 1);
    int status;
    /* The read end stays open until the child has finished, because its late write would otherwise
       raise SIGPIPE. */
    waitpid(pid, &status, 0);
    close(p[0]);
    signal(SIGALRM, SIG_DFL);
}

static void blocked_signals(void) {
    caught = 0;
    on(SIGUSR1, count, 0, 0);
    /* The starting value 99 shows that sigprocmask really stored the old mask, which is 0. */
    sigset_t set = sigmask(SIGUSR1), old = 99;
    CHECK_INT("block", sigprocmask(SIG_BLOCK, &set, &old), 0);
    CHECK_INT("old mask", old, 0);
    kill(getpid(), SIGUSR1);
    /* A second signal of the same number is not queued while the first is pending, so two kills
       give one delivery. */
    kill(getpid(), SIGUSR1);
    CHECK_INT("blocked signal not delivered", caught, 0);
    sigset_t pending = 0;
    CHECK_INT("sigpending", sigpending(&pending), 0);
    CHECK("pending while blocked", pending & sigmask(SIGUSR1));
    CHECK_INT("unblock", sigprocmask(SIG_UNBLOCK, &set, 0), 0);
    CHECK_INT("delivered once on unblock", caught, 1);
    sigpending(&pending);
    CHECK_INT("nothing pending after delivery", pending, 0);

    set = sigmask(SIGKILL) | sigmask(SIGSTOP) | sigmask(SIGUSR2);
    sigprocmask(SIG_SETMASK, &set, 0);
    /* The call succeeds but silently leaves SIGKILL and SIGSTOP out, so of three requested bits
       one remains. */
    CHECK_INT("SIGKILL and SIGSTOP cannot be blocked", blocked_now(), sigmask(SIGUSR2));
    set = 0;
    sigprocmask(SIG_SETMASK, &set, 0);
    errno = 0;
    /* The set has to be given, because how is ignored when the set pointer is null. */
    CHECK_INT("bad how", sigprocmask(7, &set, 0), -1);
    CHECK_INT("EINVAL", errno, EINVAL);

    /* sigsuspend opens the mask, waits for the signal and puts the mask back. */
    caught = 0;
    set = sigmask(SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, 0);
    /* The signal is already pending when sigsuspend starts, so it is taken as soon as the mask
       opens and the call cannot wait for ever. */
    kill(getpid(), SIGUSR1);
    sigset_t open = 0;
    errno = 0;
    CHECK_INT("sigsuspend returns -1", sigsuspend(&open), -1);
    CHECK_INT("with EINTR", errno, EINTR);
    CHECK_INT("handler ran in sigsuspend", caught, 1);
    CHECK_INT("mask back after sigsuspend", blocked_now(), sigmask(SIGUSR1));
    sigprocmask(SIG_SETMASK, &open, 0);
    signal(SIGUSR1, SIG_DFL);
}

/* The front of the record an SA_SIGINFO handler gets for a signal sent by kill. */
struct kill_info {
    int si_signo, si_errno, si_code;
    /* The sender's pid and uid follow the three ints directly, at byte offsets 12 and 16. */
    int si_pid;
    unsigned int si_uid;
};
static volatile struct kill_info got_info;
static volatile int info_calls;

static void with_info(int sig, struct kill_info* info, void* context) {
    (void)sig;
    info_calls++;
    /* The record belongs to the handler's frame and is gone after the return, so it is copied out. */
    got_info = *info;
    /* A missing context turns the count into 100, so the single check for 1 covers both the number
       of runs and the context. */
    if (!context) info_calls = 100;
}

static void siginfo_handler(void) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    /* The action has one handler member for both kinds, and SA_SIGINFO decides which arguments
       arrive. The step through void (*)(void) makes the change of function type explicit. */
    a.sa_handler = (sighandler_t)(void (*)(void))with_info;
    a.sa_flags = SA_SIGINFO;
    info_calls = 0;
    CHECK_INT("sigaction with SA_SIGINFO", sigaction(SIGUSR2, &a, 0), 0);
    kill(getpid(), SIGUSR2);
    CHECK_INT("the handler ran once with a context", info_calls, 1);
    CHECK_INT("si_signo", got_info.si_signo, SIGUSR2);
    CHECK_INT("si_code of kill", got_info.si_code, 0);
    CHECK_INT("si_pid is the sender", got_info.si_pid, getpid());
    CHECK_INT("si_uid is the sender's", got_info.si_uid, getuid());
    signal(SIGUSR2, SIG_DFL);
}

/* A handler that uses many registers, run by a fast timer in the middle of a loop that keeps
   many values live: sigreturn must give every register back. */
static volatile int ticks;
static void clobber(int sig) {
    /* Reading from and writing to a volatile keeps the compiler from dropping the arithmetic,
       whose results are not used otherwise. */
    volatile double d = sig;
    double acc = 1.5;
    long a = sig, b = 3, c = 5, e = 7, f = 11, g = 13, h = 17;
    for (int i = 0; i < 50; i++) {
        acc = acc * 1.0001 + d;
        a = a * 31 + b; b = b * 37 + c; c = c * 41 + e; e = e * 43 + f;
        f = f * 47 + g; g = g * 53 + h; h = h * 59 + a;
    }
    d = acc + (double)(a ^ b ^ c ^ e ^ f ^ g ^ h);
    ticks++;
}

/* The result depends on rounds alone, so two runs must agree to the last bit. Ten integers and
   three doubles stay live through the loop, and each feeds the returned values, so a register lost
   in an interruption changes the outcome. */
static unsigned long mix_run(int rounds, double* fp) {
    unsigned long v0 = 1, v1 = 2, v2 = 3, v3 = 4, v4 = 5, v5 = 6, v6 = 7, v7 = 8, v8 = 9, v9 = 10;
    double x = 0.5, y = 0.25, z = 0.125;
    for (int i = 0; i < rounds; i++) {
        v0 += v9 ^ (unsigned long)i; v1 += v0 * 3; v2 ^= v1 + 5; v3 += v2 >> 3;
        v4 ^= v3 * 7; v5 += v4 ^ 11; v6 -= v5 + 13; v7 ^= v6 << 2; v8 += v7 * 17; v9 ^= v8 + 19;
        x = x * 0.999 + y; y = y * 0.998 + z; z = z * 0.997 + 0.001;
    }
    *fp = x + y + z;
    return v0 ^ v1 ^ v2 ^ v3 ^ v4 ^ v5 ^ v6 ^ v7 ^ v8 ^ v9;
}

static void registers_survive_handlers(void) {
    const int rounds = 3000000;
    double want_fp, got_fp;
    /* The reference run happens before the timer is started, so no handler can disturb it. */
    unsigned long want = mix_run(rounds, &want_fp);
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = clobber;
    sigaction(SIGALRM, &a, 0);
    ticks = 0;
    /* First after 10 ms and then every 10 ms, so the run gets interrupted at many different
       points. */
    struct itimerval v = {{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &v, 0);
    unsigned long got = mix_run(rounds, &got_fp);
    struct itimerval off = {{0, 0}, {0, 0}};
    /* The timer must stop before the default action returns, because a late SIGALRM would then end
       the process. */
    setitimer(ITIMER_REAL, &off, 0);
    signal(SIGALRM, SIG_DFL);
    /* Without at least one tick, the two comparisons below would prove nothing. */
    CHECK("the timer interrupted the loop", ticks > 0);
    CHECK_INT("integer registers survive", got, want);
    /* Exact comparison is right here, since both runs carry out the same operations in the same
       order. */
    CHECK("floating-point registers survive", got_fp == want_fp);
}

/* The signal number is part of the exit code, so the parent can tell which signal arrived: 40 + 10
   = 50 where SIGUSR1 is 10. */
static void child_handler_exit(int sig) { _exit(40 + sig); }

static void kill_child(void) {
    int p[2];
    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGUSR1, child_handler_exit);
        /* The byte tells the parent that the handler is installed; a signal sent earlier would
           simply kill the child. */
        write(p[1], "r", 1);
        for (;;) pause();
    }
    char c;
    read(p[0], &c, 1);
    CHECK_INT("kill child", kill(pid, SIGUSR1), 0);
    int status = 0;
    CHECK_INT("wait", waitpid(pid, &status, 0), pid);
    CHECK("child exited from its handler", WIFEXITED(status));
    CHECK_INT("exit code", WEXITSTATUS(status), 40 + SIGUSR1);

    pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    CHECK_INT("signal 0 probes a live child", kill(pid, 0), 0);
    kill(pid, SIGSTOP);
    /* Without WUNTRACED waitpid would ignore the stop and wait for an end that does not come. */
    CHECK_INT("wait for the stop", waitpid(pid, &status, WUNTRACED), pid);
    CHECK("stopped status", WIFSTOPPED(status));
    CHECK_INT("stopped by", WSTOPSIG(status), SIGSTOP);
    kill(pid, SIGTERM);
    /* A stopped process does not act on SIGTERM, which stays pending until SIGCONT lets the child
       run and die from it. */
    kill(pid, SIGCONT);
    CHECK_INT("wait for the end", waitpid(pid, &status, 0), pid);
    CHECK("killed status", WIFSIGNALED(status));
    CHECK_INT("killed by SIGTERM", WTERMSIG(status), SIGTERM);

    errno = 0;
    /* The pid is free only because waitpid has collected the child; an unreaped one would still
       accept signals. */
    CHECK_INT("kill a reaped pid", kill(pid, SIGTERM), -1);
    CHECK_INT("ESRCH", errno, ESRCH);
    errno = 0;
    CHECK_INT("kill with a bad signal", kill(getpid(), 99), -1);
    CHECK_INT("EINVAL", errno, EINVAL);
    close(p[0]);
    close(p[1]);
}

static void sigchld(void) {
    caught = 0;
    sigset_t set = sigmask(SIGCHLD), open = 0;
    /* Blocking before the fork holds back a SIGCHLD from a child that ends at once, until
       sigsuspend opens the mask. Otherwise the handler could run first and sigsuspend would wait
       for a signal already spent. */
    sigprocmask(SIG_BLOCK, &set, 0);
    on(SIGCHLD, count, 0, 0);
    pid_t pid = fork();
    if (pid == 0) _exit(7);
    sigsuspend(&open);
    CHECK_INT("SIGCHLD when the child ends", caught_sig, SIGCHLD);
    CHECK_INT("once", caught, 1);
    int status = 0;
    CHECK_INT("reap", waitpid(pid, &status, 0), pid);
    CHECK("exited", WIFEXITED(status));
    CHECK_INT("exit code", WEXITSTATUS(status), 7);
    errno = 0;
    /* -1 rather than 0 means there are no children at all, so the earlier groups must have reaped
       theirs as well. */
    CHECK_INT("no child left", waitpid(-1, &status, WNOHANG), -1);
    CHECK_INT("ECHILD", errno, ECHILD);
    sigprocmask(SIG_SETMASK, &open, 0);
    signal(SIGCHLD, SIG_DFL);
}

/* handler_and_return expects an empty mask and sigchld expects no children left, so a new group
   must leave both that way. */
int main(void) {
    handler_and_return();
    action_flags();
    interrupted_read(0, "read interrupted without SA_RESTART", -1);
    interrupted_read(SA_RESTART, "read restarted with SA_RESTART", 4);
    blocked_signals();
    kill_child();
    sigchld();
    siginfo_handler();
    registers_survive_handlers();
    return tt_done();
}
