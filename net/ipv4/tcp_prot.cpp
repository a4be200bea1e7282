// TCP's operations on its socks, as the IPv4 socket family calls them.
#include <tavek/tcp.h>
#include <tavek/tcp_calls.h>
#include <tavek/af_inet.h>
#include <tavek/tcp_ipv4.h>

namespace {
// Adapts the signed command of the sock_prot table to the unsigned one tcp_ioctl takes; the
// conversion keeps the bits unchanged.
int tcp_prot_ioctl(sock* sk, int command, unsigned long argument) {
    return tcp_ioctl(sk, unsigned(command), argument);
}
}  // namespace

extern "C" {
// With bind null, TCP supplies no bind step of its own here, while port allocation goes through
// get_port. Backlogged segments enter through tcp_v4_do_rcv.
constinit sock_prot tcp_prot = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = tcp_accept,
    .ioctl = tcp_prot_ioctl,
    .init = tcp_sock_setup,
    .destroy = tcp_sock_teardown,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .bind = nullptr,
    .backlog_rcv = tcp_v4_do_rcv,
    .hash = tcp_sock_hash,
    .unhash = tcp_unhash,
    .get_port = tcp_bind_port,
    .name = "TCP",
    .inuse = 0,
};
}
