// Message queues: creation, send with direct hand-over to a waiting receiver, typed receive,
// and removal that tells every waiter.
#include <tavek/msg.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/time.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

extern "C" {
// Totals over all queues, changed atomically. A message handed straight to a receiver is never
// counted.
constinit int msg_total_bytes = 0;
constinit int msg_total_count = 0;
}

static inline s32 now() { return s32(xtime.tv_sec); }
// Valid only while perm is the first member of message_queue. A null from the lookup stays null
// for the callers to test.
static inline message_queue* queue_of(ipc_perm_record* p) { return reinterpret_cast<message_queue*>(p); }
// Error codes travel in the same pointer as messages; msg_is_error tells them apart.
static inline queued_message* msg_error(long e) { return reinterpret_cast<queued_message*>(e); }

extern "C" int msg_queue_create(s32 key, int flags) {
    auto q = static_cast<message_queue*>(kmalloc(sizeof(message_queue), gfp_kernel));
    if (!q) return -ENOMEM;
    int index = ipc_add_id(&msg_id_table, &q->perm, msg_ctlmni);
    // Without a slot in the table nobody else knows the queue, so it is freed here.
    if (index < 0) {
        kfree(q);
        return -ENOSPC;
    }
    // Keeps the nine permission bits and drops IPC_CREAT and the other flags.
    q->perm.mode = u32(flags) & 0x1ff;
    q->perm.key = key;
    q->stime = q->rtime = 0;
    q->ctime = now();
    q->qbytes = u32(msg_ctlmnb);
    q->cbytes = q->qnum = 0;
    q->lspid = q->lrpid = 0;
    list_init(&q->messages);
    list_init(&q->receivers);
    list_init(&q->senders);
    // The id carries the sequence number as well as the slot, so an id from an earlier use of the
    // slot can be told apart by ipc_seq_stale.
    return ipc_build_id(index, q->perm.seq);
}

extern "C" long sys_msgget(long key, long flags) {
    // Held over both search and creation; otherwise two callers with the same new key could each
    // create a queue.
    semaphore_guard guard(&msg_id_table.table_sem);
    if (key == IPC_PRIVATE) return msg_queue_create(s32(key), int(flags));
    int index = ipc_find_key(&msg_id_table, s32(key));
    if (index < 0) {
        if (!(flags & IPC_CREAT)) return -ENOENT;
        return msg_queue_create(s32(key), int(flags));
    }
    if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) return -EEXIST;
    ipc_perm_record* p = msg_id_table.entries[index];
    BUG_ON(!p);
    if (ipc_check_perms(p, int(flags & 0xffff))) return -EACCES;
    return ipc_build_id(index, p->seq);
}

// Shared by msg_search and msg_hand_over, so a waiting receiver and a search of the queue judge a
// message alike.
extern "C" bool msg_type_matches(const queued_message* message, s32 type, int mode) {
    switch (mode) {
    case MSG_SEARCH_ANY: return true;
    case MSG_SEARCH_EQUAL: return message->type == type;
    case MSG_SEARCH_NOTEQUAL: return message->type != type;
    case MSG_SEARCH_LESSEQUAL: return message->type <= type;
    default: return false;
    }
}

// The entries stay linked. A receiver woken with -EAGAIN unlinks itself in sys_msgrcv and searches
// again.
extern "C" void msg_wake_receivers(message_queue* queue, long result) {
    list_for_each(l, &queue->receivers) {
        auto r = list_entry(l, msg_receiver_entry, link);
        r->result = msg_error(result);
        wake_up_process(r->task);
    }
}

extern "C" void msg_wake_senders(message_queue* queue, bool remove) {
    list_link* l = queue->senders.next;
    while (l != &queue->senders) {
        // The entry lies on the sleeper's stack and may be gone once it runs, so the next link is
        // read before the wake-up.
        list_link* next = l->next;
        auto s = list_entry(l, msg_sender_entry, link);
        // A null next tells the sender that it is no longer on a list and must not unlink itself.
        if (remove) s->link.next = nullptr;
        wake_up_process(s->task);
        l = next;
    }
    if (remove) list_init(&queue->senders);
}

// Hands the message to the first matching receiver that can take it; false when none can.
static bool msg_hand_over(message_queue* q, queued_message* m) {
    list_link* l = q->receivers.next;
    while (l != &q->receivers) {
        list_link* next = l->next;
        auto r = list_entry(l, msg_receiver_entry, link);
        if (msg_type_matches(m, r->type, r->mode)) {
            // The receiver returns on any result other than -EAGAIN without touching the list, so
            // it must be unlinked here.
            list_del_null(&r->link);
            // A receiver with room for 10 bytes is woken with -E2BIG for a message of 20, and the
            // search goes on. With MSG_NOERROR max_size is 0x7fffffff, so the message is cut
            // instead.
            if (r->max_size < m->text_size) {
                r->result = msg_error(-E2BIG);
                wake_up_process(r->task);
            } else {
                // Everything is stored, and the pid read, before the wake-up, after which r may no
                // longer exist.
                r->result = m;
                q->lrpid = r->task->pid;
                q->rtime = now();
                wake_up_process(r->task);
                return true;
            }
        }
        l = next;
    }
    return false;
}

static long msg_send_checked(long id, queued_message* m, u32 size, long flags) {
    auto q = queue_of(ipc_lookup(&msg_id_table, int(id)));
    if (!q) return -EINVAL;
    for (;;) {
        if (ipc_seq_stale(&q->perm, int(id))) return -EIDRM;
        if (ipc_check_perms(&q->perm, IPC_PERM_WRITE)) return -EACCES;
        // With qbytes 100 and cbytes 90, a message of 10 fits and one of 11 waits. The second test
        // bounds the number of messages too, which otherwise would have no limit for empty ones.
        if (size + q->cbytes <= q->qbytes && q->qnum + 1 <= q->qbytes) break;
        if (flags & IPC_NOWAIT) return -EAGAIN;
        msg_sender_entry s;
        s.task = current;
        list_add_tail(&s.link, &q->senders);
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
        // The queue may have been removed during the sleep, so the old pointer is not used again
        // before a new lookup.
        q = queue_of(ipc_lookup(&msg_id_table, int(id)));
        if (!q) return -EIDRM;
        if (s.link.next) list_del(&s.link);
        if (current->signal_pending) return -EINTR;
    }
    q->lspid = current->pid;
    q->stime = now();
    // On success the receiver owns the message, which never enters the queue or its counts.
    if (msg_hand_over(q, m)) return 0;
    list_add_tail(&m->link, &q->messages);
    q->cbytes += size;
    q->qnum++;
    __atomic_add_fetch(&msg_total_bytes, int(size), __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&msg_total_count, 1, __ATOMIC_SEQ_CST);
    return 0;
}

extern "C" long sys_msgsnd(long id, void* buffer, long size, long flags) {
    if (size < 0 || u32(size) > u32(msg_ctlmax) || id < 0) return -EINVAL;
    s32 type;
    if (user_read_value(type, static_cast<const s32*>(buffer))) return -EFAULT;
    // Zero and negative types are selectors in sys_msgrcv, so no message may carry them.
    if (type < 1) return -EINVAL;
    // The text follows the 4-byte type. It is copied before the queue is looked up, so a fault
    // leaves the queue untouched.
    queued_message* m = msg_copy_in(static_cast<char*>(buffer) + 4, u32(size));
    if (msg_is_error(m)) return long(m);
    m->type = type;
    m->text_size = u32(size);
    long r = msg_send_checked(id, m, u32(size), flags);
    // A failed send leaves the message with this function; after success it belongs to the queue
    // or a receiver.
    if (r) msg_free(m);
    return r;
}

// The oldest match; in the lowest-type mode the first message of the lowest type not
// above the bound.
static queued_message* msg_search(message_queue* q, s32 type, int mode) {
    queued_message* found = nullptr;
    list_for_each(l, &q->messages) {
        auto m = list_entry(l, queued_message, link);
        if (!msg_type_matches(m, type, mode)) continue;
        found = m;
        if (mode != MSG_SEARCH_LESSEQUAL || m->type == 1) break;
        // Lowering the bound below the match lets only a lower type replace it. With bound 5 and
        // types 4, 2, 4, 2 the first 2 is returned; type 1 ends the search, as nothing is lower.
        type = m->type - 1;
    }
    return found;
}

// sign is 1 when a message leaves the queue and -1 when it is put back.
static void msg_count_out(message_queue* q, queued_message* m, int sign) {
    q->qnum -= sign;
    q->cbytes -= sign * int(m->text_size);
    __atomic_sub_fetch(&msg_total_bytes, sign * int(m->text_size), __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&msg_total_count, sign, __ATOMIC_SEQ_CST);
}

// A receive whose copy faulted gives its message back: to a receiver now waiting for it, else
// to the queue after the message that preceded it (at the front when that one went meanwhile
// or there was none). Only a queue removed while the copy slept takes the message with it.
static void msg_give_back(long id, queued_message* m, list_link* before) {
    auto q = queue_of(ipc_lookup(&msg_id_table, int(id)));
    if (!q || ipc_seq_stale(&q->perm, int(id))) {
        msg_free(m);
        return;
    }
    if (msg_hand_over(q, m)) return;
    list_link* place = &q->messages;
    // before is only compared, never followed, since its message may have been freed. If it was
    // the list head no link equals it, and the front is the right place anyway.
    list_for_each(l, &q->messages) if (l == before) place = before;
    list_add(&m->link, place);
    msg_count_out(q, m, -1);
}

static long msg_deliver(long id, void* buffer, queued_message* m, u32 size, list_link* before) {
    // Under MSG_NOERROR a text of 25 bytes read with size 10 returns 10, and the rest is lost with
    // the message.
    u32 n = size < m->text_size ? size : m->text_size;
    if (user_write_value(m->type, static_cast<s32*>(buffer)) ||
        msg_copy_out(static_cast<char*>(buffer) + 4, m, n)) {
        msg_give_back(id, m, before);
        return -EFAULT;
    }
    msg_free(m);
    return long(n);
}

extern "C" long sys_msgrcv(long id, void* buffer, long size, long type, long flags) {
    if (id < 0 || size < 0) return -EINVAL;
    int mode;
    s32 want = s32(type);
    // Zero takes any type, and -5 takes the lowest type up to 5.
    if (want == 0)
        mode = MSG_SEARCH_ANY;
    else if (want < 0) {
        mode = MSG_SEARCH_LESSEQUAL;
        // The most negative type has no positive twin; every type is at most its size.
        want = want == s32(0x80000000) ? 0x7fffffff : -want;
    } else
        mode = (flags & MSG_EXCEPT) ? MSG_SEARCH_NOTEQUAL : MSG_SEARCH_EQUAL;
    auto q = queue_of(ipc_lookup(&msg_id_table, int(id)));
    if (!q) return -EINVAL;
    for (;;) {
        if (ipc_seq_stale(&q->perm, int(id))) return -EIDRM;
        if (ipc_check_perms(&q->perm, IPC_PERM_READ)) return -EACCES;
        queued_message* m = msg_search(q, want, mode);
        if (m) {
            // A message too large for the buffer stays in the queue.
            if (u32(size) < m->text_size && !(flags & MSG_NOERROR)) return -E2BIG;
            // Noted before the unlinking, so that msg_give_back can find the old place if the copy
            // faults.
            list_link* before = m->link.prev;
            list_del(&m->link);
            q->rtime = now();
            q->lrpid = current->pid;
            msg_count_out(q, m, 1);
            msg_wake_senders(q, false);
            return msg_deliver(id, buffer, m, u32(size), before);
        }
        if (flags & IPC_NOWAIT) return -ENOMSG;
        msg_receiver_entry r;
        r.task = current;
        r.mode = mode;
        r.type = want;
        r.max_size = (flags & MSG_NOERROR) ? 0x7fffffff : u32(size);
        // Stands for "nothing handed over"; it remains when a signal ends the sleep.
        r.result = msg_error(-EAGAIN);
        list_add_tail(&r.link, &q->receivers);
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
        queued_message* got = r.result;
        // msg_hand_over has already unlinked r and given up the message, so no new lookup is
        // needed.
        if (!msg_is_error(got)) return msg_deliver(id, buffer, got, u32(size), nullptr);
        if (long(got) != -EAGAIN) return long(got);
        q = queue_of(ipc_lookup(&msg_id_table, int(id)));
        BUG_ON(!q);
        if (r.link.next) list_del(&r.link);
        if (current->signal_pending) return -EINTR;
    }
}

// The id goes first, so a woken sender no longer finds the queue and returns -EIDRM. Receivers
// learn the same from their result and do not touch the queue again.
extern "C" void msg_queue_destroy(int id) {
    auto q = queue_of(ipc_remove_id(&msg_id_table, id));
    list_link* l = q->receivers.next;
    while (l != &q->receivers) {
        list_link* next = l->next;
        auto r = list_entry(l, msg_receiver_entry, link);
        r->link.next = nullptr;
        r->result = msg_error(-EIDRM);
        wake_up_process(r->task);
        l = next;
    }
    msg_wake_senders(q, true);
    l = q->messages.next;
    while (l != &q->messages) {
        list_link* next = l->next;
        msg_free(list_entry(l, queued_message, link));
        __atomic_sub_fetch(&msg_total_count, 1, __ATOMIC_SEQ_CST);
        l = next;
    }
    // The bytes are taken off in one step, which is why the loop above lowers only the count.
    __atomic_sub_fetch(&msg_total_bytes, int(q->cbytes), __ATOMIC_SEQ_CST);
    kfree(q);
}
