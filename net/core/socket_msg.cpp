// Sending and receiving through a socket: the message calls with their vectors and control
// data, and the hand-over of credentials and passed descriptors around the family's calls.
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/scm.h>
#include <tavek/file_table.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <asm/uaccess.h>
#include "socket_internal.h"

namespace {

// The kernel copy of a message header's vector: up to UIO_FASTIOV entries on the caller's
// stack, more as option memory of the sock.
struct msg_vector {
    socket* s;
    iovec stack[UIO_FASTIOV];
    iovec* entries = stack;
    int bytes = 0;

    explicit msg_vector(socket* owner) : s(owner) {}
    ~msg_vector() {
        if (entries != stack) sock_kfree_s(s->sk, entries, bytes);
    }
    msg_vector(const msg_vector&) = delete;
    msg_vector& operator=(const msg_vector&) = delete;

    int take(u32 count) {
        if (count > UIO_MAXIOV) return -EINVAL;
        if (count > UIO_FASTIOV) {
            int size = int(count * sizeof(iovec));
            entries = static_cast<iovec*>(sock_kmalloc(s->sk, size, gfp_kernel));
            if (!entries) {
                entries = stack;
                return -ENOMEM;
            }
            bytes = size;
        }
        return 0;
    }
};

// The shared road of sendmsg and recvmsg: the header and vector copied in, the address
// buffer readied, then body(socket, message, total, user's name pointer, address buffer).
template <typename Body> long message_call(int fd, msghdr* user_msg, int mode, Body&& body) {
    msghdr m;
    if (user_read_block(&m, user_msg, sizeof m)) return -EFAULT;
    socket_ref ref(fd);
    if (!ref.s) return ref.error;
    char address[MAX_SOCK_ADDR];
    msg_vector vector(ref.s);
    void* user_name = m.msg_name;
    long result = vector.take(m.msg_iovlen);
    if (result < 0) return result;
    result = copy_msg_vector(&m, vector.entries, address, mode);
    if (result < 0) return result;
    return body(ref.s, m, int(result), user_name, address);
}

}  // namespace

extern "C" {

int sock_sendmsg(socket* s, msghdr* m, int size) {
    scm_cookie scm = {};
    scm.creds = {current->pid, int(current->uid), int(current->gid)};
    if (m->msg_controllen > 0) {
        int error = __scm_send(s, m, &scm);
        if (error < 0) return error;
    }
    int result = s->ops->sendmsg(s, m, size, &scm);
    if (scm.fp) __scm_destroy(&scm);
    return result;
}

int sock_recvmsg(socket* s, msghdr* m, int size, int flags) {
    scm_cookie scm = {};
    int result = s->ops->recvmsg(s, m, size, flags, &scm);
    if (result < 0) {
        if (scm.fp) __scm_destroy(&scm);
        return result;
    }
    if (!m->msg_control) {
        if (s->pass_cred || scm.fp) m->msg_flags |= MSG_CTRUNC;
        if (scm.fp) __scm_destroy(&scm);
        return result;
    }
    if (s->pass_cred) put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof scm.creds, &scm.creds);
    if (scm.fp) scm_detach_fds(m, &scm);
    return result;
}

long sys_sendmsg(int fd, msghdr* user_msg, unsigned flags) {
    return message_call(fd, user_msg, VERIFY_WRITE_SEND, [&](socket* s, msghdr& m, int total,
                                                             void*, char*) -> long {
        if (m.msg_controllen > 0x7fffffff) return -ENOBUFS;
        int control_size = int(m.msg_controllen);  // what to give back, whatever the family does
        u8 control_stack[32];
        u8* control = control_stack;
        if (m.msg_controllen > sizeof control_stack) {
            control = static_cast<u8*>(sock_kmalloc(s->sk, control_size, gfp_kernel));
            if (!control) return -ENOBUFS;
        }
        long result = -EFAULT;
        if (!m.msg_controllen || !user_read_block(control, m.msg_control, m.msg_controllen)) {
            m.msg_control = control;
            m.msg_flags = flags | u32(file_msg_flags(s->file));
            result = sock_sendmsg(s, &m, total);
        }
        if (control != control_stack) sock_kfree_s(s->sk, control, control_size);
        return result;
    });
}

long sys_recvmsg(int fd, msghdr* user_msg, unsigned flags) {
    u8* user_control = nullptr;
    return message_call(fd, user_msg, VERIFY_READ_RECV, [&](socket* s, msghdr& m, int total,
                                                            void* user_name, char* address) -> long {
        user_control = static_cast<u8*>(m.msg_control);
        // Only a family that names the sender sets a name length.
        m.msg_namelen = 0;
        m.msg_flags = 0;
        long result = sock_recvmsg(s, &m, total, int(flags) | file_msg_flags(s->file));
        if (result < 0) return result;
        if (user_name && m.msg_namelen) {
            int e = move_addr_to_user(address, m.msg_namelen, user_name, &user_msg->msg_namelen);
            if (e < 0) return e;
        }
        size_t used = size_t(static_cast<u8*>(m.msg_control) - user_control);
        if (user_write_value(m.msg_flags, &user_msg->msg_flags) ||
            user_write_value(used, &user_msg->msg_controllen))
            return -EFAULT;
        return result;
    });
}

}  // extern "C"
