// The lock manager's thread: started by the first lockd_up, stopped by the last lockd_down, a
// grace period after each start, its ports from the boot line, and the file server's hook.
#include <tavek/lockd.h>
#include <tavek/svc.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/boot_options.h>
#include <tavek/init.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/ip.h>
#include <tavek/export.h>
#include <asm/thread.h>
#include <asm/system.h>

extern "C" {
// Runs the lock manager as one kernel thread shared by its users, who are counted in nlmsvc_users
// under nlmsvc_sema. lockd_up creates the service and its sockets, starts the thread and waits
// until it has recorded its pid. The thread then loops over retrying blocked locks, receiving
// requests and ending the grace period, until lockd_down drops the last user and kills it.
// nlmsvc_pid is both the running flag and the thread's claim: a loop that finds another value
// there stops.
nlmsvc_binding* nlmsvc_ops = nullptr;
int nlmsvc_grace_period = 0;
unsigned long nlmsvc_timeout = 10 * HZ;
u32 nlm_udpport = 0, nlm_tcpport = 0;
u32 nsm_local_state = 0;
}

namespace {

int nlmsvc_users;
pid_t nlmsvc_pid;
// Starts at 0: lockd_up sleeps on it until the new thread has set nlmsvc_pid, so the next lockd_up
// cannot see zero and start a second thread.
semaphore lockd_start = SEMAPHORE_INIT(lockd_start, 0);
semaphore nlmsvc_sema = SEMAPHORE_INIT(nlmsvc_sema, 1);
wait_queue_head lockd_exit = WAIT_QUEUE_HEAD_INIT(lockd_exit);
int warned_makesock;
int warned_down;
unsigned long grace_end;
unsigned long timeout_seconds = 10;

// Five timeouts long: at the default of 10 seconds, 50 seconds in which LOCK and SHARE admit
// reclaims only.
void start_grace() {
    nlmsvc_grace_period = 1;
    grace_end = jiffies + 5 * nlmsvc_timeout;
}

void block_all_but_kill() {
    irq_save_guard masked;
    // SIGKILL stays open because lockd_down stops the thread with it.
    current->blocked.sig[0] = ~sigmask_bit(SIGKILL);
    current->blocked.sig[1] = ~0ul;
    recalc_sigpending(current);
}

int lockd(void* arg) {
    auto* rq = static_cast<svc_request*>(arg);
    svc_server* server = rq->server;
    nlmsvc_pid = current->pid;
    up(&lockd_start);
    daemonize();
    reparent_to_init();
    strcpy(current->command_name, "lockd");
    block_all_but_kill();
    rpciod_up();
    nlm_dprintk(NLMDBG_SVC, "NFS locking service started (ver 0.4).\n");
    if (!timeout_seconds) timeout_seconds = 10;
    nlmsvc_timeout = timeout_seconds * HZ;
    start_grace();
    // While users remain, a signal restarts the grace period instead of ending the thread. A
    // cleared or changed pid ends it in either case.
    while ((nlmsvc_users || !current->signal_pending) && nlmsvc_pid == current->pid) {
        long wait = 0x7fffffff;
        if (current->signal_pending) {
            {
                irq_save_guard masked;
                flush_signals(current);
                recalc_sigpending(current);
            }
            if (nlmsvc_ops) nlmsvc_ops->detach();
            start_grace();
        }
        // The grace period ends on time, not with the first request after it.
        if (nlmsvc_grace_period && long(jiffies - grace_end) >= 0) nlmsvc_grace_period = 0;
        if (!nlmsvc_grace_period)
            wait = nlmsvc_retry_blocked();
        else
            wait = long(grace_end - jiffies);
        int err = svc_recv(server, rq, wait);
        if (err == -EAGAIN || err == -EINTR) continue;
        if (err < 0) {
            printk("<4>lockd: terminating on error %d\n", -err);
            break;
        }
        nlm_dprintk(NLMDBG_SVC, "lockd: request from %08x\n", ntohl(rq->peer.addr));
        rq->client = nullptr;
        // The export lock is held from the client lookup through svc_process, which uses
        // rq->client. Without a hook the client stays null.
        if (nlmsvc_ops) {
            nlmsvc_ops->exp_readlock();
            rq->client = nlmsvc_ops->exp_getclient(&rq->peer);
        }
        svc_process(server, rq);
        if (nlmsvc_ops) nlmsvc_ops->exp_unlock();
    }
    // Another nonzero pid means a newer thread owns the hosts. A zero, left by a lockd_down that
    // gave up waiting, still lets this thread clean up.
    if (nlmsvc_pid && nlmsvc_pid != current->pid) {
        printk("<7>lockd: new process, skipping host shutdown\n");
    } else {
        if (nlmsvc_ops) nlmsvc_ops->detach();
        nlm_shutdown_hosts();
        // Cleared before the wake-up, because lockd_down reads it after its sleep to tell an exit
        // from a timeout.
        nlmsvc_pid = 0;
    }
    wake_up(&lockd_exit);
    svc_exit_thread(rq);
    rpciod_down();
    return 0;
}

}  // namespace

extern "C" {

int lockd_up() {
    down(&nlmsvc_sema);
    nlmsvc_users++;
    int error = 0;
    if (nlmsvc_pid) goto out;
    if (nlmsvc_users > 1) printk("<4>lockd_up: no pid, %d users??\n", nlmsvc_users);
    nlmsvc_init_procedures();
    {
        svc_server* server = svc_create(&nlmsvc_program, 0, sizeof(nlm_args));
        if (!server) {
            printk("<4>lockd_up: create service failed\n");
            error = -ENOMEM;
            goto out;
        }
        error = svc_makesock(server, IPPROTO_UDP, u16(nlm_udpport));
        if (error >= 0) error = svc_makesock(server, IPPROTO_TCP, u16(nlm_tcpport));
        if (error < 0) {
            if (!warned_makesock++) printk("<4>lockd_up: makesock failed, error=%d\n", error);
        } else {
            warned_makesock = 0;
            error = svc_create_thread(lockd, server);
            if (error < 0)
                printk("<4>lockd_up: create thread failed, error=%d\n", error);
            else
                down(&lockd_start);
        }
        // Reached on success too: it gives up lockd_up's own hold on the service, which the thread
        // goes on using.
        svc_destroy(server);
    }
out:
    up(&nlmsvc_sema);
    return error;
}

void lockd_down() {
    down(&nlmsvc_sema);
    if (nlmsvc_users) {
        if (--nlmsvc_users) goto out;
    } else {
        printk("<4>lockd_down: no users! pid=%d\n", int(nlmsvc_pid));
    }
    if (!nlmsvc_pid) {
        if (!warned_down++) printk("<4>lockd_down: no lockd running.\n");
        goto out;
    }
    warned_down = 0;
    kill_proc(nlmsvc_pid, SIGKILL, 1);
    {
        // A signal pending for the caller would cut the interruptible sleep short, so it is hidden
        // here and recomputed afterwards.
        irq_save_guard masked;
        current->signal_pending = 0;
    }
    interruptible_sleep_on_timeout(&lockd_exit, HZ);
    if (nlmsvc_pid) {
        printk("<4>lockd_down: lockd failed to exit, clearing pid\n");
        nlmsvc_pid = 0;
    }
    {
        irq_save_guard masked;
        recalc_sigpending(current);
    }
out:
    up(&nlmsvc_sema);
}

int lockd_users() { return nlmsvc_users; }
int lockd_pid() { return int(nlmsvc_pid); }

int __init lockd_udpport_option(char* rest) {
    nlm_udpport = u32(simple_strtoul(rest, nullptr, 0));
    return 1;
}
int __init lockd_tcpport_option(char* rest) {
    nlm_tcpport = u32(simple_strtoul(rest, nullptr, 0));
    return 1;
}

}

EXPORT_SYMBOL(lockd_up);
EXPORT_SYMBOL(lockd_down);
EXPORT_SYMBOL(nlmsvc_ops);
