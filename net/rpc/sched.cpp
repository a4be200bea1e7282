// RPC tasks and their scheduler: wait queues, timers, the run loop, child tasks, rpciod and
// the RPC layer's allocator. Queues and run states are shared with timers and socket
// callbacks, so every change happens with bottom halves disabled.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/interrupt.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/semaphore.h>
#include <asm/thread.h>
#include <asm/system.h>

namespace {

// Runs RPC tasks as small state machines: rpc_execute_steps calls a task's step function again and
// again until no step is left, then runs the exit callback and releases the task. A step that has
// to wait calls rpc_sleep_on, which puts the task on a wait queue and clears RUNNING; a timer, an
// event or a finished child brings it back through __wake_up_task. A woken sync task goes on in
// its own process, while a woken async task moves to schedq, where the rpciod thread picks it up.
// An async task that has slept therefore makes progress only while rpciod runs, between rpciod_up
// and the last rpciod_down.
struct bh_guard {
    bh_guard() { local_bh_disable(); }
    ~bh_guard() { local_bh_enable(); }
    bh_guard(const bh_guard&) = delete;
};

constinit list_link all_tasks = LIST_HEAD_INIT(all_tasks);
constinit rpc_wait_queue schedq = RPC_WAIT_QUEUE_INIT(schedq, "schedq");
constinit rpc_wait_queue childq = RPC_WAIT_QUEUE_INIT(childq, "childq");
constinit rpc_wait_queue delayq = RPC_WAIT_QUEUE_INIT(delayq, "delayq");
constinit wait_queue_head rpciod_idle = WAIT_QUEUE_HEAD_INIT(rpciod_idle);
constinit wait_queue_head rpciod_killer = WAIT_QUEUE_HEAD_INIT(rpciod_killer);
// Zero means that no rpciod thread exists. The thread sets and clears this itself, and rpciod_down
// waits for it to return to zero.
constinit int rpciod_pid = 0;
// Changed under rpciod_sema. The thread reads it as its loop condition, so the count must reach
// zero before the thread is told to stop.
constinit int rpciod_users = 0;
constinit semaphore rpciod_sema = SEMAPHORE_INIT(rpciod_sema, 1);
// Starts at 0, so that rpciod_up blocks on it until the new thread has stored its pid.
constinit semaphore rpciod_running = SEMAPHORE_INIT(rpciod_running, 0);
constinit unsigned task_counter = 0;
// One emergency buffer for memory_reserve requests when kmalloc fails. A single user can hold it
// at a time, marked by last_ditch_busy.
alignas(8) constinit u8 last_ditch[4096];
constinit unsigned long last_ditch_busy = 0;

const char* queue_name(const rpc_wait_queue* q) { return q->name ? q->name : "unknown"; }

rpc_task* task_of_queue_link(list_link* l) { return container_of(l, rpc_task, queue_link); }

// Returns 0 without moving the task if it is already on q, and -EAGAIN if it is on a different
// queue: a task has one queue_link, so linking it twice would corrupt both lists. Callers keep
// bottom halves disabled.
int enqueue(rpc_wait_queue* q, rpc_task* task) {
    if (task->queue) {
        if (task->queue == q) return 0;
        printk("<4>RPC: doubly enqueued task!\n");
        return -EAGAIN;
    }
    // Tasks with memory_reserve go to the front and are woken or run first. With A and B waiting,
    // a reserve task R gives R, A, B; a second one, S, gives S, R, A, B.
    if (task->flags & rpc_task::memory_reserve)
        list_add(&task->queue_link, &q->tasks);
    else
        list_add_tail(&task->queue_link, &q->tasks);
    task->queue = q;
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d added to queue %p \"%s\"\n", task->id, q, queue_name(q));
    return 0;
}

// Does nothing for a task on no queue, so callers need not check first.
void dequeue(rpc_task* task) {
    rpc_wait_queue* q = task->queue;
    if (!q) return;
    list_del(&task->queue_link);
    task->queue_link.next = task->queue_link.prev = nullptr;
    task->queue = nullptr;
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d removed from queue %p \"%s\"\n", task->id, q, queue_name(q));
}

// Cancels the action but leaves the kernel timer pending. If that timer still expires, run_timer
// finds no callback and does nothing; delete_timer removes the timer itself later, from the run
// loop or on release.
void disable_timer(rpc_task* task) {
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d disabling timer\n", task->id);
    task->timer_callback = nullptr;
    task->timeout = 0;
}

void delete_timer(rpc_task* task) {
    if (timer_pending(&task->timer)) {
        rpc_dprintk(RPCDBG_SCHED, "RPC: %4d deleting timer\n", task->id);
        del_timer(&task->timer);
    }
}

// Expiry handler for the timer inside the task, whose address arrives as data. The callback is
// taken and cleared in one guarded step, so one arming runs it at most once, and a wake-up that
// came first has already cleared it.
void run_timer(unsigned long data) {
    rpc_task* task = reinterpret_cast<rpc_task*>(data);
    rpc_action callback;
    {
        bh_guard bh;
        callback = task->timer_callback;
        task->timer_callback = nullptr;
    }
    if (callback) {
        rpc_dprintk(RPCDBG_SCHED, "RPC: %4d running timer\n", task->id);
        callback(task);
    }
}

// Used when the sleeper gave no timer action. The status is set before the wake-up so that the
// wake callback and the next step can see the timeout.
void default_timer(rpc_task* task) {
    rpc_dprintk(RPCDBG_SCHED, "RPC: %d timeout (default timer)\n", task->id);
    task->status = -ETIMEDOUT;
    rpc_wake_up_task(task);
}

void arm_timer(rpc_task* task, rpc_action timer) {
    // The task must already have lost its RUNNING bit, which is why rpc_sleep_on clears it before
    // calling here. A timeout of 0 means to sleep without a time limit.
    if (rpc_task_running(task) || !task->timeout) return;
    // The timeout is in ticks: with HZ at 100, a value of 50 is logged as 500 ms.
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d setting alarm for %lu ms\n", task->id, task->timeout * 1000 / HZ);
    task->timer_callback = timer ? timer : default_timer;
    mod_timer(&task->timer, jiffies + task->timeout);
}

// Expects bottom halves disabled and the timer callback already cleared by disable_timer. RUNNING
// is set first, so a task that has not yet been marked SLEEPING is still inside rpc_execute_steps
// and simply carries on there. A sleeping async task is handed to rpciod through schedq; a sync
// one has its process woken.
void make_runnable(rpc_task* task) {
    if (task->timer_callback) {
        printk("<3>RPC: task w/ running timer in rpc_make_runnable!!\n");
        return;
    }
    __atomic_or_fetch(&task->run_state, RPC_TASK_RUNNING, __ATOMIC_RELAXED);
    if (rpc_task_async(task)) {
        if (rpc_task_sleeping(task)) {
            int status = enqueue(&schedq, task);
            if (status < 0) {
                printk("<4>RPC: failed to add task to queue: error: %d!\n", status);
                task->status = status;
                return;
            }
            // Cleared after the task is on schedq, so a failed enqueue leaves the task marked as
            // sleeping.
            __atomic_and_fetch(&task->run_state, ~RPC_TASK_SLEEPING, __ATOMIC_RELAXED);
            if (waitqueue_active(&rpciod_idle)) wake_up(&rpciod_idle);
        }
    } else {
        __atomic_and_fetch(&task->run_state, ~RPC_TASK_SLEEPING, __ATOMIC_RELAXED);
        wake_up(&task->wait);
    }
}

// The common path for wake-ups; callers hold a bh_guard. The order matters: the timer callback
// goes first because make_runnable refuses a task that still has one, and the old queue is left
// next because enqueue refuses a task that sits on another queue.
void __wake_up_task(rpc_task* task) {
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d __rpc_wake_up_task (now %ld inh %d)\n", task->id, jiffies, 0);
    // rpc_release_task sets magic to 0, so a task that was already released is caught here as long
    // as its memory has not been reused.
    if (task->magic != RPC_TASK_MAGIC) {
        printk("<3>RPC: attempt to wake up non-existing task!\n");
        rpc_debug = ~0u;
        rpc_task_dump();
        return;
    }
    if (!task->active) {
        printk("<3>RPC: Inactive task (%p) being woken up!\n", task);
        return;
    }
    // A second wake-up for the same sleep ends here, so a timer and an event that both fire make
    // the task runnable once.
    if (rpc_task_running(task)) return;
    disable_timer(task);
    // A task already on schedq keeps its place, and enqueue then returns 0 for it.
    if (task->queue != &schedq) dequeue(task);
    make_runnable(task);
    rpc_dprintk(RPCDBG_SCHED, "RPC:      __rpc_wake_up_task done\n");
}

// Used when an exit callback restarts the task, so that the new round does not begin with the slot
// and buffer of the old one. The pointer is cleared because rpc_release_task frees a buffer that
// is still set.
void release_slot_and_buffer(rpc_task* task) {
    xprt_release_slot(task);
    if (task->buffer) {
        rpc_free(task->buffer);
        task->buffer = nullptr;
    }
}

// A task of an interruptible client sleeps so that a signal its mask lets through wakes the
// process at once: otherwise the signal would be seen only at the next reply or timer, which on
// a hard mount with a silent server is the next backed-off resend.
void sleep_sync(rpc_task* task) {
    bool interruptible = task->client && task->client->interruptible;
    wait_queue_entry entry;
    init_waitqueue_entry(&entry, current);
    add_wait_queue(&task->wait, &entry);
    for (;;) {
        // The state is set before the test. If the wake-up arrives between the test and
        // schedule(), it makes the process runnable again and schedule() returns, instead of
        // sleeping through a wake-up that has already happened.
        set_current_state(interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        if (!rpc_task_sleeping(task)) break;
        if (interruptible && current->signal_pending) break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&task->wait, &entry);
}

// The run loop for both kinds of task. A sync task stays here until it ends, and its final status
// is returned. An async task leaves with 0 at its first sleep; rpc_schedule enters again after the
// wake-up, and the result then reaches the owner through the exit callback.
int rpc_execute_steps(rpc_task* task) {
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d rpc_execute flgs %x\n", task->id, task->flags);
    if (!rpc_task_running(task)) {
        printk("<4>RPC: rpc_execute called for sleeping task!!\n");
        return 0;
    }
restarted:
    for (;;) {
        if (rpc_action wake = task->wake_callback) {
            // Cleared before the call, because the callback may put the task to sleep again with a
            // new wake callback, and rpc_sleep_on stops with BUG() if an old one is still set.
            task->wake_callback = nullptr;
            wake(task);
        }
        // Tested again because the wake callback may have put the task back to sleep. If so, the
        // step must wait for the next wake-up.
        if (rpc_task_running(task)) {
            delete_timer(task);
            // A task without a next step is finished.
            if (!task->step) break;
            task->step(task);
        }
        {
            // Testing RUNNING and setting SLEEPING must be one step with respect to wake-ups. One
            // that comes before finds the bit unset, sets RUNNING, and the loop goes on; one that
            // comes after sees SLEEPING and queues the task or wakes its process. In between, the
            // wake-up would be lost.
            bh_guard bh;
            if (!rpc_task_running(task)) {
                __atomic_or_fetch(&task->run_state, RPC_TASK_SLEEPING, __ATOMIC_RELAXED);
                if (rpc_task_async(task)) return 0;
            }
        }
        while (rpc_task_sleeping(task)) {
            rpc_dprintk(RPCDBG_SCHED, "RPC: %4d sync task going to sleep\n", task->id);
            // While rpciod sleeps here it serves no async task, and the sync task may itself
            // depend on one of those.
            if (current->pid == rpciod_pid) printk("<3>RPC: rpciod waiting on sync task!\n");
            sleep_sync(task);
            rpc_dprintk(RPCDBG_SCHED, "RPC: %4d sync task resuming\n", task->id);
            if (task->client && task->client->interruptible && current->signal_pending) {
                rpc_dprintk(RPCDBG_SCHED, "RPC: %4d got signal\n", task->id);
                // The killed flag stops the exit callback from restarting the task. The wake-up
                // clears SLEEPING, which lets the inner loop end so that the outer one can finish
                // the task.
                task->flags |= rpc_task::killed;
                rpc_exit(task, -ERESTARTSYS);
                rpc_wake_up_task(task);
            }
        }
    }
    if (task->exit_callback) {
        task->exit_callback(task);
        // An exit callback may set a new step to run the task once more, for example with a
        // further call. This is refused for killed tasks, which would otherwise keep
        // rpciod_killall waiting.
        if (task->step) {
            if (task->flags & rpc_task::killed) {
                printk("<3>RPC: dead task tries to walk away.\n");
            } else {
                release_slot_and_buffer(task);
                goto restarted;
            }
        }
    }
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d exit() = %d\n", task->id, task->status);
    // Copied first, because rpc_release_task may free the task.
    int status = task->status;
    rpc_release_task(task);
    return status;
}

// Runs tasks from schedq until it is empty. The guard covers just the removal from the queue,
// since the steps themselves may take long or block.
void rpc_schedule() {
    rpc_dprintk(RPCDBG_SCHED, "RPC:      rpc_schedule enter\n");
    int count = 0;
    for (;;) {
        rpc_task* task;
        {
            bh_guard bh;
            if (list_empty(&schedq.tasks)) break;
            task = task_of_queue_link(schedq.tasks.next);
            // The task must be off schedq before it runs, or its next rpc_sleep_on would fail with
            // -EAGAIN as doubly enqueued.
            dequeue(task);
        }
        rpc_execute_steps(task);
        // Gives other processes a turn after 200 tasks, or sooner if a reschedule is due.
        if (++count >= 200 || current->resched_needed) {
            schedule();
            count = 0;
        }
    }
    rpc_dprintk(RPCDBG_SCHED, "RPC:      rpc_schedule leave\n");
}

void free_task(rpc_task* task) {
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d freeing task\n", task->id);
    rpc_free(task);
}

// Exit callback of child tasks: hands the child's status to the parent and wakes it. The parent
// pointer is null once forget_parent has run, and a parent that has already left childq, for
// instance because it was killed, is not disturbed.
void rpc_child_done(rpc_task* child) {
    rpc_task* parent = static_cast<rpc_task*>(child->call_data);
    bh_guard bh;
    if (parent && parent->queue == &childq) {
        parent->status = child->status;
        __wake_up_task(parent);
    }
}

// call_data holds a parent pointer just for tasks with both the child flag and this exit callback;
// elsewhere it may point to something else and must not be read as a task.
rpc_task* parent_of(rpc_task* task) {
    if (!(task->flags & rpc_task::child) || task->exit_callback != rpc_child_done) return nullptr;
    return static_cast<rpc_task*>(task->call_data);
}

// A child may outlive its parent (a port lookup still waiting on its own client when the
// parent's client is shut down); it must not reach back into the released parent.
void forget_parent(rpc_task* parent) {
    bh_guard bh;
    for (list_link* l = all_tasks.next; l != &all_tasks; l = l->next) {
        rpc_task* t = container_of(l, rpc_task, all_link);
        if (parent_of(t) == parent) t->call_data = nullptr;
    }
}

// Kills and runs tasks until all_tasks is empty. Sync tasks are finished by their own processes,
// not by rpc_schedule, hence the yield() between rounds.
void rpciod_killall() {
    while (!list_empty(&all_tasks)) {
        // A pending signal would make rpc_allocate give up and interruptible sleeps return at once
        // while the tasks wind down. The flag is computed afresh at the end.
        current->signal_pending = 0;
        rpc_killall_tasks(nullptr);
        rpc_schedule();
        if (!list_empty(&all_tasks)) {
            rpc_dprintk(RPCDBG_SCHED, "rpciod_killall: waiting for tasks to exit\n");
            yield();
        }
    }
    irq_save_guard masked;
    recalc_sigpending(current);
}

// Body of the rpciod thread: it alternates between running schedq and sleeping on rpciod_idle
// while there are users. A signal during that time kills the tasks but not the thread, which
// leaves when rpciod_users is 0.
int rpciod(void*) {
    // Stored before up(), so that rpciod_up returns with the pid in place and a second caller does
    // not start another thread.
    rpciod_pid = current->pid;
    up(&rpciod_running);
    daemonize();
    {
        irq_save_guard masked;
        // SIGKILL is the one signal let through, and rpciod_down uses it to end the sleep below.
        current->blocked.sig[0] = ~sigmask_bit(SIGKILL);
        current->blocked.sig[1] = ~0ul;
        recalc_sigpending(current);
    }
    strcpy(current->command_name, "rpciod");
    rpc_dprintk(RPCDBG_SCHED, "RPC: rpciod starting (pid %d)\n", rpciod_pid);
    int rounds = 0;
    while (rpciod_users) {
        if (current->signal_pending) {
            rpciod_killall();
            flush_signals(current);
        }
        rpc_schedule();
        // Gives up the processor on the 64th round without a sleep, so a steady flow of tasks
        // cannot hold it.
        if (++rounds > 63) {
            schedule();
            rounds = 0;
        }
        bool empty;
        {
            bh_guard bh;
            empty = list_empty(&schedq.tasks);
        }
        if (empty) {
            rpc_dprintk(RPCDBG_SCHED, "RPC: rpciod back to sleep\n");
            wait_queue_entry entry;
            init_waitqueue_entry(&entry, current);
            add_wait_queue(&rpciod_idle, &entry);
            for (;;) {
                // Same order as in sleep_sync: first the state, then the test, so that a task
                // queued just before schedule() is not missed.
                set_current_state(TASK_INTERRUPTIBLE);
                if (!list_empty(&schedq.tasks) || current->signal_pending) break;
                schedule();
            }
            set_current_state(TASK_RUNNING);
            remove_wait_queue(&rpciod_idle, &entry);
            rpc_dprintk(RPCDBG_SCHED, "RPC: switch to rpciod\n");
            rounds = 0;
        }
    }
    rpc_dprintk(RPCDBG_SCHED, "RPC: rpciod shutdown commences\n");
    if (!list_empty(&all_tasks)) {
        printk("<3>rpciod: active tasks at shutdown?!\n");
        rpciod_killall();
    }
    // Must come before the wake-up, because rpciod_down tests the pid when it wakes and would
    // otherwise go back to sleep.
    rpciod_pid = 0;
    wake_up(&rpciod_killer);
    rpc_dprintk(RPCDBG_SCHED, "RPC: rpciod exiting\n");
    return 0;
}

}  // namespace

extern "C" {

// Prepares a task in memory the caller provides. No release callback is set, so rpc_release_task
// leaves that memory alone; rpc_new_task adds one for tasks it allocates.
void rpc_init_task(rpc_task* task, rpc_clnt* client, rpc_action exit_callback, int flags) {
    memset(task, 0, sizeof *task);
    init_timer(&task->timer);
    task->timer.data = reinterpret_cast<unsigned long>(task);
    task->timer.function = run_timer;
    init_waitqueue_head(&task->wait);
    task->flags = u16(flags);
    task->exit_callback = exit_callback;
    task->client = client;
    if (current->fsuid != current->uid || current->fsgid != current->gid)
        task->flags |= rpc_task::identity_changed;
    task->garbage_retry = 2;
    task->credential_retry = 2;
    task->identity_retry = 1;
    list_add(&task->all_link, &all_tasks);
    // The task holds a reference on its client, which rpc_release_task gives back.
    if (client) __atomic_add_fetch(&client->users, 1, __ATOMIC_RELAXED);
    // Ids wrap at 16 bits: after 65535 comes 0 again. They label log lines and do not identify a
    // task uniquely.
    task->id = u16(task_counter++);
    task->magic = RPC_TASK_MAGIC;
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d new task procpid %d\n", task->id, current->pid);
}

rpc_task* rpc_new_task(rpc_clnt* client, rpc_action exit_callback, int flags) {
    auto* task = static_cast<rpc_task*>(rpc_allocate(unsigned(flags), sizeof(rpc_task)));
    if (!task) {
        if (client) {
            printk("rpc_new_task: failed, users=%d, oneshot=%d\n", client->users, client->one_shot ? 1 : 0);
            // Taking and dropping a reference puts the client through the same release as if a
            // task had run and ended, so callers need not treat the failure differently.
            __atomic_add_fetch(&client->users, 1, __ATOMIC_RELAXED);
            rpc_release_client(client);
        }
        return nullptr;
    }
    rpc_init_task(task, client, exit_callback, flags);
    // Set after rpc_init_task, which zeroes the whole record.
    task->release_callback = free_task;
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d allocated task\n", task->id);
    task->flags |= rpc_task::dynamic;
    return task;
}

// Ends a task's life. It first leaves all_tasks and its children's call_data, then loses its timer
// callback, queue and active mark, and last gives up what it holds. The client reference is
// dropped after the slot and credential, so those calls still find task->client set.
void rpc_release_task(rpc_task* task) {
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d release task\n", task->id);
    if (task->magic != RPC_TASK_MAGIC) {
        printk("<3>RPC: attempt to release a non-existing task!\n");
        rpc_debug = ~0u;
        rpc_task_dump();
        return;
    }
    list_del(&task->all_link);
    forget_parent(task);
    {
        bh_guard bh;
        disable_timer(task);
        dequeue(task);
        // From here on, __wake_up_task rejects the task as inactive.
        task->active = 0;
    }
    delete_timer(task);
    xprt_release_slot(task);
    rpcauth_drop_cred(task);
    if (task->buffer) {
        rpc_free(task->buffer);
        task->buffer = nullptr;
    }
    if (task->client) {
        rpc_release_client(task->client);
        task->client = nullptr;
    }
    if (task->lookup_client) {
        rpc_release_client(task->lookup_client);
        task->lookup_client = nullptr;
    }
    task->magic = 0;
    // Must stay last: for tasks from rpc_new_task this frees the memory.
    if (task->release_callback) task->release_callback(task);
}

// Starts a task, once; a second start returns -EAGAIN. For an async task, 0 may just mean that it
// went to sleep, not that the call succeeded.
int rpc_execute(rpc_task* task) {
    if (task->active) {
        printk("<3>RPC: active task was run twice!\n");
        return -EAGAIN;
    }
    task->active = 1;
    __atomic_or_fetch(&task->run_state, RPC_TASK_RUNNING, __ATOMIC_RELAXED);
    return rpc_execute_steps(task);
}

// Queues the task and returns at once; the actual waiting happens in rpc_execute_steps after the
// step returns. On wake-up, wake runs before the next step. If task->timeout is not 0, timer runs
// on expiry, or default_timer if timer is null.
void rpc_sleep_on(rpc_wait_queue* q, rpc_task* task, rpc_action wake, rpc_action timer) {
    bh_guard bh;
    rpc_dprintk(RPCDBG_SCHED, "RPC: %4d sleep_on(queue \"%s\" time %ld)\n", task->id, queue_name(q), jiffies);
    // A sync task that was not started has no process in the run loop to wait for it.
    if (!rpc_task_async(task) && !task->active) {
        printk("<3>RPC: Inactive synchronous task put to sleep!\n");
        return;
    }
    // An async task may be put to sleep before its first run. SLEEPING is set here because
    // make_runnable queues just sleeping tasks on schedq, and that wake-up becomes its start.
    if (!task->active) {
        task->active = 1;
        __atomic_or_fetch(&task->run_state, RPC_TASK_SLEEPING, __ATOMIC_RELAXED);
    }
    int status = enqueue(q, task);
    if (status < 0) {
        printk("<4>RPC: failed to add task to queue: error: %d!\n", status);
        task->status = status;
        return;
    }
    // Cleared after queueing has worked, so a task that could not be queued keeps running and sees
    // the error in its status.
    __atomic_and_fetch(&task->run_state, ~RPC_TASK_RUNNING, __ATOMIC_RELAXED);
    if (task->wake_callback) {
        rpc_dprintk(RPCDBG_SCHED, "<3>RPC: %4d overwrites an active callback\n", task->id);
        BUG();
    }
    task->wake_callback = wake;
    arm_timer(task, timer);
}

void rpc_wake_up_task(rpc_task* task) {
    // A quick way out; __wake_up_task repeats the test with bottom halves disabled.
    if (rpc_task_running(task)) return;
    bh_guard bh;
    __wake_up_task(task);
}

// Wakes the task at the head of the queue, so reserve tasks come first, and returns it, or null
// for an empty queue.
rpc_task* rpc_wake_up_next(rpc_wait_queue* q) {
    rpc_dprintk(RPCDBG_SCHED, "RPC:      wake_up_next(%p \"%s\")\n", q, queue_name(q));
    bh_guard bh;
    if (list_empty(&q->tasks)) return nullptr;
    rpc_task* task = task_of_queue_link(q->tasks.next);
    __wake_up_task(task);
    return task;
}

void rpc_wake_up_all(rpc_wait_queue* q) {
    bh_guard bh;
    while (!list_empty(&q->tasks)) {
        rpc_task* task = task_of_queue_link(q->tasks.next);
        __wake_up_task(task);
        // A task that could not be woken must still leave the queue.
        if (task->queue == q) dequeue(task);
    }
}

// The status is stored before the wake-up so that the woken task finds it. As in rpc_wake_up_all,
// the extra dequeue makes sure the loop ends even when a wake-up is refused.
void rpc_wake_up_status(rpc_wait_queue* q, int status) {
    bh_guard bh;
    while (!list_empty(&q->tasks)) {
        rpc_task* task = task_of_queue_link(q->tasks.next);
        task->status = status;
        __wake_up_task(task);
        if (task->queue == q) dequeue(task);
    }
}

// Takes the task off its queue without waking it; its run state and timer stay as they are.
void rpc_task_dequeue(rpc_task* task) {
    bh_guard bh;
    dequeue(task);
}

void rpc_add_timer(rpc_task* task, rpc_action timer) { arm_timer(task, timer); }

namespace {
void delay_done(rpc_task* task) {
    // A delay that has run out is a success, so the status becomes 0 instead of the -ETIMEDOUT
    // that default_timer would leave.
    task->status = 0;
    rpc_wake_up_task(task);
}
}

// Sleeps for the given number of ticks: 5 * HZ is five seconds, after which the task goes on with
// status 0.
void rpc_delay(rpc_task* task, unsigned long ticks) {
    task->timeout = ticks;
    rpc_sleep_on(&delayq, task, nullptr, delay_done);
}

// Creates the child without starting it; rpc_run_child does that. If memory runs out, the parent
// gets -ENOMEM as its status and the caller gets null.
rpc_task* rpc_new_child(rpc_clnt* client, rpc_task* parent) {
    rpc_task* child = rpc_new_task(client, nullptr, rpc_task::async | rpc_task::child);
    if (!child) {
        parent->status = -ENOMEM;
        return nullptr;
    }
    child->exit_callback = rpc_child_done;
    child->call_data = parent;
    return child;
}

void rpc_run_child(rpc_task* parent, rpc_task* child, rpc_action wake) {
    bh_guard bh;
    // The parent must be on childq before the child can run. If the child ended first,
    // rpc_child_done would not find the parent there and would skip the wake-up, leaving the
    // parent asleep.
    rpc_sleep_on(&childq, parent, wake, nullptr);
    if (!child->active) {
        child->active = 1;
        // make_runnable puts an async task on schedq just when it is marked SLEEPING, so a child
        // that has never slept needs the bit too.
        __atomic_or_fetch(&child->run_state, RPC_TASK_SLEEPING, __ATOMIC_RELAXED);
        make_runnable(child);
    }
}

// Marks matching tasks as killed with -EIO and wakes the sleeping ones so that they can end; a
// null client matches every task. Nothing is released during the walk: tasks leave the list later,
// through rpc_execute_steps.
void rpc_killall_tasks(rpc_clnt* client) {
    rpc_dprintk(RPCDBG_SCHED, "RPC:      killing all tasks for client %p\n", client);
    bh_guard bh;
    for (list_link* l = all_tasks.next; l != &all_tasks; l = l->next) {
        rpc_task* task = container_of(l, rpc_task, all_link);
        // A child working for one of the client's tasks on another client (the port lookup,
        // whose result is written into this client) ends with it, even once its parent is gone.
        rpc_task* parent = parent_of(task);
        if (client && task->client != client && task->lookup_client != client &&
            !(parent && parent->client == client))
            continue;
        task->flags |= rpc_task::killed;
        rpc_exit(task, -EIO);
        if (!rpc_task_running(task) && task->active) __wake_up_task(task);
    }
}

// Tries kmalloc, then, for reserve requests, the static buffer. Async callers get null at once,
// because waiting here would hold up rpciod; sync callers yield and retry until memory appears or
// a signal is pending. Callers must therefore handle null.
void* rpc_allocate(unsigned flags, unsigned size) {
    u32 gfp = (flags & rpc_task::memory_reserve) ? gfp_atomic : (flags & rpc_task::async) ? 0xf0u : gfp_kernel;
    for (;;) {
        if (void* p = kmalloc(size, gfp)) {
            rpc_dprintk(RPCDBG_SCHED, "RPC:      allocated buffer %p\n", p);
            return p;
        }
        // The fetch-or returns the old value: 0 means that this caller has just claimed the
        // buffer, 1 that somebody else holds it. A request of 5000 bytes is too large and does not
        // touch the flag.
        if ((flags & rpc_task::memory_reserve) && size <= sizeof last_ditch &&
            !__atomic_fetch_or(&last_ditch_busy, 1, __ATOMIC_ACQUIRE)) {
            rpc_dprintk(RPCDBG_SCHED, "RPC:      used last-ditch swap buffer\n");
            return last_ditch;
        }
        if (flags & rpc_task::async) return nullptr;
        yield();
        if (current->signal_pending) return nullptr;
    }
}

void rpc_free(void* buffer) {
    // The static buffer is recognised by its address and must not reach kfree. The release store
    // pairs with the acquire in rpc_allocate, so the next holder starts after this one's last
    // writes.
    if (buffer == last_ditch) {
        __atomic_store_n(&last_ditch_busy, 0, __ATOMIC_RELEASE);
        return;
    }
    kfree(buffer);
}

// Registers a user and starts the thread for the first one. Returns 0 or a negative error; after
// an error the user is not counted, so rpciod_down must be called just for successful calls.
int rpciod_up() {
    down(&rpciod_sema);
    rpc_dprintk(RPCDBG_SCHED, "rpciod_up: pid %d, users %d\n", rpciod_pid, rpciod_users);
    int error = 0;
    rpciod_users++;
    if (!rpciod_pid) {
        if (rpciod_users > 1) printk("<4>rpciod_up: no pid, %d users??\n", rpciod_users);
        error = kernel_thread(rpciod, &rpciod_killer, 0);
        if (error < 0) {
            printk("<4>rpciod_up: create thread failed, error=%d\n", error);
            rpciod_users--;
        } else {
            // Waits until the thread has stored its pid, still under rpciod_sema, so the next
            // caller sees a running thread.
            down(&rpciod_running);
            error = 0;
        }
    }
    up(&rpciod_sema);
    return error;
}

void rpciod_down() {
    down(&rpciod_sema);
    rpc_dprintk(RPCDBG_SCHED, "rpciod_down pid %d sema %d\n", rpciod_pid, rpciod_users);
    if (rpciod_users) {
        // Other users remain, so the thread stays.
        if (--rpciod_users) goto out;
    } else {
        printk("<4>rpciod_down: pid=%d, no users??\n", rpciod_pid);
    }
    if (!rpciod_pid) {
        rpc_dprintk(RPCDBG_SCHED, "rpciod_down: Nothing to do!\n");
        goto out;
    }
    // The count is already 0 here, so once the signal wakes the thread it clears the remaining
    // tasks and leaves its loop.
    kill_proc(rpciod_pid, SIGKILL, 1);
    // With a signal already pending, the wait below would break off at once. The flag is put aside
    // for the wait and recomputed afterwards.
    current->signal_pending = 0;
    yield();
    while (rpciod_pid) {
        rpc_dprintk(RPCDBG_SCHED, "rpciod_down: waiting for pid %d to exit\n", rpciod_pid);
        if (current->signal_pending) {
            rpc_dprintk(RPCDBG_SCHED, "rpciod_down: caught signal\n");
            break;
        }
        // The sleep is limited to one second, so a wake-up that falls between the test and the
        // sleep delays the next test but does not hang the caller.
        interruptible_sleep_on_timeout(&rpciod_killer, HZ);
    }
    {
        irq_save_guard masked;
        recalc_sigpending(current);
    }
out:
    up(&rpciod_sema);
}

void rpc_task_dump() {
    bool header = false;
    for (list_link* l = all_tasks.next; l != &all_tasks; l = l->next) {
        rpc_task* t = container_of(l, rpc_task, all_link);
        if (!header) {
            printk("-pid- proc flgs status -client- -prog- --rqstp- -timeout -rpcwait -action- --exit--\n");
            header = true;
        }
        const char* q = t->queue ? queue_name(t->queue) : " <NULL> ";
        printk("%05d %04d %04x %06d %8p %6d %8p %08ld %8s %8p %8p\n", t->id, t->message.procedure, t->flags,
               t->status, t->client, t->client ? int(t->client->pmap.program) : 0, t->slot, t->timeout, q,
               reinterpret_cast<void*>(t->step), reinterpret_cast<void*>(t->exit_callback));
    }
}

int rpc_task_count() {
    int n = 0;
    for (list_link* l = all_tasks.next; l != &all_tasks; l = l->next) n++;
    return n;
}

int rpc_queue_length(const rpc_wait_queue* q) {
    int n = 0;
    for (const list_link* l = q->tasks.next; l != &q->tasks; l = l->next) n++;
    return n;
}

}
