// The identity calls: real, effective, saved and file-system uids and gids, supplementary
// groups, and the capability adjustments that follow a change of uid.
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/user.h>
#include <tavek/mm_struct.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

// Changes and reports the ids of the current task. sys_setuid, sys_setreuid and sys_setresuid save
// the old ids, check the request against them or the capability, let set_user do the one later
// step that can fail, store the rest, and end in adjust_caps_after_uid, which compares old with
// new. The gid calls need neither helper, as no process count or capability follows a gid here.
// The dump flag is cleared before a changed effective id is stored.
constexpr uid_t unchanged = uid_t(-1);

// A task whose identity changed must not leave a core file or be traced by its old owner.
void forget_dumpable() {
    if (current->mm) current->mm->dumpable = 0;
    // The fence keeps the cleared flag ahead of the id stores that follow, so a CPU reading in
    // matching order cannot meet the new ids with the old flag.
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

int set_user(uid_t new_ruid, bool dumpclear) {
    // The record is obtained before anything is touched, so a failure leaves the task, its uid and
    // both process counts as they were.
    user_struct* fresh = user_struct_get(new_ruid);
    if (!fresh) return -EAGAIN;
    task_struct* t = current;
    user_struct* old = t->user;
    if (old) __atomic_sub_fetch(&old->processes, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&fresh->processes, 1, __ATOMIC_SEQ_CST);
    if (dumpclear) forget_dumpable();
    t->uid = new_ruid;
    t->user = fresh;
    // The old record is let go only once t->user points to the new one.
    user_struct_put(old);
    return 0;
}

// Must run after the new ids are stored, as it reads them from the task. Going from 0/0/0 to
// 1000/1000/1000 clears both sets; going to 0/1000/0 clears only the effective set, so it can be
// regained from the permitted one.
void adjust_caps_after_uid(uid_t old_ruid, uid_t old_euid, uid_t old_suid) {
    if (securebits & SECURE_NO_SETUID_FIXUP) return;
    task_struct* t = current;
    // keep_capabilities spares the permitted set here, but the next test still clears the
    // effective set when the effective uid leaves 0.
    if ((old_ruid == 0 || old_euid == 0 || old_suid == 0) && t->uid && t->euid && t->suid &&
        !t->keep_capabilities) {
        t->caps_permitted = 0;
        t->caps_effective = 0;
    }
    if (old_euid == 0 && t->euid != 0) t->caps_effective = 0;
    if (old_euid != 0 && t->euid == 0) t->caps_effective = t->caps_permitted;
}

template <typename Id> bool one_of(Id id, Id a, Id b, Id c) { return id == a || id == b || id == c; }

// Stops at the first failed write; values before it have already reached the caller.
template <typename Id> int store_three(Id a, Id b, Id c, Id* ua, Id* ub, Id* uc) {
    int error = user_write_value(a, ua);
    if (!error) error = user_write_value(b, ub);
    if (!error) error = user_write_value(c, uc);
    return error;
}

}  // namespace

extern "C" {
constinit unsigned long securebits = 0;
// Shown in place of ids that do not fit the 16-bit fields of old calls and file systems.
constinit int overflowuid = 65534;
constinit int overflowgid = 65534;
// Kept apart from the pair above because the "kernel" and "fs" sysctl tables each tune their own.
constinit int fs_overflowuid = 65534;
constinit int fs_overflowgid = 65534;
}

// With CAP_SETUID all four uids become uid. Without it only the effective and fs uids move, and
// only to the real or saved one: a task at 1000/1000/2000 may switch to 2000 and back.
extern "C" long sys_setuid(uid_t uid) {
    task_struct* t = current;
    uid_t old_ruid = t->uid, old_euid = t->euid, old_suid = t->suid;
    if (capable(CAP_SETUID)) {
        if (uid != old_ruid && set_user(uid, old_euid != uid) < 0) return -EAGAIN;
        t->suid = uid;
    } else if (uid != old_ruid && uid != old_suid) {
        return -EPERM;
    }
    if (old_euid != uid) forget_dumpable();
    t->euid = t->fsuid = uid;
    adjust_caps_after_uid(old_ruid, old_euid, old_suid);
    return 0;
}

extern "C" long sys_setreuid(uid_t ruid, uid_t euid) {
    task_struct* t = current;
    uid_t old_ruid = t->uid, old_euid = t->euid, old_suid = t->suid;
    uid_t new_ruid = old_ruid, new_euid = old_euid;
    if (ruid != unchanged) {
        // Unlike euid below, the real uid may not be taken from the saved one without the
        // capability.
        if (ruid != old_ruid && ruid != old_euid && !capable(CAP_SETUID)) return -EPERM;
        new_ruid = ruid;
    }
    if (euid != unchanged) {
        if (!one_of(euid, old_ruid, old_euid, old_suid) && !capable(CAP_SETUID)) return -EPERM;
        new_euid = euid;
    }
    if (new_ruid != old_ruid && set_user(new_ruid, new_euid != old_euid) < 0) return -EAGAIN;
    if (new_euid != old_euid) forget_dumpable();
    t->euid = t->fsuid = new_euid;
    // The saved uid stays only if the call merely moves to the old real uid. From 1000/0/0,
    // setreuid(-1, 1000) keeps saved uid 0 and a way back, while setreuid(1000, 1000) gives
    // 1000/1000/1000.
    if (ruid != unchanged || (euid != unchanged && euid != old_ruid)) t->suid = new_euid;
    adjust_caps_after_uid(old_ruid, old_euid, old_suid);
    return 0;
}

extern "C" long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid) {
    task_struct* t = current;
    uid_t old_ruid = t->uid, old_euid = t->euid, old_suid = t->suid;
    auto allowed = [&](uid_t id) { return id == unchanged || one_of(id, old_ruid, old_euid, old_suid); };
    if (!(allowed(ruid) && allowed(euid) && allowed(suid)) && !capable(CAP_SETUID)) return -EPERM;
    if (ruid != unchanged && ruid != old_ruid &&
        set_user(ruid, euid != unchanged && euid != old_euid) < 0)
        return -EAGAIN;
    if (euid != unchanged) {
        if (euid != old_euid) forget_dumpable();
        t->euid = euid;
    }
    // The fs uid follows the effective one even when euid is -1, which undoes an earlier
    // sys_setfsuid.
    t->fsuid = t->euid;
    if (suid != unchanged) t->suid = suid;
    adjust_caps_after_uid(old_ruid, old_euid, old_suid);
    return 0;
}

extern "C" long sys_getresuid(uid_t* ruid, uid_t* euid, uid_t* suid) {
    task_struct* t = current;
    return store_three(t->uid, t->euid, t->suid, ruid, euid, suid);
}

// Returns the old fs uid on success and refusal alike, so a caller learns the outcome only by
// calling again and comparing.
extern "C" long sys_setfsuid(uid_t uid) {
    task_struct* t = current;
    uid_t old = t->fsuid;
    if (uid == t->uid || uid == t->euid || uid == t->suid || uid == old ||
        capable(CAP_SETUID)) {
        if (uid != old) forget_dumpable();
        t->fsuid = uid;
    }
    if (!(securebits & SECURE_NO_SETUID_FIXUP)) {
        // Only the CAP_FS_MASK bits follow the fs uid, and returning to 0 restores just those
        // still permitted.
        if (old == 0 && t->fsuid != 0) t->caps_effective &= ~CAP_FS_MASK;
        if (old != 0 && t->fsuid == 0) t->caps_effective |= t->caps_permitted & CAP_FS_MASK;
    }
    return long(old);
}

extern "C" long sys_setgid(gid_t gid) {
    task_struct* t = current;
    gid_t old_egid = t->egid;
    if (capable(CAP_SETGID)) {
        if (old_egid != gid) forget_dumpable();
        t->gid = t->egid = t->sgid = t->fsgid = gid;
    } else if (gid == t->gid || gid == t->sgid) {
        if (old_egid != gid) forget_dumpable();
        t->egid = t->fsgid = gid;
    } else {
        return -EPERM;
    }
    return 0;
}

extern "C" long sys_setregid(gid_t rgid, gid_t egid) {
    task_struct* t = current;
    gid_t old_rgid = t->gid, old_egid = t->egid, old_sgid = t->sgid;
    gid_t new_rgid = old_rgid, new_egid = old_egid;
    if (rgid != unchanged) {
        if (rgid != old_rgid && rgid != old_egid && !capable(CAP_SETGID)) return -EPERM;
        new_rgid = rgid;
    }
    if (egid != unchanged) {
        if (!one_of(egid, old_rgid, old_egid, old_sgid) && !capable(CAP_SETGID)) return -EPERM;
        new_egid = egid;
    }
    if (new_egid != old_egid) forget_dumpable();
    if (rgid != unchanged || (egid != unchanged && egid != old_rgid)) t->sgid = new_egid;
    t->fsgid = t->egid = new_egid;
    t->gid = new_rgid;
    return 0;
}

extern "C" long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid) {
    task_struct* t = current;
    gid_t old_rgid = t->gid, old_egid = t->egid, old_sgid = t->sgid;
    auto allowed = [&](gid_t id) { return id == unchanged || one_of(id, old_rgid, old_egid, old_sgid); };
    if (!(allowed(rgid) && allowed(egid) && allowed(sgid)) && !capable(CAP_SETGID)) return -EPERM;
    if (rgid != unchanged) t->gid = rgid;
    if (egid != unchanged) {
        if (egid != old_egid) forget_dumpable();
        t->egid = egid;
    }
    t->fsgid = t->egid;
    if (sgid != unchanged) t->sgid = sgid;
    return 0;
}

extern "C" long sys_getresgid(gid_t* rgid, gid_t* egid, gid_t* sgid) {
    task_struct* t = current;
    return store_three(t->gid, t->egid, t->sgid, rgid, egid, sgid);
}

extern "C" long sys_setfsgid(gid_t gid) {
    task_struct* t = current;
    gid_t old = t->fsgid;
    if (gid == t->gid || gid == t->egid || gid == t->sgid || gid == old ||
        capable(CAP_SETGID)) {
        if (gid != old) forget_dumpable();
        t->fsgid = gid;
    }
    return long(old);
}

extern "C" long sys_getgroups(int size, gid_t* list) {
    task_struct* t = current;
    if (size < 0) return -EINVAL;
    int n = t->group_count;
    // Size 0 asks for the count alone; a nonzero size too small for the whole set is refused, not
    // filled in part.
    if (size == 0) return n;
    if (size < n) return -EINVAL;
    if (user_write_block(list, t->groups, sizeof(gid_t) * unsigned(n))) return -EFAULT;
    return n;
}

extern "C" long sys_setgroups(int count, const gid_t* list) {
    if (!capable(CAP_SETGID)) return -EPERM;
    // The cast catches negative counts too, as -1 becomes 4294967295. The limit also bounds the
    // copy into fresh; a count of 0 empties the set.
    if (unsigned(count) > NGROUPS) return -EINVAL;
    // Copied aside first, so that a fault leaves the old groups in place.
    gid_t fresh[NGROUPS];
    if (user_read_block(fresh, list, sizeof(gid_t) * unsigned(count))) return -EFAULT;
    task_struct* t = current;
    for (int i = 0; i < count; ++i) t->groups[i] = fresh[i];
    t->group_count = count;
    return 0;
}

namespace {
bool in_groups(const task_struct* t, gid_t gid) {
    for (int i = 0; i < t->group_count; ++i)
        if (t->groups[i] == gid) return true;
    return false;
}
}

// Tests the fs gid, which sys_setfsgid can move apart from the effective gid that in_egroup_p
// tests.
extern "C" int in_group_p(gid_t gid) { return gid == current->fsgid || in_groups(current, gid); }
extern "C" int in_egroup_p(gid_t gid) { return gid == current->egid || in_groups(current, gid); }

EXPORT_SYMBOL(securebits);
EXPORT_SYMBOL(fs_overflowuid);
EXPORT_SYMBOL(fs_overflowgid);
EXPORT_SYMBOL(in_group_p);
EXPORT_SYMBOL(in_egroup_p);
