// The generic socket options (level 1), common to every family.
#include <tavek/sock.h>
#include <tavek/net.h>
#include <tavek/filter.h>
#include <tavek/netdevice.h>
#include <tavek/dst.h>
#include <tavek/capability.h>
#include <tavek/time.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

namespace {

// One tick is thus 10000 microseconds, the factor used in both timeout conversions below.
constexpr long TICKS_PER_SECOND = 100;

// The user lock held for the whole of a set call.
struct sock_user_hold {
    // The destructor releases the lock on every return path of set_option. Copying is ruled out
    // because a second object would unlock it twice.
    sock* sk;
    explicit sock_user_hold(sock* s) : sk(s) { sock_lock_user(sk); }
    ~sock_user_hold() { sock_unlock_user(sk); }
    sock_user_hold(const sock_user_hold&) = delete;
    sock_user_hold& operator=(const sock_user_hold&) = delete;
};

// Stores a timeval as ticks, rounding microseconds up: 1 s and 5000 us become 100 + 1 = 101 ticks.
// Zero, or a time too long to count, means no limit. The old timeout survives a failed copy.
int set_timeout(s32* ticks, const char* user, int length) {
    if (length < int(sizeof(timeval))) return -EINVAL;
    timeval tv;
    if (user_read_block(&tv, user, sizeof tv)) return -EFAULT;
    *ticks = s32(MAX_SCHEDULE_TIMEOUT);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) return 0;
    // Longer times skip the conversion and keep the unlimited value stored above.
    if (tv.tv_sec < MAX_SCHEDULE_TIMEOUT / TICKS_PER_SECOND - 1) {
        // Wide arithmetic: the microseconds are the caller's and unchecked.
        s64 t = s64(tv.tv_sec) * TICKS_PER_SECOND + (s64(tv.tv_usec) + 9999) / 10000;
        if (t < s64(MAX_SCHEDULE_TIMEOUT)) *ticks = s32(t < -s64(MAX_SCHEDULE_TIMEOUT) ? -MAX_SCHEDULE_TIMEOUT : t);
    }
    return 0;
}

// Twice the value asked for, cut to the maximum first, at least the floor.
int buffer_limit(int value, int maximum, int floor) {
    // Compared unsigned, so a negative request counts as huge and gets the maximum.
    if (unsigned(value) > unsigned(maximum)) value = maximum;
    // Doubled in 64 bits because the maximum is a tunable and may be large. For SO_SNDBUF, 1000
    // gives 2000 and is raised to the floor of 2048, while 100000 is cut to 65535 and gives
    // 131070.
    s64 limit = s64(value) * 2;
    if (limit > 0x7fffffff) limit = 0x7fffffff;
    return limit < floor ? floor : int(limit);
}

// Inverse of set_timeout, apart from its rounding: the 101 ticks above read back as 1 s and 10000
// us.
timeval get_timeout(s32 ticks) {
    if (ticks == s32(MAX_SCHEDULE_TIMEOUT)) return {0, 0};
    return {ticks / TICKS_PER_SECOND, (ticks % TICKS_PER_SECOND) * 10000};
}

// The on flag comes from the first four bytes of the name, read as an int by sock_setsockopt. Four
// zero bytes therefore remove the binding without a name being read.
int bind_to_device(sock* sk, const char* user, int length, bool on) {
    if (!capable(CAP_NET_RAW)) return -EPERM;
    if (!on) {
        sk->bound_ifindex = 0;
        return 0;
    }
    // One byte more than is ever copied, so the name stays terminated even when the user sends 16
    // bytes without a zero.
    char name[17] = {};
    int n = length > 16 ? 16 : length;
    if (user_read_block(name, user, unsigned(n))) return -EFAULT;
    // The cached route may lead through another device. It is dropped before the name is looked
    // up, so it is lost even when the call ends with -ENODEV.
    if (dst_cache_entry* dst = sk->dst_cached) {
        sk->dst_cached = nullptr;
        dst_release(dst);
    }
    if (!name[0]) {
        sk->bound_ifindex = 0;
        return 0;
    }
    netdevice* dev = __dev_get_by_name(name);
    if (!dev) return -ENODEV;
    // The binding keeps the device's index and no pointer, so it does not hold the device.
    sk->bound_ifindex = dev->if_index;
    return 0;
}

int attach_filter(sock* sk, const char* user, int length) {
    if (length != int(sizeof(sock_filter_header))) return -EINVAL;
    sock_filter_header prog;
    if (user_read_block(&prog, user, sizeof prog)) return -EFAULT;
    return sock_attach_filter(&prog, sk);
}

int detach_filter(sock* sk) {
    // The pointer is cleared with bottom halves off, so receive work on this processor cannot run
    // in the middle of the swap. The filter is released only after it is out of the sock.
    local_bh_disable();
    sock_filter_prog* filter = sk->filter;
    sk->filter = nullptr;
    local_bh_enable();
    if (!filter) return -ENONET;
    sock_release_filter(sk, filter);
    return 0;
}

// Runs under the user lock taken by sock_setsockopt. The value is the first int of the user's
// data; options with a larger structure read it again from user and check length themselves.
int set_option(socket* s, sock* sk, int name, const char* user, int length, int value) {
    bool on = value != 0;
    switch (name) {
    case SO_DEBUG:
        // Turning debugging off needs no privilege.
        if (on && !capable(CAP_NET_ADMIN)) return -EACCES;
        sk->debug = on;
        return 0;
    case SO_REUSEADDR: sk->reuse_addr = on; return 0;
    case SO_DONTROUTE: sk->local_route = on; return 0;
    case SO_BROADCAST: sk->broadcast = on; return 0;
    case SO_SNDBUF:
        // Records that the size was chosen by the user rather than taken from the default.
        sk->user_set |= SOCK_SNDBUF_LOCK;
        sk->snd_limit = buffer_limit(value, sysctl_wmem_max, 2048);
        // A higher limit may have made room at once, so waiting senders get their chance now
        // rather than when the next buffer is freed.
        sk->on_write_space(sk);
        return 0;
    case SO_RCVBUF:
        sk->user_set |= SOCK_RCVBUF_LOCK;
        sk->rcv_limit = buffer_limit(value, sysctl_rmem_max, 256);
        return 0;
    case SO_KEEPALIVE:
        // Other families keep their own protocol numbers here: netlink unit 6 is no TCP, nor
        // is a raw IPv4 socket of protocol 6.
        if (sk->family == AF_INET && sk->sock_type == SOCK_STREAM && sk->proto == 6)
            tcp_switch_keepalive(sk, on);
        sk->keepalive = on;
        return 0;
    case SO_OOBINLINE: sk->oob_inline = on; return 0;
    case SO_NO_CHECK: sk->no_csum = on; return 0;
    case SO_PRIORITY:
        // The unsigned comparison puts negative priorities among those that need the capability.
        if (unsigned(value) > 6 && !capable(CAP_NET_ADMIN)) return -EPERM;
        sk->priority = u32(value);
        return 0;
    case SO_LINGER: {
        if (length < int(sizeof(linger_value))) return -EINVAL;
        linger_value l;
        if (user_read_block(&l, user, sizeof l)) return -EFAULT;
        if (!l.l_onoff) {
            sk->linger_on = 0;
            return 0;
        }
        // The comparison keeps the multiplication from overflowing and turns negative times into
        // the unlimited value. A linger of 5 seconds is stored as 500 ticks.
        sk->linger_ticks = unsigned(l.l_linger) >= unsigned(MAX_SCHEDULE_TIMEOUT / TICKS_PER_SECOND)
                               ? u32(MAX_SCHEDULE_TIMEOUT)
                               : u32(l.l_linger) * TICKS_PER_SECOND;
        sk->linger_on = 1;
        return 0;
    }
    case SO_BSDCOMPAT: sk->bsd_compat = on; return 0;
    case SO_RCVLOWAT:
        // Zero becomes 1, since a read has to wait for at least one byte; a negative value becomes
        // the largest mark.
        sk->rcv_lowat = value < 0 ? s32(MAX_SCHEDULE_TIMEOUT) : value ? value : 1;
        return 0;
    case SO_RCVTIMEO: return set_timeout(&sk->rcv_timeout, user, length);
    case SO_SNDTIMEO: return set_timeout(&sk->snd_timeout, user, length);
    // Kept on the socket, unlike most options here, which live in the sock.
    case SO_PASSCRED: s->pass_cred = on; return 0;
    case SO_BINDTODEVICE: return bind_to_device(sk, user, length, on);
    case SO_ATTACH_FILTER: return attach_filter(sk, user, length);
    case SO_DETACH_FILTER: return detach_filter(sk);
    case SO_TIMESTAMP: sk->want_stamp = on; return 0;
    default: return -ENOPROTOOPT;
    }
}

}  // namespace

extern "C" {

int sock_setsockopt(socket* s, int, int name, char* user, int length) {
    // Four bytes are required for every option, even SO_DETACH_FILTER, which does not use the
    // value.
    if (length < int(sizeof(int))) return -EINVAL;
    int value;
    if (user_read_value(value, reinterpret_cast<const int*>(user))) return -EFAULT;
    sock* sk = s->sk;
    // Taken after the user's int has been read, and held until set_option has returned.
    sock_user_hold hold(sk);
    return set_option(s, sk, name, user, length, value);
}

// Reads without the user lock. Most cases fill the union and share the copy at the end, with size
// naming how much of it is valid.
int sock_getsockopt(socket* s, int, int name, char* user, int* user_length) {
    sock* sk = s->sk;
    int length;
    if (user_read_value(length, user_length)) return -EFAULT;
    union {
        int value;
        linger_value linger;
        timeval tv;
        ucred cred;
        char name[MAX_SOCK_ADDR];
    } v;
    // Cleared so that bytes an option does not set reach the user as zeros, not as old stack
    // contents.
    memset(&v, 0, sizeof v);
    unsigned size = sizeof(int);
    switch (name) {
    case SO_DEBUG: v.value = sk->debug; break;
    case SO_REUSEADDR: v.value = sk->reuse_addr; break;
    case SO_TYPE: v.value = sk->sock_type; break;
    case SO_ERROR:
        // sock_take_error yields a negative code and the user expects a positive one. Reading
        // consumes the error, and the soft error is fetched and cleared only when there was no
        // hard one.
        v.value = -sock_take_error(sk);
        if (!v.value) v.value = __atomic_exchange_n(&sk->soft_error, 0, __ATOMIC_ACQ_REL);
        break;
    case SO_DONTROUTE: v.value = sk->local_route; break;
    case SO_BROADCAST: v.value = sk->broadcast; break;
    case SO_SNDBUF: v.value = sk->snd_limit; break;
    case SO_RCVBUF: v.value = sk->rcv_limit; break;
    case SO_KEEPALIVE: v.value = sk->keepalive; break;
    case SO_OOBINLINE: v.value = sk->oob_inline; break;
    case SO_NO_CHECK: v.value = sk->no_csum; break;
    case SO_PRIORITY: v.value = int(sk->priority); break;
    case SO_LINGER:
        size = sizeof v.linger;
        v.linger = {sk->linger_on, int(sk->linger_ticks / TICKS_PER_SECOND)};
        break;
    case SO_BSDCOMPAT: v.value = sk->bsd_compat; break;
    case SO_RCVLOWAT: v.value = sk->rcv_lowat; break;
    // A fixed answer: set_option has no case for it.
    case SO_SNDLOWAT: v.value = 1; break;
    case SO_RCVTIMEO:
        size = sizeof v.tv;
        v.tv = get_timeout(sk->rcv_timeout);
        break;
    case SO_SNDTIMEO:
        size = sizeof v.tv;
        v.tv = get_timeout(sk->snd_timeout);
        break;
    case SO_PASSCRED: v.value = s->pass_cred; break;
    case SO_PEERCRED:
        size = sizeof v.cred;
        v.cred = sk->peer_cred;
        break;
    case SO_PEERNAME: {
        int name_length = 0;
        if (s->ops->getname(s, reinterpret_cast<sockaddr*>(v.name), &name_length, 1))
            return -ENOTCONN;
        // Here the length must not exceed the name's; a larger one is refused rather than cut, and
        // exactly length bytes are copied.
        if (unsigned(name_length) < unsigned(length)) return -EINVAL;
        if (user_write_block(user, v.name, unsigned(length))) return -EFAULT;
        return user_write_value(length, user_length) ? -EFAULT : 0;
    }
    case SO_TIMESTAMP: v.value = sk->want_stamp; break;
    case SO_ACCEPTCONN: v.value = sk->state == TCP_LISTEN; break;
    default: return -ENOPROTOOPT;
    }
    // Cut to the option's size: asking for 8 bytes of an int yields 4, and the user's length is
    // updated to say so. A shorter request gets the leading bytes.
    if (unsigned(length) > size) length = int(size);
    if (user_write_block(user, &v, unsigned(length))) return -EFAULT;
    return user_write_value(length, user_length) ? -EFAULT : 0;
}

}  // extern "C"
