// Test fixture: a filter extension as a loadable module. At load it registers hooks at three
// priorities, a queue handler and a socket-option range on a family no protocol uses, drives
// packets through nf_hook_slow and re-injection, and reports what it saw; unloading takes
// everything back.
#include <tavek/module.h>
#include <tavek/netfilter.h>
#include <tavek/skbuff.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Runs a self-test of the netfilter core from init_module and keeps its hooks, queue handler and
// option range registered until unload. Each call of run sends a fresh packet through three hooks,
// which append a letter to the shared order string; the middle hook's answer decides whether the
// packet is accepted, dropped or queued. A queued packet is parked in held and held_info until
// init_module re-injects it. The checks depend on their sequence, since delivered adds up across
// runs.
constexpr int family = 30;
constexpr unsigned hook_point = NF_IP_LOCAL_OUT;

char order[16];
int order_len;
unsigned middle_answer = NF_ACCEPT;

// Stops at 15 letters, so that the sixteenth byte can hold the terminating zero.
void note(char c) {
    if (order_len < 15) order[order_len++] = c;
    order[order_len] = 0;
}

unsigned first(unsigned, sk_buff**, const netdevice*, const netdevice*, nf_continuation) {
    note('a');
    return NF_ACCEPT;
}
unsigned middle(unsigned, sk_buff**, const netdevice*, const netdevice*, nf_continuation) {
    note('b');
    return middle_answer;
}
unsigned last(unsigned, sk_buff**, const netdevice*, const netdevice*, nf_continuation) {
    note('c');
    return NF_ACCEPT;
}

// Listed out of priority order on purpose: only sorting by -100, 0, 100 yields the trace "abc".
nf_hook_entry hooks[3] = {
    {{nullptr, nullptr}, last, family, hook_point, 100},
    {{nullptr, nullptr}, first, family, hook_point, -100},
    {{nullptr, nullptr}, middle, family, hook_point, 0},
};

int delivered;
// Consumes the packet. The return value 7 lets the caller see that the continuation's own result
// came back through nf_hook_slow.
int deliver(sk_buff* skb) {
    ++delivered;
    kfree_skb(skb);
    return 7;
}

sk_buff* held;
nf_queue_record* held_info;
// Takes over the packet and its record; both stay pending until nf_reinject is called on them.
int hold(sk_buff* skb, nf_queue_record* info, void*) {
    held = skb;
    held_info = info;
    return 0;
}

int opt_get(sock*, int, void*, int* length) {
    *length = 0;
    return 0;
}
int opt_set(sock*, int optval, void*, unsigned) { return optval; }
// The upper bounds are exclusive: this entry covers options 200 to 209, and the next one's 205 to
// 214 collides with it.
nf_sockopt_entry options = {{nullptr, nullptr}, family, 200, 210, opt_set, 200, 210, opt_get, 0, nullptr};
nf_sockopt_entry overlapping = {{nullptr, nullptr}, family, 205, 215, opt_set, 0, 0, opt_get, 0, nullptr};

int passed, failed;
void expect(bool ok, const char* what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printk("<3>nftest: FAIL %s\n", what);
    }
}

// Clears the trace but not delivered. The packet is handed over to nf_hook_slow, so it is not
// freed here.
int run(unsigned answer) {
    middle_answer = answer;
    order_len = 0;
    order[0] = 0;
    sk_buff* skb = alloc_skb(64, gfp_kernel);
    if (!skb) return -ENOMEM;
    skb_grow_tail(skb, 20);
    return nf_hook_slow(family, hook_point, skb, nullptr, nullptr, deliver);
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

}  // namespace

extern "C" {

int init_module() {
    for (nf_hook_entry& h : hooks) nf_register_hook(&h);
    expect(nf_register_queue_handler(family, hold, nullptr) == 0, "queue handler");
    expect(nf_register_sockopt(&options) == 0, "option range");
    expect(nf_register_sockopt(&overlapping) == -EBUSY, "overlapping range refused");
    // opt_set returns the option number itself, so getting 209 back proves that the handler was
    // called.
    expect(nf_setsockopt(nullptr, family, 209, nullptr, 0) == 209, "option reaches the extension");
    expect(nf_setsockopt(nullptr, family, 210, nullptr, 0) == -ENOPROTOOPT, "range end excluded");

    expect(run(NF_ACCEPT) == 7 && same(order, "abc") && delivered == 1, "accept in priority order");
    expect(run(NF_DROP) == -EPERM && same(order, "ab") && delivered == 1, "drop");
    expect(run(NF_QUEUE) == 0 && held && same(order, "ab"), "queue");
    if (held) {
        // middle_answer is still NF_QUEUE, so the packet would be queued again if the middle hook
        // ran twice. Traversal resumes behind it instead: "ab" becomes "abc" and deliver raises
        // the count to 2.
        nf_reinject(held, held_info, NF_ACCEPT);
        expect(same(order, "abc") && delivered == 2, "re-injected after the queueing hook");
    }
    // Failed checks are only reported; the load succeeds either way.
    printk("<6>nftest: %d passed, %d failed\n", passed, failed);
    return 0;
}

void cleanup_module() {
    nf_unregister_sockopt(&options);
    nf_unregister_queue_handler(family);
    for (nf_hook_entry& h : hooks) nf_unregister_hook(&h);
    printk("<6>nftest: unloaded\n");
}
}
