// Credentials: the AUTH_UNIX wire form from the caller's identity, the cache's buckets and
// sweep, and the reply verifier checks of both flavours.
#include <tavek/ktest.h>
#include <tavek/rpc_clnt.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

rpc_procedure no_procs[1] = {{"null", nullptr, nullptr, 0, 0, 0}};

// A client record with just what the credential code reads.
struct bare_client {
    rpc_clnt c{};
    bare_client(u32 flavor, const char* node) {
        c.procs = no_procs;
        c.nprocs = 1;
        c.nodelen = int(strlen(node) > 32 ? 32 : strlen(node));
        memcpy(c.nodename, node, size_t(c.nodelen));
        rpcauth_make_auth(flavor, &c);
    }
    ~bare_client() {
        if (c.auth) rpcauth_free_auth(c.auth);
    }
};

// The caller's identity, put back at the end of the scope.
struct identity {
    uid_t uid = current->uid, fsuid = current->fsuid;
    gid_t gid = current->gid, fsgid = current->fsgid;
    int count = current->group_count;
    gid_t groups[NGROUPS];
    identity() { memcpy(groups, current->groups, sizeof groups); }
    ~identity() {
        current->uid = uid, current->fsuid = fsuid, current->gid = gid, current->fsgid = fsgid;
        current->group_count = count;
        memcpy(current->groups, groups, sizeof groups);
    }
};

u32 w(const u32* p, int i) { return be32_to_cpu(p[i]); }

}  // namespace

KTEST(rpc, unix_credential_wire_form) {
    identity saved;
    bare_client bc(RPC_AUTH_UNIX, "a-node-name-of-forty-bytes-for-the-test");
    KT_EXPECT(bc.c.auth != nullptr);
    if (!bc.c.auth) return;
    struct row {
        uid_t uid, fsuid;
        gid_t gid, fsgid;
        int groups;
        bool real;
        u32 sent_uid, sent_gid, sent_groups;
    } rows[] = {
        {5, 6, 7, 8, 20, false, 6, 8, 16},
        {5, 6, 7, 8, 2, false, 6, 8, 2},
        {5, 6, 7, 8, 0, true, 5, 7, 0},
        // A real uid of 0 sends the file-system ids even when the real ones are asked for.
        {0, 6, 7, 8, 1, true, 6, 8, 1},
    };
    for (auto& r : rows) {
        current->uid = r.uid, current->fsuid = r.fsuid, current->gid = r.gid, current->fsgid = r.fsgid;
        current->group_count = r.groups;
        for (int i = 0; i < r.groups; i++) current->groups[i] = gid_t(100 + i);
        rpc_task task;
        rpc_init_task(&task, nullptr, nullptr, r.real ? rpc_task::use_real_identity : 0);
        task.client = &bc.c;
        KT_EXPECT(rpcauth_bindcred(&task) != nullptr);
        alignas(4) u32 buf[64];
        u32* end = rpcauth_marshal_cred(&task, buf);
        KT_EXPECT_EQ(w(buf, 0), RPC_AUTH_UNIX);
        KT_EXPECT_EQ(w(buf, 3), 32);  // the node name cut to 32 bytes
        KT_EXPECT(!memcmp(buf + 4, "a-node-name-of-forty-bytes-for-t", 32));
        const u32* ids = buf + 4 + 8;
        KT_EXPECT_EQ(w(ids, 0), r.sent_uid);
        KT_EXPECT_EQ(w(ids, 1), r.sent_gid);
        KT_EXPECT_EQ(w(ids, 2), r.sent_groups);
        if (r.sent_groups) KT_EXPECT_EQ(w(ids, 3), 100);
        KT_EXPECT_EQ(w(buf, 1), u32((ids + 3 + r.sent_groups - (buf + 2)) * 4));
        KT_EXPECT(end == ids + 3 + r.sent_groups + 2);
        KT_EXPECT_EQ(w(end, -2), RPC_AUTH_NULL);
        KT_EXPECT_EQ(w(end, -1), 0);
        task.client = nullptr;
        rpc_release_task(&task);
    }
}

KTEST(rpc, credential_cache_buckets_and_sweep) {
    identity saved;
    bare_client bc(RPC_AUTH_UNIX, "n");
    rpc_auth* auth = bc.c.auth;

    if (!auth) return;
    current->group_count = 0;
    current->uid = current->fsuid = 3;
    rpc_cred* three = rpcauth_lookupcred(auth, 0);
    current->uid = current->fsuid = 11;
    rpc_cred* eleven = rpcauth_lookupcred(auth, 0);
    KT_EXPECT(three && eleven && three != eleven);
    if (!three || !eleven) return;
    KT_EXPECT(auth->cache[3] == eleven && eleven->next == three);
    current->uid = current->fsuid = 3;
    KT_EXPECT(rpcauth_lookupcred(auth, 0) == three);
    KT_EXPECT(auth->cache[3] == three);
    KT_EXPECT_EQ(three->count, 2);
    put_rpccred(three);
    put_rpccred(three);
    put_rpccred(eleven);
    // Unreferenced, they stay cached for the expiry interval.
    KT_EXPECT_EQ(auth->expire, 60 * HZ);
    KT_EXPECT(time_after(three->expire, jiffies));
    KT_EXPECT(three->auth == auth);
    // Once both expired, the first lookup after the sweep time frees them.
    three->expire = eleven->expire = jiffies - 1;
    auth->next_gc = jiffies - 1;
    current->uid = current->fsuid = 4;
    rpc_cred* four = rpcauth_lookupcred(auth, 0);
    KT_EXPECT(auth->cache[3] == nullptr);
    KT_EXPECT(auth->cache[4] == four);
    if (four) put_rpccred(four);
}

KTEST(rpc, reply_verifiers) {
    bare_client unx(RPC_AUTH_UNIX, "n");
    bare_client nul(RPC_AUTH_NULL, "n");

    if (!unx.c.auth || !nul.c.auth) return;
    struct row {
        bool unix_flavor;
        u32 flavor, length;
        u32 have_words;  // body words that arrived
        bool ok;
    } rows[] = {
        {true, 0, 0, 0, true},      {true, 2, 8, 2, true},       {true, 3, 0, 0, false},
        {true, 1, 400, 100, true},  {true, 1, 404, 101, false},  {true, 1, 0xfffffffc, 200, false},
        {true, 1, 16, 3, false},    {true, 1, 6, 2, true},       {false, 0, 0, 0, true},
        {false, 1, 0, 0, false},    {false, 0, 4, 1, false},
    };
    alignas(4) static u32 buf[128];
    for (auto& r : rows) {
        bare_client& bc = r.unix_flavor ? unx : nul;
        rpc_task task;
        rpc_init_task(&task, nullptr, nullptr, 0);
        task.client = &bc.c;
        rpcauth_bindcred(&task);
        buf[0] = cpu_to_be32(r.flavor);
        buf[1] = cpu_to_be32(r.length);
        u32* got = rpcauth_validate_verf(&task, buf, buf + 2 + r.have_words);
        KT_EXPECT_EQ(got != nullptr, r.ok);
        if (got) KT_EXPECT(got == buf + 2 + XDR_QUADLEN(r.length));
        task.client = nullptr;
        rpcauth_drop_cred(&task);
        rpc_release_task(&task);
    }
}

KTEST(rpc, flavour_table) {
    static const rpc_auth_flavor fake = {9, "nine", nullptr, nullptr, nullptr};
    static const rpc_auth_flavor three = {3, "three", nullptr, nullptr, nullptr};
    KT_EXPECT_EQ(rpcauth_register(&fake), -EINVAL);
    KT_EXPECT_EQ(rpcauth_register(&authunix_flavor), -1);
    KT_EXPECT_EQ(rpcauth_unregister(&three), -1);
    KT_EXPECT_EQ(rpcauth_register(&three), 0);
    KT_EXPECT_EQ(rpcauth_unregister(&three), 0);
    rpc_clnt c{};
    KT_EXPECT(rpcauth_make_auth(3, &c) == nullptr);
    KT_EXPECT(rpcauth_make_auth(8, &c) == nullptr);
}
