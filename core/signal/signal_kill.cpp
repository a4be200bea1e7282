// Sends to a process, a process group, a session or every process, and the kill, tkill and
// sigqueue calls built on them.
#include "signal_internal.h"
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

namespace {

bool group_leader(const task_struct* p) { return p->pid == p->thread_group_id; }

// 0 when one send succeeded, else the last error; -ESRCH when nothing matched.
template <typename Match> int send_to_each(int sig, siginfo* info, Match match) {
    int result = -ESRCH;
    bool sent = false;
    for_each_task(p) {
        if (!match(p)) continue;
        int error = send_sig_info(sig, info, p);
        if (!error) sent = true;
        else result = error;
    }
    return sent ? 0 : result;
}

siginfo* kernel_flag_info(int kernel) { return kernel ? SEND_FROM_KERNEL : SEND_FROM_USER; }

}  // namespace

extern "C" int kill_pg_info(int sig, siginfo* info, pid_t group) {
    if (group <= 0) return -EINVAL;
    return send_to_each(sig, info,
                        [group](task_struct* p) { return p->process_group == group && group_leader(p); });
}

extern "C" int kill_sl_info(int sig, siginfo* info, pid_t session) {
    if (session <= 0) return -EINVAL;
    return send_to_each(sig, info,
                        [session](task_struct* p) { return p->session == session && p->session_leader; });
}

extern "C" int kill_proc_info(int sig, siginfo* info, pid_t pid) {
    task_struct* p = pid_task_lookup(pid);
    if (!p) return -ESRCH;
    if (!group_leader(p))
        if (task_struct* leader = pid_task_lookup(p->thread_group_id)) p = leader;
    return send_sig_info(sig, info, p);
}

extern "C" int kill_pg(pid_t group, int sig, int kernel) {
    return kill_pg_info(sig, kernel_flag_info(kernel), group);
}
extern "C" int kill_sl(pid_t session, int sig, int kernel) {
    return kill_sl_info(sig, kernel_flag_info(kernel), session);
}
extern "C" int kill_proc(pid_t pid, int sig, int kernel) {
    return kill_proc_info(sig, kernel_flag_info(kernel), pid);
}

// kill's rule for its pid argument. Everyone (-1) succeeds when some process was signalled and
// no send failed for a reason other than permission: a caller may signal only its own
// processes.
extern "C" int kill_any_info(int sig, siginfo* info, pid_t pid) {
    if (pid == 0) return kill_pg_info(sig, info, current->process_group);
    if (pid == -1) {
        int result = 0, count = 0, sent = 0;
        task_struct* self = current;
        for_each_task(p) {
            if (p->pid <= 1 || p == self || !group_leader(p)) continue;
            ++count;
            int error = send_sig_info(sig, info, p);
            if (!error) ++sent;
            else if (error != -EPERM) result = error;
        }
        if (!count) return -ESRCH;
        // Every send refused for permission is a refusal, not a success.
        return !sent && !result ? -EPERM : result;
    }
    if (pid < 0) return kill_pg_info(sig, info, -pid);
    return kill_proc_info(sig, info, pid);
}

namespace {

siginfo user_info(int sig, int code) {
    siginfo info = {};
    info.signo = sig;
    info.code = code;
    info.kill.pid = current->pid;
    info.kill.uid = current->uid;
    return info;
}

}  // namespace

extern "C" long sys_kill(long pid, long sig, long, long, long, long, exception_frame*) {
    siginfo info = user_info(int(sig), SI_USER);
    return kill_any_info(int(sig), &info, pid_t(pid));
}

// To that thread exactly, not its group leader.
extern "C" long sys_tkill(long pid, long sig, long, long, long, long, exception_frame*) {
    if (pid <= 0) return -EINVAL;
    siginfo info = user_info(int(sig), SI_TKILL);
    task_struct* p = pid_task_lookup(pid_t(pid));
    if (!p) return -ESRCH;
    return send_sig_info(int(sig), &info, p);
}

// A user may not pose as the kernel or kill: only negative codes pass.
extern "C" long sys_rt_sigqueueinfo(long pid, long sig, long uinfo, long, long, long,
                                    exception_frame*) {
    siginfo info;
    if (user_read_block(&info, reinterpret_cast<const void*>(uinfo), sizeof(info))) return -EFAULT;
    if (info.code >= 0) return -EPERM;
    info.signo = int(sig);
    return kill_proc_info(int(sig), &info, pid_t(pid));
}

EXPORT_SYMBOL(kill_pg);
EXPORT_SYMBOL(kill_sl);
EXPORT_SYMBOL(kill_proc);
EXPORT_SYMBOL(kill_pg_info);
EXPORT_SYMBOL(kill_proc_info);
