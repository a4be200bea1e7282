// The process-identity calls that only read the task record.
#include <tavek/sched.h>

// Each call returns one field of the current task and cannot fail. Threads of one group share the
// getpid value, while gettid tells them apart.
extern "C" long sys_getpid() { return current->thread_group_id; }
extern "C" long sys_getppid() { return current->birth_parent->pid; }
extern "C" long sys_gettid() { return current->pid; }
extern "C" long sys_getuid() { return long(current->uid); }
extern "C" long sys_geteuid() { return long(current->euid); }
extern "C" long sys_getgid() { return long(current->gid); }
extern "C" long sys_getegid() { return long(current->egid); }
