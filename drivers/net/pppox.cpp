// The PPP-over-X family: the protocol slots, socket creation by slot, the channel-index ioctl
// every protocol shares, and the unbind step.
#include <tavek/if_pppox.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

// A protocol number is an index into this table, and a null slot means nothing handles that
// number. Registration fills a slot; socket creation and the ioctl look it up on each call.
constinit const pppox_proto_ops* pppox_protos[PX_MAX_PROTO] = {};

const socket_family pppox_family = {AF_PPPOX, pppox_sock_create, {0, 0}};

}  // namespace

extern "C" {

int register_pppox_proto(int proto, const pppox_proto_ops* ops) {
    // The cast turns a negative number into a huge one (-1 becomes 4294967295), so one comparison
    // rejects both ends of the range.
    if (unsigned(proto) >= PX_MAX_PROTO) return -EINVAL;
    // A taken slot is refused, not replaced: its owner has to unregister first.
    if (pppox_protos[proto]) return -EALREADY;
    pppox_protos[proto] = ops;
    return 0;
}

void unregister_pppox_proto(int proto) {
    if (unsigned(proto) < PX_MAX_PROTO) pppox_protos[proto] = nullptr;
}

void pppox_unbind_sock(sock* sk) {
    // Setting PX_CLOSED drops all three bits, so a second call does not unregister the channel
    // again.
    if (sk->state & (PX_CONNECTED | PX_BOUND | PX_STALE)) {
        ppp_unregister_channel(&pppox_info(sk)->chan);
        sk->state = PX_CLOSED;
    }
}

int pppox_sock_create(socket* sock, int protocol) {
    if (protocol < 0 || protocol >= int(PX_MAX_PROTO)) return -EPROTOTYPE;
    const pppox_proto_ops* ops = pppox_protos[protocol];
    if (!ops) return -EPROTONOSUPPORT;
    int err = ops->create(sock);
    // The protocol's table is shared by all its sockets: the family's ioctl goes in front.
    if (err == 0) const_cast<socket_ops*>(sock->ops)->ioctl = pppox_sock_ioctl;
    return err;
}

int pppox_sock_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
    ::sock* sk = sock->sk;
    if (!sk) return -EBADF;
    // The lock stays held across the protocol's own ioctl handler as well, so a handler runs with
    // the socket already locked.
    sock_lock_user(sk);
    int err;
    if (cmd == PPPIOCRDCHAN) {
        err = -ENOTCONN;
        if (sk->state & PX_CONNECTED) {
            int index = ppp_channel_index(&pppox_info(sk)->chan);
            err = -EINVAL;
            if (user_write_value(index, reinterpret_cast<int*>(arg)) == 0) {
                // The socket counts as bound only once the caller has the index; a failed write
                // leaves the state unchanged and returns -EINVAL.
                sk->state |= PX_BOUND;
                err = 0;
            }
        }
    } else {
        const pppox_proto_ops* ops =
            sk->proto < PX_MAX_PROTO ? pppox_protos[sk->proto] : nullptr;
        err = ops && ops->ioctl ? ops->ioctl(sock, cmd, arg) : 0;
    }
    sock_unlock_user(sk);
    return err;
}

int pppox_boot_init() { return sock_register(&pppox_family); }

void pppox_module_exit() { sock_unregister(AF_PPPOX); }

}  // extern "C"

EXPORT_SYMBOL(register_pppox_proto);
EXPORT_SYMBOL(unregister_pppox_proto);
EXPORT_SYMBOL(pppox_unbind_sock);
