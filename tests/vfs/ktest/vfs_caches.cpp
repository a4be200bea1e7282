// The dentry and inode caches: name storage, moves, deletion, invalidation, pruning, getcwd,
// unique numbers, the last iput and the anonymous device numbers.
#include "vfs_fixture.h"
#include <tavek/slab.h>

namespace {

// Drives the dentry and inode caches by calling their functions directly and comparing reference
// counts, hash state and the global statistics before and after. Name tests build a hashed name,
// which merely points at the caller's text, then allocate entries under a parent, hash or move
// them, and release them with dput. Inode tests use a bare super block to follow an inode from
// iget to its last iput. The statistics are shared by the whole kernel, so most checks compare
// with a value read just before. Tests that change the working directory or mount something undo
// it.
hashed_name name_of(const char* text) {
    u32 len = strlen(text);
    return {reinterpret_cast<const u8*>(text), len, full_name_hash(reinterpret_cast<const u8*>(text), len)};
}

// Shared by whatever uses delete_ops, so a test resets it before counting.
int entry_deleted_calls = 0;
// Returning 1 tells dput to drop the entry instead of keeping it idle in the cache.
int delete_always(dentry*) {
    ++entry_deleted_calls;
    return 1;
}
constexpr dentry_operations delete_ops = {.delete_entry = delete_always};

}  // namespace

KTEST(vfs, the_standard_name_hash) {
    KT_EXPECT_EQ(full_name_hash(reinterpret_cast<const u8*>(""), 0), 0u);
    // One byte 'a' (0x61): (0 + 0x610 + 6) * 11.
    KT_EXPECT_EQ(full_name_hash(reinterpret_cast<const u8*>("a"), 1), (0x610u + 6u) * 11u);
    u32 h = (0x610u + 6u) * 11u;
    // The running hash is multiplied again after each byte, so the order of the bytes counts: "ab"
    // and "ba" hash differently.
    h = (h + (0x62u << 4) + (0x62u >> 4)) * 11u;
    KT_EXPECT_EQ(full_name_hash(reinterpret_cast<const u8*>("ab"), 2), h);
    // A byte above 0x7f must count as unsigned. Read as a signed char, 0xff would be -1 and give
    // another hash.
    const u8 high[] = {0xff};
    KT_EXPECT_EQ(full_name_hash(high, 1), (0xff0u + 0xfu) * 11u);
}

KTEST(vfs, short_names_live_inline_and_long_ones_in_their_own_buffer) {
    dentry* root = current->fs->root;
    const char* texts[] = {"fifteen-bytes!!", "sixteen-bytes!!!", "thirty-one-bytes-long-name-here"};
    // The inline buffer holds 15 bytes and the null, so 16 bytes is the shortest name that needs a
    // buffer of its own.
    bool inline_wanted[] = {true, false, false};
    for (int n = 0; n < 3; ++n) {
        hashed_name name = name_of(texts[n]);
        dentry* d = d_alloc(root, &name);
        KT_EXPECT(d != nullptr);
        if (!d) continue;
        KT_EXPECT_EQ(d->d_name.name == d->d_inline_name, inline_wanted[n]);
        // The extra byte compares the closing null as well.
        KT_EXPECT(!memcmp(d->d_name.name, texts[n], name.len + 1));
        KT_EXPECT(d->d_parent == root && d_unhashed(d));
        dput(d);  // unhashed: freed at once
    }
}

KTEST(vfs, d_move_exchanges_inline_and_long_names) {
    KT_EXPECT_EQ(vfs_mkdir("/dm"), 0);
    dentry* dir = vfs_walk("/dm");
    hashed_name small = name_of("small");
    hashed_name large = name_of("a-name-of-exactly-forty-bytes-in-length!");
    KT_EXPECT_EQ(large.len, 40u);
    dentry* a = d_alloc(dir, &small);
    dentry* b = d_alloc(dir, &large);
    inode* i = get_empty_inode();
    d_instantiate(a, i);
    d_rehash(a);
    d_rehash(b);
    const u8* long_buffer = b->d_name.name;
    // Gives a the name of b. The 40-byte buffer can change hands by pointer, but "small" lives
    // inside a itself and has to be copied into b's inline buffer, or b would point into another
    // entry.
    d_move(a, b);
    KT_EXPECT(a->d_name.name == long_buffer && a->d_name.len == 40);
    KT_EXPECT(b->d_name.name == b->d_inline_name && b->d_name.len == 5);
    KT_EXPECT(!memcmp(b->d_inline_name, "small", 6));
    // The target leaves the hash, so a lookup of the long name can find a alone.
    KT_EXPECT(d_unhashed(b) && !d_unhashed(a));
    KT_EXPECT(d_lookup(dir, &large) == a);
    // Gives back the reference that the successful d_lookup took, not the one from d_alloc.
    dput(a);
    KT_EXPECT(d_lookup(dir, &small) == nullptr);
    // And back: the long entry onto the inline one.
    hashed_name other = name_of("tiny");
    dentry* c = d_alloc(dir, &other);
    d_rehash(c);
    d_move(a, c);
    KT_EXPECT(a->d_name.name == a->d_inline_name && !memcmp(a->d_inline_name, "tiny", 5));
    // The long buffer now belongs to c and goes away with it, so a must no longer point there.
    KT_EXPECT(c->d_name.name == long_buffer);
    dput(c);
    dput(b);
    // a is still hashed, and the last dput would keep a hashed entry idle in the cache. Unhashing
    // it first gets it freed.
    d_drop(a);
    dput(a);
}

KTEST(vfs, an_entry_whose_delete_operation_agrees_is_freed_at_once) {
    dentry* root = current->fs->root;
    hashed_name name = name_of("short-lived");
    dentry* d = d_alloc(root, &name);
    d->d_ops = &delete_ops;
    // Being hashed matters: without the delete operation, this entry would become idle on its last
    // dput instead of being freed.
    d_rehash(d);
    int entries = dentry_stat.nr_dentry;
    int idle = dentry_stat.nr_idle;
    entry_deleted_calls = 0;
    dput(d);
    KT_EXPECT_EQ(entry_deleted_calls, 1);
    KT_EXPECT_EQ(dentry_stat.nr_dentry, entries - 1);
    KT_EXPECT_EQ(dentry_stat.nr_idle, idle);
    KT_EXPECT(d_lookup(root, &name) == nullptr);
}

KTEST(vfs, d_delete_and_d_invalidate_of_busy_entries) {
    KT_EXPECT_EQ(vfs_mkdir("/dd"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/dd/busy"), 0);
    KT_EXPECT_EQ(vfs_file("/dd/file"), 0);
    // The extra references make both entries busy for the calls below.
    dentry* dir = dget(vfs_walk("/dd/busy"));
    dentry* file = dget(vfs_walk("/dd/file"));
    KT_EXPECT_EQ(d_invalidate(dir), -EBUSY);
    KT_EXPECT(!d_unhashed(dir));
    // The file is held as well, yet it can be invalidated: being in use stops this for the
    // directory but not for the file.
    KT_EXPECT_EQ(d_invalidate(file), 0);
    KT_EXPECT(d_unhashed(file));
    // d_invalidate took the entry out of the hash, so it goes back in to give d_delete something
    // to unhash.
    d_rehash(file);
    inode* i = file->d_inode;
    d_delete(file);  // held elsewhere: only unhashed, the inode stays
    KT_EXPECT(d_unhashed(file) && file->d_inode == i);
    d_rehash(file);
    dput(file);
    dput(dir);
}

KTEST(vfs, prune_dcache_of_zero_empties_the_idle_list) {
    KT_EXPECT_EQ(vfs_mkdir("/pd"), 0);
    // A failed lookup leaves a negative entry, one without an inode. Nobody holds it, so it is
    // idle and can be pruned.
    KT_EXPECT_EQ(vfs_walk_error("/pd/negative-one"), -ENOENT);
    KT_EXPECT_EQ(vfs_walk_error("/pd/negative-two"), -ENOENT);
    KT_EXPECT(dentry_stat.nr_idle >= 2);
    int entries = dentry_stat.nr_dentry;
    int idle = dentry_stat.nr_idle;
    prune_dcache(0);
    KT_EXPECT_EQ(dentry_stat.nr_idle, 0);
    KT_EXPECT(list_empty(&dentry_idle));
    // The total falls by exactly the number that was idle, so no entry in use was freed.
    KT_EXPECT_EQ(dentry_stat.nr_dentry, entries - idle);
    KT_EXPECT_EQ(vfs_walk_error("/pd"), 0);  // pinned names stay
    KT_EXPECT_EQ(dcache_reclaim(1, gfp_noio), 0);
}

KTEST(vfs, getcwd_of_a_removed_directory_and_short_buffers) {
    KT_EXPECT_EQ(vfs_mkdir("/cw"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/cw/here"), 0);
    fs_struct* fs = current->fs;
    // The test takes references of its own, so the old directory and mount outlast the change of
    // working directory.
    vfsmount* saved_mnt = mount_get(fs->cwd_mnt);
    dentry* saved = dget(fs->cwd);
    path_walk_state w;
    KT_EXPECT_EQ(path_init_walk("/cw/here", WALK_FOLLOW | WALK_POSITIVE, &w), 0);
    set_fs_pwd(fs, w.pw_mount, w.pw_dentry);
    // The walk's references can go, since the fs_struct keeps the new directory in use from here
    // on.
    path_release(&w);
    char buf[32];
    // The count includes the null: eight characters make 9. A buffer of 9 therefore just fits, and
    // 8 gives -ERANGE.
    KT_EXPECT_EQ(sys_getcwd(buf, sizeof buf), 9);
    KT_EXPECT_STREQ(buf, "/cw/here");
    KT_EXPECT_EQ(sys_getcwd(buf, 9), 9);
    KT_EXPECT_EQ(sys_getcwd(buf, 8), -ERANGE);
    {
        // Inside this scope the buffer is checked as a user address, so 0xc0000000 is refused.
        // Outside it, buf on the kernel stack is accepted.
        user_addresses_scope user;
        KT_EXPECT_EQ(sys_getcwd(reinterpret_cast<char*>(0xc0000000), 32), -EFAULT);
    }
    KT_EXPECT_EQ(sys_rmdir("/cw/here"), 0);
    // The removed directory is still the working directory and still referenced, but it no longer
    // has a path to report.
    KT_EXPECT_EQ(sys_getcwd(buf, sizeof buf), -ENOENT);
    set_fs_pwd(fs, saved_mnt, saved);
    dput(saved);
    mount_put(saved_mnt);
    KT_EXPECT_EQ(sys_getcwd(buf, sizeof buf), 2);
    KT_EXPECT_STREQ(buf, "/");
}

// A path longer than the buffer used to come back cut at the front, naming another place.
KTEST(vfs, d_path_truncation_is_an_error) {
    KT_EXPECT_EQ(vfs_mkdir("/dp"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/dp/abcdef"), 0);
    dentry* d = vfs_walk("/dp/abcdef");
    KT_EXPECT(!IS_ERR(d));
    fs_struct* fs = current->fs;
    char buf[32];
    // "/dp/abcdef" and its NUL take 11 bytes.
    static const struct {
        // The edge lies between 11 and 10, where just the null no longer fits. The sizes then go
        // down to 0, which has no room even for the null.
        int len;
        bool fits;
    } cases[] = {{11, true}, {12, true}, {10, false}, {8, false}, {2, false}, {1, false}, {0, false}};
    for (const auto& c : cases) {
        memset(buf, 'x', sizeof buf);
        // The path may start further into buf than its first byte, so the checks read the returned
        // pointer.
        char* p = __d_path(d, fs->root_mnt, fs->root, fs->root_mnt, buf, c.len);
        if (c.fits) {
            KT_EXPECT(!IS_ERR(p));
            if (!IS_ERR(p)) KT_EXPECT_STREQ(p, "/dp/abcdef");
        } else {
            KT_EXPECT_EQ(PTR_ERR(p), -ENAMETOOLONG);
        }
    }
    // getcwd of a directory whose path passes a page.
    vfsmount* saved_mnt = mount_get(fs->cwd_mnt);
    dentry* saved = dget(fs->cwd);
    KT_EXPECT_EQ(sys_chdir("/dp"), 0);
    char name[201];
    memset(name, 'n', 200);
    name[200] = 0;
    int depth = 0;
    // Each level adds 200 characters and a slash, so 25 levels make 5025 bytes, more than a page
    // of 4096. If a step fails the loop stops early and the depth check reports it.
    for (; depth < 25; ++depth) {
        if (sys_mkdir(name, 0755) || sys_chdir(name)) break;
    }
    KT_EXPECT_EQ(depth, 25);
    char big[64];
    // The 64-byte buffer is too small as well, but the page limit is met first, so the error is
    // not -ERANGE.
    KT_EXPECT_EQ(sys_getcwd(big, sizeof big), -ENAMETOOLONG);
    KT_EXPECT_EQ(sys_chdir(".."), 0);
    // One level up still leaves 24 * 201 = 4824 bytes, past the page. Five more steps bring it
    // down to 19 levels.
    KT_EXPECT_EQ(sys_getcwd(big, sizeof big), -ENAMETOOLONG);
    for (int n = 0; n < 5; ++n) KT_EXPECT_EQ(sys_chdir(".."), 0);
    // 4 + 19 * 201 + 1 bytes: fits the page, not the caller's buffer.
    KT_EXPECT_EQ(sys_getcwd(big, sizeof big), -ERANGE);
    set_fs_pwd(fs, saved_mnt, saved);
    dput(saved);
    mount_put(saved_mnt);
}

// rootfs used to get device number 0, which every reader takes for "no device".
KTEST(vfs, anonymous_device_numbers_start_above_zero) {
    KT_EXPECT(current->fs->root->d_sb->sb_dev != 0);
    KT_EXPECT_EQ(vfs_mkdir("/anon"), 0);
    dev_t seen[8] = {};
    for (int n = 0; n < 8; ++n) {
        // The mounts pile up on one directory and stay until the loop below, so the eight numbers
        // are in use together. The walk that follows reaches the newest one.
        KT_EXPECT_EQ(ramfs_mount("/anon"), 0);
        seen[n] = vfs_walk("/anon")->d_sb->sb_dev;
        KT_EXPECT(seen[n] != 0 && (seen[n] >> 8) == 0);
    }
    // Each call takes off the topmost mount, so it takes eight to uncover the directory.
    for (int n = 0; n < 8; ++n) KT_EXPECT_EQ(sys_umount("/anon", 0), 0);
    for (int n = 1; n < 8; ++n) KT_EXPECT(seen[n] != seen[n - 1]);
}

KTEST(vfs, iunique_numbers_are_above_the_reserve_and_unused) {
    super_block* sb = current->fs->root->d_sb;
    u32 first = iunique(sb, 10);
    KT_EXPECT(first > 10);
    u32 second = iunique(sb, 10);
    KT_EXPECT_EQ(second, first + 1);
    // A hashed number is skipped.
    inode* i = get_empty_inode();
    i->i_sb = sb;
    // Occupies the very number iunique would hand out next, so the following call has to step over
    // it.
    i->i_ino = second + 1;
    insert_inode_hash(i);
    KT_EXPECT_EQ(iunique(sb, 10), second + 2);
    remove_inode_hash(i);
    // With no links left, the last iput frees the inode instead of keeping it idle.
    i->i_nlink = 0;
    iput(i);
    // The reserve is the largest signed 32-bit number, so the result lies in the upper half and
    // must be compared as unsigned.
    KT_EXPECT(iunique(sb, 0x7fffffff) > 0x7fffffffu);
}

KTEST(vfs, the_last_iput_keeps_linked_inodes_idle_until_their_file_system_goes) {
    // A super block of no file system: no operations, so the generic roads run.
    static super_block sb;
    memset(&sb, 0, sizeof sb);
    // Clearing the super block leaves its list heads null. They have to be initialised before iget
    // can use them.
    list_init(&sb.sb_dirty);
    list_init(&sb.sb_locked_inodes);
    // While this flag is set, an inode that still has links survives its last iput. Clearing it
    // further down reverses that.
    sb.sb_flags = SB_ACTIVE;
    inode* kept = iget(&sb, 7);
    KT_EXPECT(kept != nullptr);
    if (!kept) return;
    KT_EXPECT(iget(&sb, 7) == kept);
    KT_EXPECT_EQ(kept->i_count, 2);
    iput(kept);
    // Read while one reference is left, so the inode counts as existing but not as idle.
    int inodes = inodes_stat.nr_inodes;
    int idle = inodes_stat.nr_idle;
    iput(kept);
    KT_EXPECT_EQ(inodes_stat.nr_idle, idle + 1);
    KT_EXPECT_EQ(inodes_stat.nr_inodes, inodes);
    KT_EXPECT(iget(&sb, 7) == kept);  // found again in the cache
    KT_EXPECT_EQ(inodes_stat.nr_idle, idle);
    // Busy inodes keep invalidate_inodes from freeing them.
    KT_EXPECT_EQ(invalidate_inodes(&sb), 1);
    iput(kept);
    inode* unlinked = iget(&sb, 8);
    unlinked->i_nlink = 0;
    iput(unlinked);
    // Inode 8 was added and removed again, so the total matches the one read while inode 7 alone
    // was held.
    KT_EXPECT_EQ(inodes_stat.nr_inodes, inodes);  // freed at once
    KT_EXPECT_EQ(invalidate_inodes(&sb), 0);
    KT_EXPECT_EQ(inodes_stat.nr_inodes, inodes - 1);
    KT_EXPECT_EQ(inodes_stat.nr_idle, idle);
    // With the file system going away, the last reference frees a linked inode too.
    inode* last = iget(&sb, 9);
    sb.sb_flags = 0;
    iput(last);
    KT_EXPECT_EQ(inodes_stat.nr_inodes, inodes - 1);
    KT_EXPECT_EQ(inodes_stat.nr_idle, idle);
}

KTEST(vfs, update_atime_skips_read_only_and_no_atime_mounts) {
    static super_block sb;
    memset(&sb, 0, sizeof sb);
    list_init(&sb.sb_dirty);
    list_init(&sb.sb_locked_inodes);
    sb.sb_flags = SB_ACTIVE | SB_RDONLY;
    inode* i = iget(&sb, 1);
    // 5 is a marker: a real update replaces it with the current time, so finding 5 means nothing
    // was written.
    i->i_atime = 5;
    update_atime(i);
    KT_EXPECT_EQ(i->i_atime, 5);
    // The read-only flag is dropped here, so the no-atime flag alone must stop the update.
    sb.sb_flags = SB_ACTIVE | SB_NOATIME;
    update_atime(i);
    KT_EXPECT_EQ(i->i_atime, 5);
    sb.sb_flags = SB_ACTIVE;
    update_atime(i);
    KT_EXPECT(i->i_atime != 5 && (i->i_state & INODE_DIRTY_SYNC));
    // The dirty state has to clear even though this super block has no operations to write the
    // inode with.
    write_inode_now(i, 1);
    KT_EXPECT_EQ(i->i_state & INODE_DIRTY, 0u);
    // Makes the last iput free the inode, so none stays cached that points at this static super
    // block.
    i->i_nlink = 0;
    iput(i);
}
