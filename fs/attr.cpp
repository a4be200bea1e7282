// Attribute changes: the rights a change needs, the generic update of the inode, and the
// one entry every change of the system calls and the kernel passes through.
#include <tavek/attr.h>
#include <asm/pgtable.h>
#include <tavek/capability.h>
#include <tavek/dcache.h>
#include <tavek/dnotify.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/time.h>

// Carries an attribute change from request to inode. notify_change fills in the times, then either
// hands the change to the filesystem's setattr or runs inode_change_ok followed by inode_setattr,
// and tells dnotify if it succeeded. The ac_valid bits say which fields count, and they steer the
// checks, the update and the events alike. inode_setattr checks no ownership itself, so the rights
// check has to come first.
int inode_change_ok(inode* i, inode_attr_change* change) {
    u32 valid = change->ac_valid;
    if (valid & CHG_FORCE) return 0;
    bool owner = current->fsuid == i->i_uid;
    if ((valid & CHG_UID) && (!owner || change->ac_uid != i->i_uid) && !capable(CAP_CHOWN))
        return -EPERM;
    // Only the owner may give a file to another of its groups.
    if ((valid & CHG_GID) &&
        (!owner || (!in_group_p(change->ac_gid) && change->ac_gid != i->i_gid)) &&
        !capable(CAP_CHOWN))
        return -EPERM;
    if (valid & CHG_MODE) {
        if (!owner && !capable(CAP_FOWNER)) return -EPERM;
        gid_t group = (valid & CHG_GID) ? change->ac_gid : i->i_gid;
        // Alters the caller's change instead of failing: someone outside the group who asks for
        // 02755 gets 0755. The group tested is the new one if it changes in the same call.
        if (!in_group_p(group) && !capable(CAP_FSETID)) change->ac_mode &= u16(~S_ISGID);
    }
    if ((valid & (CHG_ATIME_SET | CHG_MTIME_SET)) && !owner && !capable(CAP_FOWNER))
        return -EPERM;
    return 0;
}

int inode_setattr(inode* i, inode_attr_change* change) {
    u32 valid = change->ac_valid;
    // Truncation can fail, so it goes first, while no other field has been touched.
    if (valid & CHG_SIZE) {
        int error = vmtruncate(i, change->ac_size);
        if (error) return error;
    }
    if (valid & CHG_UID) i->i_uid = change->ac_uid;
    if (valid & CHG_GID) i->i_gid = change->ac_gid;
    if (valid & CHG_ATIME) i->i_atime = change->ac_atime;
    if (valid & CHG_MTIME) i->i_mtime = change->ac_mtime;
    if (valid & CHG_CTIME) i->i_ctime = change->ac_ctime;
    if (valid & CHG_MODE) {
        i->i_mode = change->ac_mode;
        // Tests the group already stored above, so a change of group and mode together is judged
        // by the new group.
        if (!in_group_p(i->i_gid) && !capable(CAP_FSETID)) i->i_mode &= u16(~S_ISGID);
    }
    mark_inode_dirty(i);
    return 0;
}

u32 setattr_events(u32 valid) {
    u32 events = 0;
    if (valid & (CHG_UID | CHG_GID | CHG_MODE)) events |= NOTIFY_ATTRIB;
    if (valid & CHG_SIZE) events |= NOTIFY_MODIFY;
    // Both times together count as an attribute change, while one alone looks like a read or a
    // write of the file.
    if ((valid & (CHG_ATIME | CHG_MTIME)) == (CHG_ATIME | CHG_MTIME))
        events |= NOTIFY_ATTRIB;
    else if (valid & CHG_ATIME)
        events |= NOTIFY_ACCESS;
    else if (valid & CHG_MTIME)
        events |= NOTIFY_MODIFY;
    return events;
}

int notify_change(dentry* d, inode_attr_change* change) {
    inode* i = d->d_inode;
    if (!i) BUG();
    time_t now = xtime.tv_sec;
    change->ac_ctime = now;
    // Times not given explicitly become the current time. Filling them in is harmless when their
    // bits are clear, because inode_setattr then ignores them.
    if (!(change->ac_valid & CHG_ATIME_SET)) change->ac_atime = now;
    if (!(change->ac_valid & CHG_MTIME_SET)) change->ac_mtime = now;
    int error;
    // A setattr hook replaces the rights check as well as the update, so it has to do its own
    // checking.
    if (i->i_ops && i->i_ops->setattr) {
        error = i->i_ops->setattr(d, change);
    } else {
        error = inode_change_ok(i, change);
        if (!error) error = inode_setattr(i, change);
    }
    if (!error) {
        u32 events = setattr_events(change->ac_valid);
        if (events) dnotify_parent(d, events);
    }
    return error;
}

EXPORT_SYMBOL(notify_change);
EXPORT_SYMBOL(inode_change_ok);
EXPORT_SYMBOL(inode_setattr);
