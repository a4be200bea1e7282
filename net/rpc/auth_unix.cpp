// AUTH_UNIX: the caller's user and group ids, its first sixteen groups and the node name.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Ends the list in cred->groups when it holds fewer than UNX_NGROUPS entries; a full array has no
// end mark, so each reader must also stop at the array's size.
constexpr u32 NOGROUP = ~0u;
constexpr u32 MAX_VERF = 400;

// Valid only while base is the first member of unx_cred: the rpc_cred pointer handed out is
// &cred->base, and unx_destroy_cred frees the whole object through it.
unx_cred* unix_cred(rpc_cred* c) { return reinterpret_cast<unx_cred*>(c); }

// A caller with more groups than UNX_NGROUPS is cut down to the first ones, the same way for
// matching as for creation, so its own credential still matches.
int group_count() { return current->group_count < UNX_NGROUPS ? current->group_count : UNX_NGROUPS; }

void unx_destroy_cred(rpc_cred* cred) { rpc_free(cred); }

// Tells whether a credential can serve this call. Root calls need all ids zero and no groups,
// which is what unx_create_cred builds for them; other calls need the current process's ids and
// its groups in the same order.
int unx_match(rpc_cred* rcred, int taskflags) {
    unx_cred* cred = unix_cred(rcred);
    if (taskflags & rpc_task::root_credentials)
        return !cred->base.uid && !cred->fsuid && !cred->gid && !cred->fsgid && cred->groups[0] == NOGROUP;
    if (cred->base.uid != current->uid || cred->gid != current->gid || cred->fsuid != current->fsuid ||
        cred->fsgid != current->fsgid)
        return 0;
    int n = group_count();
    for (int i = 0; i < n; i++)
        if (cred->groups[i] != u32(current->groups[i])) return 0;
    // A credential with more groups than the caller has would lend it the extra ones.
    return n == UNX_NGROUPS || cred->groups[n] == NOGROUP;
}

// Leaves gaps for the body length and the group count and fills them once both are known. With a
// four-letter node name and two groups the body is 8 words (stamp, name length, name, two ids,
// count, two groups), so 32 is stored. The length must be taken before the null verifier is
// appended, as that lies outside the body.
u32* unx_marshal(rpc_task* task, u32* p, int realid) {
    rpc_clnt* clnt = task->client;
    unx_cred* cred = unix_cred(task->message.credential);
    *p++ = cpu_to_be32(RPC_AUTH_UNIX);
    u32* body_len = p++;
    *p++ = cpu_to_be32(u32(jiffies / HZ));
    p = xdr_encode_array(p, clnt->nodename, u32(clnt->nodelen));
    // The real ids are sent only when neither is zero; otherwise the file system ids go out, so
    // asking for the real identity never turns a call into a root one.
    if (realid && cred->base.uid && cred->gid) {
        *p++ = cpu_to_be32(cred->base.uid);
        *p++ = cpu_to_be32(cred->gid);
    } else {
        *p++ = cpu_to_be32(cred->fsuid);
        *p++ = cpu_to_be32(cred->fsgid);
    }
    u32* count = p++;
    int n = 0;
    for (; n < UNX_NGROUPS && cred->groups[n] != NOGROUP; n++) *p++ = cpu_to_be32(cred->groups[n]);
    *count = cpu_to_be32(u32(n));
    *body_len = cpu_to_be32(u32((p - (body_len + 1)) * 4));
    *p++ = cpu_to_be32(RPC_AUTH_NULL);
    *p++ = 0;
    return p;
}

// Marks the credential up to date but still reports -EACCES, so the call that asked for the
// refresh ends in call_refreshresult.
int unx_refresh(rpc_task* task) {
    task->message.credential->flags |= RPCAUTH_CRED_UPTODATE;
    return task->status = -EACCES;
}

// Accepts a verifier of a flavor up to RPC_AUTH_SHORT and skips its body unread. A body of 5 bytes
// takes 2 words, so reply_slack becomes 4 and the results start 2 words after the length.
u32* unx_validate(rpc_task* task, u32* p, const u32* end) {
    u32 flavor, size;
    if (!(p = xdr_decode_word(p, end, &flavor))) return nullptr;
    if (flavor > RPC_AUTH_SHORT) {
        printk("RPC: bad verf flavor: %ld\n", long(flavor));
        return nullptr;
    }
    if (!(p = xdr_decode_word(p, end, &size))) return nullptr;
    if (size > MAX_VERF) {
        printk("RPC: giant verf size: %ld\n", long(size));
        return nullptr;
    }
    // The length comes from the reply, so the body must be shown to fit before the pointer moves
    // past it.
    if (!xdr_room(p, end, XDR_QUADLEN(size))) return nullptr;
    // An opaque body is padded to whole words; skipping only size / 4 would land inside it.
    task->client->auth->reply_slack = XDR_QUADLEN(size) + 2;
    return p + XDR_QUADLEN(size);
}

constexpr rpc_cred_ops unix_cred_ops = {unx_destroy_cred, unx_match, unx_marshal, unx_refresh, unx_validate};

rpc_auth* unx_create(rpc_clnt* clnt) {
    rpc_dprintk(RPCDBG_AUTH, "RPC: creating UNIX authenticator for client %p\n", clnt);
    auto* auth = static_cast<rpc_auth*>(rpc_allocate(0, sizeof(rpc_auth)));
    if (!auth) return nullptr;
    auth->call_slack = 29;
    auth->reply_slack = 2;
    auth->flavor = &authunix_flavor;
    // A minute, against half an hour for the null flavor, whose credentials hold no ids that could
    // change.
    auth->expire = 60 * HZ;
    rpcauth_init_credcache(auth);
    return auth;
}

void unx_destroy(rpc_auth* auth) {
    rpc_dprintk(RPCDBG_AUTH, "RPC: destroying UNIX authenticator %p\n", auth);
    rpcauth_free_credcache(auth);
    rpc_free(auth);
}

rpc_cred* unx_create_cred(int flags) {
    rpc_dprintk(RPCDBG_AUTH, "RPC:      allocating UNIX cred for uid %d gid %d\n", int(current->uid), int(current->gid));
    auto* cred = static_cast<unx_cred*>(rpc_allocate(unsigned(flags), sizeof(unx_cred)));
    if (!cred) return nullptr;
    memset(cred, 0, sizeof *cred);
    cred->base.flags = RPCAUTH_CRED_UPTODATE;
    cred->base.ops = &unix_cred_ops;
    // The zeroed ids already mean root; only the empty group list has to be marked, since a zero
    // entry would read as group 0.
    if (flags & rpc_task::root_credentials) {
        cred->groups[0] = NOGROUP;
        return &cred->base;
    }
    cred->base.uid = current->uid;
    cred->gid = current->gid;
    cred->fsuid = current->fsuid;
    cred->fsgid = current->fsgid;
    int n = group_count();
    for (int i = 0; i < n; i++) cred->groups[i] = u32(current->groups[i]);
    // With 3 groups the mark goes into entry 3; with a full array there is no entry left for it.
    if (n < UNX_NGROUPS) cred->groups[n] = NOGROUP;
    return &cred->base;
}

}  // namespace

extern "C" const rpc_auth_flavor authunix_flavor = {RPC_AUTH_UNIX, "UNIX", unx_create, unx_destroy, unx_create_cred};
