/*
 * Declares the time-of-day, interval-timer and select calls, with the bit sets that select takes.
 */
#ifndef _SYS_TIME_H
#define _SYS_TIME_H
#include <_cdefs.h>
#include <sys/types.h>

#include <tavek/abi/time.h>
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

/* Descriptor sets of select: 1024 bits. */
typedef struct {
    unsigned long fds_bits[1024 / (8 * sizeof(unsigned long))];
} fd_set;
/* With 4-byte longs, descriptor 35 is in word 35 / 32 = 1 at bit 35 % 32 = 3. Nothing checks the
   range, so fd must be 0 to 1023. */
#define __FD_WORD(fd) ((fd) / (8 * sizeof(unsigned long)))
#define __FD_BIT(fd) (1UL << ((fd) % (8 * sizeof(unsigned long))))
#define FD_ZERO(s) __builtin_memset((s), 0, sizeof(fd_set))
/* Evaluates fd twice, so the argument must have no side effects. */
#define FD_SET(fd, s) ((s)->fds_bits[__FD_WORD(fd)] |= __FD_BIT(fd))
#define FD_CLR(fd, s) ((s)->fds_bits[__FD_WORD(fd)] &= ~__FD_BIT(fd))
#define FD_ISSET(fd, s) (((s)->fds_bits[__FD_WORD(fd)] & __FD_BIT(fd)) != 0)

__BEGIN_DECLS
int gettimeofday(struct timeval* tv, void* tz);
int setitimer(int which, const struct itimerval* value, struct itimerval* old);
int getitimer(int which, struct itimerval* value);
/* n is the highest descriptor in the sets plus one, not a count. */
int select(int n, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);
__END_DECLS
#endif
