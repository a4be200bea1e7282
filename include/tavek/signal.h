// Signals: numbers, the information a signal carries, its queue entries and the kernel's
// send, dequeue and notification routines.
#pragma once
#include <tavek/compiler.h>
#include <tavek/types.h>

struct task_struct;
struct sigset_t;
struct exception_frame;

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
    SIGRTMIN = 32,
    SIGRTMAX = 64,
};

// Codes of a siginfo. The class in the upper 16 bits picks the union fields a user sees.
enum : int {
    SI_USER = 0,
    SI_KERNEL = 0x80,
    SI_QUEUE = -1,
    SI_TKILL = -6,
    CLD_EXITED = 0x40001,
    CLD_KILLED = 0x40002,
    CLD_DUMPED = 0x40003,
    CLD_TRAPPED = 0x40004,
    CLD_STOPPED = 0x40005,
};
constexpr int SI_CLASS_FAULT = 3;
constexpr int SI_CLASS_CHILD = 4;

// Flags of an action.
enum : u32 {
    SA_NOCLDSTOP = 0x00000001,
    SA_SIGINFO = 0x00000004,
    SA_ONSTACK = 0x08000000,
    SA_RESTART = 0x10000000,
    SA_NODEFER = 0x40000000,
    SA_ONESHOT = 0x80000000,
};

constexpr unsigned long SIG_DFL = 0;
constexpr unsigned long SIG_IGN = 1;


// What a signal carries: number, error, code, then a layout that belongs to the sender.
struct siginfo {
    int signo;
    int error;
    int code;
    union {
        struct {
            int pid;
            unsigned int uid;
        } kill;
        struct {
            int pid;
            unsigned int uid;
            int status;
            long user_ticks;
            long system_ticks;
        } child;
        void* fault_address;
        int pad[29];
    };
};
static_assert(sizeof(siginfo) == 128);
static_assert(__builtin_offsetof(siginfo, kill.pid) == 12);
static_assert(__builtin_offsetof(siginfo, kill.uid) == 16);
static_assert(__builtin_offsetof(siginfo, child.status) == 20);
static_assert(__builtin_offsetof(siginfo, child.system_ticks) == 28);
static_assert(__builtin_offsetof(siginfo, fault_address) == 12);

// The part of a record kept when its code is not negative.
constexpr size_t siginfo_short_size = 32;

// The info argument of the send routines: a siginfo, or one of these.
#define SEND_FROM_USER ((siginfo*)0)
#define SEND_FROM_KERNEL ((siginfo*)1)
inline bool siginfo_is_record(const siginfo* info) { return (unsigned long)info > 1; }

struct sigqueue {
    sigqueue* next;
    siginfo info;
};
static_assert(sizeof(sigqueue) == 132);

// The alternate-stack record of sigaltstack.
struct signal_stack {
    unsigned long base;
    int flags;
    unsigned long size;
};
static_assert(sizeof(signal_stack) == 12);

enum : int {
    SS_ONSTACK = 1,
    SS_DISABLE = 2,
};
constexpr unsigned long MINSIGSTKSZ = 2048;

// The first mask word without SIGKILL and SIGSTOP.
constexpr unsigned long sig_unblockable_mask = 0xfffbfeff;

constexpr unsigned long sigmask_bit(int sig) { return 1ul << ((sig - 1) & 31); }
constexpr int sigmask_word(int sig) { return (sig - 1) >> 5; }

extern "C" {
extern int queued_signal_count;
extern int queued_signal_max;

// kernel: non-zero when the kernel, not a user, sends it.
int send_sig(int sig, task_struct* p, int kernel);
int force_sig_info(int sig, siginfo* info, task_struct* p);

int send_sig_info(int sig, siginfo* info, task_struct* p);
int force_sig(int sig, task_struct* p);
int kill_pg_info(int sig, siginfo* info, pid_t group);
int kill_pg(pid_t group, int sig, int kernel);
int kill_sl_info(int sig, siginfo* info, pid_t session);
int kill_sl(pid_t session, int sig, int kernel);
int kill_proc_info(int sig, siginfo* info, pid_t pid);
int kill_proc(pid_t pid, int sig, int kernel);
int kill_any_info(int sig, siginfo* info, pid_t pid);
int dequeue_signal(sigset_t* mask, siginfo* info);
void flush_signals(task_struct* t);
void exit_sighand(task_struct* t);
void reset_signal_handlers(task_struct* t);
void recalc_sigpending(task_struct* t);
void block_all_signals(int (*notifier)(void*), void* data, sigset_t* mask);
void unblock_all_signals();
void notify_parent(task_struct* t, int sig);
void child_state_notify(task_struct* t, int sig);
__noreturn void exit_on_fatal_signal(int sig, long code, siginfo* info);
int signal_kind(task_struct* t, int sig);
void signals_init();

int do_signal(sigset_t* oldset, exception_frame* frame);
int siginfo_to_user(siginfo* to, const siginfo* from);

}

inline void send_kernel_signal(int sig, task_struct* p) { send_sig(sig, p, 1); }
