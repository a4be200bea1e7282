// System V IPC: the identifier tables of the three kinds, the permission record that heads
// every IPC object, and the user layouts of that record.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <asm/semaphore.h>

struct exception_frame;

constexpr int IPCMNI = 32768;
constexpr int IPC_PRIVATE = 0;

constexpr int IPC_CREAT = 0x200;
constexpr int IPC_EXCL = 0x400;
constexpr int IPC_NOWAIT = 0x800;
constexpr int IPC_RMID = 0;
constexpr int IPC_SET = 1;
constexpr int IPC_STAT = 2;
constexpr int IPC_INFO = 3;
constexpr int IPC_64 = 0x100;
// The requested-mode arguments of ipc_check_perms.
constexpr int IPC_PERM_READ = 0444;
constexpr int IPC_PERM_WRITE = 0222;
constexpr int IPC_PERM_BOTH = 0666;

struct ipc_perm_record {
    s32 key;
    u32 uid, gid;
    u32 cuid, cgid;
    u32 mode;
    u32 seq;
};
static_assert(sizeof(ipc_perm_record) == 28);

struct ipc64_perm {
    s32 key;
    u32 uid, gid, cuid, cgid, mode, seq;
    u32 reserved[5];
};
static_assert(sizeof(ipc64_perm) == 48);

struct ipc_old_perm {
    s32 key;
    u32 uid, gid, cuid, cgid, mode;
    u16 seq;
    u16 pad;
};
static_assert(sizeof(ipc_old_perm) == 28);

struct ipc_id_table {
    int size;
    int in_use;
    int max_id;
    u16 seq;
    u16 seq_max;
    semaphore table_sem;
    u32 entries_lock;
    ipc_perm_record** entries;
};

inline int ipc_build_id(int index, u32 seq) { return int(seq) * IPCMNI + index; }
// The sequence part of an id must be the object's, else the object was replaced.
inline bool ipc_seq_stale(const ipc_perm_record* p, int id) { return u32(id / IPCMNI) != p->seq; }

extern "C" {
extern ipc_id_table msg_id_table, sem_id_table, shm_id_table;

void ipc_boot_init();
void ipc_init_ids(ipc_id_table* table, int size);
int ipc_find_key(ipc_id_table* table, s32 key);
int ipc_grow_table(ipc_id_table* table, int wanted);
int ipc_add_id(ipc_id_table* table, ipc_perm_record* object, int limit);
ipc_perm_record* ipc_remove_id(ipc_id_table* table, int id);
ipc_perm_record* ipc_lookup(ipc_id_table* table, int id);
int ipc_check_perms(const ipc_perm_record* record, int flag);
// The record a stat call reads, with the caller's read access checked. By slot (MSG_STAT,
// SHM_STAT) id is an index from 0 to the highest in use and *result becomes the identifier;
// otherwise (IPC_STAT) id is an identifier and *result 0. Null, with the error in *error,
// for an empty or out-of-range slot, an unknown, removed or unreadable object.
ipc_perm_record* ipc_stat_lookup(ipc_id_table* table, long id, bool by_slot, long* result, int* error);
void ipc_perm_to_ipc64(const ipc_perm_record* in, ipc64_perm* out);
void ipc64_perm_to_old(const ipc64_perm* in, ipc_old_perm* out);
int ipc_split_version(int* command);
void* ipc_alloc_buffer(unsigned long bytes);
void ipc_free_buffer(void* buffer, unsigned long bytes);

// The producer rule of the /proc/sysvipc files; line(object, index, out) writes one object's line.
int ipc_proc_produce(ipc_id_table* table, const char* header,
                     int (*line)(ipc_perm_record* object, int index, char* out), char* page, char** start,
                     long offset, int count, int* eof);

// The multiplexer of slot 117.

void msg_boot_init();
void sem_boot_init();
void shm_boot_init();
}
