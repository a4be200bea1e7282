/*
 * Declares flock and its operations; LOCK_NB is a separate bit to combine with LOCK_SH or LOCK_EX.
 */
#ifndef _SYS_FILE_H
#define _SYS_FILE_H
#include <_cdefs.h>

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define LOCK_MAND 32
#define LOCK_READ 64
#define LOCK_WRITE 128

__BEGIN_DECLS
int flock(int fd, int operation);
__END_DECLS

#endif
