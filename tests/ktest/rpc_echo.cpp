// The RPC client against the host's echo program (tests/rpc/rpc_echo.x, built with the host's
// rpcgen and RPC library, registered with the host's rpcbind) through the Ethernet port: the
// credential the program received comes back and is compared field by field, and replies fill
// the receive buffer exactly or run one byte past it. The host script reads the
// "rpc_echo: ..." lines beside the program's own and the capture.
#include "rpc_fixture.h"
#include <tavek/init.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/utsname.h>
#include <tavek/rpc_xprt.h>
#include "core/init/init_internal.h"
#include <tavek/net.h>

KTEST_OWN_BOOT(rpc_echo);

using namespace rpc_fixture;

namespace {

constexpr u32 HOST = 0xc0000201;   // 192.0.2.1
constexpr u32 GUEST = 0xc0000202;  // 192.0.2.2
constexpr u32 ECHO_PROGRAM = 300200;
enum proc : u32 { ECHO_NULL, ECHO_CRED, ECHO_SIZED };

// The receive buffer of a SIZED call is its buffer size + 512 bytes; a reply of an accepted
// header with a NULL verifier (24 bytes), the length word and this much data fills it.
constexpr unsigned SIZED_BUFFER = 8192;
constexpr u32 FITS = SIZED_BUFFER + 512 - 28;

struct echoed_cred {
    u32 flavor, stamp, uid, gid, ngids;
    u32 machine_len;
    char machine[64];
    u32 gids[16];
};

int decode_cred(rpc_request_slot* slot, u32* p, void* res) {
    const u32* end = rpc_reply_end(slot);
    auto* c = static_cast<echoed_cred*>(res);
    char* text;
    if (!(p = xdr_decode_word(p, end, &c->flavor)) || !(p = xdr_decode_word(p, end, &c->stamp))) return -EIO;
    if (!(p = xdr_decode_string_inplace(p, end, &text, &c->machine_len, sizeof c->machine - 1))) return -EIO;
    memcpy(c->machine, text, c->machine_len);
    c->machine[c->machine_len] = 0;
    if (!(p = xdr_decode_word(p, end, &c->uid)) || !(p = xdr_decode_word(p, end, &c->gid)) ||
        !(p = xdr_decode_word(p, end, &c->ngids)) || c->ngids > 16)
        return -EIO;
    for (u32 i = 0; i < c->ngids; i++)
        if (!(p = xdr_decode_word(p, end, &c->gids[i]))) return -EIO;
    return 0;
}

int encode_word(rpc_request_slot* slot, u32* p, void* arg) {
    *p++ = cpu_to_be32(*static_cast<u32*>(arg));
    return rpc_end_arguments(slot, p);
}

// The data's length when all of it arrived and byte i is 7 i + 3; -EIO when it runs past
// the reply, -EINVAL for a wrong byte.
int decode_sized(rpc_request_slot* slot, u32* p, void* res) {
    const u32* end = rpc_reply_end(slot);
    u32 length;
    if (!(p = xdr_decode_word(p, end, &length))) return -EIO;
    if (length > u32(reinterpret_cast<const u8*>(end) - reinterpret_cast<const u8*>(p))) return -EIO;
    const u8* data = reinterpret_cast<const u8*>(p);
    for (u32 i = 0; i < length; i++)
        if (data[i] != u8(7 * i + 3)) return -EINVAL;
    *static_cast<u32*>(res) = length;
    return 0;
}

rpc_procedure echo_procs[] = {
    {"null", encode_none, decode_none, 8, 0, 0},
    {"cred", encode_none, decode_cred, 400, 0, 0},
    {"sized", encode_word, decode_sized, SIZED_BUFFER, 0, 0},
};
rpc_version echo_v1 = {1, 3, echo_procs};
rpc_version* echo_versions[] = {nullptr, &echo_v1};
rpc_stats echo_stats;
rpc_program echo_program = {"rpcecho", ECHO_PROGRAM, 2, echo_versions, &echo_stats};

bool up() {
    static int state = 0;
    if (state) return state > 0;
    state = -1;
    init_basic_setup();
    echo_stats.program = &echo_program;
    if (interface_up("eth0", GUEST, 0xffffff00) < 0) return false;
    if (rpciod_up() < 0) return false;
    // A first NULL call learns the port and waits out the host's hardware address.
    rpc_clnt* c = client_to(HOST, 0, IPPROTO_UDP, &echo_program, 1, RPC_AUTH_NULL, 3, 110);
    if (!c) return false;
    rpc_message m = {ECHO_NULL, nullptr, nullptr, nullptr};
    for (int i = 0; i < 3 && state < 0; i++)
        if (rpc_call_sync(c, &m, 0) == 0) state = 1;
    rpc_shutdown_client(c);
    return state > 0;
}

const char* proto_name(int proto) { return proto == IPPROTO_TCP ? "tcp" : "udp"; }

// Prints what came back in the program's own format.
void print_cred(const char* how, const echoed_cred& c) {
    char groups[16 * 11 + 1];
    int at = 0;
    groups[0] = 0;
    for (u32 i = 0; i < c.ngids; i++) at += snprintf(groups + at, sizeof groups - at, "%s%u", i ? "," : "", c.gids[i]);
    printk("rpc_echo: %s cred %u %u %s %u %u %s\n", how, c.flavor, c.stamp, c.machine_len ? c.machine : "-", c.uid,
           c.gid, groups);
}

struct async_call {
    volatile int done;
    int status;
};

void async_done(rpc_task* task) {
    auto* a = static_cast<async_call*>(task->call_data);
    a->status = task->status;
    a->done = 1;
}

}  // namespace

// The calling task's fs ids, its first 16 of 20 groups and a 40-byte node name cut to 32 come
// back as the program received them, with a stamp of the seconds since boot; over UDP and TCP,
// synchronously and asynchronously.
KTEST(rpc_echo, the_unix_credential_comes_back_field_by_field) {
    KT_EXPECT(up());
    // A stamp of seconds since boot that is not 0.
    while (jiffies < 2 * HZ) nap(10);
    uid_t fsuid = current->fsuid;
    gid_t fsgid = current->fsgid;
    int count = current->group_count;
    gid_t groups[NGROUPS];
    memcpy(groups, current->groups, sizeof groups);
    char nodename[UTS_FIELD_LENGTH];
    memcpy(nodename, system_utsname.nodename, sizeof nodename);
    static const char long_name[] = "echo-node-0123456789-abcdefghij-KLMNOPQR";
    static_assert(sizeof long_name == 41);
    strcpy(system_utsname.nodename, long_name);
    current->fsuid = 1234;
    current->fsgid = 4321;
    current->group_count = 20;
    for (int i = 0; i < 20; i++) current->groups[i] = gid_t(500 + i);

    int protos[] = {IPPROTO_UDP, IPPROTO_TCP};
    for (int proto : protos) {
        rpc_clnt* c = client_to(HOST, 0, proto, &echo_program, 1, RPC_AUTH_UNIX, 3, 110);
        KT_EXPECT(c != nullptr);
        if (!c) continue;
        for (int async = 0; async < 2; async++) {
            echoed_cred got;
            memset(&got, 0xee, sizeof got);
            rpc_message m = {ECHO_CRED, nullptr, &got, nullptr};
            int status;
            if (async) {
                async_call a = {0, 1};
                KT_EXPECT_EQ(rpc_call_async(c, &m, 0, async_done, &a), 0);
                for (int waited = 0; !a.done && waited < 1000; waited++) nap(1);
                KT_EXPECT(a.done);
                status = a.status;
            } else {
                status = rpc_call_sync(c, &m, 0);
            }
            KT_EXPECT_EQ(status, 0);
            if (status != 0) continue;
            long seconds = long(jiffies / HZ);
            KT_EXPECT_EQ(got.flavor, RPC_AUTH_UNIX);
            KT_EXPECT(long(got.stamp) <= seconds && long(got.stamp) >= seconds - 1 && got.stamp >= 2);
            KT_EXPECT_EQ(got.machine_len, 32);
            KT_EXPECT(memcmp(got.machine, long_name, 32) == 0);
            KT_EXPECT_EQ(got.uid, 1234);
            KT_EXPECT_EQ(got.gid, 4321);
            KT_EXPECT_EQ(got.ngids, 16);
            for (u32 i = 0; i < 16 && i < got.ngids; i++) KT_EXPECT_EQ(got.gids[i], 500 + i);
            char how[16];
            snprintf(how, sizeof how, "%s %s", proto_name(proto), async ? "async" : "sync");
            print_cred(how, got);
        }
        rpc_shutdown_client(c);
    }
    current->fsuid = fsuid, current->fsgid = fsgid, current->group_count = count;
    memcpy(current->groups, groups, sizeof groups);
    memcpy(system_utsname.nodename, nodename, sizeof nodename);
    printk("rpc_echo: cred done\n");
}

// The largest reply that fits the receive buffer is taken whole; one byte more is cut at the
// buffer's end and refused without a read past it or a resend; the client goes on working.
KTEST(rpc_echo, replies_that_fill_the_receive_buffer_and_one_byte_over) {
    KT_EXPECT(up());
    int protos[] = {IPPROTO_UDP, IPPROTO_TCP};
    for (int proto : protos) {
        rpc_clnt* c = client_to(HOST, 0, proto, &echo_program, 1, RPC_AUTH_NULL, 3, 110);
        KT_EXPECT(c != nullptr);
        if (!c) continue;
        struct row {
            u32 size;
            int result;
        } rows[] = {{FITS, 0}, {FITS + 1, -EIO}, {16, 0}, {FITS, 0}};
        for (const row& r : rows) {
            u32 size = r.size, length = 0xffffffffu;
            int retrans = echo_stats.rpcretrans;
            rpc_message m = {ECHO_SIZED, &size, &length, nullptr};
            int status = rpc_call_sync(c, &m, 0);
            KT_EXPECT_EQ(status, r.result);
            KT_EXPECT_EQ(echo_stats.rpcretrans, retrans);
            if (r.result == 0) KT_EXPECT_EQ(length, r.size);
            printk("rpc_echo: %s sized %u: %d\n", proto_name(proto), r.size, status);
        }
        rpc_shutdown_client(c);
    }
    printk("rpc_echo: sized done\n");
}

// The echo program restarted on another port between two calls of one client that learned its
// port through the host's rpcbind (case peer-rpc-host-restart): the call to the old port is
// refused by the host's stack (ICMP port unreachable), and the client asks rpcbind again at
// once instead of resending to the old port until its time-out.
KTEST_OWN_BOOT(rpc_restart);

namespace {

// Waits for the host's word that the program runs on its new port: a datagram to port 7001.
bool host_says_go(long ticks) {
    socket* s = nullptr;
    if (sock_create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) < 0) return false;
    kernel_space ks;
    rpc_inet_addr me = {AF_INET, htons(7001), htonl(GUEST), {}};
    bool go = false;
    if (s->ops->bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0) {
        printk("rpc_restart: restart the server\n");
        for (long t = 0; t < ticks && !go; t++) {
            char word[8];
            iovec iov = {word, sizeof word};
            msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, MSG_DONTWAIT};
            if (sock_recvmsg(s, &m, sizeof word, MSG_DONTWAIT) >= 0)
                go = true;
            else
                nap(1);
        }
    }
    sock_release(s);
    return go;
}

}  // namespace

KTEST(rpc_restart, a_refused_port_is_looked_up_again) {
    KT_EXPECT(up());
    // Two retries of 5 s: without the refusal the old port would be tried for 15 s, and the
    // soft call would end with EIO before the port was asked for again.
    rpc_clnt* c = client_to(HOST, 0, IPPROTO_UDP, &echo_program, 1, RPC_AUTH_NULL, 2, 500);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    rpc_message m = {ECHO_NULL, nullptr, nullptr, nullptr};
    KT_EXPECT_EQ(rpc_call_sync(c, &m, 0), 0);
    u16 old = u16(c->pmap.port);
    KT_EXPECT(old != 0);
    printk("rpc_restart: port %u\n", unsigned(old));
    KT_EXPECT(host_says_go(6000));
    int retrans = echo_stats.rpcretrans;
    unsigned long start = jiffies;
    int status = rpc_call_sync(c, &m, 0);
    long took = long(jiffies - start);
    printk("rpc_restart: port %u after %ld ticks, status %d\n", unsigned(c->pmap.port), took, status);
    KT_EXPECT_EQ(status, 0);
    KT_EXPECT(c->pmap.port != 0 && c->pmap.port != old);
    KT_EXPECT_EQ(ntohs(c->transport->addr.port), c->pmap.port);
    // The refusal cost one try, counted as a resend; the first resend timer is 500 ticks.
    KT_EXPECT_EQ(echo_stats.rpcretrans, retrans + 1);
    KT_EXPECT(took < 400);
    // The client goes on with the new port.
    KT_EXPECT_EQ(rpc_call_sync(c, &m, 0), 0);
    rpc_shutdown_client(c);
    printk("rpc_restart: done\n");
}
