// The module auto-loader and user-mode helpers: kernel threads that become fully privileged
// programs in the first process's name space, to load a module or run another helper.
#include "core/boot_syscall.h"
#include <tavek/kmod.h>
#include <tavek/keventd.h>
#include <tavek/errno.h>
#include <tavek/exit.h>
#include <tavek/export.h>
#include <tavek/file_table.h>
#include <tavek/fork.h>
#include <tavek/fs_struct.h>
#include <tavek/kernel.h>
#include <tavek/mount.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>
#include <tavek/user.h>
#include <tavek/wait.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/thread.h>

extern "C" {
// Starts user programs from kernel threads. request_module() creates a thread that executes the
// loader at this path and waits for it to end. call_usermodehelper() has the event thread create
// the child and waits on a completion until the program has started or failed. Both children go
// through exec_usermodehelper(), which replaces what they inherited, from name space to
// credentials, before the execve.
constinit char module_loader_path[256] = "/sbin/modprobe";
}

namespace {

// Loaders in progress. Once raised, it has to be lowered on every way out of request_module(), or
// the limit would fill up for good.
constinit int modprobe_running_count = 0;  // atomic
constinit int modprobe_loop_reports = 0;
// Starts at 1, so there is one holder at a time and others sleep.
constinit semaphore netif_config_sem = SEMAPHORE_INIT(netif_config_sem, 1);
const char* const modprobe_environment[] = {"HOME=/", "TERM=tavek",
                                            "PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr};

// Lives on the stack of call_usermodehelper(), which may return as soon as done is completed.
// result starts at 0 and is written on failure, since a successful execve does not come back.
struct usermode_helper_request {
    completion* done;
    const char* path;
    char** argv;
    char** envp;
    int result;
};
static_assert(sizeof(usermode_helper_request) == 20);

constexpr unsigned long HELPER_CLONE_FLAGS = CLONE_VFORK_WAIT | unsigned(SIGCHLD);

// The new reference is taken before the old one is dropped, so the count cannot reach zero in
// between, even if both are the same name space.
void take_init_namespace(task_struct* t) {
    namespace_* ns = init_task_union.task.name_space;
    __atomic_add_fetch(&ns->ns_count, 1, __ATOMIC_SEQ_CST);
    namespace_* old = t->name_space;
    t->name_space = ns;
    if (old) put_namespace(old);
}

void take_init_directories(task_struct* t) {
    fs_struct* init = init_task_union.task.fs;
    set_fs_root(t->fs, init->root_mnt, init->root);
    set_fs_pwd(t->fs, init->cwd_mnt, init->cwd);
    t->fs->umask = init->umask;
    reset_fs_altroot();
}

void clean_signals(task_struct* t) {
    // Interrupts stay masked until the function returns, so the mask, the pending signals and the
    // handlers change as one step. The recalculation comes last because it depends on the others.
    irq_save_guard masked;
    t->blocked = {{0, 0}};
    flush_signals(t);
    for (signal_action& a : t->signal_actions->action) a = {};
    recalc_sigpending(t);
}

// Moves the task's reference and its process count from the old user to root. The old user is
// released last, because that may free it.
void become_root_user(task_struct* t) {
    __atomic_add_fetch(&root_user.count, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&root_user.processes, 1, __ATOMIC_SEQ_CST);
    user_struct* old = t->user;
    t->user = &root_user;
    if (old) {
        __atomic_sub_fetch(&old->processes, 1, __ATOMIC_SEQ_CST);
        user_struct_put(old);
    }
}

int modprobe_thread(void* name) {
    // "--" ends the options, so a module name that begins with a dash is still read as a name.
    char* argv[] = {module_loader_path, const_cast<char*>("-s"), const_cast<char*>("-k"),
                    const_cast<char*>("--"), static_cast<char*>(name), nullptr};
    int error = exec_usermodehelper(module_loader_path, argv,
                                    const_cast<char**>(modprobe_environment));
    printk("<3>kmod: failed to exec %s -s -k %s, errno = %d\n", module_loader_path,
           static_cast<char*>(name), -error);
    return error;
}

int usermode_helper_thread(void* data) {
    auto* request = static_cast<usermode_helper_request*>(data);
    if (!current->fs->root)
        request->result = -EPERM;
    else
        request->result = exec_usermodehelper(request->path, request->argv, request->envp);
    return 0;
}

// The vfork flag makes the creation wait until the child has executed the program or ended.
void start_usermode_helper(void* data) {
    auto* request = static_cast<usermode_helper_request*>(data);
    long pid = kernel_thread(usermode_helper_thread, request, HELPER_CLONE_FLAGS);
    if (pid < 0) request->result = int(pid);
    // Has to be the last use of request: the waiter may return at once, and its stack frame goes
    // with it. It runs after a failed creation too, or the waiter would sleep forever.
    complete(request->done);
}

// Half the task limit, but at most 50: a limit of 64 gives 32, and 256 gives 50.
int loader_limit() {
    int limit = task_limit / 2;
    return limit > 50 ? 50 : limit;
}

}  // namespace

extern "C" {

// Alters the current task in place, including its directories, files and signal handlers, so it
// belongs in a thread that does not share these with its creator. Both threads here are created
// without sharing flags. It returns only if the execve fails.
int exec_usermodehelper(const char* path, char** argv, char** envp) {
    task_struct* t = current;
    t->process_group = 1;
    t->session = 1;
    take_init_namespace(t);
    take_init_directories(t);
    clean_signals(t);
    // Keeps the program from inheriting the caller's open files; errors from unused slots are
    // ignored.
    for (int fd = 0; fd < t->files->max_fds; ++fd) sys_close(fd);
    become_root_user(t);
    t->euid = t->fsuid = 0;
    t->egid = t->fsgid = 0;
    t->caps_effective = ~0ul;
    // The path and the vectors are kernel addresses.
    t->thread.address_limit = 0;
    return int(boot_syscall(NR_execve, boot_arg(path), boot_arg(argv), boot_arg(envp)));
}

int request_module(const char* name) {
    task_struct* t = current;
    // Before the first process exists the loader would take its place, and its end would
    // stop the system.
    if (!t->fs->root || !orphan_reaper->pid) {
        printk("<3>request_module[%s]: Root fs not mounted\n", name);
        return -EPERM;
    }
    // Counts itself before testing, so simultaneous callers cannot all slip under the limit. The
    // limit breaks the loop in which running the loader itself requests a module.
    if (__atomic_add_fetch(&modprobe_running_count, 1, __ATOMIC_SEQ_CST) > loader_limit()) {
        if (modprobe_loop_reports++ < 5)
            printk("<3>kmod: runaway modprobe loop assumed and stopped\n");
        __atomic_sub_fetch(&modprobe_running_count, 1, __ATOMIC_SEQ_CST);
        return -ENOMEM;
    }
    long pid = kernel_thread(modprobe_thread, const_cast<char*>(name), 0);
    if (pid < 0) {
        printk("<3>request_module[%s]: fork failed, errno %ld\n", name, -pid);
        __atomic_sub_fetch(&modprobe_running_count, 1, __ATOMIC_SEQ_CST);
        return int(pid);
    }
    sigset_t saved;
    {
        irq_save_guard masked;
        saved = t->blocked;
        // Everything except SIGKILL and SIGSTOP is held back during the wait, so that ordinary
        // signals do not cut it short. The caller's own mask is put back afterwards.
        t->blocked.sig[0] = ~(sigmask_bit(SIGKILL) | sigmask_bit(SIGSTOP));
        t->blocked.sig[1] = ~0ul;
        recalc_sigpending(t);
    }
    // The thread was created without an exit signal, and a plain wait would pass over such a
    // child; hence the clone flag.
    long waited = sys_wait4(pid, 0, long(WAIT_CLONE_CHILDREN), 0, 0, 0, nullptr);
    __atomic_sub_fetch(&modprobe_running_count, 1, __ATOMIC_SEQ_CST);
    {
        irq_save_guard masked;
        t->blocked = saved;
        recalc_sigpending(t);
    }
    if (waited != pid)
        printk("<3>request_module[%s]: waitpid(%ld,...) failed, errno %ld\n", name, pid,
               -waited);
    // Means that the loader was started, not that the module is there: callers have to look for
    // what they need again.
    return 0;
}

int call_usermodehelper(const char* path, char** argv, char** envp) {
    completion done = COMPLETION_INIT(done);
    usermode_helper_request request = {&done, path, argv, envp, 0};
    if (!path[0]) return 0;
    // The event thread runs the request itself. Queued, it would wait for work that only it can
    // carry out.
    if (current_is_keventd()) {
        start_usermode_helper(&request);
    } else {
        task_queue_entry entry = {.list = {}, .sync = 0, .routine = start_usermode_helper,
                                  .data = &request};
        schedule_task(&entry);
        // entry and request are on this stack, so the function must not return before the queued
        // routine has finished with them.
        wait_for_completion(&done);
    }
    return request.result;
}

// The lock's own take and release; their callers pair them.
void netif_config_lock() __no_lock_analysis { down(&netif_config_sem); }
void netif_config_unlock() __no_lock_analysis { up(&netif_config_sem); }

}

EXPORT_SYMBOL(request_module);
EXPORT_SYMBOL(exec_usermodehelper);
EXPORT_SYMBOL(call_usermodehelper);
