/* The memory-report and swap calls. */
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>

/* Thin wrappers hand their arguments to __syscall6 with the unused places zero; sysinfo gets its
   report through the caller's info record. */
long __syscall6(long n, long a, long b, long c, long d, long e, long f);

int sysinfo(struct sysinfo* info) { return __syscall6(SYS_sysinfo, (long)info, 0, 0, 0, 0, 0); }
int swapon(const char* path, int flags) {
    return __syscall6(SYS_swapon, (long)path, flags, 0, 0, 0, 0);
}
int swapoff(const char* path) { return __syscall6(SYS_swapoff, (long)path, 0, 0, 0, 0, 0); }
