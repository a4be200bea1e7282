// ext2 against volumes the host's own tools made. The host hands an image over as the initial
// RAM disk; these cases copy it onto RAM disk 0, mount it, list what they find, change it, and
// print the blocks that changed between markers so that the host can rebuild the image and
// check it with its own checker. What each boot does comes from the command line:
//   e2type=ext2|ext3   e2mount=ro|rw   e2opts=OPTIONS   e2expect=ERRNO   e2ops=1 (the change script),
//   2 (remounts), 3 (reserved blocks), 4 (ext3's freeze, ioctls and remount rules),
//   5 (ext3: a name added after its handle's claim failed)
//   e2rmdir=PATH (removed before the listing, its result printed)
//   e2unlink=PATH, then e2write=PATH (a file of four blocks written), results printed
//   e2fill=N (files /e2/fill-0 .. N-1 of 16 KB each written, stopping at the first error),
//   the result printed
//   e2direct=PATH (its first block written past the cache), result printed
//   e2jdev=KB (the image's bytes from KB on are a journal device, copied onto RAM disk 1)
#include "ext2_fixture.h"
#include "fs/ext3/ext3.h"
#include <tavek/ktest.h>
#include <tavek/blkdev.h>
#include <tavek/namei.h>
#include <tavek/mount.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/super.h>
#include <tavek/statfs.h>
#include <tavek/stat.h>
#include <tavek/attr.h>
#include <tavek/readdir.h>
#include <tavek/syscalls.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/fs.h>
#include <tavek/ramdisk.h>
#include <tavek/iobuf.h>
#include <tavek/mm.h>
#include <tavek/buffer_head.h>
#include <tavek/initcalls.h>
#include <asm/setup.h>

// Needs the host's volume as the initial RAM disk.
KTEST_OWN_BOOT(ext2_peer);


namespace {

using namespace ext2_test;

// Directories still to list, visited breadth first so that deep trees cost no stack.
struct dir_queue {
    char** paths = static_cast<char**>(kmalloc(4096 * sizeof(char*), gfp_kernel));
    unsigned head = 0, tail = 0;
    void push(const char* path) {
        if (tail == 4096) return;
        paths[tail] = static_cast<char*>(kmalloc(strlen(path) + 1, gfp_kernel));
        strcpy(paths[tail++], path);
    }
    ~dir_queue() {
        for (unsigned k = head; k < tail; k++) kfree(paths[k]);
        kfree(paths);
    }
};

constexpr u32 BIG_FILE = 8 << 20;
constexpr long SAMPLE = 65536;

const char* shown(const char* path) { return path[strlen(TOP)] ? path + strlen(TOP) : "/"; }

void list_one(const char* path, dir_queue* queue) {
    new_stat st = {};
    long error = sys_newlstat(path, &st);
    if (error) {
        printk("e2 %s|lstat %ld\n", shown(path), error);
        return;
    }
    char* detail = static_cast<char*>(kmalloc(512, gfp_kernel));
    strcpy(detail, "-");
    u32 mode = st.st_mode;
    if (S_ISREG(mode)) {
        long fd = sys_open(path, O_RDONLY, 0);
        u32 h = 2166136261u;
        long total = 0;
        if (fd >= 0) {
            u8* buffer = static_cast<u8*>(kmalloc(8192, gfp_kernel));
            long got;
            // Of a file past 8 MB only the first and the last 64 KB are read: enough to walk
            // its far pointers without reading megabytes of holes.
            bool sampled = st.st_size > long(BIG_FILE);
            while ((got = sys_read(unsigned(fd), reinterpret_cast<char*>(buffer), 8192)) > 0) {
                h = fnv(buffer, u32(got), h);
                total += got;
                if (sampled && total == SAMPLE) sys_lseek(unsigned(fd), long(st.st_size - SAMPLE), 0);
            }
            if (sampled && total == 2 * SAMPLE) total = st.st_size;
            kfree(buffer);
            sys_close(unsigned(fd));
            if (got < 0) total = got;
        } else {
            total = fd;
        }
        snprintf(detail, 512, "%08x/%ld", h, total);
    } else if (S_ISLNK(mode)) {
        long n = sys_readlink(path, detail, 511);
        if (n >= 0) detail[n] = 0;
        else snprintf(detail, 512, "readlink %ld", n);
    } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
        snprintf(detail, 512, "%u,%u", (st.st_rdev >> 8) & 0xff, st.st_rdev & 0xff);
    }
    printk("e2 %s|%o|%ld|%u|%s\n", shown(path), mode, S_ISDIR(mode) ? 0 : st.st_size, st.st_nlink, detail);
    kfree(detail);
    if (S_ISDIR(mode)) queue->push(path);
}

void list_dir(const char* path, dir_queue* queue) {
    long fd = sys_open(path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) {
        printk("e2 %s|open %ld\n", shown(path), fd);
        return;
    }
    u8* buffer = static_cast<u8*>(kmalloc(4096, gfp_kernel));
    char* child = static_cast<char*>(kmalloc(1024, gfp_kernel));
    long got;
    while ((got = sys_getdents64(unsigned(fd), buffer, 4096)) > 0) {
        for (long at = 0; at < got;) {
            u16 reclen = u16(buffer[at + 16] << 8 | buffer[at + 17]);
            const char* name = reinterpret_cast<const char*>(buffer + at + 19);
            if (strcmp(name, ".") && strcmp(name, "..") && (path[strlen(TOP)] || strcmp(name, "lost+found"))) {
                snprintf(child, 1024, "%s/%s", path, name);
                list_one(child, queue);
            }
            at += reclen ? reclen : got;
        }
    }
    if (got < 0) printk("e2 %s|getdents %ld\n", shown(path), got);
    kfree(child);
    kfree(buffer);
    sys_close(unsigned(fd));
}

void list_everything() {
    dir_queue queue;
    list_one(TOP, &queue);
    while (queue.head < queue.tail) {
        char* path = queue.paths[queue.head++];
        list_dir(path, &queue);
        kfree(path);
    }
}

void print_statfs() {
    path_walk_state walk;
    if (path_init_walk(TOP, WALK_FOLLOW | WALK_POSITIVE, &walk)) return;
    statfs buf = {};
    vfs_statfs(walk.pw_dentry->d_inode->i_sb, &buf);
    path_release(&walk);
    printk("e2statfs type=%lx bsize=%lu blocks=%lu bfree=%lu bavail=%lu files=%lu ffree=%lu namelen=%lu\n", buf.f_type,
           buf.f_bsize, buf.f_blocks, buf.f_bfree, buf.f_bavail, buf.f_files, buf.f_ffree, buf.f_namelen);
}

long set_size(const char* path, loff_t size) {
    path_walk_state walk;
    long error = path_init_walk(path, WALK_FOLLOW | WALK_POSITIVE, &walk);
    if (error) return error;
    inode_attr_change change = {};
    change.ac_valid = CHG_SIZE;
    change.ac_size = size;
    inode* i = walk.pw_dentry->d_inode;
    down(&i->i_content_sem);
    error = notify_change(walk.pw_dentry, &change);
    up(&i->i_content_sem);
    path_release(&walk);
    return error;
}

// Writes n bytes of a pattern seeded by seed at pos.
long write_pattern(const char* path, loff_t pos, u32 n, u32 seed, int flags = O_WRONLY | O_CREAT) {
    long fd = sys_open(path, flags, 0644);
    if (fd < 0) return fd;
    u8* buffer = static_cast<u8*>(kmalloc(8192, gfp_kernel));
    long result = 0;
    u32 done = 0;
    while (done < n) {
        u32 piece = n - done < 8192 ? n - done : 8192;
        for (u32 k = 0; k < piece; k++) buffer[k] = u8((done + k) * 131 + seed + ((done + k) >> 10));
        long got = sys_pwrite(unsigned(fd), reinterpret_cast<char*>(buffer), piece, 0, u32(u64(pos + done) >> 32),
                              u32(pos + done));
        if (got != long(piece)) {
            result = got < 0 ? got : -EIO;
            break;
        }
        done += piece;
    }
    kfree(buffer);
    sys_close(unsigned(fd));
    return result;
}

// Writes the file's first block through its mapping's direct I/O from one page of the kernel's.
long direct_write_first_block(const char* path) {
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0) return fd;
    file* f = fget(unsigned(fd));
    inode* i = f->f_dentry->d_inode;
    kiobuf* iobuf = nullptr;
    page* p = alloc_page(gfp_kernel);
    long result = p ? alloc_kiovec(1, &iobuf) : -ENOMEM;
    if (!result) {
        memset(page_address(p), 0x5a, PAGE_SIZE);
        iobuf->maplist[0] = p;
        iobuf->nr_pages = 1;
        iobuf->offset = 0;
        iobuf->length = CHUNK;
        result = i->i_mapping->a_ops->direct_IO(WRITE, i, iobuf, 0, int(CHUNK));
        iobuf->nr_pages = 0;
        free_kiovec(1, &iobuf);
    }
    if (p) __free_page(p);
    fput(f);
    sys_close(unsigned(fd));
    return result;
}

// Moves the image's bytes from `at` on to RAM disk 1, the journal device of the volume.
long copy_tail_to_journal_disk(long at, long length) {
    sys_mknod("/e2jdisk", int(S_IFBLK | 0600), make_dev(1, 1));
    long in = sys_open(DISK, O_RDONLY, 0);
    long out = sys_open("/e2jdisk", O_RDWR, 0);
    if (in < 0 || out < 0) return -EIO;
    sys_lseek(unsigned(in), at, 0);
    char* buffer = static_cast<char*>(kmalloc(16384, gfp_kernel));
    long result = 0;
    for (long done = at; done < length;) {
        long got = sys_read(unsigned(in), buffer, 16384);
        if (got <= 0 || sys_write(unsigned(out), buffer, size_t(got)) != got) {
            result = -EIO;
            break;
        }
        done += got;
    }
    kfree(buffer);
    sys_fsync(unsigned(out));
    sys_close(unsigned(in));
    sys_close(unsigned(out));
    return result;
}

// The change script: every kind of change the host then checks on the image.
void change_script(ktest_context* kt) {
    char path[200];
    KT_EXPECT_EQ(sys_mkdir("/e2/made", 0755), 0);
    KT_EXPECT_EQ(sys_mkdir("/e2/made/deeper", 0700), 0);
    KT_EXPECT_EQ(sys_mkdir("/e2/made/deeper/deepest", 0755), 0);
    // Sizes that end inside the direct blocks, at the first indirect block and past the
    // double-indirect boundary of 1024-byte blocks.
    static const u32 sizes[] = {0, 1, 1000, 12 * 1024, 12 * 1024 + 1, 268 * 1024 + 7, 300 * 1024};
    for (u32 k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
        snprintf(path, sizeof path, "/e2/made/file%u", k);
        KT_EXPECT_EQ(write_pattern(path, 0, sizes[k], k), 0);
    }
    // Many names in one directory: it grows past its first block.
    for (u32 k = 0; k < 60; k++) {
        snprintf(path, sizeof path, "/e2/made/deeper/name-with-some-length-%03u", k);
        KT_EXPECT_EQ(write_pattern(path, 0, k * 37, k), 0);
    }
    // A file with a hole, extended after the hole.
    KT_EXPECT_EQ(write_pattern("/e2/made/holey", 0, 100, 9), 0);
    KT_EXPECT_EQ(write_pattern("/e2/made/holey", 200 * 1024, 5000, 10), 0);
    // Extend, then truncate into the direct range, into the single-indirect range, to zero.
    KT_EXPECT_EQ(write_pattern("/e2/made/file6", 300 * 1024, 4096, 11, O_WRONLY), 0);
    KT_EXPECT_EQ(set_size("/e2/made/file5", 100 * 1024 + 5), 0);
    KT_EXPECT_EQ(set_size("/e2/made/file4", 5000), 0);
    KT_EXPECT_EQ(set_size("/e2/made/file3", 0), 0);
    // Removal of every other name, files and a directory.
    for (u32 k = 0; k < 60; k += 2) {
        snprintf(path, sizeof path, "/e2/made/deeper/name-with-some-length-%03u", k);
        KT_EXPECT_EQ(sys_unlink(path), 0);
    }
    KT_EXPECT_EQ(sys_rmdir("/e2/made/deeper/deepest"), 0);
    KT_EXPECT_EQ(sys_rmdir("/e2/made/deeper"), -ENOTEMPTY);
    // Renames: within a directory, across directories, over an existing file, a directory
    // into another.
    KT_EXPECT_EQ(sys_rename("/e2/made/file1", "/e2/made/file1-renamed"), 0);
    KT_EXPECT_EQ(sys_rename("/e2/made/file2", "/e2/moved-file2"), 0);
    KT_EXPECT_EQ(sys_rename("/e2/made/file0", "/e2/made/file4"), 0);
    KT_EXPECT_EQ(sys_mkdir("/e2/made/sub", 0755), 0);
    KT_EXPECT_EQ(sys_mkdir("/e2/made/target", 0755), 0);
    KT_EXPECT_EQ(sys_rename("/e2/made/sub", "/e2/made/target/sub-moved"), 0);
    KT_EXPECT_EQ(sys_mkdir("/e2/made/over", 0755), 0);
    KT_EXPECT_EQ(sys_mkdir("/e2/made/empty", 0755), 0);
    KT_EXPECT_EQ(sys_rename("/e2/made/over", "/e2/made/empty"), 0);
    // Links: fast and slow symbolic links, a hard link, device nodes.
    KT_EXPECT_EQ(sys_symlink("made/file6", "/e2/fast-link"), 0);
    static char long_target[200];
    memset(long_target, 'x', 150);
    long_target[150] = 0;
    KT_EXPECT_EQ(sys_symlink(long_target, "/e2/slow-link"), 0);
    KT_EXPECT_EQ(sys_link("/e2/made/file6", "/e2/hard-link"), 0);
    KT_EXPECT_EQ(sys_mknod("/e2/made/chardev", int(S_IFCHR | 0640), make_dev(4, 64)), 0);
    KT_EXPECT_EQ(sys_mknod("/e2/made/blockdev", int(S_IFBLK | 0640), make_dev(3, 1)), 0);
    char name[300];
    memset(name, 'n', 255);
    name[255] = 0;
    snprintf(path, sizeof path, "/e2/%s", name);
    long longest = sys_mknod(path, int(S_IFREG | 0644), 0);
    KT_EXPECT_EQ(longest, 0);
    name[255] = 'n';
    name[256] = 0;
    char too_long[300];
    snprintf(too_long, sizeof too_long, "/e2/%s", name);
    KT_EXPECT_EQ(sys_mknod(too_long, int(S_IFREG | 0644), 0), -ENAMETOOLONG);
    // What the host made is changed too: a host file removed, one appended to.
    sys_unlink("/e2/remove-me");
    write_pattern("/e2/append-me", 0, 3000, 12, O_WRONLY | O_APPEND);
    sys_sync();
}


// A name added under a handle whose claim of the directory block fails (the handle aborted,
// as after a journal error) is refused and never written into the block.
void ext3_add_after_failed_claim(ktest_context* kt) {
    path_walk_state w;
    KT_EXPECT_EQ(user_path_walk(TOP, &w), 0);
    inode* dir = w.pw_dentry->d_inode;
    handle* h = ext3_journal_start(dir, 10);
    KT_EXPECT(!IS_ERR(h));
    if (IS_ERR(h)) {
        path_release(&w);
        return;
    }
    h->h_flags |= H_ABORTED;
    static const u8 ghost[] = "ghost-entry";
    hashed_name n = {ghost, 11, full_name_hash(ghost, 11)};
    dentry* d = d_alloc(w.pw_dentry, &n);
    KT_EXPECT(d != nullptr);
    if (d) {
        KT_EXPECT(ext3_add_entry(h, d, nullptr) != 0);
        dput(d);
    }
    int err = 0;
    buffer_head* bh = ext3_read_block(nullptr, dir, 0, 0, &err);
    KT_EXPECT(bh != nullptr);
    if (bh) {
        bool found = false;
        for (u32 k = 0; k + 11 <= bh->b_size; k++) found |= !memcmp(bh->b_data + k, ghost, 11);
        KT_EXPECT(!found);
        brelse(bh);
    }
    __ext3_journal_stop("ext3_add_after_failed_claim", dir->i_sb, h);
    path_release(&w);
}

// The record's needs-recovery bit as it stands on the volume.
bool needs_recovery_on_disk() {
    long fd = sys_open(DISK, O_RDONLY, 0);
    u32 incompat = 0;
    if (fd >= 0) {
        sys_lseek(unsigned(fd), 1024 + 0x60, 0);
        sys_read(unsigned(fd), reinterpret_cast<char*>(&incompat), 4);
        sys_close(unsigned(fd));
    }
    return le32_to_cpu(incompat) & EXT3_FEATURE_INCOMPAT_RECOVER;
}

// ext3's own calls on the mounted volume: freeze and thaw, the flag and generation ioctls, and
// what a remount may and may not change.
void ext3_calls(ktest_context* kt) {
    path_walk_state w;
    KT_EXPECT_EQ(user_path_walk(TOP, &w), 0);
    super_block* sb = w.pw_dentry->d_inode->i_sb;
    journal* j = EXT3_SB(sb)->s_journal;
    KT_EXPECT(needs_recovery_on_disk());

    // Frozen: the log is empty and the volume needs no recovery; thawed, both are back.
    KT_EXPECT_EQ(write_pattern("/e2/before-freeze", 0, 5000, 6), 0);
    ext3_lock_super(sb);
    sb->sb_op->lockfs(sb);
    ext3_unlock_super(sb);
    bool frozen_clean = !needs_recovery_on_disk();
    printk("e3freeze clean %d log start %u barrier %d\n", int(frozen_clean), unsigned(be32_to_cpu(j->j_sb->js_tail)),
           j->j_barrier_count);
    KT_EXPECT(frozen_clean);
    KT_EXPECT_EQ(be32_to_cpu(j->j_sb->js_tail), 0u);
    KT_EXPECT_EQ(j->j_barrier_count, 1);
    sb->sb_op->unlockfs(sb);
    KT_EXPECT(needs_recovery_on_disk());
    KT_EXPECT_EQ(j->j_barrier_count, 0);
    KT_EXPECT_EQ(sys_mkdir("/e2/after-thaw", 0755), 0);

    // Flags: append-only bars opening for plain writes until it is cleared again; the
    // journal-data flag stays, and the generation is what was set.
    KT_EXPECT_EQ(write_pattern("/e2/flagged", 0, 3000, 4), 0);
    long fd = sys_open("/e2/flagged", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    u32 flags = 0xffffffff, version = 0x1234abcd, back = 0;
    KT_EXPECT_EQ(sys_ioctl(unsigned(fd), 0x40046601, reinterpret_cast<unsigned long>(&flags)), 0);
    KT_EXPECT_EQ(flags & (EXT2_APPEND_FL | EXT3_JOURNAL_DATA_FL), 0u);
    flags |= EXT2_APPEND_FL | EXT3_JOURNAL_DATA_FL | 0x40;
    KT_EXPECT_EQ(sys_ioctl(unsigned(fd), 0x80046602, reinterpret_cast<unsigned long>(&flags)), 0);
    KT_EXPECT_EQ(sys_ioctl(unsigned(fd), 0x40046601, reinterpret_cast<unsigned long>(&back)), 0);
    KT_EXPECT_EQ(back & 0x4060, 0x4060u);
    KT_EXPECT_EQ(sys_open("/e2/flagged", O_WRONLY, 0), -EPERM);
    flags &= ~EXT2_APPEND_FL;
    KT_EXPECT_EQ(sys_ioctl(unsigned(fd), 0x80046602, reinterpret_cast<unsigned long>(&flags)), 0);
    KT_EXPECT_EQ(write_pattern("/e2/flagged", 3000, 5000, 4, O_WRONLY), 0);
    KT_EXPECT_EQ(sys_ioctl(unsigned(fd), 0x80046604, reinterpret_cast<unsigned long>(&version)), 0);
    back = 0;
    KT_EXPECT_EQ(sys_ioctl(unsigned(fd), 0x40047601, reinterpret_cast<unsigned long>(&back)), 0);
    KT_EXPECT_EQ(back, version);
    KT_EXPECT_EQ(sys_ioctl(unsigned(fd), 0x6699, 0), -ENOTTY);
    sys_close(unsigned(fd));

    // Remount: the data mode and the journal stay what the mount chose; the commit interval
    // may change.
    char other_mode[] = "data=journal", same_mode[] = "data=ordered", journal_inode[] = "journal=12",
         commit[] = "commit=1";
    const unsigned long remount = MOUNT_MAGIC | MOUNT_REMOUNT;
    KT_EXPECT_EQ(sys_mount(DISK, TOP, "ext3", remount, other_mode), -EINVAL);
    KT_EXPECT_EQ(sys_mount(DISK, TOP, "ext3", remount, journal_inode), -EINVAL);
    KT_EXPECT_EQ(sys_mount(DISK, TOP, "ext3", remount, same_mode), 0);
    KT_EXPECT_EQ(sys_mount(DISK, TOP, "ext3", remount, commit), 0);
    KT_EXPECT_EQ(j->j_commit_ticks, 100);
    // Read-only: the journal is flushed and the volume needs no recovery; a frozen read-only
    // volume changes nothing. Back to read-write, it needs recovery again.
    KT_EXPECT_EQ(sys_mount(DISK, TOP, "ext3", remount | MOUNT_RDONLY, nullptr), 0);
    KT_EXPECT(!needs_recovery_on_disk());
    KT_EXPECT_EQ(sys_mkdir("/e2/while-ro", 0755), -EROFS);
    ext3_lock_super(sb);
    sb->sb_op->lockfs(sb);
    ext3_unlock_super(sb);
    sb->sb_op->unlockfs(sb);
    KT_EXPECT(!needs_recovery_on_disk());
    KT_EXPECT_EQ(sys_mount(DISK, TOP, "ext3", remount, nullptr), 0);
    KT_EXPECT(needs_recovery_on_disk());
    KT_EXPECT_EQ(sys_mkdir("/e2/while-rw", 0755), 0);
    path_release(&w);
}

}  // namespace

KTEST(ext2_peer, mount_list_change_and_dump) {
    credentials_guard guard;
    ready();
    char mode[8] = "rw", opts[200] = "", expect[16] = "0", ops[4] = "0", type[8] = "ext2";
    option("e2type", type, sizeof type);
    option("e2mount", mode, sizeof mode);
    bool have_opts = option("e2opts", opts, sizeof opts);
    option("e2expect", expect, sizeof expect);
    option("e2ops", ops, sizeof ops);
    long length = copy_image();
    KT_EXPECT(length > 0);
    if (length <= 0) return;
    char jdev[16];
    if (option("e2jdev", jdev, sizeof jdev)) {
        long at = long(simple_strtoul(jdev, nullptr, 0)) * 1024;
        KT_EXPECT_EQ(copy_tail_to_journal_disk(at, length), 0);
        length = at;
    }
    sys_mkdir(TOP, 0755);
    unsigned long flags = MOUNT_MAGIC | (strcmp(mode, "ro") ? 0 : MOUNT_RDONLY);
    long error = sys_mount(DISK, TOP, type, flags, have_opts ? opts : nullptr);
    printk("e2mount-result %ld\n", error);
    KT_EXPECT_EQ(error, -long(simple_strtoul(expect[0] == '-' ? expect + 1 : expect, nullptr, 0)));
    if (error) {
        dump_changes(length);
        return;
    }
    if (ops[0] == '1') change_script(kt);
    if (ops[0] == '4') ext3_calls(kt);
    if (ops[0] == '5') ext3_add_after_failed_claim(kt);
    char removed[200];
    if (option("e2rmdir", removed, sizeof removed)) printk("e2rmdir-result %ld\n", sys_rmdir(removed));
    if (option("e2unlink", removed, sizeof removed)) printk("e2unlink-result %ld\n", sys_unlink(removed));
    if (option("e2write", removed, sizeof removed))
        printk("e2write-result %ld\n", write_pattern(removed, 0, 4 * CHUNK, 5));
    char fill[16];
    if (option("e2fill", fill, sizeof fill)) {
        long result = 0;
        for (u32 k = 0, n = u32(simple_strtoul(fill, nullptr, 0)); k < n && !result; k++) {
            char path[32];
            snprintf(path, sizeof path, "/e2/fill-%u", k);
            result = write_pattern(path, 0, 16 * CHUNK, k);
        }
        printk("e2fill-result %ld\n", result);
    }
    if (option("e2direct", removed, sizeof removed))
        printk("e2direct-result %ld\n", direct_write_first_block(removed));
    if (ops[0] == '3') {
        // The volume's free blocks are all reserved: an ordinary user gets none, a task with
        // the resource capability still does.
        KT_EXPECT_EQ(sys_mkdir("/e2/open", 0755), 0);
        KT_EXPECT_EQ(sys_chmod("/e2/open", 0777), 0);
        {
            credentials_guard as_user;
            credentials_guard::become(1000, 1000, 1000);
            long user_write = write_pattern("/e2/open/user-file", 0, 4096, 1);
            printk("e2reserved user %ld\n", user_write);
            KT_EXPECT_EQ(user_write, -ENOSPC);
        }
        long root_write = write_pattern("/e2/open/root-file", 0, 4096, 2);
        printk("e2reserved root %ld\n", root_write);
        KT_EXPECT_EQ(root_write, 0);
    }
    if (ops[0] == '2') {
        // Read-only and back, with new options on the way.
        long to_ro = sys_mount(DISK, TOP, type, MOUNT_MAGIC | MOUNT_REMOUNT | MOUNT_RDONLY, nullptr);
        long while_ro = sys_mkdir("/e2/while-ro", 0755);
        char rw_options[] = "errors=remount-ro";
        long to_rw = sys_mount(DISK, TOP, type, MOUNT_MAGIC | MOUNT_REMOUNT, rw_options);
        long while_rw = sys_mkdir("/e2/while-rw", 0755);
        printk("e2remount %ld %ld %ld %ld\n", to_ro, while_ro, to_rw, while_rw);
        KT_EXPECT_EQ(to_ro, 0);
        KT_EXPECT_EQ(while_ro, -EROFS);
        KT_EXPECT_EQ(to_rw, 0);
        KT_EXPECT_EQ(while_rw, 0);
    }
    printk("e2list-begin\n");
    list_everything();
    printk("e2list-end\n");
    // A change after the listing tells whether the mount still takes writes.
    printk("e2mkdir-result %ld\n", sys_mkdir("/e2/after-listing", 0755));
    sys_rmdir("/e2/after-listing");
    print_statfs();
    KT_EXPECT_EQ(sys_umount(TOP, 0), 0);
    dump_changes(length);
}
