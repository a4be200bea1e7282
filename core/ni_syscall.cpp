// The answer of every system-call slot that has no service, and of the accounting call,
// which this system does not provide.
#include <tavek/errno.h>

extern "C" long sys_ni_syscall(long, long, long, long, long, long, exception_frame*) {
    return -ENOSYS;
}
extern "C" long sys_acct() { return -ENOSYS; }
