// The lock manager: its service started and stopped per mount, the table of the peers it talks
// to, the client calls that take file locks from a server, and the server side's procedures.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>
#include <tavek/list.h>
#include <tavek/lockd_xdr.h>
#include <tavek/rpc_xprt.h>
#include <asm/semaphore.h>

struct inode;
struct file;
struct file_lock;
struct rpc_clnt;
struct rpc_task;
struct svc_request;
struct svc_server;
struct svc_program;

// Debug classes of nlm_debug.
enum : u32 {
    NLMDBG_SVC = 0x0001,
    NLMDBG_CLIENT = 0x0002,
    NLMDBG_CLNTLOCK = 0x0004,
    NLMDBG_SVCLOCK = 0x0008,
    NLMDBG_MONITOR = 0x0010,
    NLMDBG_CLNTSUBS = 0x0020,
    NLMDBG_SVCSUBS = 0x0040,
    NLMDBG_HOSTCACHE = 0x0080,
    NLMDBG_XDR = 0x0100,
};
#define nlm_dprintk(bit, ...)                                                                \
    do {                                                                                     \
        if (unlikely(nlm_debug & (bit))) printk(__VA_ARGS__);                                \
    } while (0)

constexpr u32 NLM_HOST_NRHASH = 32;
constexpr int NLM_HOST_MAX = 64;
constexpr unsigned long NLM_HOST_REBIND = 60 * HZ;
constexpr unsigned long NLM_HOST_EXPIRE = 120 * HZ;
constexpr unsigned long NLM_HOST_COLLECT = 60 * HZ;
constexpr unsigned long NLM_HOST_ADDR_EXPIRE = 300 * HZ;
constexpr unsigned long NLM_HOST_ADDR_COLLECT = 120 * HZ;
constexpr u32 NLMPROC_NSM_NOTIFY = 16;

struct nlm_host {
    nlm_host* next;
    rpc_inet_addr addr;    // port always 0
    void* client_handle;   // the file server's client, for server-side hosts
    rpc_clnt* rpc;
    char name[16];
    u32 version;
    u16 protocol;
    u16 authflavor;
    u8 reclaiming, inuse, killed, monitored;
    wait_queue_head graceq;
    u32 reboot_count;
    u32 nsmstate;
    int count;
    semaphore sema;
    unsigned long nextrebind;
    unsigned long expires;
};

// The NFS part of a file lock held on a server.
struct nfs_lock_info {
    u32 state;     // the host's reboot count when granted
    u32 flags;
    nlm_host* host;
};
static_assert(sizeof(nfs_lock_info) <= sizeof(file_lock::private_info));
enum : u32 { NFS_LCK_GRANTED = 0x1, NFS_LCK_RECLAIM = 0x2 };
inline nfs_lock_info* nfs_fl(file_lock* fl) { return reinterpret_cast<nfs_lock_info*>(fl->private_info); }

constexpr unsigned NLM_OWNER_MAX = 75;

struct nlm_request {
    u32 flags;
    nlm_host* host;
    nlm_args args;
    nlm_res res;
    char owner[NLM_OWNER_MAX];
};
enum : u32 { RPC_TASK_NLM_ASYNC = 0x1 };

// The file server's hook.
struct nlmsvc_binding {
    void (*exp_readlock)();
    void (*exp_unlock)();
    void* (*exp_getclient)(const void* peer);
    u32 (*fopen)(svc_request* rq, nfs_handle* fh, file* out);
    void (*fclose)(file* f);
    void (*detach)();
};

// The server's file with lock-manager state.
struct nlm_server_file;

extern "C" {
extern nlmsvc_binding* nlmsvc_ops;
extern svc_program nlmsvc_program;
void nlmsvc_init_procedures();
extern int nlmsvc_grace_period;
extern unsigned long nlmsvc_timeout;
extern u32 nlm_udpport, nlm_tcpport;
extern u32 nsm_local_state;
extern rpc_program nsm_program;

int lockd_up();
void lockd_down();
// Users of lockd_up not matched by lockd_down, and the running thread: for the tests.
int lockd_users();
int lockd_pid();

// Hosts.
nlm_host* nlm_lookup_host(void* client_handle, const rpc_inet_addr* addr, int protocol, int version);
nlm_host* nlmclnt_lookup_host(const rpc_inet_addr* addr, int protocol, int version);
nlm_host* nlmsvc_lookup_host(svc_request* rq);
rpc_clnt* nlm_bind_host(nlm_host* host);
void nlm_rebind_host(nlm_host* host);
nlm_host* nlm_get_host(nlm_host* host);
void nlm_release_host(nlm_host* host);
void nlm_gc_hosts();
void nlm_shutdown_hosts();
// The number of hosts in the table: for the tests.
int nlm_host_count();
// Runs a collection now, as a lookup past the collection time would: for the tests.
void nlm_collect_hosts_now();

int nsm_monitor(nlm_host* host);
int nsm_unmonitor(nlm_host* host);

// The client.
int nlmclnt_proc(inode* i, int cmd, file_lock* fl);
u32 nlmclnt_grant(const rpc_inet_addr* peer, nlm_lock* lock);
void nlmclnt_recovery(nlm_host* host, u32 newstate);
nlm_request* nlmclnt_alloc_call();
void nlmclnt_free_call(nlm_request* req);
int nlmclnt_call(nlm_request* req, u32 proc);
int nlmclnt_async_call(nlm_request* req, u32 proc, rpc_action callback);
int nlmsvc_async_call(nlm_request* req, u32 proc, rpc_action callback);
int nlmclnt_block(nlm_host* host, file_lock* fl, u32* statp);
int nlmclnt_cancel(nlm_host* host, file_lock* fl);
int nlmclnt_reclaim(nlm_host* host, file_lock* fl);
int nlm_stat_to_errno(u32 status);
void nlmclnt_setlockargs(nlm_request* req, file_lock* fl);
// Requests waiting for a GRANTED callback: for the tests.
int nlmclnt_blocked_count();

// The server's locks, shares and files.
u32 nlm_file_lookup(svc_request* rq, nlm_server_file** result, nfs_handle* fh);
void nlm_release_file(nlm_server_file* f);
file* nlm_server_file_open(nlm_server_file* f);
u32 nlmsvc_lock(svc_request* rq, nlm_server_file* f, nlm_lock* lock, int wait, nlm_cookie* cookie);
u32 nlmsvc_testlock(nlm_server_file* f, nlm_lock* lock, nlm_lock* conflock);
u32 nlmsvc_unlock(nlm_server_file* f, nlm_lock* lock);
u32 nlmsvc_cancel(nlm_server_file* f, nlm_lock* lock);
long nlmsvc_retry_blocked();
u32 nlmsvc_share_file(nlm_host* host, nlm_server_file* f, nlm_args* args);
u32 nlmsvc_unshare_file(nlm_host* host, nlm_server_file* f, nlm_args* args);
void nlmsvc_mark_resources();
void nlmsvc_free_host_resources(nlm_host* host);
void nlmsvc_invalidate_client(void* client_handle);
}
