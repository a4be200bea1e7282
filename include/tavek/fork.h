// Process creation: the clone flags, the task counters and limit, pid allocation, and the
// memory-map routines that fork, exec and exit share.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct task_struct;
struct mm_struct;
struct fs_struct;
struct exception_frame;

// The low 8 bits of the clone flags are the signal sent to the parent at exit.
enum : unsigned long {
    CLONE_SIGNAL_MASK = 0xff,
    CLONE_SHARE_MAP = 0x100,
    CLONE_SHARE_FS = 0x200,
    CLONE_SHARE_FILES = 0x400,
    CLONE_SHARE_SIGHAND = 0x800,
    CLONE_KEEP_PID = 0x1000,
    CLONE_KEEP_TRACE = 0x2000,
    CLONE_VFORK_WAIT = 0x4000,
    CLONE_SAME_PARENT = 0x8000,
    CLONE_THREAD_GROUP = 0x10000,
    CLONE_NEW_NAMESPACE = 0x20000,
};

constexpr pid_t PID_MAX = 0x8000;
constexpr pid_t PID_RESTART = 300;

extern "C" {
extern int task_count;
extern int task_limit;
extern unsigned long fork_total;
extern pid_t pid_cursor;
extern pid_t pid_next_safe;

void fork_boot_init(unsigned long mempages);
void process_caches_init();

long fork_task(unsigned long flags, unsigned long stack, exception_frame* frame,
               unsigned long stack_size);
pid_t pid_allocate(unsigned long flags);

mm_struct* mm_new();
mm_struct* mm_setup(mm_struct* map);
void mm_drop_user(mm_struct* map);
void mm_free(mm_struct* map);
void mm_vfork_release();
fs_struct* fs_struct_copy(fs_struct* old);
}

struct kmem_cache;

extern "C" {
// The per-task record caches, made at boot.
extern kmem_cache* signal_act_cache;
extern kmem_cache* files_cache;
extern kmem_cache* fs_cache;
extern kmem_cache* vm_area_cache;
extern kmem_cache* mm_cache;
}
