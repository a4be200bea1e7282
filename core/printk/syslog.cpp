// Reading and steering the kernel log from user space: the syslog call and /proc/kmsg.
#include <tavek/kernel.h>
#include <tavek/console.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include "log_ring.h"

namespace {

// The syslog reader sleeps until printk has stored something it has not consumed yet.
int wait_for_unread_text() {
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&log_readers, &wait);
    int result = 0;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (log_read_pos != log_write_pos) break;
        if (current->signal_pending) {
            result = -ERESTART_IF_ALLOWED;
            break;
        }
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&log_readers, &wait);
    return result;
}

int check_buffer(char* buf, int len) {
    if (!buf || len < 0) return -EINVAL;
    if (len && !user_range_ok(buf, unsigned(len))) return -EFAULT;
    return 0;
}

// Characters go out one at a time with interrupts enabled; printk may add more between them.
int read_and_consume(char* buf, int len) {
    int moved = 0;
    while (moved < len) {
        char c;
        {
            irq_save_guard guard;
            if (log_read_pos == log_write_pos) break;
            c = log_ring[log_read_pos & LOG_RING_MASK];
            ++log_read_pos;
        }
        (void)user_write_value(c, buf + moved);  // a fault loses this character only
        ++moved;
    }
    return moved;
}

// The newest text, oldest first; stops where printk has meanwhile overwritten the ring.
int read_recent(char* buf, int len, bool clear) {
    u32 count, limit;
    {
        irq_save_guard guard;
        count = min<u32>(min<u32>(u32(len), LOG_RING_SIZE), log_recent_count);
        if (clear) log_recent_count = 0;
        limit = log_write_pos;
    }
    u32 i = 0;
    for (; i < count; ++i) {
        u32 j = limit - 1 - i;
        char c;
        {
            irq_save_guard guard;
            if (log_write_pos - j > LOG_RING_SIZE) break;
            c = log_ring[j & LOG_RING_MASK];
        }
        (void)user_write_value(c, buf + count - 1 - i);  // as above: one character lost
    }
    if (i < count) {
        for (u32 k = 0; k < i; ++k) {
            char c;
            // The bytes were written above; a fault here loses the one character.
            (void)user_read_value(c, buf + count - i + k);
            (void)user_write_value(c, buf + k);
        }
    }
    return int(i);
}

}

extern "C" int syslog_action(int type, char* buf, int len) {
    switch (type) {
    case 0:
    case 1:
        return 0;
    case 2: {
        if (int err = check_buffer(buf, len)) return err;
        if (!len) return 0;
        if (int err = wait_for_unread_text()) return err;
        return read_and_consume(buf, len);
    }
    case 3:
    case 4: {
        if (int err = check_buffer(buf, len)) return err;
        if (!len) return 0;
        return read_recent(buf, len, type == 4);
    }
    case 5: {
        irq_save_guard guard;
        log_recent_count = 0;
        return 0;
    }
    case 6:
        console_level() = minimum_console_level();
        return 0;
    case 7:
        console_level() = default_console_level();
        return 0;
    case 8:
        if (len < 1 || len > 8) return -EINVAL;
        console_level() = max(len, minimum_console_level());
        return 0;
    case 9: {
        irq_save_guard guard;
        return int(log_write_pos - log_read_pos);
    }
    default:
        return -EINVAL;
    }
}

extern "C" long sys_syslog(int type, char* buf, int len) {
    if (type != 3 && !capable(CAP_SYS_ADMIN)) return -EPERM;
    return syslog_action(type, buf, len);
}
