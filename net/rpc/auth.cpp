// The flavour table, the per-client credential cache and the task-level credential calls.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/sched.h>
#include <tavek/errno.h>

namespace {

constinit const rpc_auth_flavor* flavors[RPC_AUTH_MAXFLAVOR] = {&authnull_flavor, &authunix_flavor};

void destroy_cred(rpc_cred* cred) {
    if (cred->magic != RPCAUTH_CRED_MAGIC) BUG();
    if (__atomic_load_n(&cred->count, __ATOMIC_RELAXED)) BUG();
    if (cred->auth) BUG();
    cred->magic = 0;
    cred->ops->destroy(cred);
}

void unlink_cred(rpc_cred** bucket, rpc_cred* cred) {
    for (rpc_cred** q = bucket; *q; q = &(*q)->next) {
        if (*q == cred) {
            *q = cred->next;
            break;
        }
    }
    cred->next = nullptr;
    cred->auth = nullptr;
}

void rpcauth_expire_credcache(rpc_auth* auth) {
    rpc_dprintk(RPCDBG_AUTH, "RPC: gc'ing RPC credentials for auth %p\n", auth);
    for (int i = 0; i < RPC_CREDCACHE_NR; i++) {
        rpc_cred** q = &auth->cache[i];
        while (rpc_cred* cred = *q) {
            if (!__atomic_load_n(&cred->count, __ATOMIC_RELAXED) && time_before_eq(cred->expire, jiffies)) {
                *q = cred->next;
                cred->next = nullptr;
                cred->auth = nullptr;
                destroy_cred(cred);
            } else {
                q = &cred->next;
            }
        }
    }
    auth->next_gc = jiffies + auth->expire;
}

const char* flavor_name(rpc_task* task) { return task->client->auth->flavor->name; }

}  // namespace

extern "C" {

int rpcauth_register(const rpc_auth_flavor* flavor) {
    if (flavor->number >= RPC_AUTH_MAXFLAVOR) return -EINVAL;
    if (flavors[flavor->number]) return -1;
    flavors[flavor->number] = flavor;
    return 0;
}

int rpcauth_unregister(const rpc_auth_flavor* flavor) {
    if (flavor->number >= RPC_AUTH_MAXFLAVOR) return -EINVAL;
    if (flavors[flavor->number] != flavor) return -1;
    flavors[flavor->number] = nullptr;
    return 0;
}

rpc_auth* rpcauth_make_auth(u32 flavor, rpc_clnt* client) {
    if (flavor >= RPC_AUTH_MAXFLAVOR || !flavors[flavor]) return nullptr;
    client->auth = flavors[flavor]->create(client);
    return client->auth;
}

void rpcauth_free_auth(rpc_auth* auth) { auth->flavor->destroy(auth); }

void rpcauth_init_credcache(rpc_auth* auth) {
    for (auto& b : auth->cache) b = nullptr;
    auth->next_gc = jiffies + auth->expire / 2;
}

void rpcauth_free_credcache(rpc_auth* auth) {
    for (int i = 0; i < RPC_CREDCACHE_NR; i++) {
        while (rpc_cred* cred = auth->cache[i]) {
            auth->cache[i] = cred->next;
            cred->next = nullptr;
            cred->auth = nullptr;
            if (!__atomic_load_n(&cred->count, __ATOMIC_RELAXED)) destroy_cred(cred);
        }
    }
}

void rpcauth_insert_credcache(rpc_auth* auth, rpc_cred* cred) {
    int nr = int(cred->uid % RPC_CREDCACHE_NR);
    cred->next = auth->cache[nr];
    auth->cache[nr] = cred;
    cred->auth = auth;
    __atomic_add_fetch(&cred->count, 1, __ATOMIC_RELAXED);
}

namespace {
rpc_cred* rpcauth_search_credcache(rpc_auth* auth, int taskflags) {
    int nr = (taskflags & rpc_task::root_credentials) ? 0 : int(current->uid % RPC_CREDCACHE_NR);
    if (time_before_eq(auth->next_gc, jiffies)) rpcauth_expire_credcache(auth);
    rpc_cred* found = nullptr;
    for (rpc_cred** q = &auth->cache[nr]; *q; q = &(*q)->next) {
        rpc_cred* cred = *q;
        if (cred->flags & RPCAUTH_CRED_DEAD) continue;
        if (cred->ops->match(cred, taskflags)) {
            *q = cred->next;
            found = cred;
            break;
        }
    }
    if (!found) {
        found = auth->flavor->create_cred(taskflags);
        if (!found) return nullptr;
        found->magic = RPCAUTH_CRED_MAGIC;
    }
    // Root credentials live in bucket 0 whatever their user id.
    int at = (taskflags & rpc_task::root_credentials) ? 0 : int(found->uid % RPC_CREDCACHE_NR);
    found->next = auth->cache[at];
    auth->cache[at] = found;
    found->auth = auth;
    __atomic_add_fetch(&found->count, 1, __ATOMIC_RELAXED);
    return found;
}
}

rpc_cred* rpcauth_lookupcred(rpc_auth* auth, int taskflags) {
    rpc_dprintk(RPCDBG_AUTH, "RPC:     looking up %s cred\n", auth->flavor->name);
    return rpcauth_search_credcache(auth, taskflags);
}

rpc_cred* rpcauth_bindcred(rpc_task* task) {
    rpc_auth* auth = task->client->auth;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d looking up %s cred\n", task->id, auth->flavor->name);
    task->message.credential = rpcauth_search_credcache(auth, task->flags);
    if (!task->message.credential) task->status = -ENOMEM;
    return task->message.credential;
}

int rpcauth_matchcred(rpc_auth* auth, rpc_cred* cred, int taskflags) {
    rpc_dprintk(RPCDBG_AUTH, "RPC:     matching %s cred %d\n", auth->flavor->name, taskflags);
    return cred->ops->match(cred, taskflags);
}

void put_rpccred(rpc_cred* cred) {
    if (__atomic_sub_fetch(&cred->count, 1, __ATOMIC_ACQ_REL)) return;
    if (cred->auth && (cred->flags & RPCAUTH_CRED_DEAD)) {
        rpc_auth* auth = cred->auth;
        for (auto& bucket : auth->cache) {
            for (rpc_cred* c = bucket; c; c = c->next) {
                if (c == cred) {
                    unlink_cred(&bucket, cred);
                    goto unlinked;
                }
            }
        }
    unlinked:;
    }
    if (!cred->auth) {
        destroy_cred(cred);
        return;
    }
    cred->expire = jiffies + cred->auth->expire;
}

void rpcauth_take_cred(rpc_task* task) {
    rpc_cred* cred = task->message.credential;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d holding %s cred %p\n", task->id, flavor_name(task), cred);
    if (cred) __atomic_add_fetch(&cred->count, 1, __ATOMIC_RELAXED);
}

void rpcauth_drop_cred(rpc_task* task) {
    rpc_cred* cred = task->message.credential;
    if (!cred) return;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d releasing %s cred %p\n", task->id,
                task->client ? flavor_name(task) : "", cred);
    put_rpccred(cred);
    task->message.credential = nullptr;
}

u32* rpcauth_marshal_cred(rpc_task* task, u32* p) {
    rpc_cred* cred = task->message.credential;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d marshaling %s cred %p\n", task->id, flavor_name(task), cred);
    return cred->ops->marshal(task, p, task->flags & rpc_task::use_real_identity);
}

u32* rpcauth_validate_verf(rpc_task* task, u32* p, const u32* end) {
    rpc_cred* cred = task->message.credential;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d validating %s cred %p\n", task->id, flavor_name(task), cred);
    return cred->ops->validate(task, p, end);
}

int rpcauth_refresh_cred(rpc_task* task) {
    rpc_cred* cred = task->message.credential;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d refreshing %s cred %p\n", task->id, flavor_name(task), cred);
    task->status = cred->ops->refresh(task);
    return task->status;
}

void rpcauth_stale_cred(rpc_task* task) {
    rpc_cred* cred = task->message.credential;
    rpc_dprintk(RPCDBG_AUTH, "RPC: %4d invalidating %s cred %p\n", task->id, flavor_name(task), cred);
    if (cred) cred->flags &= ~RPCAUTH_CRED_UPTODATE;
}

int rpcauth_cred_fresh(rpc_task* task) {
    rpc_cred* cred = task->message.credential;
    return !cred || (cred->flags & RPCAUTH_CRED_UPTODATE);
}

}
