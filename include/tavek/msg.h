// System V message queues: the queue record, queued messages and their user layouts.
#pragma once
#include <tavek/errno.h>
#include <tavek/ipc.h>
#include <tavek/list.h>

// Holds the kernel and user forms of message queues and the calls that move text between them. A
// sender's text is copied in as a queued_message with a chain of segments, then either linked on a
// message_queue or handed to a sleeping receiver through its entry's result field. A queue also
// lists its waiting senders and receivers, whose entries carry the task to wake. The user records
// have fixed layouts, held by the asserts after them.
struct task_struct;

constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_EXCEPT = 0x2000;
constexpr int MSG_STAT = 11;
constexpr int MSG_INFO = 12;

struct message_queue {
    ipc_perm_record perm;
    s32 stime, rtime, ctime;
    u32 cbytes, qnum, qbytes;
    s32 lspid, lrpid;
    list_link messages;
    list_link receivers;
    list_link senders;
};
static_assert(sizeof(message_queue) == 84);

struct msg_segment {
    msg_segment* next;
};

struct queued_message {
    list_link link;
    s32 type;
    u32 text_size;
    msg_segment* next_segment;
};
static_assert(sizeof(queued_message) == 20);

// A text is split over blocks of at most 4096 bytes, header included: 4076 bytes fit behind the
// 20-byte message header and 4092 behind a segment's 4-byte link. A 10000-byte text thus takes
// 4076, 4092 and 1832 bytes, the last two in segments.
constexpr u32 MSG_FIRST_PART = 4096 - sizeof(queued_message);
constexpr u32 MSG_SEGMENT_PART = 4096 - sizeof(msg_segment);

// Search modes of a receiver.
constexpr int MSG_SEARCH_ANY = 1;
constexpr int MSG_SEARCH_EQUAL = 2;
constexpr int MSG_SEARCH_NOTEQUAL = 3;
// For a negative type in msgrcv: -5 takes types 1 to 5, lowest first.
constexpr int MSG_SEARCH_LESSEQUAL = 4;

struct msg_receiver_entry {
    list_link link;
    task_struct* task;
    int mode;
    s32 type;
    u32 max_size;
    // A message handed over, or a negative error; -EAGAIN while waiting.
    queued_message* volatile result;
};

struct msg_sender_entry {
    list_link link;
    task_struct* task;
};

// User records.
struct msqid64_ds {
    ipc64_perm perm;
    // Part of the layout: without this word stime would start at 48, not 52.
    u32 reserved1;
    s32 stime;
    u32 reserved2;
    s32 rtime;
    u32 reserved3;
    s32 ctime;
    u32 cbytes, qnum, qbytes;
    s32 lspid, lrpid;
    u32 reserved4[3];
};
static_assert(sizeof(msqid64_ds) == 104);
static_assert(__builtin_offsetof(msqid64_ds, stime) == 52);
static_assert(__builtin_offsetof(msqid64_ds, lrpid) == 88);

struct msqid_old_ds {
    ipc_old_perm perm;
    u32 first, last;
    s32 stime, rtime, ctime;
    // Full 32-bit figures; the 16-bit counts after them cannot hold more than 65535.
    u32 lcbytes, lqbytes;
    u16 cbytes, qnum, qbytes, lspid, lrpid;
    u16 pad;
};
static_assert(sizeof(msqid_old_ds) == 68);
static_assert(__builtin_offsetof(msqid_old_ds, lrpid) == 64);

struct msginfo {
    s32 pool, map, max, mnb, mni, ssz, tql;
    u16 seg;
    u16 pad;
};
static_assert(sizeof(msginfo) == 32);

extern "C" {
extern int msg_ctlmax, msg_ctlmnb, msg_ctlmni;
extern int msg_total_bytes, msg_total_count;

long sys_msgget(long key, long flags);
long sys_msgsnd(long id, void* buffer, long size, long flags);
long sys_msgrcv(long id, void* buffer, long size, long type, long flags);
long sys_msgctl(long id, long command, void* buffer);

int msg_queue_create(s32 key, int flags);
queued_message* msg_copy_in(const void* user, u32 size);
int msg_copy_out(void* user, queued_message* message, u32 size);
void msg_free(queued_message* message);
bool msg_type_matches(const queued_message* message, s32 type, int mode);
void msg_wake_receivers(message_queue* queue, long result);
void msg_wake_senders(message_queue* queue, bool remove);
void msg_queue_destroy(int id);
int sysvipc_msg_read(char* page, char** start, long offset, int count, int* eof, void* data);
}

inline bool msg_is_error(const queued_message* m) { return IS_ERR(m); }
