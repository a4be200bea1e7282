/* The socket ioctls a stream answers: bytes to read, at the urgent mark, bytes unsent. */
#ifndef _SYS_IOCTL_H
#define _SYS_IOCTL_H
#include <unistd.h>

#define FIONREAD 0x4004667F
#define SIOCATMARK 0x8905
#define TIOCOUTQ 0x40047473

#endif
