// AUTH_NULL: an empty credential and an empty verifier.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/sched.h>
#include <tavek/errno.h>

namespace {

void nul_destroy_cred(rpc_cred* cred) { rpc_free(cred); }
// One null credential fits every caller, because no identity is ever put on the wire.
int nul_match(rpc_cred*, int) { return 1; }

// Writes four words, a flavor and a zero length for the credential and the same pair for the
// verifier; the arguments begin at the returned pointer.
u32* nul_marshal(rpc_task*, u32* p, int) {
    *p++ = cpu_to_be32(RPC_AUTH_NULL);
    *p++ = 0;
    *p++ = cpu_to_be32(RPC_AUTH_NULL);
    *p++ = 0;
    return p;
}

// There is nothing to renew, so a refresh ends the call: call_refreshresult turns the negative
// status into an exit with -EACCES.
int nul_refresh(rpc_task* task) { return task->status = -EACCES; }

// Returns the position after the verifier, or null when the reply ends early or the verifier is
// not an empty null one; call_verify treats null as a garbage reply.
u32* nul_validate(rpc_task*, u32* p, const u32* end) {
    u32 flavor, size;
    if (!(p = xdr_decode_word(p, end, &flavor))) return nullptr;
    if (flavor != RPC_AUTH_NULL) {
        printk("RPC: bad verf flavor: %ld\n", long(flavor));
        return nullptr;
    }
    if (!(p = xdr_decode_word(p, end, &size))) return nullptr;
    if (size != 0) {
        printk("RPC: bad verf size: %ld\n", long(size));
        return nullptr;
    }
    return p;
}

constexpr rpc_cred_ops null_cred_ops = {nul_destroy_cred, nul_match, nul_marshal, nul_refresh, nul_validate};

rpc_auth* nul_create(rpc_clnt* clnt) {
    rpc_dprintk(RPCDBG_AUTH, "RPC: creating NULL authenticator for client %p\n", clnt);
    auto* auth = static_cast<rpc_auth*>(rpc_allocate(0, sizeof(rpc_auth)));
    if (!auth) return nullptr;
    // nul_marshal writes four words and nul_validate reads two, so these numbers have to follow
    // any change there.
    auth->call_slack = 4;
    auth->reply_slack = 2;
    auth->flavor = &authnull_flavor;
    auth->expire = 1800 * HZ;
    rpcauth_init_credcache(auth);
    return auth;
}

void nul_destroy(rpc_auth* auth) {
    rpc_dprintk(RPCDBG_AUTH, "RPC: destroying NULL authenticator %p\n", auth);
    rpcauth_free_credcache(auth);
    rpc_free(auth);
}

rpc_cred* nul_create_cred(int flags) {
    auto* cred = static_cast<rpc_cred*>(rpc_allocate(unsigned(flags), sizeof(rpc_cred)));
    if (!cred) return nullptr;
    *cred = {};
    cred->count = 0;
    // Marked up to date from the start, since nul_refresh could only fail the call.
    cred->flags = RPCAUTH_CRED_UPTODATE;
    cred->uid = current->uid;
    cred->ops = &null_cred_ops;
    return cred;
}

}  // namespace

extern "C" const rpc_auth_flavor authnull_flavor = {RPC_AUTH_NULL, "NULL", nul_create, nul_destroy, nul_create_cred};
