// The Unix-domain family: socket creation, the operation tables, shutdown, the ioctls,
// /proc/net/unix, net.unix and the boot set-up.
#include "unix_internal.h"
#include <tavek/errno.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/netdevice.h>
#include <tavek/proc_fs.h>
#include <tavek/string.h>
#include <tavek/sysctl.h>
#include <asm/uaccess.h>

namespace {

// Ties the Unix-domain family to the socket layer and shows its state to users. unix_create picks
// one of two operation tables by socket type, and later calls on the socket go through that table.
// Shutdown and the ioctls serve both kinds. The /proc listing walks unix_name_table, and the
// sysctl tables expose the datagram queue limit. At boot unix_boot_init sets up the name table
// before it registers the family.
constexpr unsigned UNIX_IOCTL_INQ = 0x4004667f;
constexpr unsigned UNIX_IOCTL_OUTQ = 0x40047473;
constexpr int POLL_IN_CODE = 1;
constexpr int POLL_HUP_CODE = 6;

int unix_create(struct socket* so, int protocol) {
    if (protocol && protocol != AF_UNIX) return -EPROTONOSUPPORT;
    so->sstate = SS_UNCONNECTED;
    switch (so->type) {
    case SOCK_STREAM:
        so->ops = &unix_stream_socket_ops;
        break;
    case SOCK_RAW:
        // A raw socket is turned into a datagram one, type included, so later tests of so->type
        // see only SOCK_DGRAM.
        so->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        so->ops = &unix_datagram_socket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_create_sock(so) ? 0 : -ENOMEM;
}

constinit socket_family unix_family = {AF_UNIX, unix_create, {0, 0}};

// One line of /proc/net/unix; the name's bytes as they are, an abstract one after an '@'.
// The first column keeps its width but shows 0: every user may read the file, and a kernel
// address would tell them where socks live.
int show_sock(char* at, int room, sock* s) {
    struct socket* so = s->socket;
    // A sock that no longer has a socket shows as connecting if established and as disconnecting
    // otherwise.
    int state = so ? (s->state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
                   : (s->state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING);
    unsigned long ino = so && so->inode ? so->inode->i_ino : 0;
    int n = snprintf(at, size_t(room), "%08X: %08X %08X %08X %04X %02X %5lu",
                     0u, unsigned(s->refs), 0u,
                     s->state == TCP_LISTEN ? 0x10000u : 0u, unsigned(s->sock_type),
                     unsigned(state), ino);
    // snprintf returns the length it wanted, not what fitted; on a cut line the caller must get
    // only the bytes present.
    if (n >= room) return room - 1;
    if (unix_bound_name* a = unix_part(s)->local_addr) {
        const char* name = a->name->sun_path;
        // The stored length includes the 2-byte family field.
        int len = a->len - 2;
        // A path ends at its first zero byte. An abstract name starts with one, so its full length
        // counts: a stored length of 5 with the bytes 0, a, b gives 3 and prints as @ab.
        if (name[0])
            len = int(strnlen(name, size_t(len)));
        // Leaves room for the space, the newline and the closing zero; a name that does not fit is
        // left out whole.
        if (n + 2 + len < room) {
            at[n++] = ' ';
            memcpy(at + n, name, size_t(len));
            if (!name[0]) at[n] = '@';
            n += len;
        }
    }
    if (n + 1 < room) at[n++] = '\n';
    at[n] = 0;
    return n;
}

// Produces the whole listing on each call but keeps only the part from offset on. begin is the
// position in the listing of the page's first byte.
int unix_read_proc(char* page, char** start, long offset, int count) {
    // The page holds the window and one more line.
    constexpr int room = 4096;
    long begin = 0;
    int len = snprintf(page, room, "Num       RefCount Protocol Flags    Type St Inode Path\n");
    for (sock* chain : unix_name_table) {
        for (sock* s = chain; s; s = s->hash_next) {
            len += show_sock(page + len, room - len, s);
            // Everything so far lies before the window, so the page is used afresh. A line that
            // crosses offset is kept whole and trimmed at the end.
            if (len + begin < offset) {
                begin += len;
                len = 0;
            }
            if (len + begin >= offset + count) goto done;
        }
    }
done:
    *start = page + (offset - begin);
    // Cuts off what precedes the window: with begin 158 and offset 200, the start is 42 bytes into
    // the page and len shrinks by 42.
    len -= int(offset - begin);
    if (len > count) len = count;
    // An offset past the end of the listing makes len negative, which is reported as no more data.
    if (len < 0) len = 0;
    return len;
}

constinit int qlen_min = 0;
constinit int qlen_max = 0xffff;  // it lands in a 16-bit limit
constinit sysctl_entry unix_table[] = {
    {1, "max_dgram_qlen", &sysctl_unix_max_dgram_qlen, int(sizeof(int)), 0600, nullptr,
     proc_dointvec_minmax, sysctl_intvec, nullptr, &qlen_min, &qlen_max},
    {},
};
constinit sysctl_entry unix_net_table[] = {
    {1, "unix", nullptr, 0, 0555, unix_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};
// The three tables nest to form net.unix.max_dgram_qlen, and an empty entry closes each.
constinit sysctl_entry unix_root_table[] = {
    {CTL_NET, "net", nullptr, 0, 0555, unix_net_table, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {},
};

}  // namespace

int unix_shutdown(struct socket* so, int how) {
    sock* sk = so->sk;
    // Turns how, which is 0, 1 or 2, into the bits 1, 2 or 3, so that 2 closes both directions. A
    // value that leaves no bit under the mask changes nothing and returns 0.
    int mode = (how + 1) & SHUTDOWN_MASK;
    if (!mode) return 0;
    sk->shutdown_mask |= u8(mode);
    sk->on_state_change(sk);
    // Senders and connects asleep on a full queue must learn that it is shut.
    if (mode & RCV_SHUTDOWN) wake_up_interruptible_all(&unix_part(sk)->peer_waiters);
    sock* other = sk->peer_sock;
    // Only a stream's peer is shut as well; a datagram receiver may be serving other senders.
    if (other && sk->sock_type == SOCK_STREAM) {
        // The directions cross over: what this end stops sending, the other end stops receiving.
        int peer_mode = ((mode & RCV_SHUTDOWN) ? SEND_SHUTDOWN : 0) |
                        ((mode & SEND_SHUTDOWN) ? RCV_SHUTDOWN : 0);
        // Holds the peer while its callbacks run.
        sock_ref(other);
        other->shutdown_mask |= u8(peer_mode);
        other->on_state_change(other);
        // The peer hears a hang-up once both its directions are closed. If only its receiving side
        // was closed, it is told of input, so that a reader looks and finds the end.
        if (other->shutdown_mask == SHUTDOWN_MASK)
            sock_notify_async(other, SOCK_WAKE_WAITD, POLL_HUP_CODE);
        else if (peer_mode & RCV_SHUTDOWN)
            sock_notify_async(other, SOCK_WAKE_WAITD, POLL_IN_CODE);
        sock_unref(other);
    }
    return 0;
}

int unix_ioctl(struct socket* so, unsigned int cmd, unsigned long arg) {
    sock* sk = so->sk;
    int amount;
    switch (cmd) {
    case UNIX_IOCTL_OUTQ:
        // Reports the write memory charged to this sock.
        amount = __atomic_load_n(&sk->wmem_alloc, __ATOMIC_RELAXED);
        break;
    case UNIX_IOCTL_INQ: {
        if (sk->state == TCP_LISTEN) return -EINVAL;
        sk_buff* skb = skb_queue_first(&sk->rcv_queue);
        // Gives the length of the first buffer in the queue, not the sum of all; an empty queue
        // gives 0.
        amount = skb ? int(skb->length) : 0;
        break;
    }
    default:
        // Commands not handled here go on to the network device layer.
        return dev_ioctl(cmd, reinterpret_cast<void*>(arg));
    }
    return user_write_value(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
}

// The entries are matched by position, so their order must follow the fields of socket_ops.
const socket_ops unix_stream_socket_ops = {
    AF_UNIX,         unix_release,        unix_bind,          unix_stream_connect,
    unix_socketpair, unix_accept,         unix_getname,       unix_poll,
    unix_ioctl,      unix_listen,         unix_shutdown,      sock_no_setsockopt,
    sock_no_getsockopt, unix_stream_sendmsg, unix_stream_recvmsg, sock_no_mmap,
    sock_no_sendpage,
};

// Listening and accepting make no sense without connections, so those slots hold the refusing
// stubs. Connect, poll, send and receive differ from the stream table; the rest is shared.
const socket_ops unix_datagram_socket_ops = {
    AF_UNIX,         unix_release,        unix_bind,          unix_dgram_connect,
    unix_socketpair, sock_no_accept,      unix_getname,       datagram_poll,
    unix_ioctl,      sock_no_listen,      unix_shutdown,      sock_no_setsockopt,
    sock_no_getsockopt, unix_dgram_sendmsg, unix_dgram_recvmsg, sock_no_mmap,
    sock_no_sendpage,
};

extern "C" int unix_boot_init() {
    printk("<6>NET4: Unix domain sockets 1.0/SMP for Tavek NET4.0.\n");
    // Must precede sock_register, since sockets can be created as soon as the family is known.
    unix_table_init();
    int error = sock_register(&unix_family);
    // Without the family there is nothing to show, so neither the /proc file nor the sysctl is
    // added.
    if (error) return error;
    proc_net_create("unix", 0, unix_read_proc);
    register_sysctl_table(unix_root_table, 0);
    return 0;
}
