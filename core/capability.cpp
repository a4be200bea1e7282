// The capability sets seen from user space: capget and capset, and the bounding set that
// exec applies.
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

// Reads and replaces the capability sets of tasks on behalf of user space, and holds the bounding
// set, which starts with every bit but CAP_SETPCAP. Both calls go through header_read for the
// version and pid, then exchange one cap_data record; sys_capset applies it through caps_set only
// after all checks have passed.
extern "C" constinit unsigned long cap_bset = ~(1ul << CAP_SETPCAP);

// The records capget and capset exchange with user space.
struct cap_header {
    u32 version;
    s32 pid;
};
struct cap_data {
    u32 effective, permitted, inheritable;
};
static_assert(sizeof(cap_data) == 12);

namespace {

constexpr u32 capability_version = 0x19980330;

// The version is checked first; a wrong one is answered with the one this kernel knows.
int header_read(cap_header* user, pid_t* pid) {
    u32 version;
    if (user_read_value(version, &user->version)) return -EFAULT;
    if (version != capability_version) {
        if (user_write_value(capability_version, &user->version)) return -EFAULT;
        return -EINVAL;
    }
    s32 value;
    if (user_read_value(value, &user->pid)) return -EFAULT;
    *pid = value;
    return 0;
}

void caps_set(task_struct* t, const cap_data& c) {
    t->caps_effective = c.effective;
    t->caps_inheritable = c.inheritable;
    t->caps_permitted = c.permitted;
}

}  // namespace

extern "C" long sys_capget(cap_header* header, cap_data* data) {
    pid_t pid;
    if (int error = header_read(header, &pid)) return error;
    if (pid < 0) return -EINVAL;
    task_struct* t = current;
    if (pid && pid != t->pid) {
        t = pid_task_lookup(pid);
        if (!t) return -ESRCH;
    }
    cap_data c = {u32(t->caps_effective), u32(t->caps_permitted), u32(t->caps_inheritable)};
    return user_write_block(data, &c, sizeof c) ? -EFAULT : 0;
}

extern "C" long sys_capset(cap_header* header, const cap_data* data) {
    pid_t pid;
    if (int error = header_read(header, &pid)) return error;
    // Only pid 0 avoids this check; a caller that names its own pid needs the capability too.
    if (pid && !capable(CAP_SETPCAP)) return -EPERM;
    cap_data c;
    if (user_read_block(&c, data, sizeof c)) return -EFAULT;
    task_struct* self = current;
    task_struct* target = self;
    if (pid > 0 && pid != self->pid) {
        target = pid_task_lookup(pid);
        if (!target) return -ESRCH;
    }
    // For a negative pid the target is still the caller, so only its own sets are the limit. With
    // 6 permitted to the caller and 1 to the target, a permitted set of 7 passes and 8 is refused.
    unsigned long mine = self->caps_permitted;
    if ((c.inheritable & ~(target->caps_inheritable | mine)) ||
        (c.permitted & ~(target->caps_permitted | mine)) || (c.effective & ~c.permitted))
        return -EPERM;
    if (pid == -1) {
        for_each_task(p) {
            if (p != self && p->pid != 1) caps_set(p, c);
        }
    } else if (pid < -1) {
        // A pid of -42 selects process group 42, the caller included if it belongs; an empty group
        // still returns 0.
        for_each_task(p) {
            if (p->process_group == -pid) caps_set(p, c);
        }
    } else {
        caps_set(target, c);
    }
    return 0;
}

EXPORT_SYMBOL(cap_bset);
