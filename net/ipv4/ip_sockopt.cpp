// Level-0 socket options and the router-alert listeners.
#include <tavek/ip.h>
#include <tavek/route.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/scm.h>
#include <tavek/netdevice.h>
#include <tavek/netfilter.h>
#include <tavek/capability.h>
#include <tavek/sock.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/igmp.h>
#include <tavek/tcp.h>
#include <asm/uaccess.h>


namespace {

// Sets and reads level-0 options on a sock and keeps the list of raw socks that asked for
// router-alert packets. A set call first copies an integer argument from user space, hands
// router-alert to its own list and unknown names to netfilter, and runs the rest in set_locked
// under the sock lock. A get call picks its value under the same lock and releases it before
// writing an integer result out. Both directions share the cmsg_wanted bits through wanted_bit. An
// integer option that int_valued does not list is passed to netfilter as unknown.
bool int_valued(int option) {
    switch (option) {
    case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_ROUTER_ALERT: case IP_RECVOPTS:
    case IP_RETOPTS: case IP_PKTINFO: case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL:
    case IP_RECVTOS: case IP_FREEBIND: case IP_MULTICAST_TTL: case IP_MULTICAST_LOOP:
        return true;
    }
    return false;
}

void set_wanted(inet_sock_part* inet, u32 bit, int val) {
    if (val)
        inet->cmsg_wanted |= bit;
    else
        inet->cmsg_wanted &= ~bit;
}

// Returns 0 for an option with no receive bit, which would make set_wanted change nothing.
u32 wanted_bit(int option) {
    switch (option) {
    case IP_RECVOPTS: return IP_CMSG_RECVOPTS;
    case IP_RETOPTS: return IP_CMSG_RETOPTS;
    case IP_PKTINFO: return IP_CMSG_PKTINFO;
    case IP_RECVTTL: return IP_CMSG_TTL;
    case IP_RECVTOS: return IP_CMSG_TOS;
    }
    return 0;
}

// Runs with the sock lock held by ip_set_option. val already holds the argument of an integer
// option; the remaining options read optval themselves.
int set_locked(sock* sk, int option, char* optval, int optlen, int val) {
    inet_sock_part* inet = inet_part(sk);
    switch (option) {
    case IP_OPTIONS: {
        if (optlen > int(MAX_IPOPTLEN)) return -EINVAL;
        ip_options_record* opt = nullptr;
        // A negative length is passed on as 0. On failure the sock keeps the options it had, since
        // nothing has been stored yet.
        int err = ip_options_from_user(&opt, reinterpret_cast<u8*>(optval), optlen < 0 ? 0 : optlen, 1);
        if (err) return err;
        if (sk->sock_type == SOCK_STREAM) {
            // Segments already sized for the path must make room for the new options.
            tcp_conn* tp = tcp_sk(sk);
            // The length must be stored before tcp_sync_mss so that the new segment size is worked
            // out with it.
            tp->ip_opt_len = opt ? opt->optlen : 0;
            tcp_sync_mss(sk, tp->path_mtu_seen);
        }
        // The new record is put in place before the old one is freed, so the sock does not point
        // at freed memory. A null opt clears the options.
        ip_options_record* old = inet->sock_ip_options;
        inet->sock_ip_options = opt;
        kfree(old);
        return 0;
    }
    case IP_PKTINFO: case IP_RECVTTL: case IP_RECVTOS: case IP_RECVOPTS: case IP_RETOPTS:
        set_wanted(inet, wanted_bit(option), val);
        return 0;
    case IP_TOS:
        // On a stream sock the low two bits stay as they were and the user sets the rest: with
        // 0x02 stored, a request for 0x11 becomes 0x12.
        if (sk->sock_type == SOCK_STREAM) val = (val & ~3) | (inet->tos_value & 3);
        // The top three bits are the precedence. Values from 0xa0 upwards need CAP_NET_ADMIN.
        if ((val & 0xe0) >= 0xa0 && !capable(CAP_NET_ADMIN)) return -EPERM;
        if (inet->tos_value != val) {
            inet->tos_value = val;
            // Bits 1 to 4 index the table: 0x10 gives index 8 and priority 6, 0x08 gives index 4
            // and priority 2.
            sk->priority = tos_to_priority[(val >> 1) & 15];
            // The cached route was looked up with the old TOS, so it is dropped and the next send
            // must find one again.
            dst_release(sk->dst_cached);
            sk->dst_cached = nullptr;
        }
        return 0;
    case IP_TTL:
        if (optlen < 1) return -EINVAL;
        // -1 asks for the system default. It can arrive only as a full int, since a one-byte
        // argument is read unsigned: the byte 0xff means 255 here.
        if (val == -1) val = sysctl_ip_default_ttl;
        if (val < 1 || val > 255) return -EINVAL;
        inet->unicast_ttl = val;
        return 0;
    case IP_HDRINCL:
        if (sk->sock_type != SOCK_RAW) return -ENOPROTOOPT;
        inet->header_included = val != 0;
        return 0;
    case IP_MTU_DISCOVER:
        if (val < 0 || val > 2) return -EINVAL;
        inet->pmtu_mode = u8(val);
        return 0;
    case IP_RECVERR:
        inet->report_errors = val != 0;
        // Turning reports off also discards the errors still queued, so a later reader does not
        // meet stale ones.
        if (!val) skb_queue_drain(&sk->err_queue);
        return 0;
    case IP_FREEBIND:
        if (optlen < 1) return -EINVAL;
        inet->nonlocal_bind = val != 0;
        return 0;
    case IP_MULTICAST_TTL:
        if (sk->sock_type == SOCK_STREAM || optlen < 1) return -EINVAL;
        // -1 restores the multicast default of 1. Zero is accepted here, unlike for IP_TTL.
        if (val == -1) val = 1;
        if (val < 0 || val > 255) return -EINVAL;
        inet->mcast_ttl = u8(val);
        return 0;
    case IP_MULTICAST_LOOP:
        if (optlen < 1) return -EINVAL;
        inet->mcast_loop = val != 0;
        return 0;
    case IP_MULTICAST_IF: {
        if (sk->sock_type == SOCK_STREAM) return -EINVAL;
        inet_mc_request mreq{};
        // Takes either the full record or a bare four-byte address. Anything shorter leaves mreq
        // zeroed, which clears the setting below.
        if (optlen >= int(sizeof(mreq))) {
            if (user_read_block(&mreq, optval, sizeof(mreq))) return -EFAULT;
        } else if (optlen >= 4 && user_read_block(&mreq.address, optval, 4)) {
            return -EFAULT;
        }
        // With no index given, the address picks the device; with neither, the multicast interface
        // and source are both reset.
        if (!mreq.ifindex) {
            if (!mreq.address) {
                inet->mcast_ifindex = 0;
                inet->mcast_source = 0;
                return 0;
            }
            netdevice* dev = ip_dev_find(mreq.address);
            if (!dev) return -EADDRNOTAVAIL;
            mreq.ifindex = dev->if_index;
            // Only the index is kept, so the device reference can go at once.
            dev_put(dev);
        } else {
            netdevice* dev = dev_get_by_index(mreq.ifindex);
            if (!dev) return -EADDRNOTAVAIL;
            dev_put(dev);
        }
        // A sock bound to a device cannot send its multicast through another one.
        if (sk->bound_ifindex && mreq.ifindex != sk->bound_ifindex) return -EINVAL;
        inet->mcast_ifindex = mreq.ifindex;
        inet->mcast_source = mreq.address;
        return 0;
    }
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        if (optlen < 8) return -EINVAL;
        inet_mc_request mreq{};
        // The short form of 8 bytes leaves the last word of mreq at zero; 12 bytes or more fill
        // it.
        if (user_read_block(&mreq, optval, optlen >= 12 ? 12 : 8)) return -EFAULT;
        return option == IP_ADD_MEMBERSHIP ? ip_mc_sock_join(sk, &mreq) : ip_mc_sock_leave(sk, &mreq);
    }
    }
    return -ENOPROTOOPT;
}

}  // namespace

extern "C" {

constinit alert_listener* alert_listeners = nullptr;
constinit int sysctl_ip_default_ttl = 64;
constinit int sysctl_ip_no_pmtu_disc = 0;
constinit const u8 tos_to_priority[16] = {0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

// Adds sk to the router-alert list when on is set, or removes it otherwise. The list holds its own
// reference on the sock, taken at insertion and dropped at removal, and a sock may appear just
// once.
int ip_alert_register(sock* sk, int on, void (*destructor)(sock*)) {
    if (sk->sock_type != SOCK_RAW || sk->num == IPPROTO_RAW) return -EINVAL;
    alert_listener* fresh = nullptr;
    // Allocated before bottom halves are disabled, because a gfp_kernel allocation may sleep.
    if (on) fresh = static_cast<alert_listener*>(kmalloc(sizeof(alert_listener), gfp_kernel));
    local_bh_disable();
    // link trails the walk and points at the pointer leading to l. One store through it unlinks l,
    // or appends at the tail once the walk has ended.
    alert_listener** link = &alert_listeners;
    for (alert_listener* l = *link; l; link = &l->next, l = l->next) {
        if (l->sk != sk) continue;
        if (on) {
            local_bh_enable();
            // The node was allocated before the duplicate was found and has to be given back;
            // kfree accepts null if the allocation failed.
            kfree(fresh);
            return -EADDRINUSE;
        }
        *link = l->next;
        local_bh_enable();
        // The node is already off the list, and the list's reference keeps sk alive until its
        // destructor has run.
        if (l->destructor) l->destructor(sk);
        sock_unref(sk);
        kfree(l);
        return 0;
    }
    // Reached with no node either when the allocation failed or when a removal found no entry for
    // sk.
    if (!fresh) {
        local_bh_enable();
        return -ENOBUFS;
    }
    fresh->next = nullptr;
    fresh->sk = sk;
    fresh->destructor = destructor;
    sock_ref(sk);
    *link = fresh;
    local_bh_enable();
    return 0;
}

// The user copy for integer options is done before the sock lock is taken. Lengths of 1 to 3 read
// a single unsigned byte, and a length of 0 or less leaves val at 0.
int ip_set_option(sock* sk, int level, int option, char* optval, int optlen) {
    if (level != 0) return -ENOPROTOOPT;
    int val = 0;
    if (int_valued(option)) {
        if (optlen >= 4) {
            if (user_read_value(val, reinterpret_cast<int*>(optval))) return -EFAULT;
        } else if (optlen >= 1) {
            u8 byte;
            if (user_read_value(byte, reinterpret_cast<u8*>(optval))) return -EFAULT;
            val = byte;
        }
    }
    // Handled outside the sock lock: the listener list is guarded by disabling bottom halves
    // instead.
    if (option == IP_ROUTER_ALERT) return ip_alert_register(sk, val != 0, nullptr);
    bool known = int_valued(option) || option == IP_OPTIONS || option == IP_MULTICAST_IF ||
                 option == IP_ADD_MEMBERSHIP || option == IP_DROP_MEMBERSHIP;
    if (!known) return nf_setsockopt(sk, 2, option, optval, optlen);
    sock_lock_user(sk);
    int err = set_locked(sk, option, optval, optlen, val);
    sock_unlock_user(sk);
    return err;
}

// optlen is read for the room the user offers and written back with the size returned. Cases that
// leave the switch with break share the unlock and the integer copy at the end; those that return
// must unlock first.
int ip_get_option(sock* sk, int level, int option, char* optval, int* optlen) {
    if (level != 0) return -EOPNOTSUPP;
    int len;
    if (user_read_value(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    inet_sock_part* inet = inet_part(sk);
    int val;
    sock_lock_user(sk);
    switch (option) {
    case IP_TOS: val = inet->tos_value; break;
    case IP_TTL: val = inet->unicast_ttl; break;
    case IP_HDRINCL: val = inet->header_included; break;
    case IP_RECVOPTS: case IP_RETOPTS: case IP_PKTINFO: case IP_RECVTTL: case IP_RECVTOS:
        val = (inet->cmsg_wanted & wanted_bit(option)) != 0;
        break;
    case IP_MTU_DISCOVER: val = inet->pmtu_mode; break;
    case IP_RECVERR: val = inet->report_errors; break;
    case IP_FREEBIND: val = inet->nonlocal_bind; break;
    case IP_MULTICAST_TTL: val = inet->mcast_ttl; break;
    case IP_MULTICAST_LOOP: val = inet->mcast_loop; break;
    case IP_MTU: {
        // The MTU comes from the cached route, so a sock without one gets -ENOTCONN. The reference
        // holds the entry while its metric is read.
        dst_cache_entry* dst = dst_hold(sk->dst_cached);
        if (!dst) {
            sock_unlock_user(sk);
            return -ENOTCONN;
        }
        val = int(dst_metric(dst, RTAX_MTU));
        dst_release(dst);
        break;
    }
    case IP_OPTIONS: {
        struct {
            ip_options_record r;
            u8 data[MAX_IPOPTLEN];
        } copy;
        // A zero length marks the copy as empty if the sock has no options.
        copy.r.optlen = 0;
        if (ip_options_record* opt = inet->sock_ip_options)
            memcpy(&copy, opt, sizeof(ip_options_record) + opt->optlen);
        // The private copy lets the lock go before user memory is written, and lets
        // ip_options_undo rewrite the data without touching the options in use.
        sock_unlock_user(sk);
        if (copy.r.optlen == 0) return user_write_value(0, optlen) ? -EFAULT : 0;
        ip_options_undo(&copy.r);
        len = len < int(copy.r.optlen) ? len : int(copy.r.optlen);
        if (user_write_value(len, optlen) || user_write_block(optval, copy.data, unsigned(len)))
            return -EFAULT;
        return 0;
    }
    case IP_PKTOPTIONS: {
        if (sk->sock_type != SOCK_STREAM) {
            sock_unlock_user(sk);
            return -ENOPROTOOPT;
        }
        msghdr m{};
        m.msg_control = optval;
        m.msg_controllen = u32(len);
        if (inet->cmsg_wanted & IP_CMSG_PKTINFO) {
            in_pktinfo info{inet->mcast_ifindex, {sk->bound_addr}, {sk->bound_addr}};
            put_cmsg(&m, 0, 8, sizeof(info), &info);
        }
        if (inet->cmsg_wanted & IP_CMSG_TTL) {
            int ttl = inet->mcast_ttl;
            put_cmsg(&m, 0, 2, sizeof(ttl), &ttl);
        }
        sock_unlock_user(sk);
        // put_cmsg lowers msg_controllen by what it uses, so the difference is the size written:
        // with 64 offered and 40 left, the user is told 24.
        return user_write_value(len - int(m.msg_controllen), optlen) ? -EFAULT : 0;
    }
    case IP_MULTICAST_IF: {
        u32 addr = inet->mcast_source;
        sock_unlock_user(sk);
        len = len < 4 ? len : 4;
        if (user_write_value(len, optlen) || user_write_block(optval, &addr, unsigned(len)))
            return -EFAULT;
        return 0;
    }
    default: {
        int err = nf_getsockopt(sk, 2, option, optval, &len);
        sock_unlock_user(sk);
        if (err >= 0 && user_write_value(len, optlen)) return -EFAULT;
        return err;
    }
    }
    sock_unlock_user(sk);
    // A short buffer gets one byte if the value fits: length 2 and value 64 yield length 1 and the
    // byte 64. A negative value or 255 takes the truncated int copy below.
    if (len < 4 && len > 0 && val >= 0 && val < 255) {
        u8 byte = u8(val);
        if (user_write_value(1, optlen) || user_write_value(byte, reinterpret_cast<u8*>(optval)))
            return -EFAULT;
        return 0;
    }
    len = len < 4 ? len : 4;
    if (user_write_value(len, optlen) || user_write_block(optval, &val, unsigned(len)))
        return -EFAULT;
    return 0;
}

}
