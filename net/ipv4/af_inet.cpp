// The IPv4 socket family: the protocol switch, socket creation and destruction, and the
// socket operations every IPv4 datagram transport shares.
#include <tavek/af_inet.h>
#include <tavek/ip.h>
#include <tavek/inet_sock.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/igmp.h>
#include <tavek/arp.h>
#include <tavek/dst.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/byteorder.h>
#include <tavek/route.h>
#include <tavek/netdevice.h>
#include <tavek/capability.h>
#include <tavek/interrupt.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Creates, binds, names, shuts down and releases IPv4 sockets, and leaves the transport's share to
// the protocol's own functions. Transports register inet_protosw records in one list per socket
// type. inet_family_create searches the list and takes from the matching record the socket's ops
// and the sock's prot_ops; later calls come in through the first and go on through the second. The
// lists are used with bottom halves off, while binding and shutdown hold the sock's user lock.
constexpr int cap_net_bind_service = 10;

constinit inet_protosw* protosw_table[INET_SOCK_TYPES] = {};

bool in_list(const inet_protosw* p) {
    for (inet_protosw* q = protosw_table[p->type]; q; q = q->next)
        if (q == p) return true;
    return false;
}

int route_ioctl(unsigned cmd) { return cmd >= 0x890b && cmd <= 0x890d; }
int address_ioctl(unsigned cmd) { return (cmd >= 0x8914 && cmd <= 0x891c) || cmd == 0x8934 || cmd == 0x8935; }
int absent_feature_ioctl(unsigned cmd) {
    return cmd == 0x8940 || cmd == 0x8941 || cmd == 0x8944 || cmd == 0x8945 || (cmd >= 0x8980 && cmd <= 0x8983);
}

}  // namespace

extern "C" {

constinit int sysctl_ip_nonlocal_bind = 0;

// New records go to the front, so they are found before older ones of the same type. A protocol
// with a permanent record is refused; a non-permanent one may be registered again and is then
// shadowed by the newer record.
void inet_register_protosw(inet_protosw* p) {
    if (p->type >= INET_SOCK_TYPES) {
        printk("<3>Ignoring attempt to register illegal socket type %d.\n", p->type);
        return;
    }
    local_bh_disable();
    for (inet_protosw* q = protosw_table[p->type]; q; q = q->next)
        if (q->protocol == p->protocol && (q->flags & INET_PROTOSW_PERMANENT)) {
            local_bh_enable();
            printk("<3>Attempt to override permanent protocol %d.\n", p->protocol);
            return;
        }
    p->prev = nullptr;
    p->next = protosw_table[p->type];
    if (p->next) p->next->prev = p;
    protosw_table[p->type] = p;
    local_bh_enable();
}

void inet_unregister_protosw(inet_protosw* p) {
    if (p->flags & INET_PROTOSW_PERMANENT) {
        printk("<3>Attempt to unregister permanent protocol %d.\n", p->protocol);
        return;
    }
    if (p->type >= INET_SOCK_TYPES) return;
    local_bh_disable();
    // Unregistering leaves prev and next null. Without this test a second call for the same record
    // would set the list head to null and lose the other records.
    if (in_list(p)) {
        if (p->prev) p->prev->next = p->next;
        else protosw_table[p->type] = p->next;
        if (p->next) p->next->prev = p->prev;
    }
    p->next = p->prev = nullptr;
    local_bh_enable();
}

// A transport counts its own socks; the switch knows which record serves which protocol.
int sockstat_inuse(int protocol) {
    int type = protocol == IPPROTO_TCP ? 1 : protocol == IPPROTO_UDP ? 2 : 3;
    // IPPROTO_RAW is counted under the record with protocol 0, which inet_family_create treats as
    // a wildcard. If no record matches, the result is 0.
    int wanted = protocol == IPPROTO_RAW ? 0 : protocol;
    int count = 0;
    local_bh_disable();
    for (inet_protosw* p = protosw_table[type]; p; p = p->next)
        if (p->protocol == wanted) {
            count = p->prot->inuse;
            break;
        }
    local_bh_enable();
    return count;
}

int inet_family_create(socket* s, int protocol) {
    s->sstate = SS_UNCONNECTED;
    if (s->type < 0 || s->type >= INET_SOCK_TYPES) return -ESOCKTNOSUPPORT;
    // A protocol number is one byte on the wire and in the sock.
    if (protocol < 0 || protocol > 255) return -EINVAL;
    sock* sk = sk_alloc(2, gfp_kernel, 1);
    if (!sk) return -ENOBUFS;
    inet_protosw* answer = nullptr;
    local_bh_disable();
    // The first match in list order wins. It is an exact protocol, a wildcard record with protocol
    // 0, or, for a request of 0, the first record with a real number, which the request then
    // adopts: 0 becomes 17 if that record is UDP's. A request of 0 against nothing but wildcard
    // records finds no answer.
    for (inet_protosw* p = protosw_table[s->type]; p; p = p->next) {
        if (protocol == p->protocol) {
            if (protocol) {
                answer = p;
                break;
            }
        } else if (protocol == 0) {
            protocol = p->protocol;
            answer = p;
            break;
        } else if (p->protocol == 0) {
            answer = p;
            break;
        }
    }
    local_bh_enable();
    int err = -ESOCKTNOSUPPORT;
    if (!answer) goto refuse;
    err = -EPERM;
    if (answer->capability > 0 && !capable(answer->capability)) goto refuse;
    s->ops = answer->ops;
    sk->prot_ops = answer->prot;
    sk->no_csum = answer->no_check;
    if (answer->flags & INET_PROTOSW_REUSE) sk->reuse_addr = 1;
    {
        inet_sock_part* inet = inet_part(sk);
        if (s->type == 3) {
            // For this type the protocol doubles as the local number, so a non-zero one gets the
            // sock hashed below without a bind.
            sk->num = u16(protocol);
            if (protocol == IPPROTO_RAW) inet->header_included = 1;
        }
        inet->pmtu_mode = sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
        inet->next_ident = 0;
        sock_init_data(s, sk);
        sk->on_destruct = inet_sock_destruct;
        sk->family = 2;
        sk->proto = u8(protocol);
        sk->on_backlog_rcv = answer->prot->backlog_rcv;
        inet->unicast_ttl = sysctl_ip_default_ttl;
        inet->mcast_loop = 1;
        inet->mcast_ttl = 1;
        inet->mcast_ifindex = 0;
        inet->mcast_groups = nullptr;
    }
    if (sk->num) {
        sk->src_port = cpu_to_be16(sk->num);
        if (sk->prot_ops->hash) sk->prot_ops->hash(sk);
    }
    if (sk->prot_ops->init) {
        err = sk->prot_ops->init(sk);
        if (err) {
            // The sock goes here; the socket's own release must not find it afterwards.
            s->sk = nullptr;
            inet_sock_release(sk);
            return err;
        }
    }
    return 0;

refuse:
    sk_free(sk);
    return err;
}

void inet_sock_destruct(sock* sk) {
    // The queues are emptied first because their buffers are charged to the sock; the counters
    // checked below can be 0 only after that. A counter that is not 0 is logged and the teardown
    // goes on.
    skb_queue_drain(&sk->rcv_queue);
    skb_queue_drain(&sk->err_queue);
    if (sk->sock_type == 1 && sk->state != TCP_CLOSE) {
        printk("Attempt to release TCP socket in state %d %p\n", sk->state, static_cast<void*>(sk));
        return;
    }
    if (!sk->dead) {
        printk("Attempt to release alive inet socket %p\n", static_cast<void*>(sk));
        return;
    }
    if (sk->rmem_alloc) printk("KERNEL: assertion (atomic_read(&sk->rmem_alloc) == 0) failed at af_inet(%d)\n", __LINE__);
    if (sk->wmem_alloc) printk("KERNEL: assertion (atomic_read(&sk->wmem_alloc) == 0) failed at af_inet(%d)\n", __LINE__);
    if (sk->wmem_queued) printk("KERNEL: assertion (sk->wmem_queued == 0) failed at af_inet(%d)\n", __LINE__);
    if (sk->forward_alloc) printk("KERNEL: assertion (sk->forward_alloc == 0) failed at af_inet(%d)\n", __LINE__);
    inet_sock_part* inet = inet_part(sk);
    if (inet->sock_ip_options) {
        kfree(inet->sock_ip_options);
        inet->sock_ip_options = nullptr;
    }
    if (dst_cache_entry* dst = sk->dst_cached) {
        sk->dst_cached = nullptr;
        dst_release(dst);
    }
}

// The order matters: the transport's own state goes first, then the hash entry, so that lookups
// stop finding the sock, then the links to its socket and wait queue. The reference is dropped
// last, since the sock may be gone after it.
void inet_sock_release(sock* sk) {
    if (sk->prot_ops->destroy) sk->prot_ops->destroy(sk);
    if (sk->prot_ops->unhash) sk->prot_ops->unhash(sk);
    local_bh_disable();
    sk->dead = 1;
    sk->socket = nullptr;
    sk->sleep_queue = nullptr;
    local_bh_enable();
    sock_unref(sk);
}

int inet_release(socket* s) {
    sock* sk = s->sk;
    if (!sk) return 0;
    ip_mc_sock_drop(sk);
    long timeout = 0;
    // Without the linger option, or in a task that is exiting, the timeout stays 0, so close is
    // not asked to wait.
    if (sk->linger_on && !(current->flags & PF_EXITING)) timeout = long(sk->linger_ticks);
    // Cleared before close, which may free the sock; a repeated release then finds null and
    // returns at once.
    s->sk = nullptr;
    sk->prot_ops->close(sk, timeout);
    return 0;
}

int inet_sock_bind(socket* s, sockaddr* address, int length) {
    sock* sk = s->sk;
    if (sk->prot_ops->bind) return sk->prot_ops->bind(sk, address, length);
    if (length < int(sizeof(sockaddr_in))) return -EINVAL;
    auto* a = reinterpret_cast<sockaddr_in*>(address);
    u32 addr = a->sin_addr.s_addr;
    int type = inet_addr_type(addr);
    // Address 0 means any and passes. Another address must be local, multicast or broadcast,
    // unless the system-wide or the per-socket setting lifts the rule.
    if (!sysctl_ip_nonlocal_bind && !inet_part(sk)->nonlocal_bind && addr && type != RTN_LOCAL &&
        type != RTN_MULTICAST && type != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    u16 port = be16_to_cpu(a->sin_port);
    if (port && port < 1024 && !capable(cap_net_bind_service)) return -EACCES;
    sock_lock_user(sk);
    int err = -EINVAL;
    // Tested under the lock, so that two binds at once cannot both pass. A sock that already has a
    // number is refused.
    if (sk->state != TCP_CLOSE || sk->num) goto out;
    sk->bound_addr = sk->saddr = addr;
    // A group or broadcast address can be listened on but is no valid source, so bound_addr keeps
    // it and saddr goes back to 0.
    if (type == RTN_MULTICAST || type == RTN_BROADCAST) sk->saddr = 0;
    // The addresses are set before this call, since a port clash can depend on them, and are
    // cleared again if it fails. Port 0 leaves the choice to the transport, and the result is read
    // from sk->num.
    if (!sk->prot_ops->get_port || sk->prot_ops->get_port(sk, port)) {
        sk->saddr = sk->bound_addr = 0;
        err = -EADDRINUSE;
        goto out;
    }
    if (sk->bound_addr) sk->user_set |= SOCK_BINDADDR_LOCK;
    if (port) sk->user_set |= SOCK_BINDPORT_LOCK;
    sk->src_port = cpu_to_be16(sk->num);
    sk->peer_addr = 0;
    sk->peer_port = 0;
    if (dst_cache_entry* dst = sk->dst_cached) {
        sk->dst_cached = nullptr;
        dst_release(dst);
    }
    err = 0;
out:
    sock_unlock_user(sk);
    return err;
}

// Callers test sk->num without the lock, so it is tested again here. If another task has bound the
// sock meanwhile, nothing changes and the result is 0.
int inet_auto_bind(sock* sk) {
    sock_lock_user(sk);
    int err = 0;
    if (!sk->num) {
        if (!sk->prot_ops->get_port || sk->prot_ops->get_port(sk, 0)) err = -EAGAIN;
        else sk->src_port = cpu_to_be16(sk->num);
    }
    sock_unlock_user(sk);
    return err;
}

int inet_dgram_connect(socket* s, sockaddr* address, int length, int flags) {
    sock* sk = s->sk;
    // Family 0 undoes an earlier connect. The length test makes sure the caller really supplied
    // the family field.
    if (length >= 2 && address->sa_family == 0) return sk->prot_ops->disconnect(sk, flags);
    if (!sk->num && inet_auto_bind(sk)) return -EAGAIN;
    return sk->prot_ops->connect(sk, address, length);
}

int inet_sock_getname(socket* s, sockaddr* address, int* length, int peer) {
    sock* sk = s->sk;
    auto* a = reinterpret_cast<sockaddr_in*>(address);
    a->sin_family = 2;
    // The whole record goes out to the caller.
    memset(a->sin_zero, 0, sizeof a->sin_zero);
    if (peer) {
        if (!sk->peer_port) return -ENOTCONN;
        // A peer value other than 0 or 1 skips this state test, so the remote address can be read
        // while still connecting; a peer port is needed either way.
        if (peer == 1 && (sk->state == TCP_CLOSE || sk->state == TCP_SYN_SENT)) return -ENOTCONN;
        a->sin_port = sk->peer_port;
        a->sin_addr.s_addr = sk->peer_addr;
    } else {
        a->sin_addr.s_addr = sk->bound_addr ? sk->bound_addr : sk->saddr;
        a->sin_port = sk->src_port;
    }
    *length = int(sizeof(sockaddr_in));
    return 0;
}

int inet_sock_ioctl(socket* s, unsigned cmd, unsigned long arg) {
    sock* sk = s->sk;
    void* user = reinterpret_cast<void*>(arg);
    // Handlers are tried in turn: -ENOIOCTLCMD passes the request on, and any other result is
    // final. What neither the sock, a listed range nor the transport takes ends in dev_ioctl.
    int err = sock_owner_stamp_ioctl(sk, cmd, user);
    if (err != -ENOIOCTLCMD) return err;
    if (route_ioctl(cmd)) return ip_rt_ioctl(cmd, user);
    if (cmd >= 0x8953 && cmd <= 0x8955) return arp_ioctl_handler(cmd, user);
    if (address_ioctl(cmd)) return devinet_ioctl(cmd, user);
    if (absent_feature_ioctl(cmd)) return -ENOPKG;
    if (cmd >= 0x89f0 && cmd <= 0x89ff) return dev_ioctl(cmd, user);
    if (sk->prot_ops->ioctl) {
        err = sk->prot_ops->ioctl(sk, int(cmd), arg);
        if (err != -ENOIOCTLCMD) return err;
    }
    return dev_ioctl(cmd, user);
}

int inet_shutdown(socket* s, int how) {
    sock* sk = s->sk;
    // Adding one turns 0, 1 and 2 into the masks 1 (receive), 2 (send) and 3 (both). -1 becomes 0
    // and 3 becomes 4, so both are refused.
    unsigned bits = unsigned(how) + 1;
    if (bits < 1 || bits > 3) return -EINVAL;
    how = int(bits);
    sock_lock_user(sk);
    if (s->sstate == SS_CONNECTING)
        s->sstate = (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV || sk->state == TCP_CLOSE)
                        ? SS_DISCONNECTING : SS_CONNECTED;
    int err = 0;
    switch (sk->state) {
    case TCP_LISTEN:
        if (!(how & RCV_SHUTDOWN)) break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->prot_ops->disconnect(sk, 0x800);
        s->sstate = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    case TCP_CLOSE:
        // The caller gets an error, yet the mask is still set and the state-change call below
        // still runs, so waiters learn of the shutdown.
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        sk->shutdown_mask |= u8(how);
        if (sk->prot_ops->shutdown) sk->prot_ops->shutdown(sk, how);
        break;
    }
    sk->on_state_change(sk);
    sock_unlock_user(sk);
    return err;
}

int inet_setsockopt(socket* s, int level, int name, char* value, int length) {
    sock* sk = s->sk;
    return sk->prot_ops->setsockopt(sk, level, name, value, length);
}

int inet_getsockopt(socket* s, int level, int name, char* value, int* length) {
    sock* sk = s->sk;
    return sk->prot_ops->getsockopt(sk, level, name, value, length);
}

int inet_sendmsg(socket* s, msghdr* m, int size, scm_cookie*) {
    sock* sk = s->sk;
    if (!sk->num && inet_auto_bind(sk)) return -EAGAIN;
    return sk->prot_ops->sendmsg(sk, m, size);
}

int inet_recvmsg(socket* s, msghdr* m, int size, int flags, scm_cookie*) {
    sock* sk = s->sk;
    int address_length = 0;
    // Bit 0x40 goes to the transport as an argument of its own and is removed from the other
    // flags.
    int err = sk->prot_ops->recvmsg(sk, m, size, flags & 0x40, flags & ~0x40, &address_length);
    if (err >= 0) m->msg_namelen = address_length;
    return err;
}

// The entries go by position and must follow the field order of socket_ops. The sock_no_ functions
// fill the places of pairing, accepting, listening, mapping and page sending.
constinit const socket_ops inet_dgram_ops = {
    2,
    inet_release,
    inet_sock_bind,
    inet_dgram_connect,
    sock_no_socketpair,
    sock_no_accept,
    inet_sock_getname,
    datagram_poll,
    inet_sock_ioctl,
    sock_no_listen,
    inet_shutdown,
    inet_setsockopt,
    inet_getsockopt,
    inet_sendmsg,
    inet_recvmsg,
    sock_no_mmap,
    sock_no_sendpage,
};

constinit const socket_family inet_family_ops = {2, inet_family_create, {0, 0}};

}
