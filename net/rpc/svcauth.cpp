// The server's authentication flavours: AUTH_NULL and AUTH_UNIX, each checking its
// credential and verifier in place and answering with a null verifier.
#include <tavek/svc.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/errno.h>

namespace {

void null_verifier(svc_request* rq) {
    svc_putu32(rq, RPC_AUTH_NULL);
    svc_putu32(rq, 0);
    rq->flags |= RQ_VERIFIER_SENT;
}

void end_groups(svc_request* rq, unsigned count) {
    if (count < SVC_MAXGROUPS) rq->cred.groups[count] = u32(-1);
}

}  // namespace

extern "C" {

svc_flavor_handler svc_flavor_table[8] = {svc_flavor_null, svc_flavor_unix};

int svc_flavor_register(u32 flavor, svc_flavor_handler handler) {
    if (flavor > 7 || svc_flavor_table[flavor]) return -EINVAL;
    svc_flavor_table[flavor] = handler;
    return 0;
}

void svc_flavor_unregister(u32 flavor) {
    if (flavor <= 7) svc_flavor_table[flavor] = nullptr;
}

int svc_flavor_null(svc_request* rq, u32* accept_status, u32* auth_status) {
    if (rq->argbuf.len < 3) {
        *accept_status = RPC_GARBAGE_ARGS;
        return 0;
    }
    u32 cred_len = svc_getu32(rq);
    u32 verf_flavor = svc_getu32(rq);
    u32 verf_len = svc_getu32(rq);
    if (cred_len) {
        rpc_dprintk(RPCDBG_SVCAUTH, "svc: bad null cred\n");
        *auth_status = RPC_AUTH_BADCRED;
        return 0;
    }
    if (verf_flavor || verf_len) {
        rpc_dprintk(RPCDBG_SVCAUTH, "svc: bad null verf\n");
        *auth_status = RPC_AUTH_BADVERF;
        return 0;
    }
    rq->cred.uid = rq->cred.gid = u32(-1);
    end_groups(rq, 0);
    null_verifier(rq);
    return 0;
}

int svc_flavor_unix(svc_request* rq, u32* accept_status, u32* auth_status) {
    unsigned left = rq->argbuf.len;
    if (left < 3) {
        *accept_status = RPC_GARBAGE_ARGS;
        return 0;
    }
    u32* p = rq->argbuf.pos;
    p++;  // the credential's length: the fields say how long it is
    p++;  // stamp
    u32 name_len = be32_to_cpu(*p++);
    u32 name_words = XDR_QUADLEN(name_len);
    left -= 3;
    // Machine name, uid, gid and the group count must all be there before they are read.
    if (name_len > 64 * 4 || left < name_words + 3) {
        *auth_status = RPC_AUTH_BADCRED;
        return 0;
    }
    p += name_words;
    left -= name_words + 3;
    rq->cred.uid = be32_to_cpu(*p++);
    rq->cred.gid = be32_to_cpu(*p++);
    u32 count = be32_to_cpu(*p++);
    // The groups and then the verifier's two words.
    if (count > 16 || left < count + 2) {
        *auth_status = RPC_AUTH_BADCRED;
        return 0;
    }
    for (u32 i = 0; i < count; i++) rq->cred.groups[i] = be32_to_cpu(*p++);
    end_groups(rq, count);
    left -= count;
    u32 verf_flavor = be32_to_cpu(*p++);
    u32 verf_len = be32_to_cpu(*p++);
    left -= 2;
    if (verf_flavor != RPC_AUTH_NULL || verf_len) {
        *auth_status = RPC_AUTH_BADVERF;
        return 0;
    }
    rq->argbuf.pos = p;
    rq->argbuf.len = left;
    null_verifier(rq);
    return 0;
}

}
