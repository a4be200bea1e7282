// The UDP socket hash: local-port allocation by the rover, binding rules, the best-match
// lookup for a datagram, and closing a sock.
#include <tavek/udp.h>
#include <tavek/ip.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/byteorder.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>

namespace {

// Keeps bound socks on chains chosen by the low bits of the local port, linked through hash_next
// and a pprev that points at whichever pointer leads to the sock. Binding tests the requested port
// against its chain, or searches from the rover for a free one, then links the sock under
// udp_hash_lock and takes a reference; unhashing undoes both. Lookup walks a single chain and
// scores the socks on it. A null pprev marks a sock that is not hashed, and linking and unlinking
// both rely on it.
bool port_taken(const sock* chain, u16 port) {
    for (const sock* sk = chain; sk; sk = sk->hash_next)
        if (sk->num == port) return true;
    return false;
}

// A port past the top of the range wraps onto the same chain near the bottom.
int fold_port(int port, int low, int high) {
    if (port > high) port = low + ((port - low) & (UDP_HTABLE_SIZE - 1));
    return port;
}

int auto_port(int low, int high) {
    if (udp_port_rover > high || udp_port_rover < low) udp_port_rover = low;
    int best_size = 32767;
    int best = udp_port_rover;
    // Looks at one port per chain, starting from the rover: an empty chain wins at once, otherwise
    // the shortest is remembered. With chains of 3, 1 and 2 socks, best_size becomes 3, then 1,
    // and the count on the third stops at its first sock.
    for (int i = 0, result = udp_port_rover; i < UDP_HTABLE_SIZE; ++i, ++result) {
        sock* chain = udp_hash[result & (UDP_HTABLE_SIZE - 1)];
        if (!chain) return fold_port(result, low, high);
        int size = 0;
        for (; chain; chain = chain->hash_next)
            if (++size >= best_size) break;
        if (size < best_size) {
            best_size = size;
            best = result;
        }
    }
    // Stepping by the table size stays on the chosen chain, so just that chain is searched for an
    // unused number. If 512 tries find none, the 0 returned becomes a failed bind.
    for (int i = 0, result = best; i < 512; ++i, result += UDP_HTABLE_SIZE) {
        result = fold_port(result, low, high);
        if (!port_taken(udp_hash[result & (UDP_HTABLE_SIZE - 1)], u16(result))) return result;
    }
    return 0;
}

// Two socks may share a port if their devices differ, if both have set and different addresses, or
// if both set reuse_addr. A zero address overlaps every other.
bool port_conflicts(const sock* sk, u16 port) {
    for (const sock* other = udp_hash[port & (UDP_HTABLE_SIZE - 1)]; other; other = other->hash_next)
        if (other != sk && other->num == port && other->bound_ifindex == sk->bound_ifindex &&
            (!other->bound_addr || !sk->bound_addr || other->bound_addr == sk->bound_addr) &&
            (!other->reuse_addr || !sk->reuse_addr))
            return true;
    return false;
}

}  // namespace

extern "C" {

constinit sock* udp_hash[UDP_HTABLE_SIZE] = {};
constinit int udp_port_rover = 0;

int udp_bind_port(sock* sk, unsigned short port) {
    udp_hash_lock held;
    int snum = port;
    if (!snum) {
        int low = sysctl_local_port_range[0], high = sysctl_local_port_range[1];
        // A range written upside down still names ports: search it the right way up.
        if (low > high) {
            int t = low;
            low = high;
            high = t;
        }
        snum = auto_port(low, high);
        if (!snum) return 1;
        udp_port_rover = u16(snum);
    } else if (port_conflicts(sk, port)) {
        return 1;
    }
    sk->num = u16(snum);
    if (!sk->pprev) {
        sock** head = &udp_hash[snum & (UDP_HTABLE_SIZE - 1)];
        if ((sk->hash_next = *head)) (*head)->pprev = &sk->hash_next;
        *head = sk;
        sk->pprev = head;
        ++sk->prot_ops->inuse;
        sock_ref(sk);
    }
    return 0;
}

void udp_sock_hash(sock*) { BUG(); }

void udp_sock_unhash(sock* sk) {
    udp_hash_lock held;
    // A sock that is not hashed is left alone, so a repeated call cannot lower the count or drop
    // the reference twice.
    if (!sk->pprev) return;
    if (sk->hash_next) sk->hash_next->pprev = sk->pprev;
    *sk->pprev = sk->hash_next;
    sk->pprev = nullptr;
    sk->hash_next = nullptr;
    sk->num = 0;
    --sk->prot_ops->inuse;
    sock_unref(sk);
}

sock* udp_sock_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif) {
    u16 hnum = be16_to_cpu(dport);
    sock* result = nullptr;
    // Starting at -1 lets a sock with no field set, scoring 0, still be chosen. One bound to the
    // right address scores 1 and beats it; on a tie the sock nearer the head of the chain wins.
    int best = -1;
    for (sock* sk = udp_hash[hnum & (UDP_HTABLE_SIZE - 1)]; sk; sk = sk->hash_next) {
        if (sk->num != hnum) continue;
        int score = 0;
        if (sk->bound_addr) {
            if (sk->bound_addr != daddr) continue;
            ++score;
        }
        if (sk->peer_addr) {
            if (sk->peer_addr != saddr) continue;
            ++score;
        }
        if (sk->peer_port) {
            if (sk->peer_port != sport) continue;
            ++score;
        }
        if (sk->bound_ifindex) {
            if (sk->bound_ifindex != dif) continue;
            ++score;
        }
        if (score == 4) return sk;
        if (score > best) {
            best = score;
            result = sk;
        }
    }
    return result;
}

sock* udp_sock_lookup_hold(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif) {
    sock* sk = udp_sock_lookup(saddr, sport, daddr, dport, dif);
    if (sk) sock_ref(sk);
    return sk;
}

void udp_close_sock(sock* sk, long) { inet_sock_release(sk); }

constinit sock_prot udp_prot = {
    .close = udp_close_sock,
    .connect = udp_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .setsockopt = ip_set_option,
    .getsockopt = ip_get_option,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recv_msg,
    .backlog_rcv = udp_queue_datagram,
    .hash = udp_sock_hash,
    .unhash = udp_sock_unhash,
    .get_port = udp_bind_port,
    .name = "UDP",
    .inuse = 0,
};

constinit inet_protocol udp_protocol = {udp_receive, udp_icmp_error, nullptr, IPPROTO_UDP, 0, nullptr, "UDP"};

}
