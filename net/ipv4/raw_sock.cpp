// The socket calls of raw IPv4 sockets: sends with an IP header built here or by the user,
// receives with the header, bind, the ICMP filter option and the queue ioctls.
#include <tavek/raw_ip.h>
#include <tavek/icmp.h>
#include <tavek/ip.h>
#include <tavek/af_inet.h>
#include <tavek/udp.h>
#include <tavek/fib.h>
#include <tavek/route.h>
#include <tavek/neighbour.h>
#include <tavek/scm.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/errno.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>

namespace {

// Implements the calls behind a raw IPv4 socket and publishes them in raw_sock_prot. A send
// settles the destination and options, finds a route and passes ip_datagram_build one of two
// copiers: raw_copy_frag for plain payload, raw_copy_hdrincl when the user supplies the IP header.
// Both copiers read their input from a raw_send_record that lives on the sender's stack. A receive
// copies a queued datagram with its header and adds the control data asked for. Options outside
// SOL_RAW go on to the level-0 handlers.
enum : u32 { MSG_CONFIRM_FLAG = 0x800 };
enum : unsigned { RAW_IOCTL_OUTQ = 0x40047473, RAW_IOCTL_INQ = 0x4004667f };

raw_sock_part* raw_part(sock* sk) { return reinterpret_cast<raw_sock_part*>(sk->transport_area.bytes); }

// What the copiers need of a send.
struct raw_send_record {
    const iovec* iov;
    // Source address of the chosen route, used when the user's header leaves its own at zero.
    u32 saddr;
    // Borrowed from raw_send_msg, which holds the route reference until the build has finished.
    rt_cache_entry* rt;
};

int raw_copy_frag(const void* source, u8* to, unsigned offset, unsigned length) {
    auto* r = static_cast<const raw_send_record*>(source);
    return memcpy_fromiovecend(to, r->iov, int(offset), int(length)) ? -EFAULT : 0;
}

int raw_copy_hdrincl(const void* source, u8* to, unsigned offset, unsigned length) {
    auto* r = static_cast<const raw_send_record*>(source);
    if (memcpy_fromiovecend(to, r->iov, int(offset), int(length))) return -EFAULT;
    // Only the piece at offset 0 contains the IP header; later pieces are plain data.
    if (offset) return 0;
    auto* iph = reinterpret_cast<ip_header*>(to);
    // Read again here: the user may have changed the header since the send checked it.
    if (length < sizeof(ip_header) || iph->ihl() < 5 || iph->ihl() * 4 > length) return -EINVAL;
    if (!iph->source) iph->source = r->saddr;
    // The checksum covers its own field, so that must be zero before the sum, and the sum must
    // come after the other header changes.
    iph->check = 0;
    iph->total_length = htons(u16(length));
    // An ident is chosen only if the user left it at zero and did not set the don't-fragment bit.
    if (!iph->ident && !(iph->frag_word & htons(IP_DF))) __ip_select_ident(iph, r->rt);
    iph->check = ip_fast_csum(iph, iph->ihl());
    return 0;
}

// The user's own header must at least say how long it is.
int check_user_header(const msghdr* msg, int length) {
    if (length < int(sizeof(ip_header))) return -EINVAL;
    u8 version_ihl;
    if (memcpy_fromiovecend(&version_ihl, msg->msg_iov, 0, 1)) return -EFAULT;
    // The low four bits count 32-bit words: 0x45 gives 5, a 20-byte header. Fewer than 5 words, or
    // more than the message holds, is refused.
    unsigned ihl = version_ihl & 0x0f;
    if (ihl < 5 || int(ihl * 4) > length) return -EINVAL;
    return 0;
}

constinit bool warned_family = false;

}  // namespace

extern "C" {

void raw_close_sock(sock* sk, long) {
    // Takes the sock off the router-alert list, which holds a reference of its own. The result is
    // ignored, since most socks were never listeners and get an error here.
    ip_alert_register(sk, 0, nullptr);
    inet_sock_release(sk);
}

int raw_sock_init(sock* sk) {
    // A zero filter lets all types through. Only ICMP socks use this field.
    if (sk->num == IPPROTO_ICMP) raw_part(sk)->icmp_filter = 0;
    return 0;
}

// Allowed only while the sock is closed. The address must be zero, local, broadcast or multicast.
int raw_sock_bind(sock* sk, sockaddr* address, int length) {
    if (sk->state != TCP_CLOSE || length < int(sizeof(sockaddr_in))) return -EINVAL;
    u32 addr = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    int type = inet_addr_type(addr);
    if (addr && type != RTN_LOCAL && type != RTN_BROADCAST && type != RTN_MULTICAST)
        return -EADDRNOTAVAIL;
    sk->bound_addr = sk->saddr = addr;
    // A group or broadcast address still selects what is received through bound_addr, but cannot
    // be a source, so the source is left for the route to choose.
    if (type == RTN_BROADCAST || type == RTN_MULTICAST) sk->saddr = 0;
    // A disconnect keeps what the user bound.
    if (addr)
        sk->user_set |= SOCK_BINDADDR_LOCK;
    else
        sk->user_set &= ~SOCK_BINDADDR_LOCK;
    // The cached route may have been chosen for the previous source address.
    if (dst_cache_entry* dst = sk->dst_cached) {
        sk->dst_cached = nullptr;
        dst_release(dst);
    }
    return 0;
}

int raw_send_msg(sock* sk, msghdr* msg, int length) {
    inet_sock_part* inet = inet_part(sk);
    // The unsigned comparison refuses negative lengths along with those over 65535.
    if (unsigned(length) > 0xffff) return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    u32 daddr;
    if (msg->msg_name) {
        auto* sin = static_cast<const sockaddr_in*>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(sockaddr_in))) return -EINVAL;
        if (sin->sin_family != AF_INET) {
            if (!warned_family) {
                warned_family = true;
                printk("<6>%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->command_name);
            }
            // A family of zero is tolerated after the one-time message; any other wrong family is
            // refused.
            if (sin->sin_family) return -EINVAL;
        }
        daddr = sin->sin_addr.s_addr;
    } else {
        if (sk->state != TCP_ESTABLISHED) return -EINVAL;
        daddr = sk->peer_addr;
    }

    // Starts with the sock's own source address and device. ip_cmsg_parse may replace these and
    // supply options.
    send_params params{sk->saddr, sk->bound_ifindex, nullptr};
    int err = 0;
    bool own_options = false;
    if (msg->msg_controllen) {
        err = ip_cmsg_parse(msg, &params);
        // Recorded before the error check so that options allocated by a failed parse are still
        // freed at done.
        own_options = params.opt != nullptr;
        if (err) goto done;
    }
    ip_options_copy sock_opts;
    // Options from the message win over the sock's own. The latter use storage on this stack, so
    // own_options stays false and they are not freed.
    if (!params.opt) params.opt = ip_options_snapshot(&sock_opts, inet->sock_ip_options);
    if (params.opt) {
        err = -EINVAL;
        // A user-built header carries its own options, so combining the two is refused with
        // -EINVAL.
        if (inet->header_included) goto done;
        if (params.opt->srr_pos) {
            if (!daddr) goto done;
        }
    }
    if (inet->header_included) {
        err = check_user_header(msg, length);
        if (err) goto done;
    }
    {
        // params.addr holds the source up to here and the final destination from here on, so the
        // source has to be saved first.
        u32 saddr = params.addr;
        params.addr = daddr;
        // With a source route the lookup goes to the first hop, while params.addr keeps the real
        // destination.
        if (params.opt && params.opt->srr_pos) daddr = params.opt->first_hop;
        u8 tos = u8((inet->tos_value & 0x1e) | sk->local_route | ((msg->msg_flags & MSG_DONTROUTE) ? RTO_ONLINK : 0));
        // For a multicast destination, the sock's multicast interface and source fill in what
        // neither the message nor the sock's binding has set.
        if ((ntohl(daddr) & 0xf0000000) == 0xe0000000) {
            if (!params.ifindex) params.ifindex = inet->mcast_ifindex;
            if (!saddr) saddr = inet->mcast_source;
        }
        route_key key{};
        key.dest = daddr;
        key.source = saddr;
        key.out_ifindex = params.ifindex;
        key.tos = tos;
        rt_cache_entry* rt;
        err = ip_route_output_key(&rt, &key);
        if (err) goto done;
        if ((rt->route_flags & RCF_BROADCAST) && !sk->broadcast) {
            err = -EACCES;
        } else {
            // The caller says the peer has answered, so the neighbour entry is marked as confirmed
            // now.
            if ((msg->msg_flags & MSG_CONFIRM_FLAG) && rt->dst.neighbour)
                rt->dst.neighbour->confirmed = u32(jiffies);
            raw_send_record record{msg->msg_iov, rt->src_addr, rt};
            // A zero-length probe combined with confirm refreshes the neighbour and sends nothing.
            if (!((msg->msg_flags & MSG_CONFIRM_FLAG) && (msg->msg_flags & MSG_PROBE_FLAG) && !length))
                err = ip_datagram_build(sk, inet->header_included ? raw_copy_hdrincl : raw_copy_frag,
                                        &record, unsigned(length), &params, rt, msg->msg_flags);
        }
        // Drops the reference from the route lookup, after the copiers have finished with rt.
        dst_release(&rt->dst);
    }
done:
    if (own_options) kfree(params.opt);
    return err < 0 ? err : length;
}

int raw_recv_msg(sock* sk, msghdr* msg, int length, int noblock, int flags, int* address_length) {
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    if (address_length) *address_length = sizeof(sockaddr_in);
    if (flags & MSG_ERRQUEUE_FLAG) return ip_read_error_queue(sk, msg, length);
    int err;
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), noblock, &err);
    if (!skb) return err;
    int copied = int(skb->length);
    // A datagram longer than the buffer is cut: the flag reports it, and the return value is the
    // number of bytes copied.
    if (copied > length) {
        copied = length;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (!err) {
        if (sk->want_stamp) {
            put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP, sizeof skb->stamp_time, &skb->stamp_time);
        } else {
            // Without a timestamp message, the arrival time is kept on the sock instead.
            sk->last_stamp[0] = u32(skb->stamp_time.tv_sec);
            sk->last_stamp[1] = u32(skb->stamp_time.tv_usec);
        }
        if (msg->msg_name) {
            auto* sin = static_cast<sockaddr_in*>(msg->msg_name);
            memset(sin, 0, sizeof *sin);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = skb_ip_header(skb)->source;
        }
        if (inet_part(sk)->cmsg_wanted) ip_cmsg_recv(msg, skb);
    }
    // Runs after a failed copy too, because the buffer taken from the queue must be given back.
    skb_free_datagram(sk, skb);
    return err ? err : copied;
}

int raw_set_option(sock* sk, int level, int name, char* value, int length) {
    if (level != SOL_RAW) return ip_set_option(sk, level, name, value, length);
    if (name != ICMP_FILTER) return -ENOPROTOOPT;
    if (sk->num != IPPROTO_ICMP) return -EOPNOTSUPP;
    // At most 4 bytes are read, and a negative length counts as large. A shorter length changes
    // only the leading bytes of the filter and keeps the rest.
    unsigned n = unsigned(length) > 4 ? 4 : unsigned(length);
    if (user_read_block(&raw_part(sk)->icmp_filter, value, n)) return -EFAULT;
    return 0;
}

int raw_get_option(sock* sk, int level, int name, char* value, int* length) {
    if (level != SOL_RAW) return ip_get_option(sk, level, name, value, length);
    if (name != ICMP_FILTER) return -ENOPROTOOPT;
    if (sk->num != IPPROTO_ICMP) return -EOPNOTSUPP;
    int len;
    if (user_read_value(len, length)) return -EFAULT;
    if (len < 0) return -EINVAL;
    if (len > 4) len = 4;
    if (user_write_value(len, length)) return -EFAULT;
    if (user_write_block(value, &raw_part(sk)->icmp_filter, unsigned(len))) return -EFAULT;
    return 0;
}

int raw_sock_ioctl(sock* sk, int cmd, unsigned long arg) {
    int amount;
    switch (unsigned(cmd)) {
    case RAW_IOCTL_OUTQ:
        amount = sk->wmem_alloc;
        break;
    case RAW_IOCTL_INQ: {
        // Keeps the first buffer from being taken off the queue and freed while its length is
        // read. The guard ends with this block, before the write to user memory.
        irq_save_guard masked;
        sk_buff* first = skb_queue_first(&sk->rcv_queue);
        // Reports the size of the next datagram, not the total queued; an empty queue gives 0.
        amount = first ? int(first->length) : 0;
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return user_write_value(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
}

// Filled by position, so the entries must follow the field order of sock_prot. Connect and
// disconnect are borrowed from UDP.
constinit sock_prot raw_sock_prot = {
    raw_close_sock, udp_connect,    udp_disconnect, nullptr,      raw_sock_ioctl,
    raw_sock_init,  nullptr,        nullptr,        raw_set_option, raw_get_option,
    raw_send_msg,   raw_recv_msg,   raw_sock_bind,  raw_queue_packet, raw_sock_hash,
    raw_sock_unhash, nullptr,       "RAW",          0,
};

constinit inet_protosw raw_protosw = {nullptr, nullptr, SOCK_RAW, IPPROTO_IP, &raw_sock_prot,
                                      &inet_dgram_ops, 13, 0, INET_PROTOSW_REUSE};

}
