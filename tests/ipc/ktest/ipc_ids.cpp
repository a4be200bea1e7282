// Identifier tables: slots, sequence numbers, growth under a changed limit, key lookup by the
// get calls, stale ids, and the permission test.
#include "tests/ipc/ktest/ipc_fixture.h"

namespace {

// Checks the identifier tables at two levels. The first tests call the table functions directly on
// a private table, where each object is a bare permission record, so index, sequence number,
// in_use, max_id and size can be read after each step. The later ones go through the system calls
// and see the same rules as ids and error codes. An id is sequence times 32768 plus index: the
// index finds the slot, and the sequence tells a new object from an earlier one there. Tests that
// lower a shared limit or change the current task's ids do so after declaring an ipc_caller.
struct local_table {
    ipc_id_table t{};
    ipc_perm_record objects[16]{};
    explicit local_table(int size) { ipc_init_ids(&t, size); }
    // Reads t.size at destruction, not the constructor's argument, because adding under a higher
    // limit can have replaced the entries with a larger block.
    ~local_table() { ipc_free_buffer(t.entries, 4ul * t.size); }
};

}  // namespace

KTEST(ipc, ids_take_index_and_sequence) {
    ipc_caller caller;
    local_table lt(4);
    int a = ipc_add_id(&lt.t, &lt.objects[0], 4);
    int b = ipc_add_id(&lt.t, &lt.objects[1], 4);
    KT_EXPECT_EQ(a, 0);
    KT_EXPECT_EQ(ipc_build_id(a, lt.objects[0].seq), 0);
    KT_EXPECT_EQ(b, 1);
    // Index 1 with the second sequence number, 1: 1 * 32768 + 1 = 32769.
    KT_EXPECT_EQ(ipc_build_id(b, lt.objects[1].seq), 32769);
    KT_EXPECT(ipc_remove_id(&lt.t, 0) == &lt.objects[0]);
    int c = ipc_add_id(&lt.t, &lt.objects[2], 4);
    // Index 0 is free again, but the sequence has moved on to 2, so the id is 2 * 32768 + 0 =
    // 65536 and the earlier id 0 isn't handed out again.
    KT_EXPECT_EQ(ipc_build_id(c, lt.objects[2].seq), 65536);
    KT_EXPECT_EQ(lt.t.in_use, 2);
    KT_EXPECT_EQ(lt.t.max_id, 1);
    // Removing the highest index moves max_id down past empty slots.
    ipc_remove_id(&lt.t, 32769);
    KT_EXPECT_EQ(lt.t.max_id, 0);
    ipc_remove_id(&lt.t, 65536);
    KT_EXPECT_EQ(lt.t.max_id, -1);
    KT_EXPECT_EQ(lt.t.in_use, 0);
    KT_EXPECT(ipc_lookup(&lt.t, 0) == nullptr);
    // Index 4 is the first one outside a table of 4, so the lookup has to stop at the size.
    KT_EXPECT(ipc_lookup(&lt.t, 4) == nullptr);
}

KTEST(ipc, sequence_wraps_after_65536_creations) {
    ipc_caller caller;
    local_table lt(1);
    for (int i = 0; i < 65536; ++i) {
        ipc_add_id(&lt.t, &lt.objects[0], 1);
        // Passes the bare index: from the second round on, the object's full id also carries a
        // sequence number.
        ipc_remove_id(&lt.t, 0);
    }
    ipc_add_id(&lt.t, &lt.objects[0], 1);
    // Sequences 0 to 65535 are used up, so this creation starts again at 0. The largest id is thus
    // 65535 * 32768 + 32767 = 2147483647, which still fits a signed 32-bit int.
    KT_EXPECT_EQ(lt.objects[0].seq, 0);
    ipc_remove_id(&lt.t, 0);
}

KTEST(ipc, creator_and_owner_are_the_effective_ids) {
    ipc_caller caller;
    local_table lt(2);
    // User and group differ, so a mix-up of the two would show in the four fields.
    current->euid = 501;
    current->egid = 20;
    ipc_add_id(&lt.t, &lt.objects[0], 2);
    KT_EXPECT_EQ(lt.objects[0].uid, 501);
    KT_EXPECT_EQ(lt.objects[0].cuid, 501);
    KT_EXPECT_EQ(lt.objects[0].gid, 20);
    KT_EXPECT_EQ(lt.objects[0].cgid, 20);
    ipc_remove_id(&lt.t, 0);
}

// A lowered limit leaves existing objects where they are and confines new ones below it.
KTEST(ipc, lowered_limit_confines_new_indexes) {
    ipc_caller caller;
    local_table lt(16);
    for (int i = 0; i < 10; ++i) KT_EXPECT_EQ(ipc_add_id(&lt.t, &lt.objects[i], 16), i);
    ipc_remove_id(&lt.t, 2);
    // The limit of 4 leaves indexes 0 to 3, and of these only 2 is free.
    KT_EXPECT_EQ(ipc_add_id(&lt.t, &lt.objects[10], 4), 2);
    // Indexes 10 to 15 are empty, but they lie above the limit, and 0 to 3 are all taken.
    KT_EXPECT_EQ(ipc_add_id(&lt.t, &lt.objects[11], 4), -1);
    KT_EXPECT_EQ(lt.t.size, 16);
    for (int i = 0; i < 10; ++i) ipc_remove_id(&lt.t, i);
}

KTEST(ipc, raised_limit_grows_the_table) {
    ipc_caller caller;
    local_table lt(1);
    KT_EXPECT_EQ(ipc_add_id(&lt.t, &lt.objects[0], 1), 0);
    KT_EXPECT_EQ(ipc_add_id(&lt.t, &lt.objects[1], 1), -1);
    // A limit above the current size makes the add itself grow the table from 1 to 3 entries
    // before it takes index 1.
    KT_EXPECT_EQ(ipc_add_id(&lt.t, &lt.objects[1], 3), 1);
    KT_EXPECT_EQ(lt.t.size, 3);
    KT_EXPECT(ipc_lookup(&lt.t, 0) == &lt.objects[0]);
    KT_EXPECT(ipc_lookup(&lt.t, 2) == nullptr);
    // The request is cut to 32768, the number of indexes an id has room for; a larger index would
    // run into the sequence part.
    KT_EXPECT_EQ(ipc_grow_table(&lt.t, 100000), 32768);
    KT_EXPECT_EQ(lt.t.size, 32768);
    ipc_remove_id(&lt.t, 0);
    ipc_remove_id(&lt.t, 1);
}

// Each row picks one class, owner, group or others, and compares its bits with those asked for.
// With mode 0640, cgid 8 and fsgid 8 the group class holds 4, so 0444 is granted and 0222 refused,
// unless the capability overrides.
KTEST(ipc, permission_rule) {
    ipc_caller caller;
    struct {
        u32 mode, uid, cuid, gid, cgid;
        uid_t euid;
        gid_t fsgid;
        bool cap;
        int flag;
        int want;
    } cases[] = {
        {0000, 5, 5, 9, 9, 7, 7, false, 0, 0},        // flag 0 always grants
        {0600, 5, 5, 9, 9, 5, 7, false, 0444, 0},     // owner reads
        {0600, 6, 5, 9, 9, 5, 7, false, 0666, 0},     // creator counts as owner
        {0600, 5, 6, 9, 9, 5, 7, false, 0222, 0},
        {0400, 5, 5, 9, 9, 5, 7, false, 0222, -1},    // owner without write
        {0640, 5, 5, 9, 8, 7, 8, false, 0444, 0},     // creator group reads
        {0640, 5, 5, 9, 8, 7, 9, false, 0222, -1},    // owner group cannot write
        {0640, 5, 5, 9, 8, 7, 8, true, 0222, 0},      // ... unless it may override
        {0604, 5, 5, 9, 9, 7, 7, false, 0444, 0},     // others read
        {0604, 5, 5, 9, 9, 7, 7, false, 0222, -1},
        {0066, 5, 5, 9, 9, 5, 7, false, 0444, -1},    // the owner class alone decides
        {0007, 5, 5, 9, 9, 7, 9, false, 0444, -1},    // so does the group class
        {0600, 5, 5, 9, 9, 7, 7, false, 0040, -1},    // a get's bits in any class ask
    };
    for (auto& c : cases) {
        // The record's order is key, uid, gid, cuid, cgid, mode, seq, while the table above lists
        // uid, cuid, gid, cgid. Both are plain numbers, so a swap would compile.
        ipc_perm_record r{0, c.uid, c.gid, c.cuid, c.cgid, c.mode, 0};
        current->euid = c.euid;
        current->fsgid = c.fsgid;
        // Written on each pass, so a capability granted by one row doesn't leak into the next.
        current->caps_effective = c.cap ? 1ul << CAP_IPC_OWNER : 0;
        KT_EXPECT_EQ(ipc_check_perms(&r, c.flag), c.want);
    }
}

KTEST(ipc, version_split_and_record_layouts) {
    int cmd = IPC_STAT | IPC_64;
    KT_EXPECT_EQ(ipc_split_version(&cmd), IPC_64);
    KT_EXPECT_EQ(cmd, IPC_STAT);
    // With the version flag already stripped, a second split finds none and leaves the command
    // alone.
    KT_EXPECT_EQ(ipc_split_version(&cmd), 0);
    KT_EXPECT_EQ(cmd, IPC_STAT);

    // The sequence is wider than 16 bits on purpose: the old record keeps only its low half,
    // 0x2345.
    ipc_perm_record r{-3, 1, 2, 3, 4, 0644, 0x12345};
    ipc64_perm p64{};
    ipc_perm_to_ipc64(&r, &p64);
    ipc_old_perm old{};
    ipc64_perm_to_old(&p64, &old);
    KT_EXPECT_EQ(p64.key, -3);
    KT_EXPECT_EQ(p64.seq, 0x12345);
    KT_EXPECT_EQ(old.cgid, 4);
    KT_EXPECT_EQ(old.mode, 0644);
    KT_EXPECT_EQ(old.seq, 0x2345);
}

KTEST(ipc, get_by_key) {
    ipc_caller caller;
    long a = sys_msgget(IPC_PRIVATE, 0600);
    long b = sys_msgget(IPC_PRIVATE, 0600);
    KT_EXPECT(a >= 0 && b >= 0 && a != b);
    KT_EXPECT_EQ(sys_msgget(0x4b1, 0600), -ENOENT);
    long k = sys_msgget(0x4b1, IPC_CREAT | 0600);
    KT_EXPECT(k >= 0);
    KT_EXPECT_EQ(sys_msgget(0x4b1, IPC_CREAT | 0600), k);
    KT_EXPECT_EQ(sys_msgget(0x4b1, 0), k);
    KT_EXPECT_EQ(sys_msgget(0x4b1, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
    ipc_caller::as_user(1000, 1000);
    // The caller is neither owner nor group, and mode 0600 gives others nothing, so asking for
    // read fails. The next call asks for no access and still learns the id.
    KT_EXPECT_EQ(sys_msgget(0x4b1, 0400), -EACCES);
    KT_EXPECT_EQ(sys_msgget(0x4b1, 0), k);
}

KTEST(ipc, stale_and_empty_ids) {
    ipc_caller caller;
    long old = sys_msgget(IPC_PRIVATE, 0600);
    KT_EXPECT_EQ(sys_msgctl(old, IPC_RMID, nullptr), 0);
    long fresh = sys_msgget(IPC_PRIVATE, 0600);
    // The freed slot is used again, so the two ids differ only in their sequence part.
    KT_EXPECT_EQ(fresh % IPCMNI, old % IPCMNI);
    KT_EXPECT(fresh != old);
    msqid64_ds ds;
    msg_buffer<4> m{1, {}};
    KT_EXPECT_EQ(sys_msgctl(old, IPC_STAT | IPC_64, &ds), -EIDRM);
    KT_EXPECT_EQ(sys_msgsnd(old, &m, 4, IPC_NOWAIT), -EIDRM);
    // The slot after fresh is empty, which gives EINVAL; EIDRM is for a slot that holds an object
    // with another sequence.
    KT_EXPECT_EQ(sys_msgctl(fresh + 1, IPC_STAT | IPC_64, &ds), -EINVAL);
    KT_EXPECT_EQ(sys_msgctl(-1, IPC_STAT | IPC_64, &ds), -EINVAL);
    KT_EXPECT_EQ(sys_semop(-1, nullptr, 1), -EINVAL);
    KT_EXPECT_EQ(sys_shmat(-1, nullptr, 0, nullptr), -EINVAL);
}

// msgmni lowered from 16 to 4 while queues use indexes 0 to 9.
KTEST(ipc, lowered_msgmni_gives_enospc) {
    ipc_caller caller;
    long ids[10];
    for (long& id : ids) id = sys_msgget(IPC_PRIVATE, 0600);
    // Holds only if no queue exists when the test starts, so that the ten take indexes 0 to 9.
    KT_EXPECT_EQ(ids[9] % IPCMNI, 9);
    sys_msgctl(ids[2], IPC_RMID, nullptr);
    int saved = msg_ctlmni;
    msg_ctlmni = 4;
    long again = sys_msgget(IPC_PRIVATE, 0600);
    KT_EXPECT_EQ(again % IPCMNI, 2);
    // Indexes 0 to 3 are all in use again, and the table's -1 reaches the caller as ENOSPC.
    KT_EXPECT_EQ(sys_msgget(IPC_PRIVATE, 0600), -ENOSPC);
    // The limit is a global that other tests read, so it has to be put back.
    msg_ctlmni = saved;
}
