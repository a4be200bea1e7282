// The task record, the scheduler's state and the routines that put tasks to sleep and wake
// them. A task's record and its kernel stack share one 8 KB block.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <tavek/timer.h>
#include <asm/thread.h>

struct exec_domain;
struct mm_struct;
struct binfmt;
struct user_struct;
struct tty;
struct sem_undo_record;
struct sem_pending_op;
struct fs_struct;
struct files_struct;
struct namespace_;  // the mount name space record ("namespace" is a keyword here)
struct signal_act;
struct sigqueue;

enum : long {
    TASK_RUNNING = 0,
    TASK_INTERRUPTIBLE = 1,
    TASK_UNINTERRUPTIBLE = 2,
    TASK_ZOMBIE = 4,
    TASK_STOPPED = 8,
};

enum : u32 {
    SCHED_OTHER = 0,
    SCHED_FIFO = 1,
    SCHED_RR = 2,
    SCHED_YIELD = 0x10,
};

enum : u32 {
    PF_EXITING = 0x4,
    PF_FORKNOEXEC = 0x40,
    PF_SUPERPRIV = 0x100,
    PF_DUMPCORE = 0x200,
    PF_SIGNALED = 0x400,
    PF_MEMALLOC = 0x800,
    PF_MEMDIE = 0x1000,
    PF_FREE_PAGES = 0x2000,
    PF_NOIO = 0x4000,
};

enum : int {
    RLIMIT_CPU = 0,
    RLIMIT_FSIZE = 1,
    RLIMIT_DATA = 2,
    RLIMIT_STACK = 3,
    RLIMIT_CORE = 4,
    RLIMIT_RSS = 5,
    RLIMIT_NPROC = 6,
    RLIMIT_NOFILE = 7,
    RLIMIT_MEMLOCK = 8,
    RLIMIT_AS = 9,
    RLIMIT_LOCKS = 10,
    RLIM_NLIMITS = 11,
};
constexpr unsigned long RLIM_INFINITY = ~0ul;

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};

// Signal n is bit n-1: word 0 holds signals 1 to 32, word 1 signals 33 to 64.
struct sigset_t {
    unsigned long sig[2];
};

struct sigpending {
    sigqueue* head;
    sigqueue** tail;
    sigset_t signal;
};

constexpr u32 NGROUPS = 32;
constexpr size_t TASK_UNION_SIZE = 8192;

struct task_struct {
    volatile long state;
    unsigned long flags;
    int signal_pending;
    unsigned long address_limit;
    struct exec_domain* exec_domain;
    volatile long resched_needed;
    unsigned long ptrace;
    int big_lock_depth;

    // What the goodness walk reads, kept in one cache line.
    long counter;
    long nice;
    unsigned long policy;
    mm_struct* mm;
    int processor;
    unsigned long running_cpu_mask;
    unsigned long allowed_cpu_mask;
    list_link run_link;
    unsigned long dequeue_time;

    list_link task_ring;
    mm_struct* active_map;
    list_link reclaimed_pages;
    unsigned long reclaim_order;
    unsigned long reclaimed_page_count;
    struct binfmt* binfmt;
    int exit_code;
    int exit_signal;
    int parent_death_signal;
    unsigned long personality;
    unsigned did_exec : 1;
    pid_t pid;
    pid_t process_group;
    pid_t old_tty_process_group;
    pid_t session;
    pid_t thread_group_id;
    int session_leader;
    task_struct* birth_parent;
    task_struct* parent;
    task_struct* youngest_child;
    task_struct* younger_sibling;
    task_struct* older_sibling;
    list_link thread_group;
    task_struct* pid_chain_next;
    task_struct** pid_chain_pprev;
    wait_queue_head child_exit_wait;
    completion* vfork_completion;
    unsigned long realtime_priority;
    unsigned long itimer_real_value, itimer_prof_value, itimer_virt_value;
    unsigned long itimer_real_incr, itimer_prof_incr, itimer_virt_incr;
    kernel_timer itimer_real_timer;
    long user_ticks, system_ticks, child_user_ticks, child_system_ticks;
    unsigned long start_time;
    long cpu_user_ticks, cpu_system_ticks;
    unsigned long minor_faults, major_faults, swaps;
    unsigned long child_minor_faults, child_major_faults, child_swaps;
    unsigned swappable : 1;
    uid_t uid, euid, suid, fsuid;
    gid_t gid, egid, sgid, fsgid;
    int group_count;
    gid_t groups[NGROUPS];
    unsigned long caps_effective, caps_inheritable, caps_permitted;
    unsigned keep_capabilities : 1;
    user_struct* user;
    rlimit limits[RLIM_NLIMITS];
    unsigned short fpu_used;
    char command_name[16];
    int symlink_depth;
    int symlink_total;
    struct tty* tty;
    unsigned int file_lock_count;
    sem_undo_record* sem_undo_list;
    sem_pending_op* sem_sleep_entry;
    thread_state thread;
    fs_struct* fs;
    files_struct* files;
    namespace_* name_space;
    u32 signal_lock;  // no-op lock on one processor
    signal_act* signal_actions;
    sigset_t blocked;
    sigpending pending;
    unsigned long altstack_sp;
    unsigned long altstack_size;
    int (*signal_notifier)(void*);
    void* signal_notifier_data;
    sigset_t* signal_notifier_mask;
    u32 parent_exec_generation;
    u32 exec_generation;
    u32 release_lock;  // no-op lock on one processor
    void* journal_handle;
};

// The goodness walk reads one 32-byte line per task: counter to the run queue's next link.
static_assert(__builtin_offsetof(task_struct, counter) == 32);
static_assert(__builtin_offsetof(task_struct, run_link) + sizeof(list_link*) <= 64);
static_assert(__builtin_offsetof(task_struct, thread) % 8 == 0);
static_assert(sizeof(task_struct) < TASK_UNION_SIZE / 2);

union task_union {
    task_struct task;
    unsigned long stack[TASK_UNION_SIZE / sizeof(long)];
};

// The kernel's statistics counters, shown by /proc/stat.
struct kernel_stat {
    unsigned int cpu_user;
    unsigned int cpu_nice;
    unsigned int cpu_system;
    unsigned int disk_requests[16][16];
    unsigned int disk_read_requests[16][16];
    unsigned int disk_write_requests[16][16];
    unsigned int disk_blocks_read[16][16];
    unsigned int disk_blocks_written[16][16];
    unsigned int pages_in;
    unsigned int pages_out;
    unsigned int swaps_in;
    unsigned int swaps_out;
    unsigned int irqs[256];
    unsigned int context_switches;
};

constexpr int PIDHASH_SZ = 1024;
inline unsigned pid_hashfn(pid_t pid) { return ((unsigned(pid) >> 8) ^ unsigned(pid)) & (PIDHASH_SZ - 1); }

constexpr u32 NO_CONTEXT = ~0u;
constexpr u32 LAST_CONTEXT = 32767;

// The current task lives in general register 2.
inline task_struct* get_current() {
    task_struct* t;
    asm("mr %0, 2" : "=r"(t));
    return t;
}
#define current get_current()

// Time slice in ticks of a nice value.
constexpr long nice_to_slice(long nice) { return ((20 - nice) >> 2) + 1; }

extern "C" {
extern task_union init_task_union;
extern kernel_stat kstat;
extern list_link run_queue;
extern int nr_running;
extern task_struct* pidhash[PIDHASH_SZ];
extern unsigned long next_mmu_context;
extern unsigned long mmu_context_map[(LAST_CONTEXT + 1) / 32];

void schedule();
int wake_up_process(task_struct* p);
long schedule_timeout(long timeout);
void yield();
void sched_after_switch(task_struct* prev);
void __cond_resched();
void reparent_to_init();
void daemonize();
task_struct* pid_task_lookup(pid_t pid);
void sched_code_start();
void sched_code_end();
char* sigset_to_hex(const sigset_t* set, char* buffer);
void print_task_list();
void sched_boot_init();
void idle_task_init();
int goodness(task_struct* p, mm_struct* this_mm);
}

inline void set_current_state(long state) { current->state = state; }

inline bool task_on_runqueue(const task_struct* p) { return p->run_link.next != nullptr; }

inline void cond_resched() {
    if (current->resched_needed) __cond_resched();
}

// The ring of every task, headed by the boot task's own link; a walk of it visits every task
// but the boot task, oldest first, and tolerates the removal of the task it stands on.
using task_ring_list = intrusive_list<task_struct, &task_struct::task_ring>;
inline task_ring_list task_ring() { return {&init_task_union.task.task_ring}; }
#define for_each_task(p) for (task_struct* p : task_ring())
// The caller masks interrupts.
inline void task_ring_add(task_struct* p) { task_ring().push_back(p); }
inline void task_ring_remove(task_struct* p) { list_del(&p->task_ring); }
