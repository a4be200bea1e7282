/* The socket calls: each packs its arguments into words for the socketcall multiplexer. */
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>

long __syscall6(long n, long a, long b, long c, long d, long e, long f);

#define W(x) ((unsigned long)(x))

int socketcall(int call, unsigned long* args) {
    return __syscall6(SYS_socketcall, call, (long)args, 0, 0, 0, 0);
}

int socket(int family, int type, int protocol) {
    unsigned long a[3] = {W(family), W(type), W(protocol)};
    return socketcall(SYS_SOCKET, a);
}

int socketpair(int family, int type, int protocol, int fds[2]) {
    unsigned long a[4] = {W(family), W(type), W(protocol), W(fds)};
    return socketcall(SYS_SOCKETPAIR, a);
}

int bind(int fd, const struct sockaddr* address, socklen_t length) {
    unsigned long a[3] = {W(fd), W(address), W(length)};
    return socketcall(SYS_BIND, a);
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    unsigned long a[3] = {W(fd), W(address), W(length)};
    return socketcall(SYS_CONNECT, a);
}

int listen(int fd, int backlog) {
    unsigned long a[2] = {W(fd), W(backlog)};
    return socketcall(SYS_LISTEN, a);
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
    unsigned long a[3] = {W(fd), W(address), W(length)};
    return socketcall(SYS_ACCEPT, a);
}

int getsockname(int fd, struct sockaddr* address, socklen_t* length) {
    unsigned long a[3] = {W(fd), W(address), W(length)};
    return socketcall(SYS_GETSOCKNAME, a);
}

int getpeername(int fd, struct sockaddr* address, socklen_t* length) {
    unsigned long a[3] = {W(fd), W(address), W(length)};
    return socketcall(SYS_GETPEERNAME, a);
}

ssize_t send(int fd, const void* buffer, size_t size, int flags) {
    unsigned long a[4] = {W(fd), W(buffer), W(size), W(flags)};
    return socketcall(SYS_SEND, a);
}

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    unsigned long a[4] = {W(fd), W(buffer), W(size), W(flags)};
    return socketcall(SYS_RECV, a);
}

ssize_t sendto(int fd, const void* buffer, size_t size, int flags,
               const struct sockaddr* address, socklen_t length) {
    unsigned long a[6] = {W(fd), W(buffer), W(size), W(flags), W(address), W(length)};
    return socketcall(SYS_SENDTO, a);
}

ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* address,
                 socklen_t* length) {
    unsigned long a[6] = {W(fd), W(buffer), W(size), W(flags), W(address), W(length)};
    return socketcall(SYS_RECVFROM, a);
}

ssize_t sendmsg(int fd, const struct msghdr* m, int flags) {
    unsigned long a[3] = {W(fd), W(m), W(flags)};
    return socketcall(SYS_SENDMSG, a);
}

ssize_t recvmsg(int fd, struct msghdr* m, int flags) {
    unsigned long a[3] = {W(fd), W(m), W(flags)};
    return socketcall(SYS_RECVMSG, a);
}

int shutdown(int fd, int how) {
    unsigned long a[2] = {W(fd), W(how)};
    return socketcall(SYS_SHUTDOWN, a);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    unsigned long a[5] = {W(fd), W(level), W(name), W(value), W(length)};
    return socketcall(SYS_SETSOCKOPT, a);
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
    unsigned long a[5] = {W(fd), W(level), W(name), W(value), W(length)};
    return socketcall(SYS_GETSOCKOPT, a);
}

struct cmsghdr* __cmsg_nxthdr(struct msghdr* m, struct cmsghdr* c) {
    if (c->cmsg_len < sizeof(struct cmsghdr)) return 0;
    unsigned char* next = (unsigned char*)c + CMSG_ALIGN(c->cmsg_len);
    unsigned char* end = (unsigned char*)m->msg_control + m->msg_controllen;
    if (next + sizeof(struct cmsghdr) > end) return 0;
    return (struct cmsghdr*)next;
}

ssize_t readv(int fd, const struct iovec* vector, int count) {
    return __syscall6(SYS_readv, fd, (long)vector, count, 0, 0, 0);
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
    return __syscall6(SYS_writev, fd, (long)vector, count, 0, 0, 0);
}
