// RPC tasks: small state machines whose step is called until it is empty, the named queues
// they sleep on, their timers, child tasks and rpciod, which runs the asynchronous ones.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/timer.h>
#include <tavek/wait.h>

struct rpc_clnt;
struct rpc_request_slot;
struct rpc_cred;
struct rpc_task;

struct rpc_message {
    u32 procedure;
    void* argument;
    void* result;
    rpc_cred* credential;
};

using rpc_action = void (*)(rpc_task*);

struct rpc_wait_queue {
    list_link tasks;
    const char* name;
};
#define RPC_WAIT_QUEUE_INIT(var, qname) {LIST_HEAD_INIT((var).tasks), qname}

// rpc_task.run_state bits
enum : unsigned long { RPC_TASK_SLEEPING = 1, RPC_TASK_RUNNING = 2 };
constexpr u32 RPC_TASK_MAGIC = 0xf00baa;

struct rpc_task {
    // flags
    enum flag : u16 {
        async = 0x0001,
        memory_reserve = 0x0002,
        identity_changed = 0x0004,
        child = 0x0008,
        use_real_identity = 0x0010,
        major_timeout_seen = 0x0020,
        root_credentials = 0x0040,
        dynamic = 0x0080,
        killed = 0x0100,
    };
    list_link queue_link;
    u32 magic;
    list_link all_link;
    rpc_clnt* client;
    rpc_request_slot* slot;
    int status;
    rpc_wait_queue* queue;
    rpc_message message;
    void* buffer;
    u8 garbage_retry;
    u8 credential_retry;
    u8 identity_retry;
    rpc_action timer_callback;
    rpc_action wake_callback;
    rpc_action step;
    rpc_action exit_callback;
    rpc_action release_callback;
    void* call_data;
    kernel_timer timer;
    wait_queue_head wait;
    unsigned long timeout;
    u16 flags;
    u8 active;
    unsigned long run_state;
    u16 id;
    // A port-lookup child writes its answer into this client, so it holds one of the
    // client's users until it is released (it may outlive the task that started it).
    rpc_clnt* lookup_client;
};

inline bool rpc_task_async(const rpc_task* t) { return t->flags & rpc_task::async; }
inline bool rpc_task_running(const rpc_task* t) { return __atomic_load_n(&t->run_state, __ATOMIC_RELAXED) & RPC_TASK_RUNNING; }
inline bool rpc_task_sleeping(const rpc_task* t) { return __atomic_load_n(&t->run_state, __ATOMIC_RELAXED) & RPC_TASK_SLEEPING; }
// Ends the call: no next step.
inline void rpc_exit(rpc_task* t, int status) {
    t->status = status;
    t->step = nullptr;
}

extern "C" {
void rpc_init_task(rpc_task* task, rpc_clnt* client, rpc_action exit_callback, int flags);
rpc_task* rpc_new_task(rpc_clnt* client, rpc_action exit_callback, int flags);
void rpc_release_task(rpc_task* task);
int rpc_execute(rpc_task* task);
void rpc_sleep_on(rpc_wait_queue* q, rpc_task* task, rpc_action wake, rpc_action timer);
void rpc_wake_up_task(rpc_task* task);
rpc_task* rpc_wake_up_next(rpc_wait_queue* q);
void rpc_wake_up_all(rpc_wait_queue* q);
void rpc_wake_up_status(rpc_wait_queue* q, int status);
void rpc_task_dequeue(rpc_task* task);
void rpc_delay(rpc_task* task, unsigned long ticks);
void rpc_add_timer(rpc_task* task, rpc_action timer);
rpc_task* rpc_new_child(rpc_clnt* client, rpc_task* parent);
void rpc_run_child(rpc_task* parent, rpc_task* child, rpc_action wake);
void rpc_killall_tasks(rpc_clnt* client);
void* rpc_allocate(unsigned flags, unsigned size);
void rpc_free(void* buffer);
int rpciod_up();
void rpciod_down();
void rpc_task_dump();
// Live tasks and a queue's members: for the tests.
int rpc_task_count();
int rpc_queue_length(const rpc_wait_queue* q);
}
