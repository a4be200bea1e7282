// /dev/ppp's attaching ioctls on one file from two tasks: making a unit sleeps, and so may
// reading an ioctl's argument; a file attached meanwhile keeps its attachment while the
// late attachment goes away again. And a unit
// that died under a joined file keeps none of what that file writes.
#include "drivers/net/ppp_internal.h"
#include "tests/sched/ktest/sched_fixture.h"
#include "tests/vm/ktest/mmap_fixture.h"
#include <asm/uaccess.h>
#include <tavek/ktest.h>
#include <tavek/ppp.h>
#include <tavek/file_table.h>
#include <tavek/skbuff.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

int no_xmit(ppp_channel*, sk_buff*) { return 0; }
const ppp_channel_ops quiet_ops = {no_xmit, nullptr};

struct maker_job {
    file* f;
    int unit;
    int result;
    bool started, done;
};

int maker(void* arg) {
    auto* job = static_cast<maker_job*>(arg);
    job->started = true;
    job->result = ppp_dev_ioctl(nullptr, job->f, PPPIOCMKUNIT, reinterpret_cast<unsigned long>(&job->unit));
    job->done = true;
    return 0;
}

// Joins a channel with its index read from a user page that is not in yet: the read faults
// and waits for the map while the boot task holds it.
struct joiner_job {
    file* f;
    int index;   // low byte 0: the byte on the untouched page
    mm_struct* map;
    test_gate gate;
    int result;
    bool ready, done;
};

constexpr unsigned long join_base = 0x40000000;

int joiner(void* arg) {
    auto* job = static_cast<joiner_job*>(arg);
    map_fixture m;
    if (!m.ok() || m.mmap(join_base, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) != long(join_base)) {
        job->result = 1;
        job->done = job->ready = true;
        return 0;
    }
    // The index's last byte (0) lies on the page not yet touched.
    unsigned long at = join_base + PAGE_SIZE - 3;
    const u8 head[3] = {u8(job->index >> 24), u8(job->index >> 16), u8(job->index >> 8)};
    if (user_write_block(reinterpret_cast<void*>(at), head, 3)) {
        job->result = 1;
        job->done = job->ready = true;
        return 0;
    }
    job->map = m.map;
    job->ready = true;
    test_gate_pass(&job->gate);
    job->result = ppp_dev_ioctl(nullptr, job->f, PPPIOCJOINCHAN, at);
    job->done = true;
    return 0;
}

bool unit_exists(int n) {
    down(&ppp_units_sem);
    bool there = ppp_unit_find(n) != nullptr;
    up(&ppp_units_sem);
    return there;
}

}  // namespace

KTEST(ppp_dev, unit_made_while_the_file_attached_elsewhere) {
    skb_boot_init();
    ppp_channel chan = {};
    chan.ops = &quiet_ops;
    chan.mtu = 1500;
    KT_EXPECT_EQ(ppp_register_channel(&chan), 0);
    int index = ppp_channel_index(&chan);
    file f = {};
    f.f_count = 1;

    static maker_job job;
    job = {&f, 91, 0, false, false};
    // The maker blocks inside unit creation while the semaphore is held here.
    down(&ppp_units_sem);
    KT_EXPECT(test_thread_start(0, maker, &job) != nullptr);
    test_run_until([] { return job.started; }, 100);
    test_run_until([] { return false; }, 5);
    KT_EXPECT(job.started && !job.done);
    KT_EXPECT_EQ(ppp_dev_ioctl(nullptr, &f, PPPIOCJOINCHAN, reinterpret_cast<unsigned long>(&index)), 0);
    void* joined = f.f_private;
    KT_EXPECT(joined != nullptr);
    up(&ppp_units_sem);
    KT_EXPECT(test_run_until([] { return job.done; }, 200));
    test_threads_reap(kt, 1);

    KT_EXPECT_EQ(job.result, -EINVAL);
    KT_EXPECT(f.f_private == joined);
    KT_EXPECT(!unit_exists(91));

    // A file left unattached makes its unit as before.
    ppp_dev_release(nullptr, &f);
    KT_EXPECT(f.f_private == nullptr);
    int n = 92;
    KT_EXPECT_EQ(ppp_dev_ioctl(nullptr, &f, PPPIOCMKUNIT, reinterpret_cast<unsigned long>(&n)), 0);
    KT_EXPECT(unit_exists(92));
    ppp_dev_release(nullptr, &f);
    KT_EXPECT(!unit_exists(92));
    ppp_unregister_channel(&chan);
}

KTEST(ppp_dev, channel_joined_while_the_file_attached_elsewhere) {
    skb_boot_init();
    // A channel whose index ends in a zero byte, as the joiner reads it.
    static ppp_channel chans[257];
    ppp_channel* chan = nullptr;
    for (auto& c : chans) {
        c = {};
        c.ops = &quiet_ops;
        c.mtu = 1500;
        KT_EXPECT_EQ(ppp_register_channel(&c), 0);
        if (ppp_channel_index(&c) % 256 == 0) {
            chan = &c;
            break;
        }
        ppp_unregister_channel(&c);
    }
    KT_EXPECT(chan != nullptr);
    if (!chan) return;
    file f = {};
    f.f_count = 1;
    static joiner_job job;
    job = {};
    job.f = &f;
    job.index = ppp_channel_index(chan);
    test_gate_init(&job.gate);
    KT_EXPECT(test_thread_start(0, joiner, &job) != nullptr);
    KT_EXPECT(test_run_until([] { return job.ready; }, 100));
    KT_EXPECT(job.map != nullptr);
    if (!job.map) {
        test_threads_reap(kt, 1);
        ppp_unregister_channel(chan);
        return;
    }
    // The joiner's read of its argument waits on the map; meanwhile the file gets a unit.
    down_write(&job.map->map_sem);
    test_gate_open(&job.gate);
    test_run_until([] { return false; }, 5);
    KT_EXPECT(!job.done);
    int n = 94;
    KT_EXPECT_EQ(ppp_dev_ioctl(nullptr, &f, PPPIOCMKUNIT, reinterpret_cast<unsigned long>(&n)), 0);
    void* made = f.f_private;
    up_write(&job.map->map_sem);
    KT_EXPECT(test_run_until([] { return job.done; }, 200));
    test_threads_reap(kt, 1);

    KT_EXPECT_EQ(job.result, -EINVAL);
    KT_EXPECT(f.f_private == made);
    ppp_dev_release(nullptr, &f);
    KT_EXPECT(!unit_exists(94));
    ppp_unregister_channel(chan);
}

KTEST(ppp_dev, writes_to_a_dead_unit_are_not_kept) {
    skb_boot_init();
    file owner = {}, joined = {};
    owner.f_count = joined.f_count = 1;
    int n = 93;
    KT_EXPECT_EQ(ppp_dev_ioctl(nullptr, &owner, PPPIOCMKUNIT, reinterpret_cast<unsigned long>(&n)), 0);
    KT_EXPECT_EQ(ppp_dev_ioctl(nullptr, &joined, PPPIOCJOINUNIT, reinterpret_cast<unsigned long>(&n)), 0);
    auto* h = static_cast<ppp_handle*>(joined.f_private);
    KT_EXPECT(h != nullptr);
    if (!h) return;
    ppp_dev_release(nullptr, &owner);
    KT_EXPECT(h->dead);
    static const char frame[] = {0x00, 0x21, 0x45, 0x00, 0x00, 0x14, 1, 2, 3, 4};
    for (int i = 0; i < 200; i++)
        KT_EXPECT_EQ(ppp_dev_write(&joined, frame, sizeof frame, nullptr), ssize_t(sizeof frame));
    KT_EXPECT_EQ(skb_queue_len(&h->xq), 0u);
    ppp_dev_release(nullptr, &joined);
}
