// /proc/kmsg: the kernel log read and consumed, for a log daemon. The file's mode 0400 is
// the only guard; the log routines test no rights.
#include "proc_internal.h"
#include <tavek/console.h>
#include <tavek/file_table.h>
#include <tavek/poll.h>

namespace {

int kmsg_open(inode*, file*) { return syslog_action(1, nullptr, 0); }

int kmsg_release(inode*, file*) {
    syslog_action(0, nullptr, 0);
    return 0;
}

ssize_t kmsg_read(file*, char* buffer, size_t count, loff_t*) {
    return syslog_action(2, buffer, int(count > 0x7fffffff ? 0x7fffffff : count));
}

unsigned int kmsg_poll(file* f, poll_wait_table* wait) {
    poll_wait(f, &log_readers, wait);
    return syslog_action(9, nullptr, 0) ? POLLIN | POLLRDNORM : 0;
}

}  // namespace

constexpr file_operations proc_kmsg_operations = {
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};
