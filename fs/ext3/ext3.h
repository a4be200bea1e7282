// ext3's private records: its parts of the super block and of the inode, the journal glue,
// and the routines its files share.
#pragma once
#include <tavek/ext2_fs.h>
#include <tavek/ext2_path.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/compiler.h>
#include <tavek/kernel.h>
#include <tavek/readdir.h>
#include <tavek/rwsem.h>
#include <tavek/list.h>
#include <tavek/jbd.h>
#include "../ext2/ext2.h"

// Declared only by name, which is enough for the pointers used in this header.
struct buffer_head;
struct page;
struct file;
struct dentry;
struct bdev;
struct inode_attr_change;

constexpr int EXT3_MAX_GROUP_LOADED = EXT2_MAX_GROUP_LOADED;

// These bits live in s_mount_opt. With none of the three ERRORS bits set, the super block's own
// setting applies.
enum : u32 {
    EXT3_MOUNT_CHECK = 0x0001,
    EXT3_MOUNT_GRPID = 0x0004,
    EXT3_MOUNT_DEBUG = 0x0008,
    EXT3_MOUNT_ERRORS_CONT = 0x0010,
    EXT3_MOUNT_ERRORS_RO = 0x0020,
    EXT3_MOUNT_ERRORS_PANIC = 0x0040,
    EXT3_MOUNT_MINIX_DF = 0x0080,
    EXT3_MOUNT_NOLOAD = 0x0100,
    // Set by the error code when the journal is aborted, so it records a state of the mount.
    EXT3_MOUNT_ABORT = 0x0200,
    // A two-bit field, not two flags: writeback is 0x0C00, which contains both 0x0400 and 0x0800.
    // Mask with this value and compare for equality; testing the ordered bit alone would also
    // accept writeback.
    EXT3_MOUNT_DATA_FLAGS = 0x0C00,
    EXT3_MOUNT_JOURNAL_DATA = 0x0400,
    EXT3_MOUNT_ORDERED_DATA = 0x0800,
    EXT3_MOUNT_WRITEBACK_DATA = 0x0C00,
    EXT3_MOUNT_UPDATE_JOURNAL = 0x1000,
    EXT3_MOUNT_NO_UID32 = 0x2000,
};

// Mount state; the clean-up bit lives in memory only.
constexpr u16 EXT3_ORPHAN_FS = 0x0004;
// Inode flag: journal this file's data.
constexpr u32 EXT3_JOURNAL_DATA_FL = 0x4000;
// Inode state bits.
enum : u32 { EXT3_STATE_JDATA = 0x1, EXT3_STATE_NEW = 0x2 };

// ext3's super-block record is ext2's with the journal and orphan fields after it, so the
// geometry, descriptor and bitmap-cache code of ext2 serves both.
struct ext3_sb_info : ext2_sb_info {
    u32 s_next_generation;
    journal* s_journal;
    // Head of the list that the inodes' i_orphan links join.
    list_link s_orphan;
    unsigned long s_commit_interval;
    bdev* s_journal_bdev;
};
// The record is laid over the bytes reserved in the generic super block, so a new field that does
// not fit must fail the build rather than overwrite what follows.
static_assert(sizeof(ext3_sb_info) <= sizeof(super_block::sb_u));

// ext3's part of an inode, kept in the generic inode's i_fs_info bytes. Block pointers in i_data
// keep disk order and need conversion at each use.
struct ext3_inode_info {
    u32 i_data[EXT2_N_BLOCKS];  // disk byte order
    u32 i_flags;
    u32 i_file_acl;
    u32 i_dir_acl;
    u32 i_dtime;
    u32 i_block_group;
    u32 i_state;
    u32 i_next_alloc_block;
    u32 i_next_alloc_goal;
    // Block of the last successful lookup in this directory. It is only a hint: ext3_find_entry
    // falls back to 0 when it lies past the end.
    u32 i_dir_start_lookup;
    list_link i_orphan;
    // The size as recorded on disk, kept apart from the inode's i_size, which can run ahead while
    // data is being appended. Code that grows a directory sets both.
    s64 i_disksize;
    rw_semaphore truncate_sem;
    u32 i_faddr;
    u8 i_frag_no;
    u8 i_frag_size;
};
// Same rule as for the super block: the whole record must fit in the inode's private bytes.
static_assert(sizeof(ext3_inode_info) <= sizeof(inode::i_fs_info));

// The record is the super block's own storage, so the pointer is valid as long as sb is and is
// never freed separately.
inline ext3_sb_info* EXT3_SB(super_block* sb) { return reinterpret_cast<ext3_sb_info*>(sb->sb_u.bytes); }
inline ext3_inode_info* EXT3_I(inode* i) { return reinterpret_cast<ext3_inode_info*>(i->i_fs_info.bytes); }
// Lets code holding a const inode reach the record, but the result is writable, so constness is
// not kept.
inline ext3_inode_info* EXT3_I(const inode* i) {
    return reinterpret_cast<ext3_inode_info*>(const_cast<inode*>(i)->i_fs_info.bytes);
}

inline u32 ext3_blocks_count(ext3_sb_info* s) { return le32_to_cpu(s->s_es->s_blocks_count); }
inline u32 ext3_first_data_block(ext3_sb_info* s) { return le32_to_cpu(s->s_es->s_first_data_block); }
inline u32 ext3_inodes_count(ext3_sb_info* s) { return le32_to_cpu(s->s_es->s_inodes_count); }
// The constant is converted instead of the field; a bit test gives the same answer and needs no
// swap of the value read.
inline bool ext3_has_filetype(super_block* sb) {
    return EXT3_SB(sb)->s_es->s_feature_incompat & cpu_to_le32(EXT2_FEATURE_INCOMPAT_FILETYPE);
}
inline u32 ext3_data_mode(super_block* sb) { return EXT3_SB(sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS; }
inline journal* EXT3_JOURNAL(inode* i) { return EXT3_SB(i->i_sb)->s_journal; }
// Directories, symlinks and other non-regular inodes always have their contents journaled. A
// regular file does so under the journal data mode or by its own flag.
inline bool ext3_should_journal_data(inode* i) {
    return !S_ISREG(i->i_mode) || ext3_data_mode(i->i_sb) == EXT3_MOUNT_JOURNAL_DATA ||
           (EXT3_I(i)->i_flags & EXT3_JOURNAL_DATA_FL);
}
// Never true together with ext3_should_journal_data. A regular file without the flag is journaled
// at 0x0400, ordered at 0x0800, and neither at 0x0C00.
inline bool ext3_should_order_data(inode* i) {
    return S_ISREG(i->i_mode) && !(EXT3_I(i)->i_flags & EXT3_JOURNAL_DATA_FL) &&
           ext3_data_mode(i->i_sb) == EXT3_MOUNT_ORDERED_DATA;
}
// Either the inode's flag or the mount's is enough to make changes synchronous.
inline bool ext3_inode_is_sync(inode* i) {
    return (i->i_flags & INODE_FLAG_SYNC) || (i->i_sb->sb_flags & SB_SYNCHRONOUS);
}
// Adds in CPU order and stores back in disk order: 100 with delta -1 becomes 99. It is a plain
// read and write with no lock, so callers must keep other updates of the field out.
inline void ext3_le32_add(u32* field, s32 delta) { *field = cpu_to_le32(u32(s32(le32_to_cpu(*field)) + delta)); }
// The sum is cut to 16 bits, so 0 with delta -1 becomes 65535; the caller has to know that the
// count allows the change.
inline void ext3_le16_add(u16* field, int delta) { *field = cpu_to_le16(u16(le16_to_cpu(*field) + delta)); }
// sb_lock is a semaphore: taking it may sleep, and taking it twice in the same path deadlocks.
inline void ext3_lock_super(super_block* sb) { down(&sb->sb_lock); }
inline void ext3_unlock_super(super_block* sb) { up(&sb->sb_lock); }

// Journal credits.
constexpr int EXT3_DATA_TRANS_BLOCKS = 8;
constexpr int EXT3_RESERVE_TRANS_BLOCKS = 12;
// Credits are the number of blocks a handle may change, reserved when it is started. A path that
// comes to touch more blocks needs a larger number here, because the journal cannot find the room
// after the fact.
constexpr int EXT3_CREATE_CREDITS = 25;
constexpr int EXT3_SYMLINK_CREDITS = 27;
constexpr int EXT3_LINK_CREDITS = 22;
constexpr int EXT3_DELETE_CREDITS = 108;
constexpr int EXT3_RENAME_CREDITS = 46;

// Where an inode's record lives.
struct ext3_iloc {
    // raw_inode points into this buffer's data, so it must not be used after the reference on bh
    // is dropped.
    buffer_head* bh;
    ext2_inode* raw_inode;
    u32 block_group;
};

using ext3_indirect = ext2_indirect;

extern "C" {
// jbd_glue.cpp: the journal calls with the report of a failure.
int __ext3_journal_get_write_access(const char* where, handle* h, buffer_head* bh);
// For bitmaps: the journal also keeps the last committed copy, so that blocks freed in a
// transaction not yet committed are not handed out again too early.
int __ext3_journal_get_undo_access(const char* where, handle* h, buffer_head* bh);
// For blocks that have just been allocated, whose old contents need no preserving.
int __ext3_journal_get_create_access(const char* where, handle* h, buffer_head* bh);
// Comes after the buffer has been claimed with one of the access calls on the same handle and then
// changed.
int __ext3_journal_dirty_metadata(const char* where, handle* h, buffer_head* bh);
// Attaches file data to the transaction without logging it; in ordered mode it reaches the disk
// before the commit.
int __ext3_journal_dirty_data(const char* where, handle* h, buffer_head* bh, int async);
void ext3_journal_abort_handle(const char* caller, const char* err_fn, buffer_head* bh, handle* h, int err);
handle* ext3_journal_start(inode* i, int credits);
// Ends what ext3_journal_start began, so each successful start needs its stop, on error paths too.
int __ext3_journal_stop(const char* where, super_block* sb, handle* h);
void ext3_journal_set_sync(handle* h);

// errors.cpp
extern const ext2_reports ext3_reports;
// The attribute has the compiler check the arguments from the fourth on against the format in the
// third.
void ext3_report_error(super_block* sb, const char* function, const char* fmt, ...) __printf(3, 4);
void ext3_report_errno(super_block* sb, const char* function, int errnum);
void ext3_abort(super_block* sb, const char* function, const char* fmt, ...) __printf(3, 4);
// Marked as not returning, so callers need no code after it.
__noreturn void ext3_report_panic(super_block* sb, const char* function, const char* fmt, ...) __printf(3, 4);
void ext3_report_warning(super_block* sb, const char* function, const char* fmt, ...) __printf(3, 4);
const char* ext3_error_text(super_block* sb, int errnum, char buffer[16]);
void ext3_write_super_block(super_block* sb, ext2_super_block* es, int wait);
void ext3_update_dynamic_rev(super_block* sb);

// balloc.cpp
ext2_group_desc* ext3_get_group_desc(super_block* sb, u32 group, buffer_head** bh);
int load_block_bitmap3(super_block* sb, u32 group);
// -EIO when the run was refused or held a block already free (both reported): damage; or the
// journal's error.
int ext3_free_blocks(handle* h, inode* i, u32 block, u32 count);
// Whether block can be one of a file's: inside the data zone and none of its group's bitmaps
// or inode-table blocks.
bool ext3_data_block_valid(super_block* sb, u32 block);
u32 ext3_new_block(handle* h, inode* i, u32 goal, u32* prealloc_count, u32* prealloc_block, int* err);
int ext3_block_allocatable(u32 bit, buffer_head* bh);
int find_next_usable_block(int start, buffer_head* bh, u32 maxblocks);
u32 ext3_total_free_blocks(super_block* sb);
int ext3_group_has_super_copy(super_block* sb, u32 group);
u32 ext3_group_desc_copy_blocks(super_block* sb, u32 group);

// ialloc.cpp
int load_inode_bitmap3(super_block* sb, u32 group);
void ext3_free_inode(handle* h, inode* i);
inode* ext3_new_inode(handle* h, inode* dir, int mode);
inode* ext3_orphan_get(super_block* sb, u32 ino);
u32 ext3_total_free_inodes(super_block* sb);

// inode.cpp
void ext3_inode_read(inode* i);
void ext3_inode_write(inode* i, int wait);
void ext3_dirty_inode(inode* i);
void ext3_delete_inode(inode* i);
void ext3_put_inode(inode* i);
int ext3_get_inode_loc(inode* i, ext3_iloc* iloc);
int ext3_reserve_inode_write(handle* h, inode* i, ext3_iloc* iloc);
int ext3_mark_iloc_dirty(handle* h, inode* i, ext3_iloc* iloc);
int ext3_dirty_inode_record(handle* h, inode* i);
int ext3_get_block(inode* i, long block, buffer_head* bh_result, int create);
int ext3_get_block_handle(handle* h, inode* i, long block, buffer_head* bh_result, int create);
// Gives the buffer without promising its contents: ext3_find_entry tests whether it is up to date,
// starts the read and waits itself. Callers that want the data at once use ext3_read_block.
buffer_head* ext3_getblk(handle* h, inode* i, long block, int create, int* err);
buffer_head* ext3_read_block(handle* h, inode* i, long block, int create, int* err);
int ext3_forget(handle* h, int is_metadata, inode* i, buffer_head* bh, u32 block);
int ext3_block_to_path(inode* i, long block, int offsets[4]);
ext3_indirect* ext3_get_branch(inode* i, int depth, const int* offsets, ext3_indirect chain[4], int* err);
int ext3_setattr(dentry* d, inode_attr_change* change);
void ext3_set_inode_ops(inode* i);
void ext3_set_inode_flags(inode* i);
int ext3_change_inode_journal_flag(inode* i, int on);
int ext3_page_write_credits(inode* i);
int ext3_truncate_credits(inode* i);

// truncate.cpp
void ext3_truncate(inode* i);
int ext3_block_truncate_page(handle* h, address_space* mapping, loff_t from);

// dir.cpp
int ext3_check_entry(const char* function, inode* dir, ext2_dir_entry* de, buffer_head* bh, u32 offset);
int ext3_readdir(file* f, void* buffer, readdir_callback fill);
buffer_head* ext3_find_entry(dentry* d, ext2_dir_entry** res_dir);
int ext3_add_entry(handle* h, dentry* d, inode* i);
int ext3_delete_entry(handle* h, inode* dir, ext2_dir_entry* de, buffer_head* bh);
int ext3_empty_dir(inode* i);

// orphan.cpp
int ext3_orphan_add(handle* h, inode* i);
int ext3_orphan_del(handle* h, inode* i);

// file.cpp, ioctl.cpp
int ext3_sync_file(file* f, dentry* d, int datasync);
int ext3_ioctl(inode* i, file* f, unsigned int command, unsigned long argument);

// super.cpp
int ext3_commit_now(super_block* sb);
u64 ext3_max_file_size(int bits);
// Unregisters the file system (the exit half of its boot set-up).
void ext3_exit();

extern const inode_operations ext3_file_inode_operations;
extern const inode_operations ext3_dir_inode_operations;
extern const inode_operations ext3_fast_symlink_inode_operations;
extern const file_operations ext3_file_operations;
extern const file_operations ext3_dir_operations;
extern const address_space_operations ext3_aops;
}

