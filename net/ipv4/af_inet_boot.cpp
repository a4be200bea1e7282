// The boot order of the IPv4 stack: the family and its protocols first, then the packet
// handler with the route cache, the interface-address layer and the FIB behind it.
#include <tavek/af_inet.h>
#include <tavek/ip.h>
#include <tavek/fib.h>
#include <tavek/arp.h>
#include <tavek/inetdevice.h>
#include <tavek/route.h>
#include <tavek/inetpeer.h>
#include <tavek/netdevice.h>
#include <tavek/udp.h>
#include <tavek/icmp.h>
#include <tavek/raw_ip.h>
#include <tavek/proc_fs.h>
#include <tavek/kernel.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp_calls.h>

namespace {

// The transports that exist so far; each joins this list as it is built.
inet_protocol* const builtin_protocols[] = {&icmp_protocol, &udp_protocol, &tcp_protocol, nullptr};

constinit inet_protosw tcp_protosw = {nullptr, nullptr, 1, IPPROTO_TCP, &tcp_prot, &inet_stream_ops,
                                      -1, 0, INET_PROTOSW_PERMANENT};
constinit inet_protosw udp_protosw = {nullptr, nullptr, 2, IPPROTO_UDP, &udp_prot, &inet_dgram_ops,
                                      -1, 0, INET_PROTOSW_PERMANENT};
inet_protosw* const builtin_protosw[] = {&tcp_protosw, &udp_protosw, &raw_protosw, nullptr};

// The family's files under /proc/net, in the order they are made.
struct proc_net_file {
    const char* name;
    proc_get_info_fn text;
};
constexpr proc_net_file proc_net_files[] = {
    {"raw", raw_proc_info},
    {"netstat", netstat_proc_read},
    {"snmp", snmp_proc_read},
    {"sockstat", sockstat_proc_read},
    {"tcp", tcp_proc_info},
    {"udp", udp_proc_info},
};

constinit packet_handler ipv4_packet_handler = {0x0800, nullptr, ip_rcv, nullptr, nullptr};

void ip_route_boot_init() {
    rt_cache_boot_init();
    devinet_boot_init();
    fib_boot_init();
}

void ip_boot_init() {
    arp_boot_init();
    // IPv4 input takes shared buffers.
    ipv4_packet_handler.priv = reinterpret_cast<void*>(1);
    dev_add_pack(&ipv4_packet_handler);
    ip_route_boot_init();
    inet_peer_boot_init();
    tcp_init();
    // Kept out of tcp_init so that suites can build the tables before netlink is up.
    tcpdiag_init();
}

}  // namespace

extern "C" int inet_family_init() {
    printk("<6>NET4: Tavek TCP/IP 1.0 for NET4.0\n");
    sock_register(&inet_family_ops);
    printk("<6>IP Protocols: ");
    for (inet_protocol* const* p = builtin_protocols; *p; ++p) {
        inet_add_protocol(*p);
        printk("%s%s", (*p)->name, p[1] ? ", " : "\n");
    }
    if (!builtin_protocols[0]) printk("\n");
    for (inet_protosw* const* p = builtin_protosw; *p; ++p) inet_register_protosw(*p);
    ip_boot_init();
    tcp_reply_socket_init(&inet_family_ops);
    icmp_reply_socket_init(&inet_family_ops);
    for (const proc_net_file& f : proc_net_files) proc_net_create(f.name, 0, f.text);
    return 0;
}
