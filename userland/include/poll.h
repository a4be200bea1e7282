#ifndef _POLL_H
#define _POLL_H
#include <_cdefs.h>
#include <tavek/abi/poll.h>
#define POLLIN 0x1
#define POLLPRI 0x2
#define POLLOUT 0x4
#define POLLERR 0x8
#define POLLHUP 0x10
#define POLLNVAL 0x20
#define POLLRDNORM 0x40
#define POLLWRNORM 0x100
__BEGIN_DECLS
int poll(struct pollfd* fds, unsigned long n, int timeout);
__END_DECLS
#endif
