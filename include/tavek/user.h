// The per-user record: how many tasks and open files a real user has.
#pragma once
#include <tavek/types.h>

struct user_struct {
    int count;      // atomic
    int processes;  // atomic
    int files;      // atomic
    user_struct* next;
    user_struct** pprev;
    uid_t uid;
};
static_assert(sizeof(user_struct) == 24);

extern "C" {
// The ids reported by calls whose 16-bit fields cannot hold the real one, and those that
// file systems with 16-bit on-disk ids write.
extern int overflowuid, overflowgid, fs_overflowuid, fs_overflowgid;
extern user_struct root_user;
void user_struct_put(user_struct* user);
// The record of a uid with one more reference, made when there is none; null without memory.
user_struct* user_struct_get(uid_t uid);
// 1 when gid is the caller's file-system group or one of its groups.
int in_group_p(gid_t gid);
}
