/* Vectored reads and writes. */
#ifndef _SYS_UIO_H
#define _SYS_UIO_H
#include <sys/types.h>

#include <tavek/abi/uio.h>

/* count is the number of entries in vector, not of bytes. */
ssize_t readv(int fd, const struct iovec* vector, int count);
ssize_t writev(int fd, const struct iovec* vector, int count);

#endif
