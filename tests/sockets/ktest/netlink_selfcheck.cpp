// The kernel-side calls no guest program reaches directly, checked in the requester's context:
// the attach interface, posts, the release notifier and a second kernel socket of a unit.
#include "netlink_service.h"
#include <tavek/netlink.h>
#include <tavek/net.h>
#include <tavek/notifier.h>
#include <tavek/sock.h>
#include <tavek/skbuff.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/string.h>

namespace {

constexpr int ATTACH_UNIT = 29, FREE_UNIT = 28, TWICE_UNIT = 27;

int handled_protocol = -1;
int first_inputs, second_inputs;
int releases;
netlink_release_event last_release;

int direct_handler(int protocol, sk_buff* skb) {
    handled_protocol = protocol;
    kfree_skb(skb);
    return 77;
}

int on_release(notifier_block*, unsigned long event, void* data) {
    if (event == NETLINK_EVENT_RELEASE) {
        ++releases;
        last_release = *static_cast<netlink_release_event*>(data);
    }
    return NOTIFY_DONE;
}

notifier_block release_watch = {on_release, nullptr, 0};

void drain_input(sock* sk, int* count) {
    while (sk_buff* skb = skb_queue_take(&sk->rcv_queue)) {
        ++*count;
        kfree_skb(skb);
    }
}
void first_input(sock* sk, int) { drain_input(sk, &first_inputs); }
void second_input(sock* sk, int) { drain_input(sk, &second_inputs); }

socket* bound_socket(int unit, u32 port, u32 groups) {
    socket* s = nullptr;
    if (sock_create(NETLINK_FAMILY, 3, unit, &s) < 0) return nullptr;
    netlink_addr a = {u16(NETLINK_FAMILY), 0, port, groups};
    if (s->ops->bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

sk_buff* message(u8 fill) {
    sk_buff* skb = alloc_skb(NETLINK_HDRLEN, gfp_kernel);
    if (skb) {
        memset(skb_grow_tail(skb, NETLINK_HDRLEN), 0, NETLINK_HDRLEN);
        memset(skb->control, fill, sizeof skb->control);
    }
    return skb;
}

}  // namespace

// Bit n of the result is set when check n failed; the guest names them.
extern "C" unsigned netlink_test_selfcheck() {
    u32 failed = 0;
    auto expect = [&failed](int n, bool ok) {
        if (!ok) failed |= 1u << n;
    };
    expect(0, netlink_kernel_create(NETLINK_UNITS, nullptr) == nullptr &&
                  netlink_kernel_create(-1, nullptr) == nullptr);

    expect(1, netlink_attach(ATTACH_UNIT, direct_handler) == 0);
    socket* listener = bound_socket(ATTACH_UNIT, 0x7000, 1);
    expect(2, listener != nullptr);
    if (!listener) return failed;
    sk_buff* skb = message(0xa5);
    expect(3, skb && netlink_post(ATTACH_UNIT, skb) == 0);
    sk_buff* got = skb_queue_first(&listener->sk->rcv_queue);
    bool zeroed = got != nullptr;
    for (unsigned i = 0; got && i < sizeof got->control; ++i) zeroed &= got->control[i] == 0;
    expect(4, skb_queue_len(&listener->sk->rcv_queue) == 1 && zeroed);
    skb = message(0);
    expect(5, skb && netlink_post(FREE_UNIT, skb) == -EUNATCH);
    if (skb) kfree_skb(skb);
    // A unicast to port 0 goes to the attached socket's handler, whose result it returns.
    expect(6, netlink_unicast(listener->sk, message(0), 0, 1) == 77 && handled_protocol == ATTACH_UNIT);

    // Only a bound socket without groups is announced when it goes.
    expect(7, netlink_register_notifier(&release_watch) == 0);
    int before = releases;
    sock_release(listener);
    socket* quiet = bound_socket(ATTACH_UNIT, 0x7001, 0);
    if (quiet) sock_release(quiet);
    expect(8, quiet && releases == before + 1 && last_release.port_id == 0x7001 &&
                  last_release.protocol == ATTACH_UNIT);
    expect(9, netlink_unregister_notifier(&release_watch) == 0 &&
                  netlink_unregister_notifier(&release_watch) == -ENOENT);

    netlink_detach(ATTACH_UNIT);
    skb = message(0);
    expect(10, skb && netlink_post(ATTACH_UNIT, skb) == -EUNATCH);
    if (skb) kfree_skb(skb);
    netlink_detach(NETLINK_UNITS);  // out of range: nothing happens

    // A second kernel socket of a unit is made but not listed: port 0 stays the first's.
    sock* first = netlink_kernel_create(TWICE_UNIT, first_input);
    sock* second = netlink_kernel_create(TWICE_UNIT, second_input);
    expect(11, first && second);
    if (!first || !second) return failed;
    socket* sender = bound_socket(TWICE_UNIT, 0x7002, 0);
    int r = sender ? netlink_unicast(sender->sk, message(0), 0, 1) : -1;
    expect(12, r == int(NETLINK_HDRLEN) && first_inputs == 1 && second_inputs == 0);
    if (sender) sock_release(sender);
    sock_release(second->socket);
    sock_release(first->socket);
    netlink_set_nonroot(NETLINK_UNITS, 3);  // ignored
    netlink_set_nonroot(-1, 3);             // ignored
    return failed;
}
