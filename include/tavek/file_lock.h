// What read, write and truncate ask of file locking: the mandatory-locking test of a range.
#pragma once
#include <tavek/types.h>
#include <tavek/inode.h>
#include <tavek/super.h>

struct file;
struct files_struct;

enum : int { FLOCK_VERIFY_READ = 1, FLOCK_VERIFY_WRITE = 2 };

extern "C" {
// 0, or -EAGAIN, -EDEADLK, -ERESTART_IF_ALLOWED or -ENOMEM.
int locks_mandatory_area(int read_write, inode* i, file* f, loff_t offset, size_t count);
// The flock locks and leases of the file go at its last close.
void locks_remove_flock(file* f);
// The POSIX locks that owner holds on the file go at each close.
void locks_remove_posix(file* f, files_struct* owner);
// 1 when a descriptor table other than the caller's holds a POSIX lock on the inode.
int posix_lock_held_by_other(inode* i, file* f);
// Breaks the leases on the inode that conflict with an open of the given mode.
int __get_lease(inode* i, u32 mode);
// The fcntl lock and lease commands; the record is a user flock or flock64.
long fcntl_getlk(unsigned int fd, void* user_lock);
long fcntl_setlk(unsigned int fd, unsigned int cmd, void* user_lock);
long fcntl_getlk64(unsigned int fd, void* user_lock);
long fcntl_setlk64(unsigned int fd, unsigned int cmd, void* user_lock);
long fcntl_setlease(unsigned int fd, file* f, long type);
long fcntl_getlease(file* f);
// The text of /proc/locks, cut to the reader's window.
int get_locks_status(char* page, char** start, off_t offset, int length);
}

// Mandatory locking holds on a file system mounted for it, for set-group-id files without
// group execute.
inline bool mandatory_lock(const inode* i) {
    return (i->i_sb->sb_flags & SB_MANDLOCK) && (i->i_mode & 02010) == 02000;
}
inline int locks_verify_area(int read_write, inode* i, file* f, loff_t offset, size_t count) {
    if (i->i_locks && mandatory_lock(i)) return locks_mandatory_area(read_write, i, f, offset, count);
    return 0;
}
