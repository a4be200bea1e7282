// Socket control messages: passed descriptors and credentials, parsed from a sender's control
// buffer into a cookie that travels with the send call, and written into a receiver's.
#pragma once
#include <tavek/types.h>
#include <tavek/net.h>

struct file;

constexpr int SCM_MAX_FD = 255;
enum : int { SCM_RIGHTS = 1, SCM_CREDENTIALS = 2 };

constexpr int CMSG_HEADER_SIZE = 12;

static_assert(sizeof(cmsg_header) == CMSG_HEADER_SIZE);

inline u32 cmsg_align(u32 n) { return (n + 3) & ~3u; }

// Files on their way to a receiver; each entry holds one reference.
struct passed_file_list {
    int count;
    file* files[SCM_MAX_FD];
};
static_assert(sizeof(passed_file_list) <= 1024);

struct scm_cookie {
    ucred creds;
    passed_file_list* fp;
    u32 seq;
};
static_assert(sizeof(scm_cookie) == 20);

extern "C" {
int __scm_send(socket* sock, msghdr* m, scm_cookie* scm);
void __scm_destroy(scm_cookie* scm);
int put_cmsg(msghdr* m, int level, int type, int length, const void* data);
void scm_detach_fds(msghdr* m, scm_cookie* scm);
passed_file_list* scm_fp_dup(passed_file_list* list);
}

inline void scm_destroy(scm_cookie* scm) {
    if (scm->fp) __scm_destroy(scm);
}
