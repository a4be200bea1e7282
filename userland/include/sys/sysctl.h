/* The sysctl call: a value of the kernel's tree named by its numbers, read and written at once. */
#ifndef _SYS_SYSCTL_H
#define _SYS_SYSCTL_H
#include <_cdefs.h>
#include <stddef.h>

enum { CTL_KERN = 1 };

__BEGIN_DECLS
/* 0, or -1 with errno set. */
int sysctl(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen);
__END_DECLS

#endif
