// tmpfs mounted on the boot task's tree: the option text and its refusals, the block and inode
// limits, remounting, and the directory operations over pinned dentries.
#include "tests/vfs/ktest/vfs_fixture.h"
#include "tests/tmpfs/ktest/tmpfs_fixture.h"
#include <tavek/statfs.h>
#include <tavek/sysinfo.h>
#include <tavek/syscalls.h>
#include <tavek/stat.h>
#include <tavek/mm.h>
#include "memory/shmem_internal.h"

namespace {

// Drives tmpfs through system calls on real mounts, and reads the superblock and inode fields to
// see what those calls changed. A case builds a tmpfs_scope, which mounts through tmpfs_mount,
// then works on files with write_at and read_at. sb_of turns the mount path into its superblock,
// or null when the walk fails, so block counts can be compared before and after a step. The scope
// unmounts at the end, so the pointers taken from a mount are good only inside it.
super_block* sb_of(const char* path) {
    dentry* d = vfs_walk(path);
    return IS_ERR(d) ? nullptr : d->d_sb;
}

// The parser takes a writable char pointer, so the literal is copied first. The copy has no length
// check: options and their ending zero must fit in 128 bytes.
long tmpfs_mount(const char* dir, const char* options) {
    tmpfs_ready();
    char text[128];
    strcpy(text, options);
    return sys_mount("none", dir, "tmpfs", 0, text);
}

// A mount that is unmounted, and its mount point removed, at the end of the case.
struct tmpfs_scope {
    const char* dir;
    long result;
    // The directory has to exist before the mount. The result of mkdir is dropped, because a
    // failure there shows up in the mount's result, which the case checks itself.
    tmpfs_scope(const char* d, const char* options) : dir(d) {
        sys_mkdir(dir, 0755);
        result = tmpfs_mount(dir, options);
    }
    // Only a mount that succeeded is undone, so a case with refused options just removes its
    // directory. Unmounting comes first, since until then the path leads to the mounted root.
    ~tmpfs_scope() {
        if (result == 0) sys_umount(dir, 0);
        sys_rmdir(dir);
    }
};

// Gives the open error, or what the write returned, which may be a short count. There is no
// O_TRUNC, so old bytes stay, and an offset past the end leaves a hole. The file stays created
// even when the write fails.
long write_at(const char* path, long offset, const char* bytes, unsigned long n) {
    long fd = sys_open(path, O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return fd;
    sys_lseek(unsigned(fd), offset, 0);
    long r = sys_write(unsigned(fd), bytes, n);
    sys_close(unsigned(fd));
    return r;
}

// Without O_CREAT a missing name comes back as the open error. A short count means the file ended
// before n bytes.
long read_at(const char* path, long offset, char* bytes, unsigned long n) {
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0) return fd;
    sys_lseek(unsigned(fd), offset, 0);
    long r = sys_read(unsigned(fd), bytes, n);
    sys_close(unsigned(fd));
    return r;
}

}  // namespace

KTEST(tmpfs, mount_options_parse_with_suffixes_and_refuse_bad_values) {
    struct {
        const char* text;
        // The parser's expected return value, 1 for refused text. The numbers in a refused row are
        // not compared.
        int fails;
        u32 blocks, inodes, mode;
    } cases[] = {
        {"size=1M", 0, 256, 7, 01777},
        {"size=64k,nr_inodes=2K", 0, 16, 2048, 01777},
        {"size=1G", 0, 262144, 7, 01777},
        {"nr_blocks=3,mode=0700", 0, 3, 7, 0700},
        {"size=4095", 0, 0, 7, 01777},
        {"", 0, 9, 7, 01777},
        {"size", 1, 9, 7, 01777},
        {"size=12x", 1, 9, 7, 01777},
        {"size=", 1, 9, 7, 01777},
        {"mode=8", 1, 9, 7, 01777},
        {"nr_inodes=5G", 1, 9, 7, 01777},
        {"colour=blue", 1, 9, 7, 01777},
    };
    for (auto& c : cases) {
        char text[64];
        strcpy(text, c.text);
        // These are the defaults handed in, so a 9, 7 or 01777 in a row means the option left that
        // value alone. Sizes become 4096-byte blocks rounded down: 64k gives 16 and 4095 gives 0.
        // A count of 5G is 5368709120, too big for 32 bits, and 8 is no octal digit.
        u32 mode = 01777, blocks = 9, inodes = 7;
        uid_t uid = 0;
        gid_t gid = 0;
        KT_EXPECT_EQ(shmem_parse_mount_options(text, &mode, &uid, &gid, &blocks, &inodes), c.fails);
        if (c.fails) continue;
        KT_EXPECT_EQ(blocks, c.blocks);
        KT_EXPECT_EQ(inodes, c.inodes);
        KT_EXPECT_EQ(mode, c.mode);
    }
    // A full page of good options without a terminator is refused, not read past.
    unsigned long page = __get_free_page(gfp_kernel);
    KT_EXPECT(page != 0);
    if (page) {
        char* text = reinterpret_cast<char*>(page);
        // The text is 8 bytes long, so 512 copies fill the 4096 bytes exactly and leave no room
        // for a zero.
        for (unsigned k = 0; k < PAGE_SIZE; k += 8) memcpy(text + k, "mode=17,", 8);
        u32 mode = 0, blocks = 0, inodes = 0;
        KT_EXPECT_EQ(shmem_parse_mount_options(text, &mode, nullptr, nullptr, &blocks, &inodes), 1);
        free_pages(page, 0);
    }
    // Identifiers follow the C prefixes: 0x10 is 16 and 010 is octal 8. The mode pointer may be
    // null here, as the text names no mode.
    char ids[] = "uid=0x10,gid=010";
    uid_t uid = 0;
    gid_t gid = 0;
    u32 blocks = 0, inodes = 0;
    KT_EXPECT_EQ(shmem_parse_mount_options(ids, nullptr, &uid, &gid, &blocks, &inodes), 0);
    KT_EXPECT_EQ(uid, 16);
    KT_EXPECT_EQ(gid, 8);
}

KTEST(tmpfs, mount_sets_the_root_and_limits_and_refuses_bad_options) {
    {
        // 32k makes 8 blocks. The root takes one of the 4 inodes but no block, which is why all 8
        // blocks are still free.
        tmpfs_scope m("/tm", "size=32k,nr_inodes=4,mode=0710,uid=7");
        KT_EXPECT_EQ(m.result, 0);
        super_block* sb = sb_of("/tm");
        KT_EXPECT(sb != nullptr);
        if (!sb) return;
        statfs st{};
        KT_EXPECT_EQ(sb->sb_op->statfs(sb, &st), 0);
        KT_EXPECT_EQ(st.f_type, TMPFS_MAGIC);
        KT_EXPECT_EQ(st.f_bsize, 4096);
        KT_EXPECT_EQ(st.f_blocks, 8);
        KT_EXPECT_EQ(st.f_bfree, 8);
        KT_EXPECT_EQ(st.f_files, 4);
        KT_EXPECT_EQ(st.f_ffree, 3);  // the root
        KT_EXPECT_EQ(st.f_namelen, 255);
        inode* root = sb->sb_root->d_inode;
        KT_EXPECT_EQ(root->i_mode, S_IFDIR | 0710);
        KT_EXPECT_EQ(root->i_uid, 7);
        // An empty directory has size 40, and a later case shows 20 more for a name in it.
        KT_EXPECT_EQ(root->i_size, 40);
        KT_EXPECT_EQ(root->i_nlink, 2);
    }
    {
        // Without options: half the memory, and a sticky world-writable root.
        tmpfs_scope m("/tm", "");
        KT_EXPECT_EQ(m.result, 0);
        sysinfo si;
        si_meminfo(&si);
        super_block* sb = sb_of("/tm");
        KT_EXPECT(sb && SHMEM_SB(sb)->max_blocks == si.totalram / 2);
        KT_EXPECT(sb && SHMEM_SB(sb)->max_inodes == si.totalram / 2);
        KT_EXPECT(sb && sb->sb_root->d_inode->i_mode == (S_IFDIR | 01777));
    }
    static const char* const bad_options[] = {"size=10q", "nosuch=1", "mode"};
    for (const char* bad : bad_options) {
        tmpfs_scope m("/tm", bad);
        KT_EXPECT(m.result < 0);
    }
}

// The write that meets the block limit keeps what fitted; the next gets ENOSPC; nothing
// written before is lost, and truncation gives the blocks back.
KTEST(tmpfs, size_limit_gives_enospc_and_keeps_the_bytes_written) {
    tmpfs_scope m("/tl", "size=8k");
    KT_EXPECT_EQ(m.result, 0);
    static char bytes[12288], back[12288];
    // 4096 leaves 2 when divided by 23, so the second page starts with 'c' instead of 'a' and
    // swapped pages would fail the comparison.
    for (unsigned k = 0; k < sizeof bytes; ++k) bytes[k] = char('a' + k % 23);
    // Two blocks hold 8192 of the 12288 bytes, so the write ends short instead of failing.
    KT_EXPECT_EQ(write_at("/tl/f", 0, bytes, sizeof bytes), 8192);
    KT_EXPECT_EQ(write_at("/tl/f", 8192, bytes, 10), -ENOSPC);
    KT_EXPECT_EQ(write_at("/tl/g", 0, bytes, 1), -ENOSPC);
    KT_EXPECT_EQ(read_at("/tl/f", 0, back, sizeof back), 8192);
    KT_EXPECT(memcmp(back, bytes, 8192) == 0);
    super_block* sb = sb_of("/tl");
    KT_EXPECT(sb && SHMEM_SB(sb)->free_blocks == 0);
    // The first 100 bytes still need page 0, so just the second block comes back, and /tl/g can
    // then take it.
    KT_EXPECT_EQ(sys_truncate("/tl/f", 100), 0);
    KT_EXPECT(sb && SHMEM_SB(sb)->free_blocks == 1);
    KT_EXPECT_EQ(write_at("/tl/g", 0, bytes, 1), 1);
    KT_EXPECT_EQ(sys_unlink("/tl/f"), 0);
    KT_EXPECT_EQ(sys_unlink("/tl/g"), 0);
    KT_EXPECT(sb && SHMEM_SB(sb)->free_blocks == 2);
}

KTEST(tmpfs, inode_limit_gives_enospc_and_unlink_frees_one) {
    tmpfs_scope m("/ti", "nr_inodes=3");
    KT_EXPECT_EQ(m.result, 0);
    // The root, this file and the directory use up the three inodes. A symbolic link needs one
    // too, so it is refused like a file.
    KT_EXPECT_EQ(vfs_file("/ti/a"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/ti/d"), 0);
    KT_EXPECT_EQ(vfs_file("/ti/b"), -ENOSPC);
    KT_EXPECT_EQ(sys_symlink("/x", "/ti/l"), -ENOSPC);
    KT_EXPECT_EQ(sys_unlink("/ti/a"), 0);
    KT_EXPECT_EQ(vfs_file("/ti/b"), 0);
    KT_EXPECT_EQ(sys_unlink("/ti/b"), 0);
    KT_EXPECT_EQ(sys_rmdir("/ti/d"), 0);
}

KTEST(tmpfs, remount_keeps_mode_and_refuses_fewer_blocks_than_used) {
    tmpfs_scope m("/tr", "size=16k,mode=0700");
    KT_EXPECT_EQ(m.result, 0);
    static char bytes[8192];
    // Zeros that are written do take blocks, unlike a hole: two of the four are used now.
    KT_EXPECT_EQ(write_at("/tr/f", 0, bytes, sizeof bytes), 8192);
    char grow[] = "size=32k,mode=0777";
    KT_EXPECT_EQ(sys_mount("none", "/tr", "tmpfs", MOUNT_MAGIC | MOUNT_REMOUNT, grow), 0);
    super_block* sb = sb_of("/tr");
    // The limit grows from 4 to 8 while 2 blocks stay in use, leaving 6 free. The mode in the same
    // text is ignored, as the next check shows.
    KT_EXPECT(sb && SHMEM_SB(sb)->max_blocks == 8 && SHMEM_SB(sb)->free_blocks == 6);
    KT_EXPECT(sb && sb->sb_root->d_inode->i_mode == (S_IFDIR | 0700));
    char shrink[] = "nr_blocks=1";
    // One block is less than the two in use, so the remount fails and the old limit stays.
    KT_EXPECT_EQ(sys_mount("none", "/tr", "tmpfs", MOUNT_MAGIC | MOUNT_REMOUNT, shrink), -EINVAL);
    KT_EXPECT(sb && SHMEM_SB(sb)->max_blocks == 8);
    KT_EXPECT_EQ(sys_unlink("/tr/f"), 0);
}

// Holes read as zeros and take no blocks; names move and gain links; directory sizes follow.
KTEST(tmpfs, sparse_files_rename_link_and_directory_sizes) {
    tmpfs_scope m("/ts", "size=64k");
    KT_EXPECT_EQ(m.result, 0);
    // Offset 40000 lies in page 9, which starts at 36864. Only that page is allocated, and
    // i_blocks counts it as 8 units of 512 bytes.
    KT_EXPECT_EQ(write_at("/ts/s", 40000, "end", 3), 3);
    dentry* d = vfs_walk("/ts/s");
    KT_EXPECT(!IS_ERR(d) && d->d_inode->i_size == 40003 && d->d_inode->i_blocks == 8);
    char back[16];
    // Filled with ones so that the zeros must come from the read; offset 20000 is in page 4, which
    // was not written.
    memset(back, 1, sizeof back);
    KT_EXPECT_EQ(read_at("/ts/s", 20000, back, sizeof back), 16);
    char zeros[16] = {};
    KT_EXPECT(memcmp(back, zeros, 16) == 0);

    inode* root = sb_of("/ts")->sb_root->d_inode;
    KT_EXPECT_EQ(root->i_size, 60);
    KT_EXPECT_EQ(vfs_mkdir("/ts/d"), 0);
    KT_EXPECT_EQ(root->i_nlink, 3);
    KT_EXPECT_EQ(sys_link("/ts/s", "/ts/d/hard"), 0);
    KT_EXPECT(!IS_ERR(d) && d->d_inode->i_nlink == 2);
    KT_EXPECT_EQ(sys_link("/ts/d", "/ts/dl"), -EPERM);
    KT_EXPECT_EQ(sys_rename("/ts/s", "/ts/d/moved"), 0);
    // The new directory raised the root from 60 to 80, and moving the file out took 20 off again.
    // The link inside /ts/d did not count here.
    KT_EXPECT_EQ(root->i_size, 60);
    KT_EXPECT_EQ(read_at("/ts/d/hard", 40000, back, 3), 3);
    KT_EXPECT(memcmp(back, "end", 3) == 0);
    KT_EXPECT_EQ(sys_rmdir("/ts/d"), -ENOTEMPTY);
    KT_EXPECT_EQ(sys_rename("/ts/d/moved", "/ts/top"), 0);
    KT_EXPECT_EQ(root->i_size, 80);
    KT_EXPECT_EQ(sys_unlink("/ts/d/hard"), 0);
    KT_EXPECT_EQ(sys_unlink("/ts/top"), 0);
    // Only negative entries are left: the directory counts as empty.
    KT_EXPECT_EQ(vfs_walk_error("/ts/d/none"), -ENOENT);
    KT_EXPECT_EQ(sys_rmdir("/ts/d"), 0);
    KT_EXPECT_EQ(root->i_nlink, 2);
    KT_EXPECT_EQ(root->i_size, 40);
    // A directory renamed over an empty one takes its place and its parent's link.
    KT_EXPECT_EQ(vfs_mkdir("/ts/a"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/ts/b"), 0);
    KT_EXPECT_EQ(root->i_nlink, 4);
    KT_EXPECT_EQ(sys_rename("/ts/a", "/ts/b"), 0);
    KT_EXPECT_EQ(root->i_nlink, 3);
    KT_EXPECT_EQ(root->i_size, 60);
    KT_EXPECT_EQ(sys_rmdir("/ts/b"), 0);
    KT_EXPECT_EQ(root->i_nlink, 2);
    // All 16 blocks of 64k are free again, so the sparse file's page came back and the directories
    // hold none.
    KT_EXPECT_EQ(SHMEM_SB(sb_of("/ts"))->free_blocks, 16);
}

// A target that fits the inode record with its zero stays there; a longer one takes a page.
KTEST(tmpfs, short_link_targets_stay_inline_long_ones_take_a_page) {
    tmpfs_scope m("/tk", "");
    KT_EXPECT_EQ(m.result, 0);
    // With its zero the first target is 112 bytes, the longest that stays inline; the second is
    // 113, one too many.
    char shorter[112], longer[113];
    memset(shorter, 'a', 111);
    shorter[111] = 0;
    memset(longer, 'b', 112);
    longer[112] = 0;
    KT_EXPECT_EQ(sys_symlink(shorter, "/tk/s"), 0);
    KT_EXPECT_EQ(sys_symlink(longer, "/tk/l"), 0);
    // The 0 keeps the walk on the link itself, whose operations are checked below; the targets
    // name nothing that exists.
    dentry* s = vfs_walk("/tk/s", 0);
    dentry* l = vfs_walk("/tk/l", 0);
    KT_EXPECT(!IS_ERR(s) && s->d_inode->i_ops == &shmem_symlink_inline_operations);
    KT_EXPECT(!IS_ERR(l) && l->d_inode->i_ops == &shmem_symlink_page_operations);
    KT_EXPECT(!IS_ERR(l) && l->d_inode->i_blocks == 8);
    char back[200];
    long n = sys_readlink("/tk/s", back, sizeof back);
    KT_EXPECT_EQ(n, 111);
    // readlink adds no zero, so the length is tested first and only the bytes it filled are
    // compared.
    KT_EXPECT(n == 111 && memcmp(back, shorter, 111) == 0);
    n = sys_readlink("/tk/l", back, sizeof back);
    KT_EXPECT_EQ(n, 112);
    KT_EXPECT(n == 112 && memcmp(back, longer, 112) == 0);
    KT_EXPECT_EQ(sys_unlink("/tk/s"), 0);
    KT_EXPECT_EQ(sys_unlink("/tk/l"), 0);
}
