// Message queues: typed receive, size limits, capacity, the user records, and senders and
// receivers that wait.
#include "tests/ipc/ktest/ipc_fixture.h"
#include <tavek/string.h>

namespace {

// Runs message queues through the system calls and compares results, errors and the counters that
// IPC_STAT reports. Most tests send and receive from the test task itself with IPC_NOWAIT, so a
// full or empty queue answers with an error instead of blocking. Tests of waiting start helper
// tasks that call with flags 0, check that they are not done, then change the queue and collect
// their results. Buffers passed to helpers live on the test's stack, so a helper has to finish
// before its test returns.
long send(long id, s32 type, const char* text, long size, long flags = IPC_NOWAIT) {
    msg_buffer<64> m{type, {}};
    // Nothing checks the size here: it must lie between 0 and 64, and text must have that many
    // bytes.
    memcpy(m.text, text, size_t(size));
    return sys_msgsnd(id, &m, size, flags);
}

// The type of the message taken, or the error.
long take_type(long id, long type, long flags = IPC_NOWAIT) {
    msg_buffer<64> m{};
    long r = sys_msgrcv(id, &m, 64, type, flags);
    // Type 0 is refused on sending, so a returned type can't be confused with an error or an empty
    // result.
    return r < 0 ? r : m.type;
}

}  // namespace

KTEST(ipc, msg_receive_selects_by_type) {
    ipc_caller caller;
    struct {
        long type;
        long flags;
        long want;
    } cases[] = {
        {0, 0, 7},                  // oldest
        {5, 0, 5},                  // first of that type
        {5, MSG_EXCEPT, 7},         // first of another type
        {-5, 0, 2},                 // lowest type not above 5, first of them
        {-1, 0, -ENOMSG},
        {4, 0, -ENOMSG},
        {7, MSG_EXCEPT, 3},
    };
    // The order matters: 3 and 5 stand before the 2s, so type -5 yields 2 only if the lowest type
    // wins over the oldest message.
    const s32 queued[] = {7, 3, 5, 2, 2};
    for (auto& c : cases) {
        // A fresh queue for each case, since a successful receive takes a message away and would
        // change what the next case finds.
        long id = sys_msgget(IPC_PRIVATE, 0600);
        for (s32 t : queued) send(id, t, "x", 1);
        KT_EXPECT_EQ(take_type(id, c.type, c.flags | IPC_NOWAIT), c.want);
        sys_msgctl(id, IPC_RMID, nullptr);
    }
    // Of the two type-2 messages the older one goes first.
    long id = sys_msgget(IPC_PRIVATE, 0600);
    send(id, 2, "a", 1);
    send(id, 2, "b", 1);
    msg_buffer<8> m{};
    // Type -3 accepts types up to 3; the result is the length, 1, and the text shows which of the
    // two came.
    KT_EXPECT_EQ(sys_msgrcv(id, &m, 8, -3, IPC_NOWAIT), 1);
    KT_EXPECT_EQ(m.text[0], 'a');
}

KTEST(ipc, msg_sizes) {
    ipc_caller caller;
    long id = sys_msgget(IPC_PRIVATE, 0600);
    // Static, because more than 8 KB would be a heavy load on the stack.
    static msg_buffer<8200> big;
    big.type = 9;
    // The pattern repeats only every 256 bytes, so a segment copied to a slightly wrong offset
    // would show.
    for (int i = 0; i < 8192; ++i) big.text[i] = char(i * 7);
    // The buffer itself has room for 8193 bytes, so it is the size limit of 8192 that refuses
    // this.
    KT_EXPECT_EQ(sys_msgsnd(id, &big, 8193, IPC_NOWAIT), -EINVAL);
    KT_EXPECT_EQ(sys_msgsnd(id, &big, -1, IPC_NOWAIT), -EINVAL);
    KT_EXPECT_EQ(sys_msgsnd(id, &big, 8192, IPC_NOWAIT), 0);
    big.type = 0;
    KT_EXPECT_EQ(sys_msgsnd(id, &big, 1, IPC_NOWAIT), -EINVAL);
    // Wipes the sent text, and the type is already 0, so what is compared below can only come from
    // the receive.
    memset(big.text, 0, sizeof big.text);
    // The text spans the header block and a second segment and comes back whole.
    KT_EXPECT_EQ(sys_msgrcv(id, &big, 8200, 0, IPC_NOWAIT), 8192);
    KT_EXPECT_EQ(big.type, 9);
    bool same = true;
    for (int i = 0; i < 8192; ++i) same = same && big.text[i] == char(i * 7);
    KT_EXPECT(same);

    // An empty message takes a place in qnum but no bytes.
    KT_EXPECT_EQ(send(id, 1, "", 0), 0);
    msqid64_ds ds{};
    sys_msgctl(id, IPC_STAT | IPC_64, &ds);
    KT_EXPECT_EQ(ds.qnum, 1);
    KT_EXPECT_EQ(ds.cbytes, 0);
    // A receive size of 0 is enough for an empty message, without MSG_NOERROR.
    KT_EXPECT_EQ(sys_msgrcv(id, &big, 0, 0, IPC_NOWAIT), 0);
}

KTEST(ipc, msg_too_big_for_the_buffer) {
    ipc_caller caller;
    long id = sys_msgget(IPC_PRIVATE, 0600);
    send(id, 1, "hello", 5);
    msg_buffer<8> m{};
    KT_EXPECT_EQ(sys_msgrcv(id, &m, 3, 0, IPC_NOWAIT), -E2BIG);
    msqid64_ds ds{};
    sys_msgctl(id, IPC_STAT | IPC_64, &ds);
    // The refused message is still queued, which lets the next receive take it.
    KT_EXPECT_EQ(ds.qnum, 1);
    // MSG_NOERROR cuts the text to 3 bytes and the rest is dropped: the message leaves the queue
    // whole, and cbytes falls by 5 to 0.
    KT_EXPECT_EQ(sys_msgrcv(id, &m, 3, 0, IPC_NOWAIT | MSG_NOERROR), 3);
    KT_EXPECT_EQ(m.text[2], 'l');
    // The buffer began as zeros, so this shows that nothing was written past the 3 bytes asked
    // for.
    KT_EXPECT_EQ(m.text[3], 0);
    sys_msgctl(id, IPC_STAT | IPC_64, &ds);
    KT_EXPECT_EQ(ds.qnum, 0);
    KT_EXPECT_EQ(ds.cbytes, 0);
}

// The capacity bounds the bytes and the number of messages alike.
KTEST(ipc, msg_capacity_limits_bytes_and_count) {
    ipc_caller caller;
    long id = sys_msgget(IPC_PRIVATE, 0600);
    msqid64_ds ds{};
    sys_msgctl(id, IPC_STAT | IPC_64, &ds);
    KT_EXPECT_EQ(ds.qbytes, 16384);
    // The record was filled by IPC_STAT first, so IPC_SET writes back the same owner and mode and
    // changes just the capacity.
    ds.qbytes = 3;
    KT_EXPECT_EQ(sys_msgctl(id, IPC_SET | IPC_64, &ds), 0);
    for (int i = 0; i < 3; ++i) KT_EXPECT_EQ(send(id, 1, "", 0), 0);
    // No bytes are queued, but a fourth message would exceed the count of 3.
    KT_EXPECT_EQ(send(id, 1, "", 0), -EAGAIN);
    take_type(id, 0);
    // Taking one left 2 empty messages, so this makes 3 messages and 2 bytes, both within 3. The
    // next one fails on the count.
    KT_EXPECT_EQ(send(id, 1, "ab", 2), 0);
    KT_EXPECT_EQ(send(id, 1, "", 0), -EAGAIN);
    ds.qbytes = 10;
    sys_msgctl(id, IPC_SET | IPC_64, &ds);
    KT_EXPECT_EQ(send(id, 1, "abcdefgh", 8), 0);   // 2 + 8 = 10 bytes
    KT_EXPECT_EQ(send(id, 1, "a", 1), -EAGAIN);

    // Raising the capacity above msgmnb is a privilege.
    ipc_caller::as_user(0, 0);
    ds.qbytes = 16385;
    KT_EXPECT_EQ(sys_msgctl(id, IPC_SET | IPC_64, &ds), -EPERM);
    current->caps_effective = 1ul << CAP_SYS_RESOURCE;
    KT_EXPECT_EQ(sys_msgctl(id, IPC_SET | IPC_64, &ds), 0);
}

KTEST(ipc, msg_control_records) {
    ipc_caller caller;
    long id = sys_msgget(0x77, IPC_CREAT | 0640);
    msqid64_ds ds{};
    // This record starts as zeros rather than from IPC_STAT, so the mode has to be filled in or
    // IPC_SET would clear it.
    ds.perm.mode = 0640;
    ds.qbytes = 100000;
    sys_msgctl(id, IPC_SET | IPC_64, &ds);
    static msg_buffer<8192> m;
    m.type = 1;
    // Each pass sends two messages, one empty and one of 8192 bytes: 16 messages and 65536 bytes
    // after the loop. The last send makes it 17 and 70000, more than a 16-bit field can hold.
    for (int i = 0; i < 8; ++i) send(id, 1, "", 0), sys_msgsnd(id, &m, 8192, IPC_NOWAIT);
    sys_msgsnd(id, &m, 4464, IPC_NOWAIT);  // 70000 bytes in all
    msqid_old_ds old;
    // Filled with a non-zero pattern, so the zeros expected in first and pad must have been
    // written by the call.
    memset(&old, 0x5a, sizeof old);
    KT_EXPECT_EQ(sys_msgctl(id, IPC_STAT, &old), 0);
    // The 16-bit fields stop at 0xffff instead of wrapping to 70000 - 65536 = 4464; the full
    // numbers are in lcbytes and lqbytes.
    KT_EXPECT_EQ(old.cbytes, 0xffff);
    KT_EXPECT_EQ(old.lcbytes, 70000);
    KT_EXPECT_EQ(old.qbytes, 0xffff);
    KT_EXPECT_EQ(old.lqbytes, 100000);
    KT_EXPECT_EQ(old.qnum, 17);
    KT_EXPECT_EQ(old.perm.key, 0x77);
    KT_EXPECT_EQ(old.perm.mode, 0640);
    KT_EXPECT_EQ(old.first, 0);
    KT_EXPECT_EQ(old.pad, 0);
    KT_EXPECT_EQ(old.lspid, u16(current->pid));

    msqid64_ds ds64;
    memset(&ds64, 0x5a, sizeof ds64);
    KT_EXPECT_EQ(sys_msgctl(id, IPC_STAT | IPC_64, &ds64), 0);
    KT_EXPECT_EQ(ds64.cbytes, 70000);
    KT_EXPECT_EQ(ds64.perm.reserved[4], 0);
    KT_EXPECT_EQ(ds64.reserved4[2], 0);
    KT_EXPECT_EQ(sys_msgctl(id, IPC_STAT | IPC_64, nullptr), -EFAULT);

    // MSG_STAT takes an index and answers the id; MSG_INFO counts the queued messages.
    KT_EXPECT_EQ(sys_msgctl(id % IPCMNI, MSG_STAT | IPC_64, &ds64), id);
    // The table's size is the first index out of range.
    KT_EXPECT_EQ(sys_msgctl(msg_id_table.size, MSG_STAT | IPC_64, &ds64), -EINVAL);
    msginfo info{};
    // The result is the highest index in use, here that of the only queue.
    KT_EXPECT_EQ(sys_msgctl(0, MSG_INFO, &info), id % IPCMNI);
    KT_EXPECT_EQ(info.pool, 1);
    KT_EXPECT_EQ(info.map, 17);
    KT_EXPECT_EQ(info.tql, 70000);
    KT_EXPECT_EQ(info.seg, 16384);
    KT_EXPECT_EQ(sys_msgctl(0, IPC_INFO, &info), id % IPCMNI);
    // The same field held the number of queues under MSG_INFO; under IPC_INFO it describes a
    // limit.
    KT_EXPECT_EQ(info.pool, 256);
    KT_EXPECT_EQ(info.max, 8192);
    KT_EXPECT_EQ(sys_msgctl(id, 99, &info), -EINVAL);
    KT_EXPECT_EQ(sys_msgctl(id, -1, &info), -EINVAL);
}

KTEST(ipc, msg_control_needs_ownership) {
    ipc_caller caller;
    // Mode 0666 lets anyone send and receive, yet it gives no right to change or remove the queue.
    long id = sys_msgget(IPC_PRIVATE, 0666);
    msqid64_ds ds{};
    sys_msgctl(id, IPC_STAT | IPC_64, &ds);
    ipc_caller::as_user(1000, 1000);
    KT_EXPECT_EQ(sys_msgctl(id, IPC_SET | IPC_64, &ds), -EPERM);
    KT_EXPECT_EQ(sys_msgctl(id, IPC_RMID, nullptr), -EPERM);
    current->caps_effective = 1ul << CAP_SYS_ADMIN;
    ds.perm.uid = 1000;
    ds.perm.mode = 0600;
    KT_EXPECT_EQ(sys_msgctl(id, IPC_SET | IPC_64, &ds), 0);
    // Dropped again, so that the calls below succeed through ownership alone.
    current->caps_effective = 0;
    // Now the owner, without capabilities.
    KT_EXPECT_EQ(sys_msgctl(id, IPC_STAT | IPC_64, &ds), 0);
    KT_EXPECT_EQ(ds.perm.uid, 1000);
    // IPC_SET hands over the owner but leaves the creator as it was.
    KT_EXPECT_EQ(ds.perm.cuid, 0);
    KT_EXPECT_EQ(sys_msgctl(id, IPC_RMID, nullptr), 0);
    ipc_caller::as_user(1001, 1001);
    long other = sys_msgget(IPC_PRIVATE, 0600);
    ipc_caller::as_user(1000, 1000);
    KT_EXPECT_EQ(send(other, 1, "x", 1), -EACCES);
    KT_EXPECT_EQ(take_type(other, 0), -EACCES);
}

namespace {
// Arguments are id, buffer size, buffer address and type. Flags of 0 make the receive wait.
long receive_body(ipc_helper* h) {
    auto m = reinterpret_cast<msg_buffer<64>*>(h->arg[2]);
    return sys_msgrcv(h->arg[0], m, h->arg[1], h->arg[3], 0);
}
// Two bytes of type 1, waiting for as long as the queue has no room.
long send_body(ipc_helper* h) { return send(h->arg[0], 1, "zz", 2, 0); }
}  // namespace

// A waiting receiver gets the message directly; one with too small a buffer is told E2BIG
// and the message goes on to the next.
KTEST(ipc, msg_hand_over_to_waiting_receivers) {
    ipc_caller caller;
    long id = sys_msgget(IPC_PRIVATE, 0600);
    msg_buffer<64> small{}, large{};
    // Started first, so it is offered the message first, and its 2 bytes are too few for the 5 of
    // "hello".
    ipc_helper a{receive_body, 0, {id, 2, long(&small), 0}, false, 0};
    ipc_helper b{receive_body, 0, {id, 64, long(&large), 0}, false, 0};
    KT_EXPECT(ipc_helper_start(&a));
    KT_EXPECT(ipc_helper_start(&b));
    KT_EXPECT(!a.done && !b.done);
    KT_EXPECT_EQ(send(id, 4, "hello", 5), 0);
    KT_EXPECT(ipc_helper_finish(&a));
    KT_EXPECT(ipc_helper_finish(&b));
    KT_EXPECT_EQ(a.result, -E2BIG);
    KT_EXPECT_EQ(b.result, 5);
    KT_EXPECT_EQ(large.type, 4);
    KT_EXPECT_EQ(large.text[4], 'o');
    msqid64_ds ds{};
    sys_msgctl(id, IPC_STAT | IPC_64, &ds);
    // The message went straight to the second receiver and was not left on the queue.
    KT_EXPECT_EQ(ds.qnum, 0);
    // The receiver that failed with E2BIG doesn't count as the last one to receive.
    KT_EXPECT_EQ(ds.lrpid, b.pid);
}

KTEST(ipc, msg_full_queue_sender_waits_for_room) {
    ipc_caller caller;
    long id = sys_msgget(IPC_PRIVATE, 0600);
    msqid64_ds ds{};
    ds.perm.mode = 0600;
    // With a capacity of 1, a single empty message fills the queue by count.
    ds.qbytes = 1;
    sys_msgctl(id, IPC_SET | IPC_64, &ds);
    send(id, 1, "", 0);
    ipc_helper s{send_body, 0, {id}, false, 0};
    KT_EXPECT(ipc_helper_start(&s));
    KT_EXPECT(!s.done);
    // Room for the count but not the bytes: the sender sleeps on.
    take_type(id, 0);
    // The condition never holds, so this just gives other tasks a chance to run, and the sender's
    // 2 bytes still exceed the capacity of 1.
    test_run_until([] { return false; }, 3);
    KT_EXPECT(!s.done);
    ds.qbytes = 4;
    // Raising the capacity has to wake waiting senders by itself, since no receive follows that
    // would do it.
    sys_msgctl(id, IPC_SET | IPC_64, &ds);
    KT_EXPECT(ipc_helper_finish(&s));
    KT_EXPECT_EQ(s.result, 0);
    KT_EXPECT_EQ(take_type(id, 0), 1);
}

KTEST(ipc, msg_removal_wakes_every_waiter_with_eidrm) {
    ipc_caller caller;
    long id = sys_msgget(IPC_PRIVATE, 0600);
    msqid64_ds ds{};
    ds.perm.mode = 0600;
    ds.qbytes = 1;
    sys_msgctl(id, IPC_SET | IPC_64, &ds);
    msg_buffer<64> m{};
    // Waits for type 3, so the type 1 message sent below fills the queue without ending this wait.
    // That way a receiver and a sender sleep on one queue together.
    ipc_helper r{receive_body, 0, {id, 64, long(&m), 3}, false, 0};
    KT_EXPECT(ipc_helper_start(&r));
    send(id, 1, "q", 1);
    ipc_helper s{send_body, 0, {id}, false, 0};
    KT_EXPECT(ipc_helper_start(&s));
    KT_EXPECT(!r.done && !s.done);
    KT_EXPECT_EQ(sys_msgctl(id, IPC_RMID, nullptr), 0);
    KT_EXPECT(ipc_helper_finish(&r));
    KT_EXPECT(ipc_helper_finish(&s));
    KT_EXPECT_EQ(r.result, -EIDRM);
    KT_EXPECT_EQ(s.result, -EIDRM);
    // The totals span all queues; they reach 0 only if removal also discards the message that was
    // still queued.
    KT_EXPECT_EQ(msg_total_count, 0);
    KT_EXPECT_EQ(msg_total_bytes, 0);
}

// A receive into a buffer that faulted dequeued and freed the message: it was lost.
KTEST(ipc, msg_receive_that_faults_loses_nothing) {
    ipc_caller caller;
    long id = sys_msgget(IPC_PRIVATE, 0600);
    const s32 sent[] = {1, 2, 3};
    for (s32 type : sent) KT_EXPECT_EQ(send(id, type, "abcd", 4), 0);
    // One type for each way of choosing: oldest, exact match in the middle and at the end, and
    // lowest up to a bound.
    const long types[] = {0, 2, 3, -3};
    for (long type : types) KT_EXPECT_EQ(sys_msgrcv(id, nullptr, 64, type, IPC_NOWAIT), -EFAULT);
    msqid64_ds info{};
    KT_EXPECT_EQ(sys_msgctl(id, IPC_STAT | IPC_64, &info), 0);
    KT_EXPECT_EQ(info.qnum, 3);
    KT_EXPECT_EQ(info.cbytes, 12);
    // Each in its old place.
    for (s32 type : sent) KT_EXPECT_EQ(take_type(id, 0), type);
}

// The most negative type was negated past the word and matched nothing.
KTEST(ipc, msg_receive_of_the_most_negative_type_takes_the_lowest) {
    ipc_caller caller;
    long id = sys_msgget(IPC_PRIVATE, 0600);
    // Includes the largest type there is, so the bound taken from the most negative type must
    // reach 0x7fffffff itself.
    const s32 sent[] = {0x7fffffff, 9, 4};
    for (s32 type : sent) KT_EXPECT_EQ(send(id, type, "x", 1), 0);
    // Written as a subtraction because 0x80000000 is not a negative constant; with a 32-bit long
    // its negation has no positive counterpart.
    const long most_negative = -0x7fffffffl - 1;
    KT_EXPECT_EQ(take_type(id, most_negative), 4);
    KT_EXPECT_EQ(take_type(id, most_negative), 9);
    KT_EXPECT_EQ(take_type(id, most_negative), 0x7fffffff);
    KT_EXPECT_EQ(take_type(id, most_negative), -ENOMSG);
}
