// Control messages of level 1 that travel with a send: passed descriptors and credentials.
#pragma once
#include <tavek/types.h>

struct file;
struct socket;
struct msghdr;

// Level 1 control-message types.
enum : int { SCM_RIGHTS = 1, SCM_CREDENTIALS = 2 };

constexpr int SCM_MAX_FD = 255;
constexpr int CMSG_HEADER_SIZE = 12;

// A control message as it lies in a user's control buffer (big-endian words, 4-byte aligned).
struct cmsg_header {
    u32 cmsg_len;  // header and data
    s32 cmsg_level;
    s32 cmsg_type;
};
static_assert(sizeof(cmsg_header) == CMSG_HEADER_SIZE);

inline u32 cmsg_align(u32 n) { return (n + 3) & ~3u; }

struct scm_creds {
    s32 pid;
    s32 uid;
    s32 gid;
};
static_assert(sizeof(scm_creds) == 12);

// Files on their way to a receiver; each entry holds one reference.
struct passed_file_list {
    int count;
    file* files[SCM_MAX_FD];
};
static_assert(sizeof(passed_file_list) <= 1024);

// What a send call parsed out of its control buffer.
struct scm_cookie {
    scm_creds creds;
    passed_file_list* fp;
    u32 seq;
};
static_assert(sizeof(scm_cookie) == 20);

extern "C" {
int __scm_send(socket* sock, msghdr* msg, scm_cookie* scm);
void __scm_destroy(scm_cookie* scm);
int put_cmsg(msghdr* msg, int level, int type, int len, const void* data);
void scm_detach_fds(msghdr* msg, scm_cookie* scm);
passed_file_list* scm_fp_dup(passed_file_list* fpl);
}

inline void scm_destroy(scm_cookie* scm) {
    if (scm && scm->fp) __scm_destroy(scm);
}
