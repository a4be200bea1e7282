/* The sysctl call: its arguments travel in one record. */
#include <sys/sysctl.h>
#include <sys/syscall.h>
#include <unistd.h>

struct sysctl_args {
    int* name;
    int nlen;
    void* oldval;
    size_t* oldlenp;
    void* newval;
    size_t newlen;
    unsigned long unused[4];
};

int sysctl(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen) {
    struct sysctl_args a = {name, nlen, oldval, oldlenp, newval, newlen, {0, 0, 0, 0}};
    return (int)syscall(SYS_sysctl, &a);
}
