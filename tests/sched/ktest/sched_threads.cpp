// The scheduler with real task switches: choice order, slice recomputation, sleeping with a
// timeout, completions, semaphores under contention and the reader/writer hand-over rules.
#include "sched_fixture.h"
#include <tavek/rwsem.h>
#include <tavek/string.h>
#include <tavek/time.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/thread.h>
#include <tavek/kernel.h>
#include "core/printk/log_ring.h"

extern "C" void ktest_thread_entry();

namespace {

char run_log[16];
int run_log_len;

void log_char(char c) {
    irq_save_guard masked;
    // Keeps at most 15 characters and drops the rest, which leaves the last byte for the
    // terminator.
    if (run_log_len < 15) run_log[run_log_len++] = c;
    run_log[run_log_len] = 0;
}

void log_reset() {
    run_log_len = 0;
    run_log[0] = 0;
}

int log_and_finish(void* tag) {
    log_char(char(reinterpret_cast<uintptr_t>(tag)));
    return 0;
}

// The letter travels in the pointer's value itself; the thread casts it back and never follows it.
void* tag(char c) { return reinterpret_cast<void*>(uintptr_t(c)); }

}  // namespace

KTEST(sched_threads, equal_goodness_runs_nearer_head_first) {
    log_reset();
    task_struct* a = test_thread_start(0, log_and_finish, tag('a'), 0, SCHED_OTHER, 0, false);
    task_struct* b = test_thread_start(1, log_and_finish, tag('b'), 0, SCHED_OTHER, 0, false);
    KT_EXPECT(a && b);
    if (!a || !b) return;
    // Both were started unqueued, so the order of these wake-ups, not of the starts, sets their
    // places on the run queue. With equal goodness the one queued earlier must win.
    test_thread_wake(b);
    test_thread_wake(a);
    test_threads_reap(kt, 2);
    KT_EXPECT_STREQ(run_log, "ba");
}

KTEST(sched_threads, fifo_priority_one_beats_most_favoured_ordinary_task) {
    log_reset();
    task_struct* o = test_thread_start(0, log_and_finish, tag('o'), -20, SCHED_OTHER, 0, false);
    task_struct* f = test_thread_start(1, log_and_finish, tag('f'), 0, SCHED_FIFO, 1, false);
    KT_EXPECT(o && f);
    if (!o || !f) return;
    // The highest counter an ordinary task reaches: 21 + 20 + 20, and one more for a kernel
    // thread, makes 62 against 1001 for the real-time one.
    o->counter = 21;
    // Woken first, so the queue order speaks for the ordinary task and only goodness can put "f"
    // in front.
    test_thread_wake(o);
    test_thread_wake(f);
    test_threads_reap(kt, 2);
    KT_EXPECT_STREQ(run_log, "fo");
}

KTEST(sched_threads, spent_slices_recomputed_for_sleepers_too) {
    log_reset();
    task_struct* sleeper = test_thread_start(0, log_and_finish, tag('s'), 0, SCHED_OTHER, 0, false);
    task_struct* a = test_thread_start(1, log_and_finish, tag('a'), 0, SCHED_OTHER, 0, false);
    task_struct* b = test_thread_start(2, log_and_finish, tag('b'), 4, SCHED_OTHER, 0, false);
    KT_EXPECT(sleeper && a && b);
    if (!sleeper || !a || !b) return;
    sleeper->counter = 4;
    // Both runnable threads have nothing left, so the schedule() below must hand out new slices
    // before it can choose either.
    a->counter = 0;
    b->counter = 0;
    test_thread_wake(a);
    test_thread_wake(b);
    schedule();
    // Sleepers keep half of what they had on top of a new slice.
    KT_EXPECT_EQ(sleeper->counter, 4 / 2 + 6);
    // Not runnable until now; it has to run and end like the others for its slot to be freed.
    test_thread_wake(sleeper);
    test_threads_reap(kt, 3);
    KT_EXPECT_EQ(run_log_len, 3);
}

namespace {

struct timeout_probe {
    long timeout;
    long left;
    unsigned long slept;
};

int sleep_with_timeout(void* arg) {
    auto* p = static_cast<timeout_probe*>(arg);
    unsigned long before = jiffies;
    // schedule_timeout does not choose the kind of sleep; the caller sets its state first, or it
    // would stay runnable.
    current->state = TASK_UNINTERRUPTIBLE;
    p->left = schedule_timeout(p->timeout);
    p->slept = jiffies - before;
    return 0;
}

}  // namespace

KTEST(sched_threads, schedule_timeout_sleeps_its_ticks) {
    // left starts at -1, so the 0 checked below shows that the call returned and that no time
    // remained.
    static timeout_probe cases[] = {{0, -1, 0}, {1, -1, 0}, {7, -1, 0}};
    for (auto& c : cases) {
        KT_EXPECT(test_thread_start(0, sleep_with_timeout, &c));
        // Frees slot 0 for the next case; while it is taken, the next start would return null.
        test_threads_reap(kt, 1);
        KT_EXPECT_EQ(c.left, 0);
        KT_EXPECT(c.slept >= (unsigned long)c.timeout);
        // Two ticks of leeway, for the tick under way and for getting the processor back: a
        // timeout of 7 may measure 7 to 9.
        KT_EXPECT(c.slept <= (unsigned long)c.timeout + 2);
    }
}

namespace {

completion done_signal;
int completion_waiters_through;

int wait_on_completion(void*) {
    wait_for_completion(&done_signal);
    __atomic_add_fetch(&completion_waiters_through, 1, __ATOMIC_RELAXED);
    return 0;
}

}  // namespace

KTEST(sched_threads, completion_releases_one_waiter_per_complete) {
    init_completion(&done_signal);
    completion_waiters_through = 0;
    KT_EXPECT(test_thread_start(0, wait_on_completion, nullptr));
    KT_EXPECT(test_thread_start(1, wait_on_completion, nullptr));
    // The boot task gets the processor back once no test thread can run, so on return both waiters
    // are asleep.
    schedule();
    KT_EXPECT_EQ(completion_waiters_through, 0);
    complete(&done_signal);
    schedule();
    // One complete() lets one waiter through, though both were asleep on the same completion.
    KT_EXPECT_EQ(completion_waiters_through, 1);
    complete(&done_signal);
    test_threads_reap(kt, 2);
    KT_EXPECT_EQ(completion_waiters_through, 2);
    // Each complete() adds one and each waiter takes one, so two of each leave nothing behind.
    KT_EXPECT_EQ(done_signal.done, 0u);

    // Completed before anyone waits: the waiter goes through without sleeping.
    complete(&done_signal);
    KT_EXPECT(test_thread_start(0, wait_on_completion, nullptr));
    test_threads_reap(kt, 1);
    KT_EXPECT_EQ(completion_waiters_through, 3);
}

KTEST(sched_threads, wait_channel_of_a_sleeper_lies_outside_the_scheduler) {
    init_completion(&done_signal);
    completion_waiters_through = 0;
    task_struct* t = test_thread_start(0, wait_on_completion, nullptr);
    KT_EXPECT(t != nullptr);
    if (!t) return;
    // Lets the thread run until it sleeps; a wait channel means something only for a task that is
    // off the processor.
    schedule();
    unsigned long wchan = get_wchan(t);
    KT_EXPECT(wchan != 0);
    KT_EXPECT(wchan < reinterpret_cast<uintptr_t>(sched_code_start) ||
              wchan > reinterpret_cast<uintptr_t>(sched_code_end));
    // The sleep happens inside wait_for_completion, but the reported address should be in its
    // caller, hence not below the start of wait_on_completion.
    KT_EXPECT(wchan >= reinterpret_cast<uintptr_t>(wait_on_completion));
    complete(&done_signal);
    test_threads_reap(kt, 1);
}

namespace {

semaphore contended = SEMAPHORE_INIT(contended, 1);
// Plain integers will do, because they change only while the semaphore is held.
int holders, most_holders, critical_runs;

int hammer_semaphore(void*) {
    for (int i = 0; i < 8; ++i) {
        down(&contended);
        // A second thread let in during the sleep below would read 2 here, and most_holders would
        // keep it.
        int h = ++holders;
        if (h > most_holders) most_holders = h;
        current->state = TASK_UNINTERRUPTIBLE;
        schedule_timeout(1);  // hold it across a sleep so the others pile up
        ++critical_runs;
        --holders;
        up(&contended);
    }
    return 0;
}

}  // namespace

KTEST(sched_threads, semaphore_under_contention_admits_one_holder) {
    sema_init(&contended, 1);
    holders = most_holders = critical_runs = 0;
    for (int i = 0; i < 3; ++i) KT_EXPECT(test_thread_start(i, hammer_semaphore, nullptr));
    // 3 threads times 8 rounds make 24 holds, one after another and each with a sleep of a tick,
    // so the limit is twice the default.
    test_threads_reap(kt, 3, 400);
    KT_EXPECT_EQ(critical_runs, 24);
    KT_EXPECT_EQ(most_holders, 1);
    KT_EXPECT_EQ(contended.count, 1);
}

namespace {

rw_semaphore rw = RWSEM_INITIALIZER(rw);
test_gate hold_gate, writer_gate;
s32 count_after_writer_release;

int reader_holding(void* name) {
    down_read(&rw);
    // Logged once the lock is held, so run_log shows the order of the grants and not of the
    // requests.
    log_char(char(reinterpret_cast<uintptr_t>(name)));
    test_gate_pass(&hold_gate);
    up_read(&rw);
    return 0;
}

int reader_passing(void* name) {
    down_read(&rw);
    log_char(char(reinterpret_cast<uintptr_t>(name)));
    up_read(&rw);
    return 0;
}

int writer(void*) {
    down_write(&rw);
    log_char('W');
    test_gate_pass(&writer_gate);
    up_write(&rw);
    // Read straight after the release, before the woken readers have had the processor, so it
    // shows what up_write itself granted.
    count_after_writer_release = rw.count;
    return 0;
}

}  // namespace

KTEST(sched_threads, rwsem_reader_arriving_after_a_waiting_writer_queues_behind_it) {
    init_rwsem(&rw);
    test_gate_init(&hold_gate);
    test_gate_init(&writer_gate);
    log_reset();
    KT_EXPECT(test_thread_start(0, reader_holding, tag('1')));
    KT_EXPECT(test_thread_start(1, reader_holding, tag('2')));
    schedule();
    // With no writer about, the count is the number of readers inside.
    KT_EXPECT_EQ(rw.count, 2);
    KT_EXPECT(test_thread_start(2, writer, nullptr));
    // A schedule() after each start lets that thread reach the lock first, which fixes the order
    // of arrival: the writer waits before the third reader asks.
    schedule();
    KT_EXPECT(test_thread_start(3, reader_passing, tag('3')));
    schedule();
    KT_EXPECT_STREQ(run_log, "12");  // the third reader waits behind the writer

    test_gate_open(&hold_gate);
    // Both readers leave, the last one out hands the lock to the writer, and the writer then
    // sleeps at its own gate with the lock held.
    schedule();
    KT_EXPECT_STREQ(run_log, "12W");  // the writer alone
    test_gate_open(&writer_gate);
    test_threads_reap(kt, 4);
    KT_EXPECT_STREQ(run_log, "12W3");
    KT_EXPECT_EQ(rw.count, 0);
}

KTEST(sched_threads, rwsem_writer_release_grants_all_queued_readers_at_once) {
    init_rwsem(&rw);
    test_gate_init(&hold_gate);
    test_gate_init(&writer_gate);
    log_reset();
    KT_EXPECT(test_thread_start(0, writer, nullptr));
    schedule();
    // All three ask while the writer holds the lock, so none of them logs its digit yet.
    for (int i = 1; i <= 3; ++i) KT_EXPECT(test_thread_start(i, reader_holding, tag(char('0' + i))));
    schedule();
    KT_EXPECT_STREQ(run_log, "W");
    test_gate_open(&writer_gate);
    schedule();
    // The release counted all three readers in before any of them ran; waking them one by one
    // would show a smaller number.
    KT_EXPECT_EQ(count_after_writer_release, 3);
    // "W" and three digits; the order among the readers is left open.
    KT_EXPECT_EQ(run_log_len, 4);
    test_gate_open(&hold_gate);
    test_threads_reap(kt, 4);
    KT_EXPECT_EQ(rw.count, 0);
}

namespace {

int resched_after_slice;

int spend_slice(void*) {
    long slice = current->counter;
    // Charges the whole slice by calling the tick accounting directly, so the test need not wait
    // for real ticks.
    for (long i = 0; i < slice; ++i) task_tick_account(0);
    // Packs two results into one number: 1 is a reschedule request with the slice at 0, 0 is an
    // empty slice without a request, and one tick left over would add 10.
    resched_after_slice = int(current->resched_needed) + 10 * int(current->counter);
    return 0;
}

}  // namespace

KTEST(sched_threads, spent_slice_asks_for_reschedule_unless_fifo) {
    static const struct {
        unsigned long policy;
        unsigned long priority;
        int want;
    } cases[] = {{SCHED_OTHER, 0, 1}, {SCHED_RR, 5, 1}, {SCHED_FIFO, 5, 0}};
    for (const auto& c : cases) {
        // A value no case wants, so a thread that never ran cannot pass on the result of the case
        // before.
        resched_after_slice = -1;
        KT_EXPECT(test_thread_start(0, spend_slice, nullptr, 0, c.policy, c.priority));
        test_threads_reap(kt, 1);
        KT_EXPECT_EQ(resched_after_slice, c.want);
    }
}

namespace {

struct nanosleep_probe {
    long result;
    unsigned long slept;
};

int nanosleep_one_ns(void* arg) {
    auto* p = static_cast<nanosleep_probe*>(arg);
    timespec req = {0, 1};
    unsigned long before = jiffies;
    p->result = sys_nanosleep(&req, nullptr);
    p->slept = jiffies - before;
    return 0;
}

}  // namespace

KTEST(sched_threads, nanosleep_of_one_ns_sleeps_two_ticks_unless_real_time) {
    // One nanosecond rounds up to a whole tick, and another is added because the current tick is
    // already partly over: at least 2, or 3 when the thread runs late. Real-time tasks must be
    // back within a tick, so they cannot take that path.
    static const struct {
        unsigned long policy;
        unsigned long priority;
        unsigned long min_ticks, max_ticks;
    } cases[] = {{SCHED_OTHER, 0, 2, 3}, {SCHED_FIFO, 1, 0, 1}, {SCHED_RR, 1, 0, 1}};
    for (const auto& c : cases) {
        nanosleep_probe p = {-1, 0};
        KT_EXPECT(test_thread_start(0, nanosleep_one_ns, &p, 0, c.policy, c.priority));
        test_threads_reap(kt, 1);
        KT_EXPECT_EQ(p.result, 0);
        KT_EXPECT(p.slept >= c.min_ticks && p.slept <= c.max_ticks);
    }
}

namespace {

// The log text written since `from`, out of the kernel log's ring.
int log_since(u32 from, char* out, int room) {
    int n = 0;
    // The write position counts on without wrapping at the ring's size; the mask turns it into an
    // index into 16384 bytes. Comparing with != still works when the 32-bit position itself wraps.
    for (u32 i = from; i != log_write_pos && n < room - 1; ++i) out[n++] = log_ring[i & 16383];
    out[n] = 0;
    return n;
}

bool contains(const char* text, const char* part) {
    for (; *text; ++text) {
        const char* a = text;
        const char* b = part;
        while (*a && *a == *b) ++a, ++b;
        // The whole part matched at this start; otherwise the search moves on by one character.
        if (!*b) return true;
    }
    return false;
}

}  // namespace

KTEST(sched_threads, task_list_shows_each_task_with_its_state_and_family) {
    // Left unqueued, so the thread is still in its stopped state when the list is printed and
    // shows up as "T".
    task_struct* t = test_thread_start(0, log_and_finish, tag('x'), 0, SCHED_OTHER, 0, false);
    KT_EXPECT(t != nullptr);
    if (!t) return;
    // Noted before printing, so that older log text cannot satisfy the searches.
    u32 from = log_write_pos;
    print_task_list();
    static char text[4096];
    log_since(from, text, sizeof(text));
    KT_EXPECT(contains(text, "  task             PC    stack   pid father child younger older\n"));
    KT_EXPECT(contains(text, "swapper       R current  "));
    char line[64];
    // The thread has never run, so its saved program counter is still the entry address that
    // test_thread_start put into the frame.
    snprintf(line, sizeof(line), "ktest0        T %08lX ", reinterpret_cast<unsigned long>(ktest_thread_entry));
    KT_EXPECT(contains(text, line));
    // pid, parent's pid, then blanks for the child and both siblings it does not have.
    snprintf(line, sizeof(line), "%5d %6d %6s%7s%6s (L-TLB)\n", 9000, 0, "", "", "");
    KT_EXPECT(contains(text, line));
    test_thread_wake(t);
    test_threads_reap(kt, 1);
}
