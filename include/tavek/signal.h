// Signal numbers and the kernel's send routines.
#pragma once
#include <tavek/compiler.h>

struct task_struct;

enum : int {
    SIGHUP = 1,
    SIGINT = 2,
    SIGQUIT = 3,
    SIGILL = 4,
    SIGTRAP = 5,
    SIGABRT = 6,
    SIGBUS = 7,
    SIGFPE = 8,
    SIGKILL = 9,
    SIGUSR1 = 10,
    SIGSEGV = 11,
    SIGUSR2 = 12,
    SIGPIPE = 13,
    SIGALRM = 14,
    SIGTERM = 15,
    SIGSTKFLT = 16,
    SIGCHLD = 17,
    SIGCONT = 18,
    SIGSTOP = 19,
    SIGTSTP = 20,
    SIGTTIN = 21,
    SIGTTOU = 22,
    SIGURG = 23,
    SIGXCPU = 24,
    SIGXFSZ = 25,
    SIGVTALRM = 26,
    SIGPROF = 27,
    SIGWINCH = 28,
    SIGIO = 29,
    SIGPWR = 30,
    SIGSYS = 31,
};

// kernel: non-zero when the kernel, not a user, sends it. Weak until signals are linked in;
// callers test it.
extern "C" [[gnu::weak]] int send_sig(int sig, task_struct* p, int kernel);

inline void send_kernel_signal(int sig, task_struct* p) {
    if (send_sig) send_sig(sig, p, 1);
}
// What a signal carries: number, error, code, then a layout that belongs to the sender; the
// processor exceptions put the fault address first.
struct siginfo {
    int signo;
    int error;
    int code;
    union {
        struct {
            int pid;
            unsigned int uid;
        } kill;
        void* fault_address;
        int pad[29];
    };
};
static_assert(sizeof(siginfo) == 128);

// info: 0 (from user space), 1 (from the kernel) or a siginfo. Weak until signals are linked.
extern "C" [[gnu::weak]] int force_sig_info(int sig, siginfo* info, task_struct* p);
extern "C" void signals_init();
