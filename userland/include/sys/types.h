/* System data types as the kernel's calls use them. */
#ifndef _SYS_TYPES_H
#define _SYS_TYPES_H
#include <stddef.h>

typedef __PTRDIFF_TYPE__ ssize_t;
typedef long off_t;
typedef long long loff_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int mode_t;
typedef unsigned short dev_t;
typedef unsigned long ino_t;
typedef unsigned short nlink_t;
typedef long time_t;
typedef long clock_t;

#endif
