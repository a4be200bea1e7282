// The identifier tables shared by message queues, semaphore sets and shared-memory segments:
// slots, keys, sequence numbers and the permission test.
#include <tavek/ipc.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/vmalloc.h>
#include <tavek/sched.h>
#include <tavek/user.h>
#include <tavek/capability.h>


extern "C" {
// These start as constant zeros with no constructor to run; a table is usable only after
// ipc_init_ids has set its semaphore and slots.
constinit ipc_id_table msg_id_table{};
constinit ipc_id_table sem_id_table{};
constinit ipc_id_table shm_id_table{};
}

extern "C" void ipc_boot_init() {
    sem_boot_init();
    msg_boot_init();
    shm_boot_init();
}

// The size alone picks the allocator: 4096 bytes come from kmalloc, 4097 from vmalloc.
// ipc_free_buffer repeats the test, so it must be given the same byte count or it would release
// the buffer to the wrong allocator.
extern "C" void* ipc_alloc_buffer(unsigned long bytes) {
    if (bytes > 4096) return vmalloc(bytes);
    return kmalloc(bytes, gfp_kernel);
}

extern "C" void ipc_free_buffer(void* buffer, unsigned long bytes) {
    if (bytes > 4096)
        vfree(buffer);
    else
        kfree(buffer);
}

extern "C" void ipc_init_ids(ipc_id_table* table, int size) {
    sema_init(&table->table_sem, 1);
    table->seq_max = 0xffff;
    // A slot index must stay below IPCMNI, because lookups recover it as the identifier modulo
    // IPCMNI.
    if (size > IPCMNI) size = IPCMNI;
    if (size < 0) size = 0;
    table->size = size;
    table->in_use = 0;
    // With -1 the scans that run up to max_id do no steps on an empty table.
    table->max_id = -1;
    table->seq = 0;
    table->entries_lock = 0;
    table->entries = static_cast<ipc_perm_record**>(ipc_alloc_buffer(sizeof(ipc_perm_record*) * size));
    if (!table->entries) {
        printk("<3>ipc_init_ids() failed, ipc service disabled.\n");
        table->size = 0;
        return;
    }
    for (int i = 0; i < size; ++i) table->entries[i] = nullptr;
}

// Returns a slot index, not an identifier, or -1 when no object has the key.
extern "C" int ipc_find_key(ipc_id_table* table, s32 key) {
    for (int i = 0; i <= table->max_id; ++i) {
        ipc_perm_record* p = table->entries[i];
        if (p && p->key == key) return i;
    }
    return -1;
}

// Returns how many slots the caller may use, and never shrinks the array. With 128 slots and n =
// 32 the answer is 32, which confines ipc_add_id to the first 32. If memory runs out, the old size
// is returned and free slots there can still be used.
extern "C" int ipc_grow_table(ipc_id_table* table, int n) {
    if (n > IPCMNI) n = IPCMNI;
    if (n <= table->size) return n;
    auto fresh = static_cast<ipc_perm_record**>(ipc_alloc_buffer(sizeof(ipc_perm_record*) * n));
    if (!fresh) return table->size;
    int old = table->size;
    for (int i = 0; i < old; ++i) fresh[i] = table->entries[i];
    for (int i = old; i < n; ++i) fresh[i] = nullptr;
    ipc_perm_record** previous = table->entries;
    table->entries_lock = 1;
    table->entries = fresh;
    table->entries_lock = 0;
    if (previous) ipc_free_buffer(previous, sizeof(ipc_perm_record*) * old);
    // The size rises only once the larger array is in place, so an index below size fits the
    // current array. The old array is freed above with its old count, to match its allocation.
    table->size = n;
    return n;
}

// Takes the lowest free slot and returns its index, or -1 when the first limit slots are full. The
// caller's effective ids become both owner and creator.
extern "C" int ipc_add_id(ipc_id_table* table, ipc_perm_record* object, int limit) {
    int size = ipc_grow_table(table, limit);
    int index = 0;
    while (index < size && table->entries[index]) ++index;
    if (index >= size) return -1;
    table->in_use++;
    if (index > table->max_id) table->max_id = index;
    object->uid = object->cuid = current->euid;
    object->gid = object->cgid = current->egid;
    object->seq = table->seq;
    // Each added object takes the next sequence number, with 0 following seq_max. If slot 0 is
    // freed and refilled, its new object has another number, and that is how ipc_seq_stale can
    // tell an old identifier from the current one.
    table->seq = table->seq >= table->seq_max ? 0 : u16(table->seq + 1);
    table->entries[index] = object;
    return index;
}

// The identifier must belong to a filled slot; an empty one stops the kernel through BUG_ON. The
// sequence number is not compared, so callers check it beforehand.
extern "C" ipc_perm_record* ipc_remove_id(ipc_id_table* table, int id) {
    int index = id % IPCMNI;
    BUG_ON(index >= table->size);
    ipc_perm_record* p = table->entries[index];
    BUG_ON(!p);
    table->entries[index] = nullptr;
    table->in_use--;
    // Removing the top object moves max_id down to the next filled slot: with 0, 3 and 7 in use,
    // removing 7 leaves 3. Removing the last object leaves -1.
    if (index == table->max_id) {
        int i = index - 1;
        while (i >= 0 && !table->entries[i]) --i;
        table->max_id = i;
    }
    return p;
}

// Finds whatever occupies the slot now, even if the identifier was issued for an earlier object.
// Callers holding a real identifier must follow up with ipc_seq_stale.
extern "C" ipc_perm_record* ipc_lookup(ipc_id_table* table, int id) {
    if (id < 0) return nullptr;
    int index = id % IPCMNI;
    if (index >= table->size) return nullptr;
    return table->entries[index];
}

extern "C" ipc_perm_record* ipc_stat_lookup(ipc_id_table* table, long id, bool by_slot, long* result,
                                            int* error) {
    *result = 0;
    *error = -EINVAL;
    // The range is tested on the full long, before the narrowing to int below. A slot index
    // carries no sequence number, so this mode skips the stale test and builds the identifier
    // instead.
    if (by_slot && (id < 0 || id > table->max_id)) return nullptr;
    ipc_perm_record* record = ipc_lookup(table, int(id));
    if (!record) return nullptr;
    if (by_slot) {
        *result = ipc_build_id(int(id), record->seq);
    } else if (ipc_seq_stale(record, int(id))) {
        *error = -EIDRM;
        return nullptr;
    }
    if (ipc_check_perms(record, IPC_PERM_READ)) {
        *error = -EACCES;
        return nullptr;
    }
    return record;
}

// Just one class applies, tried in the order owner, group, others: an owner denied by the owner
// bits is not helped by the others' bits. Failure is -1, and the caller chooses the error code.
extern "C" int ipc_check_perms(const ipc_perm_record* record, int flag) {
    int granted = int(record->mode);
    task_struct* t = current;
    if (t->euid == record->cuid || t->euid == record->uid)
        granted >>= 6;
    else if (in_group_p(record->cgid) || in_group_p(record->gid))
        granted >>= 3;
    // Folds the request into three bits, whichever class it was written for. With mode 0640, a
    // group member has 4; asking for 0200 folds to 2, which is not granted, so CAP_IPC_OWNER
    // decides.
    int requested = (flag | flag >> 3 | flag >> 6) & 7;
    if ((requested & ~granted & 7) == 0) return 0;
    return capable(CAP_IPC_OWNER) ? 0 : -1;
}

extern "C" void ipc_perm_to_ipc64(const ipc_perm_record* in, ipc64_perm* out) {
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = in->seq;
}

extern "C" void ipc64_perm_to_old(const ipc64_perm* in, ipc_old_perm* out) {
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = u16(in->seq);
}

extern "C" int ipc_split_version(int* command) {
    if (*command & IPC_64) {
        *command &= ~IPC_64;
        return IPC_64;
    }
    return 0;
}
