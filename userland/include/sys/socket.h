/* Sockets: the calls, reached through the socketcall multiplexer, the address and message
   records, and the control-message accessors. */
#ifndef _SYS_SOCKET_H
#define _SYS_SOCKET_H
#include <sys/types.h>
#include <sys/uio.h>

typedef unsigned int socklen_t;
typedef unsigned short sa_family_t;

#define AF_UNSPEC 0
#define AF_UNIX 1
/* The LOCAL names and the PF_ names are aliases of the AF_ values, so either spelling reaches
   socket with the same number. */
#define AF_LOCAL AF_UNIX
#define AF_INET 2
#define AF_NETLINK 16
#define AF_PACKET 17
#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_LOCAL AF_LOCAL
#define PF_INET AF_INET
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_PACKET 10

/* The level argument of setsockopt and getsockopt for the SO_ names below. */
#define SOL_SOCKET 1
#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_RCVLOWAT 16
#define SO_SNDLOWAT 17
#define SO_RCVTIMEO 18
#define SO_SNDTIMEO 19
#define SO_PASSCRED 20
#define SO_PEERCRED 21
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
#define SO_PEERNAME 28
#define SO_TIMESTAMP 29
#define SO_ACCEPTCONN 30

/* Control-message types at level SOL_SOCKET: SCM_RIGHTS carries open descriptors, SCM_CREDENTIALS
   the sender's identity. */
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2

/* Each flag is a bit of its own, so they can be combined in the flags argument of the send and
   receive calls. */
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000

#define SHUT_RD 0
#define SHUT_WR 1
/* These are plain values, not bits: SHUT_RD | SHUT_WR gives 1, not SHUT_RDWR. */
#define SHUT_RDWR 2

#define SOMAXCONN 128

/* The socketcall numbers. */
#define SYS_SOCKET 1
#define SYS_BIND 2
#define SYS_CONNECT 3
#define SYS_LISTEN 4
#define SYS_ACCEPT 5
#define SYS_GETSOCKNAME 6
#define SYS_GETPEERNAME 7
#define SYS_SOCKETPAIR 8
#define SYS_SEND 9
#define SYS_RECV 10
#define SYS_SENDTO 11
#define SYS_RECVFROM 12
#define SYS_SHUTDOWN 13
#define SYS_SETSOCKOPT 14
#define SYS_GETSOCKOPT 15
#define SYS_SENDMSG 16
#define SYS_RECVMSG 17

#include <tavek/abi/socket.h>

/* Rounds up to a multiple of sizeof(long), which must be a power of two for the mask to work. With
   4-byte longs, 5 becomes (5 + 3) & ~3 = 8. */
#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
/* The data starts right after the header, with no padding between them. */
#define CMSG_DATA(cmsg) ((unsigned char*)((struct cmsghdr*)(cmsg) + 1))
/* Room to reserve in the control buffer, padding included: for 5 data bytes and 4-byte longs, the
   header plus 8. */
#define CMSG_SPACE(len) (sizeof(struct cmsghdr) + CMSG_ALIGN(len))
/* The value for cmsg_len, without the trailing padding: for 5 data bytes, the header plus 5. */
#define CMSG_LEN(len) (sizeof(struct cmsghdr) + (len))
/* Null when the control buffer cannot hold even one header, so a loop over the messages ends
   before it reads anything. */
#define CMSG_FIRSTHDR(m)                                                                   \
    ((m)->msg_controllen >= sizeof(struct cmsghdr) ? (struct cmsghdr*)(m)->msg_control     \
                                                   : (struct cmsghdr*)0)
#define CMSG_NXTHDR(m, c) __cmsg_nxthdr((m), (c))

/* The next control message after c, or null when the next would not fit the buffer. */
struct cmsghdr* __cmsg_nxthdr(struct msghdr* m, struct cmsghdr* c);

/* socketcall(call, the argument words): the one system call behind the others. */
int socketcall(int call, unsigned long* args);

int socket(int family, int type, int protocol);
int socketpair(int family, int type, int protocol, int fds[2]);
int bind(int fd, const struct sockaddr* address, socklen_t length);
int connect(int fd, const struct sockaddr* address, socklen_t length);
int listen(int fd, int backlog);
/* length goes both ways: the caller sets it to the room at address, and the call replaces it with
   the address's length. It must be set again before each call. */
int accept(int fd, struct sockaddr* address, socklen_t* length);
int getsockname(int fd, struct sockaddr* address, socklen_t* length);
int getpeername(int fd, struct sockaddr* address, socklen_t* length);
ssize_t send(int fd, const void* buffer, size_t size, int flags);
ssize_t recv(int fd, void* buffer, size_t size, int flags);
ssize_t sendto(int fd, const void* buffer, size_t size, int flags,
               const struct sockaddr* address, socklen_t length);
ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* address,
                 socklen_t* length);
ssize_t sendmsg(int fd, const struct msghdr* m, int flags);
ssize_t recvmsg(int fd, struct msghdr* m, int flags);
int shutdown(int fd, int how);
int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
int getsockopt(int fd, int level, int name, void* value, socklen_t* length);

#endif
