// Macintosh hierarchical file system: the on-disk records, the in-memory volume, B-tree,
// catalog-entry, fork and inode records, and the routines the HFS files share.
#pragma once
#include <tavek/types.h>
#include <tavek/super.h>
#include <tavek/inode.h>
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>
#include <tavek/dcache.h>
#include <tavek/readdir.h>
#include <tavek/wait.h>
#include <tavek/list.h>

// Defines how the file system's records hang together. A super_block holds hfs_sb_info, which
// leads to the hfs_mdb with its bitmap and two B-trees; an inode holds hfs_inode_info, which
// points to a catalog entry and, where it shows file data, to one of that entry's forks. Several
// inodes and dentries can stand for one entry, so changes are made in the entry and marked there
// with hfs_cat_mark_dirty. On-disk numbers are big-endian byte arrays read through hfs_get_hs and
// hfs_get_hl, while the in-memory records use host integers.
struct file;
struct statfs;
struct inode_attr_change;
struct file_operations;

constexpr u16 HFS_SUPER_MAGIC = 0x4244;
constexpr int HFS_NAMELEN = 31;
constexpr int HFS_SECTOR_SIZE = 512;
// At 512 bytes each, 16 bitmap blocks hold 65536 bits, one for each value of a u16 allocation
// block number.
constexpr int HFS_BM_MAXBLOCKS = 16;
// Both lengths leave out the length byte itself: the key structures take 38 and 8 bytes, which is
// also what hfs_keysize gives for 37 and 7.
constexpr u32 HFS_CAT_KEYLEN = 37, HFS_EXT_KEYLEN = 7;
constexpr u32 HFS_EXT_CNID = 3, HFS_CAT_CNID = 4, HFS_ROOT_CNID = 2, HFS_ROOT_PARENT = 1;
constexpr u32 HFS_BT_MAXDEPTH = 8;  // path elements below the header node
constexpr u32 HFS_DATE_OFFSET = 2082844800u;  // 1904 to 1970
// The HFS date of 1 January 2000 is 3029529600; adding this constant gives exactly 2^32, which
// wraps to 0 in a u32.
constexpr u32 HFS_2000_OFFSET = 1265437696u;  // HFS date to 2000-based date

// Catalog record types.
enum : u8 { HFS_CDR_DIR = 1, HFS_CDR_FIL = 2, HFS_CDR_THD = 3, HFS_CDR_FTH = 4 };
// File record flags.
enum : u8 { HFS_FIL_LOCK = 0x01, HFS_FIL_THD = 0x02, HFS_FIL_USED = 0x80 };
// Node types.
enum : u8 { ndIndxNode = 0x00, ndHdrNode = 0x01, ndMapNode = 0x02, ndLeafNode = 0xff };
// Fork types.
enum : u8 { HFS_FK_DATA = 0x00, HFS_FK_RSRC = 0xff };
// View kinds: the inode number carries one in its top two bits.
enum : u32 { HFS_NORM = 0, HFS_HDR = 1, HFS_DBL = 1, HFS_CAP_FNDR = 1, HFS_CAP_RSRC = 2, HFS_CAP_FDIR = 3,
             // Values repeat because each layout gives the same two bits its own meaning; a kind
             // says nothing without knowing the layout in use.
             HFS_NAT_HDIR = 2 };
// MDB attributes.
constexpr u16 HFS_SB_ATTRIB_UNMNT = 0x100;

// Unaligned big-endian access to on-disk bytes.
inline u16 hfs_get_hs(const u8* p) { return u16(p[0] << 8 | p[1]); }
// The bytes are widened to u32 before shifting, as p[0] << 24 on a promoted int could reach the
// sign bit. Bytes 00 00 02 00 give 512.
inline u32 hfs_get_hl(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
// The value comes first and the destination second.
inline void hfs_put_hs(u16 v, u8* p) { p[0] = u8(v >> 8); p[1] = u8(v); }
inline void hfs_put_hl(u32 v, u8* p) { p[0] = u8(v >> 24); p[1] = u8(v >> 16); p[2] = u8(v >> 8); p[3] = u8(v); }

// A counted string without a terminator. Len can hold more than the 31 bytes of Name, so code that
// copies by it has to clamp it first.
struct hfs_name {
    u8 Len;
    u8 Name[31];
};
static_assert(sizeof(hfs_name) == 32);

// ParID is a byte array because it starts at offset 2; a u32 there would be padded to offset 4 and
// the key would grow from 38 to 40 bytes.
struct hfs_cat_key {
    u8 KeyLen;
    u8 Resrv1;
    u8 ParID[4];
    hfs_name CName;
};
static_assert(sizeof(hfs_cat_key) == 38);

// Byte arrays again keep this at its 8 on-disk bytes and free of alignment demands.
struct hfs_ext_key {
    u8 KeyLen;
    u8 FkType;
    u8 FNum[4];
    u8 FABN[2];
};
static_assert(sizeof(hfs_ext_key) == 8);

// Any key: its length byte leads.
struct hfs_bkey {
    u8 KeyLen;
    // Only the first of KeyLen bytes; sizeof says nothing about the length of a real key.
    u8 value[1];
};

struct hfs_mdb;
struct hfs_btree;
struct hfs_cat_entry;

// Holds three block and length pairs, as many as an HFS extent record, and links to its neighbours
// in a list.
struct hfs_extent {
    u16 start, end;
    u16 block[3];
    u16 length[3];
    hfs_extent* next;
    hfs_extent* prev;
    int count;
};

// One fork of a file. The entry pointer leads back to the owner, so code that is handed only a
// fork can mark the right catalog entry dirty.
struct hfs_fork {
    hfs_cat_entry* entry;
    hfs_extent first;
    hfs_extent* cache;
    // The logical size in bytes. Truncation and resizing store it before hfs_extent_adj fits the
    // allocation to it.
    u32 lsize;
    // The allocated size in 512-byte blocks, a different unit from lsize: 8 here means 4096 bytes.
    u32 psize;
    u8 fork;
};

// Node record.
struct hfs_bnode {
    u32 magic;
    buffer_head* buf;
    hfs_btree* tree;
    hfs_bnode* prev;
    hfs_bnode* next;
    int sticky;
    u32 node;
    wait_queue_head rqueue;
    wait_queue_head wqueue;
    int count;
    int resrv;
    int lock;
    // Host-order copies of the node's descriptor. bnode_freespace combines ndNRecs with offsets
    // from the buffer, so the two must change together.
    u32 ndFLink, ndBLink;
    u16 ndNRecs;
    u8 ndType, ndNHeight;
};

// The types fit in two bits, which lets the search flags carry one in their low end; the mask has
// the same value as HFS_LOCK_WRITE.
enum : int { HFS_LOCK_NONE = 0, HFS_LOCK_READ = 1, HFS_LOCK_RESRV = 2, HFS_LOCK_WRITE = 3, HFS_LOCK_MASK = 3 };

// A node together with the type of lock held on it. Lock and release calls take a pointer to the
// pair, not to the bare node.
struct hfs_bnode_ref {
    hfs_bnode* bn;
    int lock_type;
};

// Search flags.
enum : int {
    // Three groups share one int: the lock type in bits 0 and 1, search options at 0x10 and 0x20,
    // and path options under HFS_BPATH_MASK.
    HFS_BFIND_EXACT = 0x10,
    HFS_BFIND_LOCK = 0x20,
    HFS_BPATH_FIRST = 0x100,
    HFS_BPATH_OVERFLOW = 0x200,
    HFS_BPATH_UNDERFLOW = 0x400,
    HFS_BPATH_MASK = 0xf00,
    // Comes to 0x32; masking it with HFS_LOCK_MASK gives 2, so the search begins with
    // HFS_LOCK_RESRV and not with the write lock.
    HFS_BFIND_WRITE = HFS_LOCK_RESRV | HFS_BFIND_LOCK | HFS_BFIND_EXACT,
    HFS_BFIND_READ_EQ = HFS_LOCK_READ | HFS_BFIND_EXACT,
    // Differs from the EQ form only in lacking HFS_BFIND_EXACT.
    HFS_BFIND_READ_LE = HFS_LOCK_READ,
    HFS_BFIND_INSERT = HFS_LOCK_RESRV | HFS_BPATH_FIRST | HFS_BPATH_OVERFLOW,
    // Comes to 0x512. Unlike an insertion it demands an exact match, and it carries UNDERFLOW in
    // place of OVERFLOW.
    HFS_BFIND_DELETE = HFS_LOCK_RESRV | HFS_BFIND_EXACT | HFS_BPATH_FIRST | HFS_BPATH_UNDERFLOW,
};

struct hfs_belem {
    hfs_bnode_ref bnr;
    int record;  // counted from 1
    int flags;
};

// The result of a search: the path through the tree with a node and lock for each step, and the
// record found at its end.
struct hfs_brec {
    int keep_flags;
    hfs_btree* tree;
    hfs_belem* bottom;
    hfs_belem* top;
    // One element for the header node and eight for the levels below it.
    hfs_belem elem[HFS_BT_MAXDEPTH + 1];
    // key and data are bare pointers; the node references and their locks are kept in elem.
    u8* key;
    u8* data;
    u32 dsize;  // bytes of the record after its key
    u32 steps;  // leaves walked by hfs_bsucc, bounded by the node count
};

constexpr int HFS_BT_HASHSIZE = 17;

struct hfs_cat_entry {
    wait_queue_head wait;
    list_link hash;
    list_link list;
    hfs_mdb* mdb;
    // Four slots, as many as the two-bit view kind has values.
    dentry* sys_entry[4];
    hfs_cat_key key;
    // finfo and fxinfo together are the 32 bytes of Finder information that the header files show
    // as one block.
    u8 finfo[16];
    u8 fxinfo[16];
    u32 cnid;
    // Seconds since 1904 as HFS counts them; hdr.cpp shifts them by HFS_2000_OFFSET when it shows
    // or stores them.
    u32 create_date, modify_date, backup_date;
    u16 count;
    u16 state;
    u8 type;
    // type selects the arm and must be checked before any access: flags is two bytes wide in dir,
    // one byte in file, and at a different place.
    union {
        struct {
            u32 magic;
            u16 flags;
            u16 dirs;
            u16 files;
            int readers;
            wait_queue_head read_wait;
            int writers;
            wait_queue_head write_wait;
        } dir;
        struct {
            u32 magic;
            hfs_fork data_fork;
            hfs_fork rsrc_fork;
            u16 clumpablks;
            u8 flags;
        } file;
    } u;
};

// Entry state bits.
enum : u16 { HFS_DIRTY = 1, HFS_KEYDIRTY = 2, HFS_LOCK = 4, HFS_DELETED = 8 };

struct hfs_btree {
    u32 magic;
    // Decides the key order. A tree must be searched and changed with the same function,
    // hfs_cat_compare and hfs_ext_compare being the two declared here.
    int (*compare)(const hfs_bkey*, const hfs_bkey*);
    hfs_bnode head;
    hfs_bnode* root;
    super_block* sys_mdb;
    int reserved;
    hfs_bnode* cache[HFS_BT_HASHSIZE];
    // The tree's own catalog entry, embedded by value. Its file arm supplies an hfs_fork, which is
    // what the extent routines work on.
    hfs_cat_entry entry;
    wait_queue_head wait;
    int extending;
    int dirt;
    // Host-order copies of counters from the tree's header record; hfs_btree_commit is the routine
    // declared for writing them out.
    u32 bthRoot, bthNRecs, bthFNode, bthLNode, bthNNodes, bthFree;
    u16 bthKeyLen, bthDepth;
};

struct hfs_mdb {
    u32 magic;
    u8 vname[28];
    super_block* sys_mdb;
    buffer_head* buf;
    buffer_head* alt_buf;
    // One buffer for each bitmap block, HFS_BM_MAXBLOCKS at most.
    buffer_head* bitmap[HFS_BM_MAXBLOCKS];
    hfs_btree* ext_tree;
    hfs_btree* cat_tree;
    u32 file_count, dir_count, next_id, clumpablks, write_count, fs_start;
    u32 create_date, modify_date, backup_date;
    // These counts have 16 bits, so a volume has at most 65535 allocation blocks; larger volumes
    // need larger blocks.
    u16 root_files, root_dirs, fs_ablocks, free_ablocks;
    u32 alloc_blksz;  // sectors per allocation block
    u16 attrib;
    int rename_lock;
    wait_queue_head rename_wait;
    int bitmap_lock;
    wait_queue_head bitmap_wait;
    // Freeing a block below this mark has to lower it, or the statement stops being true.
    u32 vbm_all_set_below;  // every allocation block below this one is in use
    list_link entry_dirty;
};

// A name rule: catalog name to host name, and back.
using hfs_namein_fn = void (*)(hfs_name* out, const char* in, int len);
using hfs_nameout_fn = int (*)(char* out, const hfs_name* in);

// What one mounted volume has been set up with: its options, its name rules and the routines of
// its layout.
struct hfs_sb_info {
    u32 magic;
    hfs_mdb* s_mdb;
    int s_quiet;
    int s_lowercase;
    int s_afpd;
    int s_version;
    // The two name rules work in opposite directions and have to belong together, or a name shown
    // to the host would not lead back to its entry.
    hfs_nameout_fn s_nameout;
    hfs_namein_fn s_namein;
    void (*s_ifill)(inode* i, u32 kind, int version);
    const hfs_name* s_reserved1;
    const hfs_name* s_reserved2;
    u32 s_type, s_creator;
    u16 s_umask;
    uid_t s_uid;
    gid_t s_gid;
    char s_conv;
    char s_fork;  // the layout letter
};
// The structure lives inside the byte area of super_block that HFS_SB casts, so it must not
// outgrow it.
static_assert(sizeof(hfs_sb_info) <= sizeof(super_block::sb_u));

// offset counts from the start of the header file. In hdr.cpp a length of 0xffffffff asks for the
// current size.
struct hfs_hdr_descr {
    u32 id, offset, length;
};

struct hfs_hdr_layout {
    u32 magic, version;
    u16 entries;
    // At most 16 are used, and hdr.cpp caps entries accordingly whenever it takes a count from a
    // header.
    hfs_hdr_descr descr[16];
    // Pointers into descr by ascending offset. A plain memory copy of the structure leaves them
    // aimed at the source, so hdr_write fills them in again.
    hfs_hdr_descr* order[16];
};

// The file system's part of an inode. entry and fork say what is shown; the layout fields matter
// to AppleDouble headers.
struct hfs_inode_info {
    u32 magic;
    // A byte count, passed by address to cont_prepare_write and reset by truncation.
    unsigned long mmu_private;
    hfs_cat_entry* entry;
    hfs_fork* fork;
    int file_type;  // kind of the children for directories
    char dir_size;  // directory size step
    const hfs_hdr_layout* default_layout;
    // Null until the first write or truncation of the header copies default_layout; from then on
    // it is the one in force.
    hfs_hdr_layout* layout;
    int tz_secondswest;
    // The signature matches the three drop_dentry routines declared below, one for each layout.
    void (*d_drop_op)(dentry*, u32);
};
static_assert(sizeof(hfs_inode_info) <= sizeof(inode::i_fs_info));

inline hfs_sb_info* HFS_SB(super_block* sb) { return reinterpret_cast<hfs_sb_info*>(sb->sb_u.bytes); }
inline hfs_inode_info* HFS_I(inode* i) { return reinterpret_cast<hfs_inode_info*>(i->i_fs_info.bytes); }
inline u32 hfs_cat_parid(const hfs_cat_key* k) { return hfs_get_hl(k->ParID); }
inline u8* bnode_datastart(hfs_bnode* bn) { return reinterpret_cast<u8*>(bn->buf->b_data); }
// Offsets are stored backwards from the end of the 512-byte node: record 0 at byte 510, record 1
// at 508. rec starts at 0 here, whereas hfs_belem counts from 1.
inline u16 bnode_rec_offset(hfs_bnode* bn, int rec) { return hfs_get_hs(bnode_datastart(bn) + 510 - 2 * rec); }
inline u8* bnode_key(hfs_bnode* bn, int rec) { return bnode_datastart(bn) + bnode_rec_offset(bn, rec); }
// The next slot gives the end, and for the last record that slot holds the start of the free
// space. The size includes the key, unlike hfs_brec::dsize.
inline u32 bnode_rsize(hfs_bnode* bn, int rec) { return bnode_rec_offset(bn, rec + 1) - bnode_rec_offset(bn, rec); }
// The table has one slot more than there are records. With 3 records and free space from byte 200,
// 512 - 8 - 200 leaves 304 bytes.
inline u32 bnode_freespace(hfs_bnode* bn) {
    return 512 - 2 * (bn->ndNRecs + 1) - bnode_rec_offset(bn, bn->ndNRecs);
}
// Record length of a key with its length byte, padded to even.
inline u32 hfs_keysize(u32 keylen) { return (keylen + 2) & ~1u; }

// Reads node into the record bn, which is sticky (never hashed) or hashed at once.
void hfs_bnode_read(hfs_bnode* bn, hfs_btree* tree, u32 node, int sticky);

// Clear bits of the volume bitmap from block on, counting no further than limit.
u16 hfs_vbm_count_free_upto(hfs_mdb* mdb, u16 block, u16 limit);

// Kernel seconds and HFS dates.
u32 hfs_u_to_mtime(time_t t);
time_t hfs_m_to_utime(u32 d);
u32 hfs_time();

extern "C" {
// Names.
u32 hfs_strhash(const u8* name, u32 len);
int hfs_strcmp(const u8* s1, u32 len1, const u8* s2, u32 len2);
int hfs_streq(const u8* s1, u32 len1, const u8* s2, u32 len2);
void hfs_tolower(u8* name, int len);
hfs_nameout_fn hfs_nameout_rule(char letter);
hfs_namein_fn hfs_namein_rule(char letter);

// Volume.
int hfs_boot_init();
void hfs_exit();
buffer_head* hfs_buffer_get(super_block* sb, u32 block, int read);
int hfs_part_find(super_block* sb, int part, int silent, u32* size, u32* start);
hfs_mdb* hfs_mdb_get(super_block* sb, int readonly, u32 part_start);
void hfs_mdb_commit(hfs_mdb* mdb, int backup);
void hfs_mdb_put(hfs_mdb* mdb, int readonly);
int hfs_statfs(super_block* sb, statfs* buf);

// B-trees.
hfs_btree* hfs_btree_init(hfs_mdb* mdb, u32 cnid, const u8* ext, u32 tsize, u32 csize);
void hfs_btree_commit(hfs_btree* bt, u8* ext, u8* fsize);
void hfs_btree_free(hfs_btree* bt);
hfs_bnode_ref hfs_bnode_find(hfs_btree* tree, u32 node, int lock_type);
void hfs_bnode_relse(hfs_bnode_ref* bnr);
void hfs_bnode_lock(hfs_bnode_ref* bnr, int lock_type);
void hfs_bnode_commit(hfs_bnode* bn);
hfs_bnode_ref hfs_bnode_alloc(hfs_btree* tree);
int hfs_bnode_free(hfs_bnode_ref* bnr);
int hfs_bnode_bitop(hfs_btree* tree, u32 node, int set);
void hfs_btree_extend(hfs_btree* tree);
int hfs_bnode_check(hfs_bnode* bn);
int hfs_bfind(hfs_brec* brec, hfs_btree* tree, const hfs_bkey* key, int flags);
int hfs_bsucc(hfs_brec* brec, int count);
void hfs_brec_relse(hfs_brec* brec, hfs_belem* elem);
int hfs_binsert(hfs_btree* tree, const hfs_bkey* key, const void* data, u16 len);
int hfs_bdelete(hfs_btree* tree, const hfs_bkey* key);
int hfs_cat_compare(const hfs_bkey* k1, const hfs_bkey* k2);
int hfs_ext_compare(const hfs_bkey* k1, const hfs_bkey* k2);
int hfs_bkey_ok(hfs_btree* tree, hfs_bnode* bn, int rec);

// Catalog.
void hfs_cat_build_key(u32 parent, const hfs_name* cname, hfs_cat_key* key);
hfs_cat_entry* hfs_cat_get(hfs_mdb* mdb, const hfs_cat_key* key);
void hfs_cat_put(hfs_cat_entry* entry);
void hfs_cat_mark_dirty(hfs_cat_entry* entry);
void hfs_cat_commit(hfs_mdb* mdb);
void hfs_cat_invalidate(hfs_mdb* mdb);
void hfs_cat_init();
void hfs_cat_free();
// One brec carries the position through the open, next and close calls of a directory walk.
int hfs_cat_open(hfs_cat_entry* dir, hfs_brec* brec);
int hfs_cat_next(hfs_cat_entry* dir, hfs_brec* brec, u16 count, u32* cnid, u8* type);
void hfs_cat_close(hfs_cat_entry* dir, hfs_brec* brec);
int hfs_cat_create(hfs_cat_entry* dir, hfs_cat_key* key, u8 flags, u32 type, u32 creator,
                   hfs_cat_entry** result);
int hfs_cat_mkdir(hfs_cat_entry* dir, hfs_cat_key* key, hfs_cat_entry** result);
int hfs_cat_delete(hfs_cat_entry* dir, hfs_cat_entry* entry, int with_thread);
int hfs_cat_move(hfs_cat_entry* old_dir, hfs_cat_entry* new_dir, hfs_cat_entry* entry, hfs_cat_key* new_key,
                 hfs_cat_entry** removed);
hfs_cat_entry* hfs_cat_parent(hfs_cat_entry* entry);

// Extents, allocation and file data.
u16 hfs_vbm_count_free(hfs_mdb* mdb, u16 block);
u16 hfs_vbm_search_free(hfs_mdb* mdb, u16* num_bits);
int hfs_set_vbm_bits(hfs_mdb* mdb, u16 start, u16 count);
int hfs_clear_vbm_bits(hfs_mdb* mdb, u16 start, u16 count);
// Takes a 512-byte block number within the fork and returns the device block, or 0 when there is
// none; create asks for a missing one to be allocated.
u32 hfs_extent_map(hfs_fork* fork, int block, int create);
// The wanted size is not a parameter: callers put it in fork->lsize beforehand and mark the entry
// dirty afterwards.
void hfs_extent_adj(hfs_fork* fork);
void hfs_extent_free(hfs_fork* fork);
void hfs_extent_in(hfs_fork* fork, const u8* ext);
void hfs_extent_out(const hfs_fork* fork, u8* ext);
int hfs_get_block(inode* i, long block, buffer_head* bh, int create);
// Does not compare pos with lsize or i_size, so callers clamp the range. reada is accepted and
// ignored.
long hfs_do_read(inode* i, hfs_fork* fork, u32 pos, char* buf, u32 count, int reada);
// Raises fork->lsize but leaves i_size to the caller, since in a header file the fork starts at an
// offset.
long hfs_do_write(inode* i, hfs_fork* fork, u32 pos, const char* buf, u32 count);
void hfs_file_fix_mode(hfs_cat_entry* entry);
extern const file_operations hfs_file_operations;
extern const inode_operations hfs_file_inode_operations;
extern const address_space_operations hfs_aops;

// Directories and layouts.
int hfs_build_key(hfs_cat_key* key, inode* dir, const char* name, int len);
int hfs_create(inode* dir, dentry* d, int mode);
int hfs_mkdir(inode* dir, dentry* d, int mode);
int hfs_unlink(inode* dir, dentry* d);
int hfs_rmdir(inode* dir, dentry* d);
int hfs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d);
void hfs_dir_update_views(hfs_cat_entry* dir, int is_dir, int grow);
void hfs_nat_drop_dentry(dentry* d, u32 kind);
void hfs_dbl_drop_dentry(dentry* d, u32 kind);
void hfs_cap_drop_dentry(dentry* d, u32 kind);
void hfs_cap_ifill(inode* i, u32 kind, int version);
void hfs_dbl_ifill(inode* i, u32 kind, int version);
void hfs_nat_ifill(inode* i, u32 kind, int version);
extern const hfs_name hfs_cap_reserved1[], hfs_cap_reserved2[], hfs_dbl_reserved1[], hfs_dbl_reserved2[],
    hfs_nat_reserved1[], hfs_nat_reserved2[];
extern const inode_operations hfs_cap_ndir_inode_operations, hfs_cap_fdir_inode_operations,
    hfs_cap_rdir_inode_operations, hfs_dbl_dir_inode_operations, hfs_nat_ndir_inode_operations,
    hfs_nat_hdir_inode_operations;
extern const file_operations hfs_cap_dir_operations, hfs_dbl_dir_operations, hfs_nat_dir_operations;

// Header and Finder-information files.
extern const file_operations hfs_cap_info_operations, hfs_hdr_operations;
extern const inode_operations hfs_cap_info_inode_operations, hfs_hdr_inode_operations;
extern const hfs_hdr_layout hfs_dbl_fil_hdr_layout, hfs_dbl_dir_hdr_layout, hfs_nat_hdr_layout,
    hfs_nat2_hdr_layout;
// Sets i_size itself, then cuts or extends the resource fork to match.
void hfs_hdr_truncate(inode* i, u32 size);

// Inodes and dentries.
inode* hfs_iget(hfs_cat_entry* entry, u32 kind, dentry* d);
// Three variants for plain, CAP and header files; the inode operations table of each file selects
// its own.
int hfs_notify_change(dentry* d, inode_attr_change* attr);
int hfs_notify_change_cap(dentry* d, inode_attr_change* attr);
int hfs_notify_change_hdr(dentry* d, inode_attr_change* attr);
void hfs_put_inode(inode* i);
void hfs_read_inode(inode* i);
extern const dentry_operations hfs_dentry_operations;
}
