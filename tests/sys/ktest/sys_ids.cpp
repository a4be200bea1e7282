// The identity calls: who may change which id, what follows for the capability sets, and
// the get calls' stores.
#include "sys_fixture.h"
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/user.h>

namespace {
// As an argument this value means that the id is to be left alone.
constexpr uid_t none = uid_t(-1);
// The lists below name the ids in this order: real, effective, saved, file-system.
struct ids {
    uid_t r, e, s, fs;
};
ids uids() { return {current->uid, current->euid, current->suid, current->fsuid}; }
ids gids() { return {current->gid, current->egid, current->sgid, current->fsgid}; }
bool same(ids a, ids b) { return a.r == b.r && a.e == b.e && a.s == b.s && a.fs == b.fs; }
}

KTEST(sys, setuid_without_capability_takes_only_real_or_saved_uid) {
    credentials_guard g;
    credentials_guard::become(100, 200, 300);
    current->flags &= ~PF_SUPERPRIV;
    // 200 is already the effective uid, yet it is refused: only the real 100 or the saved 300 may
    // be asked for.
    KT_EXPECT_EQ(sys_setuid(200), -EPERM);
    KT_EXPECT(same(uids(), {100, 200, 300, 200}));
    KT_EXPECT_EQ(sys_setuid(300), 0);
    // Only the effective uid moved, and the file-system uid with it; real and saved stay as they
    // were.
    KT_EXPECT(same(uids(), {100, 300, 300, 300}));
    // The flag records that a capability was used. It was cleared above, and a change allowed by
    // the saved uid must not set it.
    KT_EXPECT_EQ(current->flags & PF_SUPERPRIV, 0u);
}

KTEST(sys, root_setuid_drops_capabilities_unless_kept) {
    struct {
        unsigned keep;
        unsigned long permitted_after, effective_after;
    } cases[] = {{0, 0, 0}, {1, ~0ul, 0}};
    for (auto& c : cases) {
        // The guard sits inside the loop so that the second case starts from the restored ids,
        // user record and capabilities, not from uid 500.
        credentials_guard g;
        task_struct* t = current;
        t->uid = t->euid = t->suid = t->fsuid = 0;
        t->caps_permitted = ~0ul;
        t->caps_effective = ~0ul;
        t->keep_capabilities = c.keep;
        t->flags &= ~PF_SUPERPRIV;
        KT_EXPECT_EQ(sys_setuid(500), 0);
        KT_EXPECT(same(uids(), {500, 500, 500, 500}));
        KT_EXPECT_EQ(t->caps_permitted, c.permitted_after);
        // Keeping capabilities saves the permitted set only; the effective one is emptied in both
        // cases.
        KT_EXPECT_EQ(t->caps_effective, c.effective_after);
        KT_EXPECT(t->flags & PF_SUPERPRIV);
        // The real uid moved to the record of uid 500.
        KT_EXPECT(t->user && t->user->uid == 500);
        // The caller is the one process counted on this record. The guard takes it off again when
        // it puts the old user back.
        KT_EXPECT_EQ(t->user->processes, 1);
    }
}

KTEST(sys, effective_root_again_restores_effective_from_permitted) {
    credentials_guard g;
    task_struct* t = current;
    t->uid = t->euid = t->suid = t->fsuid = 0;
    t->caps_permitted = 0xff;
    t->caps_effective = 0xff;
    // The real uid stays 0, so the permitted set survives; the effective one does not.
    KT_EXPECT_EQ(sys_setreuid(none, 1000), 0);
    // The new effective uid 1000 differs from the real uid 0, so the saved uid takes it as well.
    KT_EXPECT(same(uids(), {0, 1000, 1000, 1000}));
    KT_EXPECT_EQ(t->caps_effective, 0u);
    KT_EXPECT_EQ(t->caps_permitted, 0xffu);
    // The effective set is empty by now, so this passes because 0 is still the real uid. For the
    // same reason the saved uid stays 1000.
    KT_EXPECT_EQ(sys_setreuid(none, 0), 0);
    KT_EXPECT(same(uids(), {0, 0, 1000, 0}));
    KT_EXPECT_EQ(t->caps_effective, 0xffu);
}

KTEST(sys, setreuid_rules_and_saved_uid) {
    // The saved uid takes the new effective one if a real uid is given or if the effective one
    // differs from the old real one. From {10, 20, 30}, asking for (20, 10) gives saved 10 because
    // a real uid is set; (none, 10) keeps 30. The saved uid 30 may become effective but not real.
    struct {
        ids before;
        uid_t r, e;
        long result;
        ids after;
    } cases[] = {
        {{10, 20, 30, 20}, 20, 10, 0, {20, 10, 10, 10}},     // swap: saved follows effective
        {{10, 20, 30, 20}, none, 30, 0, {10, 30, 30, 30}},   // effective differs from real
        {{10, 20, 30, 20}, none, 10, 0, {10, 10, 30, 10}},   // back to the real uid: saved kept
        {{10, 20, 30, 20}, 30, none, -EPERM, {10, 20, 30, 20}},  // saved is no real uid
        {{10, 20, 30, 20}, none, 40, -EPERM, {10, 20, 30, 20}},
        {{10, 20, 30, 20}, none, none, 0, {10, 20, 30, 20}},
    };
    for (auto& c : cases) {
        credentials_guard g;
        // The file-system uid is not taken from the row: become sets it to the effective uid, so
        // each row has to list it that way.
        credentials_guard::become(c.before.r, c.before.e, c.before.s);
        KT_EXPECT_EQ(sys_setreuid(c.r, c.e), c.result);
        KT_EXPECT(same(uids(), c.after));
    }
}

KTEST(sys, setresuid_any_of_three_and_unchanged_fsuid_follows_effective) {
    credentials_guard g;
    credentials_guard::become(10, 20, 30);
    // A file-system uid that has drifted from the effective one is pulled back to 20 even by a
    // call that changes no id.
    current->fsuid = 77;
    KT_EXPECT_EQ(sys_setresuid(none, none, none), 0);
    KT_EXPECT(same(uids(), {10, 20, 30, 20}));
    // Each new id is one of the three held before the call, so the ids can trade places without a
    // capability.
    KT_EXPECT_EQ(sys_setresuid(30, 10, 20), 0);
    KT_EXPECT(same(uids(), {30, 10, 20, 10}));
    KT_EXPECT_EQ(sys_setresuid(none, 99, none), -EPERM);
    KT_EXPECT(same(uids(), {30, 10, 20, 10}));
    uid_t r = 1, e = 1, s = 1;
    KT_EXPECT_EQ(sys_getresuid(&r, &e, &s), 0);
    KT_EXPECT(r == 30 && e == 10 && s == 20);
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(sys_getresuid(&r, &e, reinterpret_cast<uid_t*>(0xc0000000)), -EFAULT);
}

KTEST(sys, setfsuid_refused_returns_current_and_changes_nothing) {
    credentials_guard g;
    credentials_guard::become(10, 20, 30);
    // The call has no error answer. Refused or granted, it returns the previous value 20, so only
    // fsuid itself tells the two apart.
    KT_EXPECT_EQ(sys_setfsuid(99), 20);
    KT_EXPECT_EQ(current->fsuid, 20u);
    KT_EXPECT_EQ(sys_setfsuid(30), 20);
    KT_EXPECT_EQ(current->fsuid, 30u);
    // The gids were not touched by become, so the answer is compared with whatever fsgid the task
    // has.
    KT_EXPECT_EQ(sys_setfsgid(99), long(current->fsgid));
}

KTEST(sys, setfsuid_moves_file_system_capabilities) {
    credentials_guard g;
    task_struct* t = current;
    t->uid = t->euid = t->suid = t->fsuid = 0;
    t->caps_permitted = 0xff;
    t->caps_effective = 0xff;
    KT_EXPECT_EQ(sys_setfsuid(5), 0);
    // Leaving file-system uid 0 takes away the low five bits: 0xff & ~0x1f is 0xe0. Going back to
    // 0 restores them, as the permitted set still holds them.
    KT_EXPECT_EQ(t->caps_effective, 0xe0u);
    KT_EXPECT_EQ(sys_setfsuid(0), 5);
    KT_EXPECT_EQ(t->caps_effective, 0xffu);
}

KTEST(sys, gid_calls_with_and_without_capability) {
    {
        credentials_guard g;
        current->gid = 1, current->egid = 2, current->sgid = 3;
        current->caps_effective = 0;
        // 2 is only the effective gid; as with uids, the real or the saved one is needed.
        KT_EXPECT_EQ(sys_setgid(2), -EPERM);
        KT_EXPECT_EQ(sys_setgid(3), 0);
        KT_EXPECT(same(gids(), {1, 3, 3, 3}));
        // A real gid is given, so the saved gid follows the new effective one and becomes 1.
        KT_EXPECT_EQ(sys_setregid(3, 1), 0);
        KT_EXPECT(same(gids(), {3, 1, 1, 1}));
        KT_EXPECT_EQ(sys_setresgid(none, 7, none), -EPERM);
        KT_EXPECT_EQ(sys_setresgid(1, 3, none), 0);
        KT_EXPECT(same(gids(), {1, 3, 1, 3}));
        gid_t r, e, s;
        KT_EXPECT_EQ(sys_getresgid(&r, &e, &s), 0);
        KT_EXPECT(r == 1 && e == 3 && s == 1);
    }
    {
        // The first guard has put the capabilities back, so any gid is allowed here, all four ids
        // change, and the use of the privilege is marked in the flags.
        credentials_guard g;
        current->gid = 1, current->egid = 2, current->sgid = 3;
        current->flags &= ~PF_SUPERPRIV;
        KT_EXPECT_EQ(sys_setgid(50), 0);
        KT_EXPECT(same(gids(), {50, 50, 50, 50}));
        KT_EXPECT(current->flags & PF_SUPERPRIV);
    }
}

KTEST(sys, groups_size_rules_and_membership) {
    credentials_guard g;
    gid_t list[33] = {};
    for (int i = 0; i < 33; ++i) list[i] = gid_t(100 + i);
    KT_EXPECT_EQ(sys_setgroups(33, list), -EINVAL);
    KT_EXPECT_EQ(sys_setgroups(3, list), 0);
    // A size of 0 asks for the count alone, and the list is not touched.
    KT_EXPECT_EQ(sys_getgroups(0, nullptr), 3);
    KT_EXPECT_EQ(sys_getgroups(2, list), -EINVAL);
    KT_EXPECT_EQ(sys_getgroups(-1, list), -EINVAL);
    // The zeroed fourth slot shows that no more than the three groups are stored.
    gid_t out[4] = {};
    KT_EXPECT_EQ(sys_getgroups(4, out), 3);
    KT_EXPECT(out[0] == 100 && out[2] == 102 && out[3] == 0);
    // Two different ids tell the checks apart: in_group_p looks at the file-system gid and
    // in_egroup_p at the effective one. Both also search the group list.
    current->fsgid = 7;
    current->egid = 8;
    KT_EXPECT(in_group_p(101) && in_group_p(7) && !in_group_p(8));
    KT_EXPECT(in_egroup_p(102) && in_egroup_p(8) && !in_egroup_p(7));

    // A faulting list leaves the groups as they were.
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(sys_setgroups(2, reinterpret_cast<gid_t*>(0x7ffffffc)), -EFAULT);
    KT_EXPECT_EQ(current->group_count, 3);
    current->caps_effective = 0;
    // Both the size and the capability are wrong here, and -EPERM wins: the capability is checked
    // first.
    KT_EXPECT_EQ(sys_setgroups(33, list), -EPERM);
}
