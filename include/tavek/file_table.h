// Open files, their operations, and a task's table of descriptors: slots and the open and
// close-on-exec bitmaps, the first 32 slots and 1024 bits inline.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/readdir.h>

// Ties a descriptor number to an open file and the open file to the code that serves it. A
// files_struct indexes file pointers by descriptor and keeps two bitmaps beside them. Each file
// carries its own position, flags and reference count, and reaches its driver or file system
// through the table at f_ops. Code that works on a descriptor takes a counted reference through
// file_ref, which gives it back when the scope ends unless hand_over has passed it on.
struct dentry;
struct inode;
struct vfsmount;
struct page;
struct kiobuf;
struct file_lock;
struct poll_wait_table;
struct vm_area_struct;
struct loaded_module;
struct super_block;
struct kmem_cache;
struct iovec;
struct file;

struct file_operations {
    loaded_module* owner;
    loff_t (*llseek)(file* f, loff_t offset, int origin);
    ssize_t (*read)(file* f, char* buffer, size_t count, loff_t* pos);
    ssize_t (*write)(file* f, const char* buffer, size_t count, loff_t* pos);
    int (*readdir)(file* f, void* buffer, readdir_callback fill);
    unsigned int (*poll)(file* f, poll_wait_table* wait);
    int (*ioctl)(inode* i, file* f, unsigned int cmd, unsigned long arg);
    int (*mmap)(file* f, vm_area_struct* area);
    int (*open)(inode* i, file* f);
    int (*flush)(file* f);
    int (*release)(inode* i, file* f);
    int (*fsync)(file* f, dentry* d, int datasync);
    int (*fasync)(int fd, file* f, int on);
    int (*lock)(file* f, int cmd, file_lock* fl);
    ssize_t (*readv)(file* f, const iovec* vector, unsigned long count, loff_t* pos);
    ssize_t (*writev)(file* f, const iovec* vector, unsigned long count, loff_t* pos);
    ssize_t (*sendpage)(file* f, page* p, int offset, size_t size, loff_t* pos, int more);
    unsigned long (*get_unmapped_area)(file* f, unsigned long address, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
};

// Open flags.
enum : u32 {
    // The access mode is a two-bit number, not a set of flags: O_RDONLY is 0, so no bit test finds
    // it, and the masked value has to be compared. Adding one to it gives the FMODE bits: O_RDONLY
    // becomes 1 (read), O_WRONLY 2 (write), O_RDWR 3 (both).
    O_ACCMODE = 3,
    O_RDONLY = 0,
    O_WRONLY = 1,
    O_RDWR = 2,
    O_CREAT = 0x40,
    O_EXCL = 0x80,
    O_NOCTTY = 0x100,
    O_TRUNC = 0x200,
    O_APPEND = 0x400,
    O_NONBLOCK = 0x800,
    O_SYNC = 0x1000,
    FASYNC = 0x2000,
    O_DIRECTORY = 0x4000,
    O_NOFOLLOW = 0x8000,
    O_LARGEFILE = 0x10000,
    O_DIRECT = 0x20000,
};

// f_mode
enum : u32 { FMODE_READ = 1, FMODE_WRITE = 2 };

struct file_owner {
    int fo_pid;
    uid_t fo_uid;
    uid_t fo_euid;
    int fo_signum;
};

struct file {
    list_link f_link;
    dentry* f_dentry;
    vfsmount* f_mount;
    const file_operations* f_ops;
    int f_count;  // atomic
    u32 f_flags;
    u32 f_mode;
    loff_t f_pos;
    u32 f_ra_next;
    u32 f_ra_max;
    u32 f_ra_end;
    u32 f_ra_len;
    u32 f_ra_win;
    file_owner f_owner;
    uid_t f_uid;
    gid_t f_gid;
    int f_error;
    u32 f_version;
    void* f_private;
    kiobuf* f_iobuf;
    u32 f_iobuf_busy;
};
// With 4-byte pointers, the two-pointer list link takes 8 bytes and the three pointers after it
// 12, which puts the count at 20. A field added before it breaks the build here.
static_assert(__builtin_offsetof(file, f_count) == 20);
static_assert(__builtin_offsetof(file, f_pos) == 32);

// The slots run out long before the bits: descriptor 32 still has a place in the inline bitmaps
// but needs a larger pointer array.
constexpr int NR_OPEN_DEFAULT = 32;
constexpr int FDSET_INLINE_BITS = 1024;
constexpr int NR_OPEN = 1048576;

struct files_struct {
    int count;  // atomic
    int max_fds;
    int max_fdset;
    int next_fd;
    // This and the two bitmap pointers may point at the inline arrays of the same structure, so a
    // plain byte copy would leave the copy using the source's arrays.
    file** fd;
    u32* close_on_exec;
    u32* open_fds;
    u32 close_on_exec_inline[FDSET_INLINE_BITS / 32];
    u32 open_fds_inline[FDSET_INLINE_BITS / 32];
    file* fd_inline[NR_OPEN_DEFAULT];
};
// Seven 4-byte fields make 28 bytes, and the three inline arrays add 128 each: 28 + 384 = 412.
static_assert(sizeof(files_struct) == 412);

struct files_stat_struct {
    int nr_files;
    int nr_free_files;
    int max_files;
};

extern "C" {
extern files_stat_struct files_stat;
extern u32 event;
extern u32 files_lock;
extern list_link anon_file_list;
extern list_link free_file_list;
extern kmem_cache* filp_cache;

void files_init(unsigned long mempages);
file* get_empty_filp();
void put_filp(file* f);
file* fget(unsigned int fd);
void fput(file* f);
int get_unused_fd();
void put_reserved_fd(unsigned int fd);
void fd_install(unsigned int fd, file* f);
file* filp_open(const char* name, int flags, int mode);
file* dentry_open(dentry* d, vfsmount* mnt, int flags);
int init_private_file(file* f, dentry* d, int mode);
void move_file_to_list(file* f, list_link* list);
int fs_may_remount_ro(super_block* sb);
int generic_file_open(inode* i, file* f);
int get_write_access(inode* i);
int forbid_file_writes(file* f);
void put_write_access(inode* i);
// Gives back the denial forbid_file_writes took.
void allow_file_writes(file* f);
long sys_open(const char* path, int flags, int mode);
long sys_creat(const char* path, int mode);
long sys_close(unsigned int fd);
extern files_struct init_files;
int grow_fd_array(files_struct* files, int nr);
int grow_fdset(files_struct* files, int nr);
void free_fd_array(file** array, int n);
void free_fdset(u32* set, int n);
int filp_close(file* f, files_struct* owner);
// Makes room for descriptor nr: 1 when the tables grew, 0 when they had room, or an error.
int expand_files(files_struct* files, int nr);
}

// Descriptor 37 is bit 5 of word 1. There is no range check, so n must lie within the bitmap's
// size.
inline bool fd_bit_test(const u32* set, unsigned n) { return (set[n / 32] >> (n % 32)) & 1; }
// A plain read and write back of the whole word: two unserialized updates of descriptors in the
// same word can lose one of them.
inline void fd_bit_set(u32* set, unsigned n) { set[n / 32] |= 1u << (n % 32); }
inline void fd_bit_clear(u32* set, unsigned n) { set[n / 32] &= ~(1u << (n % 32)); }

// The count is raised without looking at its old value, so the caller must already hold a
// reference that keeps the file alive.
inline void file_take_ref(file* f) { __atomic_add_fetch(&f->f_count, 1, __ATOMIC_SEQ_CST); }

// The normal way to hold a descriptor's file: the reference is dropped whichever way the
// scope ends. hand_over() gives it to a new owner (a descriptor slot, a device's record), which
// drops it in its own time.
struct file_ref {
    // Null when fget found no file or after hand_over, so users test it before use.
    file* f;
    explicit file_ref(unsigned int fd) : f(fget(fd)) {}
    ~file_ref() {
        if (f) fput(f);
    }
    // A copy would drop the same single reference a second time.
    file_ref(const file_ref&) = delete;
    file_ref& operator=(const file_ref&) = delete;

    // Clearing f makes the destructor skip its fput. The result is null if no file was held, and a
    // second call returns null too.
    file* hand_over() {
        file* held = f;
        f = nullptr;
        return held;
    }
};
