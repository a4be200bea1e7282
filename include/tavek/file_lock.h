// File locks: the lock record every inode lists (POSIX record locks, flock locks and leases),
// the mandatory-locking checks that read, write, truncate, open and mmap make, and the lock
// calls.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/abi/fcntl.h>

struct file;
struct files_struct;
struct fasync_struct;

enum : int { FLOCK_VERIFY_READ = 1, FLOCK_VERIFY_WRITE = 2 };

// file_lock::flags
enum : u8 { FL_POSIX = 1, FL_FLOCK = 2, FL_ACCESS = 8, FL_LEASE = 32 };

// file_lock::type, and the types of the user records.
enum : u8 {
    F_RDLCK = 0,
    F_WRLCK = 1,
    F_UNLCK = 2,
    LEASE_BREAKING = 16,
    FLOCK_MAND = 32,
    FLOCK_MAND_READ = 64,
    FLOCK_MAND_WRITE = 128,
};

// flock(2) commands.
enum : unsigned int { LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8 };

constexpr loff_t LOCK_OFFSET_MAX = 0x7fffffffffffffffLL;

struct file_lock {
    file_lock* next;
    list_link link;
    list_link block;
    void* owner;
    pid_t pid;
    wait_queue_head wait;
    file* file;
    u8 flags;
    u8 type;
    loff_t start;
    loff_t end;
    void (*notify)(file_lock* waiter);
    void (*insert)(file_lock* lock);
    void (*remove)(file_lock* lock);
    fasync_struct* fasync;
    u32 break_time;
    u8 private_info[12];
};
static_assert(sizeof(file_lock) == 96);
static_assert(__builtin_offsetof(file_lock, start) == 48);
static_assert(__builtin_offsetof(file_lock, private_info) == 84);

extern "C" {
// Every active lock, and every waiting request.
extern list_link file_lock_list;
extern list_link blocked_list;

void locks_init_lock(file_lock* fl);
void locks_copy_lock(file_lock* to, const file_lock* from);
file_lock* posix_test_lock(file* f, file_lock* fl);
int posix_lock_file(file* f, file_lock* request, unsigned int wait);
int posix_locks_deadlock(file_lock* request, file_lock* blocker);
void posix_block_lock(file_lock* blocker, file_lock* waiter);
void posix_unblock_lock(file_lock* waiter);
// 0, or -EAGAIN, -EDEADLK, -ERESTART_IF_ALLOWED or -ENOMEM.
int locks_mandatory_area(int read_write, inode* i, file* f, loff_t offset, size_t count);
// The same for a range whose length may not fit a size_t (a truncation past 4 GB).
int locks_mandatory_span(int read_write, inode* i, file* f, loff_t offset, u64 count);
// -EAGAIN when a descriptor table other than the caller's holds a POSIX lock on the inode.
int posix_lock_held_by_other(inode* i);
// Breaks the leases on the inode that conflict with an open of the given mode.
int __get_lease(inode* i, u32 mode);
time_t lease_get_mtime(inode* i);
// The fcntl lock and lease commands; the record is a user flock or flock64.
long fcntl_getlk(unsigned int fd, user_flock* user_lock);
long fcntl_setlk(unsigned int fd, unsigned int cmd, user_flock* user_lock);
long fcntl_getlk64(unsigned int fd, user_flock64* user_lock);
long fcntl_setlk64(unsigned int fd, unsigned int cmd, user_flock64* user_lock);
long fcntl_setlease(unsigned int fd, file* f, long type);
long fcntl_getlease(file* f);
// The POSIX locks that owner holds on the file go at each close.
void locks_remove_posix(file* f, files_struct* owner);
// The flock locks and leases of the file go at its last close.
void locks_remove_flock(file* f);
int lock_may_read(inode* i, loff_t start, unsigned long count);
int lock_may_write(inode* i, loff_t start, unsigned long count);
// The text of /proc/locks, cut to the reader's window.
int get_locks_status(char* page, char** start, off_t offset, int length);
}

// Mandatory locking holds on a file system mounted for it, for set-group-id files without
// group execute.
inline bool mandatory_lock(const inode* i) {
    return i->i_sb && (i->i_sb->sb_flags & SB_MANDLOCK) && (i->i_mode & 02010) == 02000;
}
inline int locks_verify_area(int read_write, inode* i, file* f, loff_t offset, size_t count) {
    if (i->i_locks && mandatory_lock(i)) return locks_mandatory_area(read_write, i, f, offset, count);
    return 0;
}
// Truncating a file under mandatory locking is refused while another table holds a lock.
inline int locks_verify_locked(inode* i) {
    if (mandatory_lock(i)) return posix_lock_held_by_other(i);
    return 0;
}
// Opens and truncation break the leases first.
inline int get_lease(inode* i, u32 mode) {
    if (i->i_locks && (i->i_locks->flags & FL_LEASE)) return __get_lease(i, mode);
    return 0;
}
