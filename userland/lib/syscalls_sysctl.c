/* The sysctl call: its arguments travel in one record. */
#include <sys/sysctl.h>
#include <tavek/abi/sysctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int sysctl(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen) {
    struct sysctl_arguments a = {name, nlen, oldval, oldlenp, newval, newlen, {0, 0, 0, 0}};
    return (int)syscall(SYS_sysctl, &a);
}
