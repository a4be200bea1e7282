// Resource limits and usage: the limit pairs, the usage record, process times and the
// file-creation mask.
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/fs_struct.h>
#include <tavek/errno.h>
#include <tavek/timer.h>
#include <tavek/time.h>
#include <asm/uaccess.h>

namespace {

// Reads and changes the current task's limits, and reports its fault counts and processor time.
// Each call checks its arguments, works on a kernel copy or directly on the task record, and moves
// data to or from the caller with the user block copies, whose failure becomes -EFAULT. Times are
// kept in ticks and turned into seconds and microseconds just before they are copied out.
constexpr unsigned long open_file_ceiling = 1048576;
constexpr int usage_words = 18;

void ticks_to_timeval(unsigned long ticks, unsigned long* pair) {
    pair[0] = ticks / HZ;
    // With HZ at 100, 250 ticks give 2 seconds and 50 * 10000 = 500000 microseconds.
    pair[1] = (ticks % HZ) * (1000000 / HZ);
}

}  // namespace

extern "C" long sys_getrlimit(unsigned int resource, rlimit* pair) {
    if (resource >= RLIM_NLIMITS) return -EINVAL;
    return user_write_block(pair, &current->limits[resource], sizeof(rlimit)) ? -EFAULT : 0;
}

extern "C" long sys_old_getrlimit(unsigned int resource, rlimit* pair) {
    if (resource >= RLIM_NLIMITS) return -EINVAL;
    rlimit value = current->limits[resource];
    // Larger values, such as an unlimited one, are reported as the largest signed 32-bit number;
    // the stored limit stays as it is.
    if (value.rlim_cur > 0x7fffffff) value.rlim_cur = 0x7fffffff;
    if (value.rlim_max > 0x7fffffff) value.rlim_max = 0x7fffffff;
    return user_write_block(pair, &value, sizeof value) ? -EFAULT : 0;
}

extern "C" long sys_setrlimit(unsigned int resource, const rlimit* pair) {
    if (resource >= RLIM_NLIMITS) return -EINVAL;
    rlimit fresh;
    if (user_read_block(&fresh, pair, sizeof fresh)) return -EFAULT;
    // A soft limit above its own hard limit would be a ceiling that does not hold.
    if (fresh.rlim_cur > fresh.rlim_max) return -EINVAL;
    rlimit* old = &current->limits[resource];
    // Lowering either value needs no capability. With an old hard limit of 1024, the pair 512,2048
    // needs it, while 1024,1024 does not.
    if ((fresh.rlim_cur > old->rlim_max || fresh.rlim_max > old->rlim_max) &&
        !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    // This ceiling holds even for a caller with the capability.
    if (resource == RLIMIT_NOFILE &&
        (fresh.rlim_cur > open_file_ceiling || fresh.rlim_max > open_file_ceiling))
        return -EPERM;
    *old = fresh;
    return 0;
}

// who 0: the task; -1: its waited-for children; anything else: both together (wait4).
static int getrusage(task_struct* p, int who, void* record) {
    // Zeroed because the whole array is copied out and just words 0 to 3 and 8 to 10 are filled;
    // the rest would otherwise expose stack contents.
    unsigned long words[usage_words] = {};
    unsigned long user, system, minor, major, swaps;
    if (who == 0) {
        user = p->user_ticks, system = p->system_ticks;
        minor = p->minor_faults, major = p->major_faults, swaps = p->swaps;
    } else if (who == -1) {
        user = p->child_user_ticks, system = p->child_system_ticks;
        minor = p->child_minor_faults, major = p->child_major_faults, swaps = p->child_swaps;
    } else {
        user = p->user_ticks + p->child_user_ticks;
        system = p->system_ticks + p->child_system_ticks;
        minor = p->minor_faults + p->child_minor_faults;
        major = p->major_faults + p->child_major_faults;
        swaps = p->swaps + p->child_swaps;
    }
    ticks_to_timeval(user, &words[0]);
    ticks_to_timeval(system, &words[2]);
    words[8] = minor;
    words[9] = major;
    words[10] = swaps;
    return user_write_block(record, words, sizeof words) ? -EFAULT : 0;
}

extern "C" long sys_getrusage(int who, void* record) {
    if (who != 0 && who != -1) return -EINVAL;
    return getrusage(current, who, record);
}

extern "C" long sys_times(void* record) {
    // A null record is accepted: the caller just wants the tick count.
    if (record) {
        task_struct* t = current;
        tms_record times = {t->user_ticks, t->system_ticks, t->child_user_ticks,
                            t->child_system_ticks};
        if (user_write_block(record, &times, sizeof times)) return -EFAULT;
    }
    return long(jiffies);
}

extern "C" long sys_umask(int mask) {
    // The exchange stores the new mask and fetches the old one in a single step. Bits above 0777
    // are dropped, so 01022 is stored as 022.
    return long(__atomic_exchange_n(&current->fs->umask, u32(mask) & 0777, __ATOMIC_SEQ_CST));
}
