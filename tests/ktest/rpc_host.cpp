// The RPC client against the host's port mapper (rpcbind) through the Ethernet port: the host
// script checks what it saw on the wire. Each case prints "rpc_host: CASE" lines the script
// reads beside the capture.
#include "rpc_fixture.h"
#include <tavek/init.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include "core/init/init_internal.h"
#include <tavek/net.h>

KTEST_OWN_BOOT(rpc_host);

using namespace rpc_fixture;

namespace {

constexpr u32 HOST = 0xc0000201;   // 192.0.2.1
constexpr u32 GUEST = 0xc0000202;  // 192.0.2.2

rpc_procedure null_procs[1] = {{"null", encode_none, decode_none, 8, 0, 0}};
rpc_version pm2 = {2, 1, null_procs};
rpc_version* pm_versions[3] = {nullptr, nullptr, &pm2};
rpc_stats pm_stats;
rpc_program portmapper = {"rpcbind", RPC_PMAP_PROGRAM, 3, pm_versions, &pm_stats};
rpc_version t1 = {1, 1, null_procs};
rpc_version* t_versions[2] = {nullptr, &t1};
rpc_stats t_stats;
rpc_program unregistered = {"unregistered", TEST_PROGRAM, 2, t_versions, &t_stats};

bool up() {
    static int state = 0;
    if (state) return state > 0;
    state = -1;
    init_basic_setup();
    if (interface_up("eth0", GUEST, 0xffffff00) < 0) return false;
    if (rpciod_up() < 0) return false;
    // A datagram to the host's discard port first, so that the calls find its hardware
    // address known and no lookup waits on ARP.
    socket* s = nullptr;
    if (sock_create(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0) {
        kernel_space ks;
        rpc_inet_addr to = {AF_INET, htons(9), htonl(HOST), {}};
        char byte = 0;
        iovec iov = {&byte, 1};
        msghdr m = {&to, sizeof to, &iov, 1, nullptr, 0, MSG_DONTWAIT};
        sock_sendmsg(s, &m, 1);
        nap(100);
        sock_release(s);
    }
    state = 1;
    return true;
}

// A client of `prog` on the host, its port left to the port mapper.
rpc_clnt* host_client(rpc_program* prog, u32 vers, int proto, u32 flavor) {
    return client_to(HOST, 0, proto, prog, vers, flavor, 3, 110);
}

int null_call(rpc_clnt* c) {
    rpc_message m = {0, nullptr, nullptr, nullptr};
    return rpc_call_sync(c, &m, 0);
}

}  // namespace

// Over TCP the socket binds a reserved port before it connects: the host refuses a SYN
// whose checksum is wrong and never answers.
KTEST(rpc_host, null_after_getport) {
    KT_EXPECT(up());
    int protos[] = {IPPROTO_UDP, IPPROTO_TCP};
    for (int proto : protos) {
        rpc_clnt* c = host_client(&portmapper, 2, proto, RPC_AUTH_NULL);
        KT_EXPECT(c != nullptr);
        if (!c) continue;
        KT_EXPECT_EQ(null_call(c), 0);
        KT_EXPECT_EQ(c->pmap.port, 111);
        KT_EXPECT_EQ(null_call(c), 0);
        printk("rpc_host: null %s done\n", proto == IPPROTO_TCP ? "tcp" : "udp");
        rpc_shutdown_client(c);
    }
}

// The host checks the credential rpcbind was sent: these ids, 16 of the 20 groups, and the
// node name.
KTEST(rpc_host, unix_credential_of_the_caller) {
    KT_EXPECT(up());
    uid_t fsuid = current->fsuid;
    gid_t fsgid = current->fsgid;
    int count = current->group_count;
    gid_t groups[NGROUPS];
    memcpy(groups, current->groups, sizeof groups);
    current->fsuid = 1234;
    current->fsgid = 4321;
    current->group_count = 20;
    for (int i = 0; i < 20; i++) current->groups[i] = gid_t(500 + i);
    rpc_clnt* c = host_client(&portmapper, 2, IPPROTO_UDP, RPC_AUTH_UNIX);
    KT_EXPECT(c != nullptr);
    if (c) {
        KT_EXPECT_EQ(null_call(c), 0);
        printk("rpc_host: unix credential sent\n");
        rpc_shutdown_client(c);
    }
    current->fsuid = fsuid, current->fsgid = fsgid, current->group_count = count;
    memcpy(current->groups, groups, sizeof groups);
}

// Without the capability the socket is left to the stack's own ports.
KTEST(rpc_host, reserved_port_only_with_the_capability) {
    KT_EXPECT(up());
    unsigned long caps = current->caps_effective;
    current->caps_effective &= ~(1ul << CAP_NET_BIND_SERVICE);
    rpc_clnt* c = host_client(&portmapper, 2, IPPROTO_UDP, RPC_AUTH_NULL);
    current->caps_effective = caps;
    KT_EXPECT(c != nullptr);
    if (!c) return;
    KT_EXPECT_EQ(null_call(c), 0);
    printk("rpc_host: unprivileged done\n");
    rpc_shutdown_client(c);
}

KTEST(rpc_host, unregistered_program_ends_with_eacces_and_asks_again) {
    KT_EXPECT(up());
    rpc_clnt* c = host_client(&unregistered, 1, IPPROTO_UDP, RPC_AUTH_NULL);
    KT_EXPECT(c != nullptr);
    if (!c) return;
    KT_EXPECT_EQ(null_call(c), -EACCES);
    KT_EXPECT_EQ(c->pmap.port, 0);
    KT_EXPECT_EQ(null_call(c), -EACCES);
    printk("rpc_host: unregistered done\n");
    rpc_shutdown_client(c);
}
