// The quota control call: quotas are not kept, so it answers the same whatever it is asked.
#include <tavek/syscalls.h>
#include <tavek/errno.h>

extern "C" long sys_quotactl(long, long, long, long, long, long, exception_frame*) {
    return -ENOSYS;
}
