// The socket system calls and the socketcall multiplexer that user programs reach them by.
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/file_table.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <asm/uaccess.h>
#include "socket_internal.h"

namespace {

// Turns the socket system calls into calls on a socket's ops table or on the shared sock_
// functions. A call on an existing descriptor holds its socket through a socket_ref until it
// returns, and passes back the lookup's error if there is no socket. Addresses cross between user
// and kernel through a MAX_SOCK_ADDR buffer on the stack, by way of move_addr_to_kernel and
// move_addr_to_user. Calls that create sockets own them until sock_map_fd succeeds; after that the
// descriptor does. sys_socketcall copies in the argument words and hands them to the same
// functions.
long name_call(int fd, sockaddr* user_address, int* user_length, int peer) {
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    char address[MAX_SOCK_ADDR];
    int length = 0;
    int error = ref.s->ops->getname(ref.s, reinterpret_cast<sockaddr*>(address), &length, peer);
    if (error) return error;
    return move_addr_to_user(address, length, user_address, user_length);
}

// A call on a descriptor with an address the caller passes in.
template <typename Op> long address_call(int fd, sockaddr* user_address, int length, Op&& op) {
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    char address[MAX_SOCK_ADDR];
    int error = move_addr_to_kernel(user_address, length, address);
    if (error) return error;
    // The length is not handed on: the lambdas of sys_bind and sys_connect capture it, and by now
    // it lies between 0 and MAX_SOCK_ADDR. With length 0 nothing was copied, so the family has to
    // check it before reading the address.
    return op(ref.s, reinterpret_cast<sockaddr*>(address));
}

}  // namespace

extern "C" {

// The kernel buffer is taken to have room for MAX_SOCK_ADDR bytes, so the range check must precede
// the copy. A negative length would become a huge count in the cast to unsigned. Length 0 succeeds
// without touching either pointer.
int move_addr_to_kernel(void* user_address, int length, void* kernel_address) {
    if (length < 0 || length > MAX_SOCK_ADDR) return -EINVAL;
    if (length == 0) return 0;
    if (user_read_block(kernel_address, user_address, unsigned(length))) return -EFAULT;
    return 0;
}

// user_length works both ways: it brings in the room the caller has and takes back the full
// address length, even if less was copied. With a 16-byte address and room for 8, 8 bytes are
// copied and 16 is stored, so the caller can tell that it was cut.
int move_addr_to_user(void* kernel_address, int kernel_length, void* user_address,
                      int* user_length) {
    int length;
    if (user_read_value(length, user_length)) return -EFAULT;
    if (length > kernel_length) length = kernel_length;
    // The clamp above lets a negative value through, so it is caught here before the cast to
    // unsigned.
    if (length < 0 || length > MAX_SOCK_ADDR) return -EINVAL;
    if (length && user_write_block(user_address, kernel_address, unsigned(length)))
        return -EFAULT;
    if (user_write_value(kernel_length, user_length)) return -EFAULT;
    return 0;
}

long sys_socket(int family, int type, int protocol) {
    socket* s;
    int error = sock_create(family, type, protocol, &s);
    if (error < 0) return error;
    int fd = sock_map_fd(s);
    // Without a descriptor nothing else would release the socket; fd still carries the error back.
    if (fd < 0) sock_release(s);
    return fd;
}

// Cleanup depends on how far the call got. A socket without a descriptor is released directly; one
// that has a descriptor must go through sys_close, or its file would be left pointing at a
// released socket.
long sys_socketpair(int family, int type, int protocol, int* user_fds) {
    socket *a, *b;
    int error = sock_create(family, type, protocol, &a);
    if (error < 0) return error;
    error = sock_create(family, type, protocol, &b);
    if (error < 0) {
        sock_release(a);
        return error;
    }
    error = a->ops->socketpair(a, b);
    if (error < 0) goto release_both;
    {
        int fd_a = sock_map_fd(a);
        if (fd_a < 0) {
            error = fd_a;
            goto release_both;
        }
        int fd_b = sock_map_fd(b);
        if (fd_b < 0) {
            // The first is a file now: closing it releases its socket.
            sys_close(unsigned(fd_a));
            sock_release(b);
            return fd_b;
        }
        int fds[2] = {fd_a, fd_b};
        // Both descriptors are already live here, so a failed copy has to close them, or the
        // caller would own two descriptors whose numbers it never learned.
        if (user_write_block(user_fds, fds, sizeof fds)) {
            sys_close(unsigned(fd_a));
            sys_close(unsigned(fd_b));
            return -EFAULT;
        }
        return 0;
    }
release_both:
    sock_release(b);
    sock_release(a);
    return error;
}

long sys_bind(int fd, sockaddr* user_address, int length) {
    return address_call(fd, user_address, length, [&](socket* s, sockaddr* address) {
        return s->ops->bind(s, address, length);
    });
}

long sys_connect(int fd, sockaddr* user_address, int length) {
    return address_call(fd, user_address, length, [&](socket* s, sockaddr* address) {
        return s->ops->connect(s, address, length, int(s->file->f_flags));
    });
}

long sys_listen(int fd, int backlog) {
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    // The unsigned comparison catches negative values too: -1 becomes 4294967295 and is cut to
    // SOMAXCONN.
    if (unsigned(backlog) > unsigned(SOMAXCONN)) backlog = SOMAXCONN;
    return ref.s->ops->listen(ref.s, backlog);
}

long sys_accept(int fd, sockaddr* user_address, int* user_length) {
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    // The socket is allocated before the family is asked for a connection, so a shortage here does
    // not cost an accepted one.
    socket* fresh = sock_alloc();
    if (!fresh) return -EMFILE;
    // Type and ops come from the listening socket and must be in place before the getname call
    // below, which goes through fresh->ops.
    fresh->type = ref.s->type;
    fresh->ops = ref.s->ops;
    int error = ref.s->ops->accept(ref.s, fresh, int(ref.s->file->f_flags));
    if (error < 0) goto release;
    if (user_address) {
        char address[MAX_SOCK_ADDR];
        int length = 0;
        // Peer 1 asks for the remote address. Whatever code getname fails with, the caller sees
        // -ECONNABORTED.
        if (fresh->ops->getname(fresh, reinterpret_cast<sockaddr*>(address), &length, 1) < 0) {
            error = -ECONNABORTED;
            goto release;
        }
        error = move_addr_to_user(address, length, user_address, user_length);
        if (error < 0) goto release;
    }
    // The descriptor comes last, so that each earlier failure can simply release fresh. This also
    // means that an accepted connection is dropped when its address cannot be copied out.
    error = sock_map_fd(fresh);
    if (error < 0) goto release;
    return error;
release:
    sock_release(fresh);
    return error;
}

long sys_getsockname(int fd, sockaddr* user_address, int* user_length) {
    return name_call(fd, user_address, user_length, 0);
}

long sys_getpeername(int fd, sockaddr* user_address, int* user_length) {
    return name_call(fd, user_address, user_length, 1);
}

long sys_sendto(int fd, void* buffer, size_t size, unsigned flags, sockaddr* user_address,
                int length) {
    if (size > 0x7fffffff) size = 0x7fffffff;  // the families count in ints
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    msghdr m;
    iovec entry;
    sock_single_msg(&m, &entry, buffer, size);
    char address[MAX_SOCK_ADDR];
    if (user_address) {
        int error = move_addr_to_kernel(user_address, length, address);
        if (error < 0) return error;
        m.msg_name = address;
        m.msg_namelen = length;
    }
    m.msg_flags = flags | u32(file_msg_flags(ref.s->file));
    return sock_sendmsg(ref.s, &m, int(size));
}

long sys_send(int fd, void* buffer, size_t size, unsigned flags) {
    return sys_sendto(fd, buffer, size, flags, nullptr, 0);
}

long sys_recvfrom(int fd, void* buffer, size_t size, unsigned flags, sockaddr* user_address,
                  int* user_length) {
    if (size > 0x7fffffff) size = 0x7fffffff;
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    msghdr m;
    iovec entry;
    sock_single_msg(&m, &entry, buffer, size);
    char address[MAX_SOCK_ADDR];
    m.msg_name = address;
    // The length starts at 0 and is raised by a family that supplies a sender address. If it stays
    // 0, the user's address and length are left untouched.
    m.msg_namelen = 0;
    int result = sock_recvmsg(ref.s, &m, int(size), int(flags) | file_msg_flags(ref.s->file));
    if (result >= 0 && user_address && m.msg_namelen) {
        int error = move_addr_to_user(address, m.msg_namelen, user_address, user_length);
        if (error < 0) return error;
    }
    return result;
}

long sys_recv(int fd, void* buffer, size_t size, unsigned flags) {
    return sys_recvfrom(fd, buffer, size, flags, nullptr, nullptr);
}

long sys_shutdown(int fd, int how) {
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    return ref.s->ops->shutdown(ref.s, how);
}

long sys_setsockopt(int fd, int level, int name, char* value, int length) {
    if (length < 0) return -EINVAL;
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    // SOL_SOCKET options go to the shared code whatever the family; other levels are left to the
    // socket's ops.
    if (level == SOL_SOCKET) return sock_setsockopt(ref.s, level, name, value, length);
    return ref.s->ops->setsockopt(ref.s, level, name, value, length);
}

long sys_getsockopt(int fd, int level, int name, char* value, int* length) {
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    if (level == SOL_SOCKET) return sock_getsockopt(ref.s, level, name, value, length);
    return ref.s->ops->getsockopt(ref.s, level, name, value, length);
}

long sys_socketcall(int call, unsigned long* user_args) {
    // Argument words of each call, by number.
    static constexpr u8 words[18] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5, 5, 3, 3};
    if (call < SYS_SOCKET || call > SYS_RECVMSG) return -EINVAL;
    unsigned long a[6];
    // Just the words this call takes are read, so a short argument array is enough: SYS_LISTEN
    // reads 2 words, 16 bytes where a long has 8. The rest of the array stays unset, so a case
    // below may use no more words than its table entry counts. Each call has at least two, which
    // is why a0 and a1 can be read up front.
    if (user_read_block(a, user_args, words[call] * sizeof(unsigned long))) return -EFAULT;
    int a0 = int(a[0]);
    int a1 = int(a[1]);
    auto ptr = [&](int k) { return reinterpret_cast<void*>(a[k]); };
    switch (call) {
    case SYS_SOCKET: return sys_socket(a0, a1, int(a[2]));
    case SYS_BIND: return sys_bind(a0, static_cast<sockaddr*>(ptr(1)), int(a[2]));
    case SYS_CONNECT: return sys_connect(a0, static_cast<sockaddr*>(ptr(1)), int(a[2]));
    case SYS_LISTEN: return sys_listen(a0, a1);
    case SYS_ACCEPT:
        return sys_accept(a0, static_cast<sockaddr*>(ptr(1)), static_cast<int*>(ptr(2)));
    case SYS_GETSOCKNAME:
        return sys_getsockname(a0, static_cast<sockaddr*>(ptr(1)), static_cast<int*>(ptr(2)));
    case SYS_GETPEERNAME:
        return sys_getpeername(a0, static_cast<sockaddr*>(ptr(1)), static_cast<int*>(ptr(2)));
    case SYS_SOCKETPAIR: return sys_socketpair(a0, a1, int(a[2]), static_cast<int*>(ptr(3)));
    case SYS_SEND: return sys_send(a0, ptr(1), a[2], unsigned(a[3]));
    case SYS_RECV: return sys_recv(a0, ptr(1), a[2], unsigned(a[3]));
    case SYS_SENDTO:
        return sys_sendto(a0, ptr(1), a[2], unsigned(a[3]), static_cast<sockaddr*>(ptr(4)),
                          int(a[5]));
    case SYS_RECVFROM:
        return sys_recvfrom(a0, ptr(1), a[2], unsigned(a[3]), static_cast<sockaddr*>(ptr(4)),
                            static_cast<int*>(ptr(5)));
    case SYS_SHUTDOWN: return sys_shutdown(a0, a1);
    case SYS_SETSOCKOPT:
        return sys_setsockopt(a0, a1, int(a[2]), static_cast<char*>(ptr(3)), int(a[4]));
    case SYS_GETSOCKOPT:
        return sys_getsockopt(a0, a1, int(a[2]), static_cast<char*>(ptr(3)),
                              static_cast<int*>(ptr(4)));
    case SYS_SENDMSG: return sys_sendmsg(a0, static_cast<msghdr*>(ptr(1)), unsigned(a[2]));
    case SYS_RECVMSG: return sys_recvmsg(a0, static_cast<msghdr*>(ptr(1)), unsigned(a[2]));
    }
    return -EINVAL;
}

}  // extern "C"
