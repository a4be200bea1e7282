// Control messages of level 1: parsing a sender's descriptors and credentials into a cookie,
// and writing control messages and installed descriptors into a receiver's buffer.
#include <tavek/scm.h>
#include <tavek/net.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

namespace {

constexpr int SOL_SOCKET_LEVEL = 1;

int take_fds(const cmsg_header& h, const u8* data, scm_cookie* scm) {
    int n = int((h.cmsg_len - CMSG_HEADER_SIZE) / 4);
    if (n <= 0) return 0;
    if (n > SCM_MAX_FD) return -EINVAL;
    passed_file_list* fpl = scm->fp;
    if (!fpl) {
        fpl = static_cast<passed_file_list*>(kmalloc(1024, gfp_kernel));
        if (!fpl) return -ENOMEM;
        fpl->count = 0;
        scm->fp = fpl;
    }
    if (fpl->count + n > SCM_MAX_FD) return -EINVAL;
    for (int i = 0; i < n; i++) {
        int fd;
        memcpy(&fd, data + 4 * i, 4);
        file* f = fd < 0 ? nullptr : fget(unsigned(fd));
        if (!f) return -EBADF;
        fpl->files[fpl->count++] = f;
    }
    return 0;
}

bool id_matches(s32 id, s32 a, s32 b, s32 c) { return id == a || id == b || id == c; }

int check_creds(const ucred& c) {
    if ((c.pid == s32(current->pid) || capable(CAP_SYS_ADMIN)) &&
        (id_matches(c.uid, s32(current->uid), s32(current->euid), s32(current->suid)) ||
         capable(CAP_SETUID)) &&
        (id_matches(c.gid, s32(current->gid), s32(current->egid), s32(current->sgid)) ||
         capable(CAP_SETGID)))
        return 0;
    return -EPERM;
}

int parse(msghdr* msg, scm_cookie* scm) {
    // The control block is a kernel copy here: the send call made it.
    const u8* base = static_cast<const u8*>(msg->msg_control);
    u32 total = u32(msg->msg_controllen);
    u32 at = 0;
    while (total >= CMSG_HEADER_SIZE && at <= total - CMSG_HEADER_SIZE) {
        cmsg_header h;
        memcpy(&h, base + at, sizeof h);
        if (h.cmsg_len < CMSG_HEADER_SIZE || h.cmsg_len > total - at) return -EINVAL;
        if (h.cmsg_level == SOL_SOCKET_LEVEL) {
            const u8* data = base + at + CMSG_HEADER_SIZE;
            int error;
            switch (h.cmsg_type) {
            case SCM_RIGHTS:
                error = take_fds(h, data, scm);
                break;
            case SCM_CREDENTIALS:
                if (h.cmsg_len != CMSG_HEADER_SIZE + sizeof(ucred)) return -EINVAL;
                memcpy(&scm->creds, data, sizeof(ucred));
                error = check_creds(scm->creds);
                break;
            default:
                error = -EINVAL;
            }
            if (error) return error;
        }
        u32 step = cmsg_align(h.cmsg_len);
        if (step > total - at) break;
        at += step;
    }
    return 0;
}

}  // namespace

extern "C" {

int __scm_send(socket*, msghdr* msg, scm_cookie* scm) {
    int error = parse(msg, scm);
    if (error) {
        __scm_destroy(scm);
        return error;
    }
    if (scm->fp && !scm->fp->count) {
        kfree(scm->fp);
        scm->fp = nullptr;
    }
    return 0;
}

void __scm_destroy(scm_cookie* scm) {
    passed_file_list* fpl = scm->fp;
    if (!fpl) return;
    scm->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; i--) fput(fpl->files[i]);
    kfree(fpl);
}

int put_cmsg(msghdr* msg, int level, int type, int len, const void* data) {
    u8* to = static_cast<u8*>(msg->msg_control);
    u32 room = u32(msg->msg_controllen);
    if (!to || room < CMSG_HEADER_SIZE || len < 0) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    u32 length = CMSG_HEADER_SIZE + u32(len);
    if (length > room) {
        msg->msg_flags |= MSG_CTRUNC;
        length = room;
    }
    cmsg_header h = {length, level, type};
    if (user_write_block(to, &h, sizeof h) ||
        user_write_block(to + CMSG_HEADER_SIZE, data, length - CMSG_HEADER_SIZE))
        return -EFAULT;
    u32 step = cmsg_align(CMSG_HEADER_SIZE + u32(len));
    if (step > room) step = room;
    msg->msg_control = to + step;
    msg->msg_controllen = decltype(msg->msg_controllen)(room - step);
    return 0;
}

void scm_detach_fds(msghdr* msg, scm_cookie* scm) {
    passed_file_list* fpl = scm->fp;
    if (!fpl) return;
    u8* to = static_cast<u8*>(msg->msg_control);
    u32 room = to ? u32(msg->msg_controllen) : 0;
    int fits = room > CMSG_HEADER_SIZE ? int((room - CMSG_HEADER_SIZE) / 4) : 0;
    if (fits > fpl->count) fits = fpl->count;
    int installed = 0;
    for (; installed < fits; installed++) {
        int fd = get_unused_fd();
        if (fd < 0) break;
        if (user_write_value(fd, reinterpret_cast<int*>(to + CMSG_HEADER_SIZE) + installed)) {
            put_reserved_fd(unsigned(fd));
            break;
        }
        file* f = fpl->files[installed];
        file_take_ref(f);
        fd_install(unsigned(fd), f);
    }
    // Descriptors already installed are reported even when a later one found no free slot:
    // unreported, the receiver could never find or close them.
    if (installed > 0) {
        u32 length = CMSG_HEADER_SIZE + 4 * u32(installed);
        cmsg_header h = {length, SOL_SOCKET_LEVEL, SCM_RIGHTS};
        if (!user_write_block(to, &h, sizeof h)) {
            msg->msg_control = to + length;
            msg->msg_controllen = decltype(msg->msg_controllen)(room - length);
        }
    }
    if (installed < fpl->count) msg->msg_flags |= MSG_CTRUNC;
    __scm_destroy(scm);
}

passed_file_list* scm_fp_dup(passed_file_list* fpl) {
    if (!fpl) return nullptr;
    auto* copy = static_cast<passed_file_list*>(kmalloc(1024, gfp_kernel));
    if (!copy) return nullptr;
    copy->count = fpl->count;
    for (int i = 0; i < fpl->count; i++) {
        copy->files[i] = fpl->files[i];
        file_take_ref(copy->files[i]);
    }
    return copy;
}
}
