// Netfilter hooks: order by priority, the verdicts of nf_hook_slow, queueing with
// re-injection, and the socket-option ranges of filter extensions.
#include "tests/netdev/ktest/netdev_fixture.h"
#include <tavek/netfilter.h>
#include <tavek/errno.h>

using namespace netdev_fixture;

namespace {

constexpr int family = 2;
constexpr unsigned hooknum = NF_IP_LOCAL_OUT;

// Each hook notes its number in the trace and answers what its slot says; a repeat answer
// is given once, then accept.
char trace[32];
// Index of the next free place in the trace. Setting it to 0 is enough to start a fresh trace,
// because a hook writes the end mark again after its digit.
int trace_len;
unsigned answers[4];
// How many more times a hook may answer repeat. reset() gives each hook one.
int repeats_left[4];

// The hook signature has no argument that tells one entry from another, so the number is a
// template argument and each entry gets a function of its own.
template <int N>
unsigned hook(unsigned, sk_buff**, const netdevice*, const netdevice*, nf_continuation) {
    // The trace takes at most 31 digits, which leaves index 31 for the end mark. Later calls are
    // not noted but still answer.
    if (trace_len < 31) trace[trace_len++] = char('0' + N);
    trace[trace_len] = 0;
    if (answers[N] == NF_REPEAT) {
        // With one repeat left, the first call sees 1 > 0 and repeats, the second sees 0 and
        // accepts. That is why a repeating hook 0 shows as "00" in "20013".
        if (repeats_left[N]-- > 0) return NF_REPEAT;
        return NF_ACCEPT;
    }
    return answers[N];
}

// The priorities 0, 0, -10 and 5 give the walk 2, 0, 1, 3. Hooks 0 and 1 are equal, so they also
// show that equal priorities keep the order of registration.
nf_hook_entry entries[4] = {
    {{nullptr, nullptr}, hook<0>, family, hooknum, 0},
    {{nullptr, nullptr}, hook<1>, family, hooknum, 0},
    {{nullptr, nullptr}, hook<2>, family, hooknum, -10},
    {{nullptr, nullptr}, hook<3>, family, hooknum, 5},
};

int continued;
// Owns the packet and frees it, so a packet that gets here counts in both `continued` and `freed`.
// The 42 cannot be mistaken for the 0 or the negative errors that the hook walk returns itself.
int okfn(sk_buff* skb) {
    ++continued;
    kfree_skb(skb);
    return 42;
}

// Counts frees of the test's packets through their destructor.
int freed;
void count_free(sk_buff*) { ++freed; }

sk_buff* test_packet() {
    sk_buff* skb = alloc_skb(64, gfp_kernel);
    skb_grow_tail(skb, 20);
    skb->destructor = count_free;
    return skb;
}

// a[i] is the answer of hook i, not of the i-th hook in the walk. The queue variables are not
// reset here; the queueing test sets them itself.
void reset(const unsigned (&a)[4]) {
    netfilter_boot_init();
    ready();
    for (int i = 0; i < 4; ++i) answers[i] = a[i], repeats_left[i] = 1;
    trace_len = 0;
    trace[0] = 0;
    continued = freed = 0;
}

void register_all(ktest_context* kt) {
    // Registered in this order; the walk must sort them by priority.
    for (nf_hook_entry& e : entries) KT_EXPECT_EQ(nf_register_hook(&e), 0);
}
void unregister_all() {
    for (nf_hook_entry& e : entries) nf_unregister_hook(&e);
}

// What keep_queued() accepted, in order of arrival. There is room for four and the test stores
// three.
sk_buff* queued[4];
nf_queue_record* queued_info[4];
int queued_count;
int queue_answer;
void* queue_data;
// A refusal returns before anything is stored, so the caller still has the packet and the record
// to dispose of. After a 0 they belong to the test until it passes them to nf_reinject().
int keep_queued(sk_buff* skb, nf_queue_record* info, void* data) {
    queue_data = data;
    if (queue_answer < 0) return queue_answer;
    queued[queued_count] = skb;
    queued_info[queued_count] = info;
    ++queued_count;
    return 0;
}

}  // namespace

KTEST(netfilter, priority_order_and_verdicts) {
    const unsigned A = NF_ACCEPT;
    // In the second row hook 0 drops: hook 2 has already run, hooks 1 and 3 never do, so the trace
    // is "20". The result is -EPERM and the packet is freed without reaching okfn.
    struct row {
        unsigned answers[4];
        const char* trace;
        int result;
        int continued;
        int freed;
    } rows[] = {
        {{A, A, A, A}, "2013", 42, 1, 1},
        {{NF_DROP, A, A, A}, "20", -EPERM, 0, 1},
        {{A, A, A, NF_DROP}, "2013", -EPERM, 0, 1},
        {{A, NF_STOLEN, A, A}, "201", 0, 0, 0},
        {{NF_REPEAT, A, A, A}, "20013", 42, 1, 1},
        {{A, A, NF_REPEAT, A}, "22013", 42, 1, 1},
        // An answer that is not a verdict goes on like accept.
        {{A, 9, A, A}, "2013", 42, 1, 1},
        // Queueing with no handler frees the packet.
        {{A, NF_QUEUE, A, A}, "201", 0, 0, 1},
    };
    for (const row& r : rows) {
        reset(r.answers);
        register_all(kt);
        sk_buff* skb = test_packet();
        KT_EXPECT_EQ(nf_hook_slow(family, hooknum, skb, nullptr, nullptr, okfn), r.result);
        KT_EXPECT_STREQ(trace, r.trace);
        KT_EXPECT_EQ(continued, r.continued);
        KT_EXPECT_EQ(freed, r.freed);
        unregister_all();
        // Only the stolen row leaves the packet alive, and the test then has to free it. In the
        // other rows skb already points to freed memory here.
        if (!r.freed) kfree_skb(skb);
    }
    // Nothing registered: the hook point goes straight on.
    reset({A, A, A, A});
    KT_EXPECT_EQ(nf_hook(family, hooknum, test_packet(), nullptr, nullptr, okfn), 42);
    KT_EXPECT_EQ(trace_len, 0);
    KT_EXPECT_EQ(nf_register_hook(&entries[0]), 0);
    nf_unregister_hook(&entries[0]);
    // NPROTO_NF is refused as a family, so this entry on the stack is never linked.
    nf_hook_entry bad = {{nullptr, nullptr}, hook<0>, NPROTO_NF, 0, 0};
    KT_EXPECT_EQ(nf_register_hook(&bad), -EINVAL);
}

KTEST(netfilter, queue_and_reinject) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "nf0", 10), 0);
    const unsigned A = NF_ACCEPT;
    reset({A, NF_QUEUE, A, A});
    register_all(kt);
    queued_count = 0;
    queue_answer = 0;
    // The address of queued_count serves only as a recognisable data pointer, compared below with
    // what the handler received.
    KT_EXPECT_EQ(nf_register_queue_handler(family, keep_queued, &queued_count), 0);
    // A family has one handler; even the same function is refused a second time.
    KT_EXPECT_EQ(nf_register_queue_handler(family, keep_queued, nullptr), -EBUSY);
    // The baseline for the device's references: a queued packet holds one more until it is
    // reinjected or dropped.
    const s32 refs = t.dev.refcount;

    // Accept resumes after the hook that queued.
    KT_EXPECT_EQ(nf_hook_slow(family, hooknum, test_packet(), &t.dev, nullptr, okfn), 0);
    KT_EXPECT_EQ(queued_count, 1);
    KT_EXPECT_EQ(t.dev.refcount, refs + 1);
    KT_EXPECT(queued_info[0]->elem == &entries[1]);
    KT_EXPECT(queue_data == &queued_count);
    // Hooks 2, 0 and 1 ran before the packet was queued. Clearing their digits leaves only what
    // the reinjection runs, which is hook 3.
    trace_len = 0;
    nf_reinject(queued[0], queued_info[0], NF_ACCEPT);
    KT_EXPECT_STREQ(trace, "3");
    KT_EXPECT_EQ(continued, 1);
    KT_EXPECT_EQ(t.dev.refcount, refs);

    // Repeat runs the queueing hook again, which queues it again.
    KT_EXPECT_EQ(nf_hook_slow(family, hooknum, test_packet(), &t.dev, nullptr, okfn), 0);
    trace_len = 0;
    nf_reinject(queued[1], queued_info[1], NF_REPEAT);
    KT_EXPECT_STREQ(trace, "1");
    // The second packet was queued[1]. Hook 1 still answers NF_QUEUE, so the packet comes back as
    // queued[2] and the count goes from 2 to 3, with one device reference held as before.
    KT_EXPECT_EQ(queued_count, 3);
    KT_EXPECT_EQ(t.dev.refcount, refs + 1);

    // The queueing hook is gone before the answer comes: the packet is dropped.
    nf_unregister_hook(&entries[1]);
    freed = 0;
    trace_len = 0;
    nf_reinject(queued[2], queued_info[2], NF_ACCEPT);
    KT_EXPECT_EQ(freed, 1);
    KT_EXPECT_EQ(trace_len, 0);
    // Still the 1 from the first packet; this one never reached okfn.
    KT_EXPECT_EQ(continued, 1);
    KT_EXPECT_EQ(t.dev.refcount, refs);

    // A handler that refuses: the packet and the record go, the references too.
    KT_EXPECT_EQ(nf_register_hook(&entries[1]), 0);
    // The refusal is not passed on: nf_hook_slow() returns 0, as it does for a packet that was
    // queued.
    queue_answer = -ENOMEM;
    freed = 0;
    KT_EXPECT_EQ(nf_hook_slow(family, hooknum, test_packet(), &t.dev, nullptr, okfn), 0);
    KT_EXPECT_EQ(freed, 1);
    KT_EXPECT_EQ(t.dev.refcount, refs);

    KT_EXPECT_EQ(nf_unregister_queue_handler(family), 0);
    unregister_all();
    remove(&t);
}

namespace {
int set_calls, get_calls;
// The sum shows that both the option and the length arrived: option 64 with length 3 gives 67.
int opt_set(sock*, int optval, void*, unsigned length) {
    ++set_calls;
    return optval + int(length);
}
int opt_get(sock*, int optval, void*, int* length) {
    ++get_calls;
    *length = 4;
    return -optval;
}
}  // namespace

KTEST(netfilter, socket_option_ranges) {
    // Ranges include their start and exclude their end. `first` sets 60 to 64, so `overlapping`
    // collides on 64 while `next`, starting at 65, fits. `get_overlap` has an empty set range and
    // collides on get option 61 alone. `other_family` may use the same numbers.
    nf_sockopt_entry first = {{nullptr, nullptr}, family, 60, 65, opt_set, 60, 62, opt_get, 0, nullptr};
    nf_sockopt_entry overlapping = {{nullptr, nullptr}, family, 64, 70, opt_set, 0, 0, opt_get, 0, nullptr};
    nf_sockopt_entry next = {{nullptr, nullptr}, family, 65, 70, opt_set, 0, 0, opt_get, 0, nullptr};
    nf_sockopt_entry get_overlap = {{nullptr, nullptr}, family, 0, 0, opt_set, 61, 63, opt_get, 0, nullptr};
    nf_sockopt_entry other_family = {{nullptr, nullptr}, 10, 60, 65, opt_set, 0, 0, opt_get, 0, nullptr};
    KT_EXPECT_EQ(nf_register_sockopt(&first), 0);
    KT_EXPECT_EQ(nf_register_sockopt(&overlapping), -EBUSY);
    KT_EXPECT_EQ(nf_register_sockopt(&get_overlap), -EBUSY);
    KT_EXPECT_EQ(nf_register_sockopt(&next), 0);
    KT_EXPECT_EQ(nf_register_sockopt(&other_family), 0);

    set_calls = get_calls = 0;
    KT_EXPECT_EQ(nf_setsockopt(nullptr, family, 64, nullptr, 3), 67);
    KT_EXPECT_EQ(nf_setsockopt(nullptr, family, 69, nullptr, 1), 70);
    KT_EXPECT_EQ(nf_setsockopt(nullptr, family, 70, nullptr, 1), -ENOPROTOOPT);
    KT_EXPECT_EQ(nf_setsockopt(nullptr, family, 59, nullptr, 1), -ENOPROTOOPT);
    // Only 64 and 69 reached a handler; 70 is the end of `next` and 59 lies before `first`.
    KT_EXPECT_EQ(set_calls, 2);
    int length = 0;
    KT_EXPECT_EQ(nf_getsockopt(nullptr, family, 61, nullptr, &length), -61);
    KT_EXPECT_EQ(length, 4);
    // 0/0 never matches.
    KT_EXPECT_EQ(nf_getsockopt(nullptr, family, 0, nullptr, &length), -ENOPROTOOPT);
    KT_EXPECT_EQ(nf_getsockopt(nullptr, family, 62, nullptr, &length), -ENOPROTOOPT);
    KT_EXPECT_EQ(nf_getsockopt(nullptr, 7, 61, nullptr, &length), -ENOPROTOOPT);
    KT_EXPECT_EQ(get_calls, 1);
    // The entry's use count is back at 0 once the calls have returned.
    KT_EXPECT_EQ(first.use, 0);

    nf_unregister_sockopt(&first);
    KT_EXPECT_EQ(nf_setsockopt(nullptr, family, 60, nullptr, 1), -ENOPROTOOPT);
    // The entries live on this stack frame, so those that were accepted must be unlinked before
    // the test returns.
    nf_unregister_sockopt(&next);
    nf_unregister_sockopt(&other_family);
}
