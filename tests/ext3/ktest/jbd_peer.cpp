// The journal against logs and volumes of the host's own tools. The host hands an ext3 image
// over as the initial RAM disk; the case copies it onto RAM disk 0, reaches the log through
// the journal inode of the volume mounted read-only as ext2, loads the journal (replaying
// what the host logged), may log transactions of its own, and prints the blocks that changed
// so that the host can compare them with what its checker makes of the same log.
//   jbdcase=recover|log|log-end   jbdblocks=B0,B1,B2,B3 (the blocks "log" changes)
//   jbdexpect=ERRNO (the load's result)
#include "tests/ext2/ktest/ext2_fixture.h"
#include <tavek/jbd.h>
#include <tavek/ext2_fs.h>
#include <tavek/mount.h>
#include <tavek/dcache.h>
#include <tavek/buffer_head.h>
#include <tavek/errno.h>
#include "fs/ext2/ext2.h"

// Needs the host's log as the initial RAM disk.
KTEST_OWN_BOOT(jbd_peer);

namespace {

using namespace ext2_test;

// The ext2 mount refuses a volume that asks for recovery; here the journal layer does the
// recovery itself, so the mark goes before the mount. Returns the journal inode's number.
u32 clear_recovery_mark() {
    long fd = sys_open(DISK, O_RDWR, 0);
    if (fd < 0) return 0;
    ext2_super_block es;
    sys_lseek(unsigned(fd), 1024, 0);
    sys_read(unsigned(fd), reinterpret_cast<char*>(&es), sizeof es);
    es.s_feature_incompat &= ~cpu_to_le32(EXT3_FEATURE_INCOMPAT_RECOVER);
    sys_lseek(unsigned(fd), 1024, 0);
    sys_write(unsigned(fd), reinterpret_cast<const char*>(&es), sizeof es);
    sys_fsync(unsigned(fd));
    sys_close(unsigned(fd));
    return le32_to_cpu(es.s_journal_inum);
}

// The journal inode, with ext2's block mapping over its block pointers: ext2 itself does not
// open reserved inodes.
inode* journal_inode(super_block* sb, u32 ino) {
    ext2_sb_info* s = EXT2_SB(sb);
    u32 group = (ino - 1) / s->s_inodes_per_group, index = (ino - 1) % s->s_inodes_per_group;
    ext2_group_desc* gd = ext2_get_group_desc(sb, group, nullptr);
    if (!gd) return nullptr;
    u32 block = le32_to_cpu(gd->bg_inode_table) + index / s->s_inodes_per_block;
    buffer_head* bh = bread(sb->sb_dev, block, sb->sb_blocksize);
    if (!bh) return nullptr;
    auto* raw = reinterpret_cast<ext2_inode*>(bh->b_data + (index % s->s_inodes_per_block) * s->s_inode_size);
    inode* i = get_empty_inode();
    if (i) {
        i->i_sb = sb;
        i->i_dev = sb->sb_dev;
        i->i_ino = ino;
        i->i_blkbits = sb->sb_blocksize_bits;
        i->i_mode = le16_to_cpu(raw->i_mode);
        i->i_nlink = le16_to_cpu(raw->i_links_count);
        i->i_size = le32_to_cpu(raw->i_size);
        for (u32 k = 0; k < EXT2_N_BLOCKS; k++) EXT2_I(i)->i_data[k] = raw->i_block[k];
        i->i_mapping->a_ops = &ext2_aops;
    }
    brelse(bh);
    return i;
}

u8 pattern_byte(u32 k, u32 i) { return u8(i * 13 + k * 7 + 1); }

// Two transactions: three blocks changed (the first begins with the log's magic number, so
// its copy is escaped), then the fourth block revoked.
void log_transactions(ktest_context* kt, journal* j, dev_t dev, const u32 blocks[4]) {
    handle* h = journal_start(j, 8);
    KT_EXPECT(!IS_ERR(h));
    if (IS_ERR(h)) return;
    for (u32 k = 0; k < 3; k++) {
        buffer_head* bh = bread(dev, blocks[k], 1024);
        KT_EXPECT(bh != nullptr);
        if (!bh) continue;
        KT_EXPECT_EQ(journal_get_write_access(h, bh), 0);
        for (u32 i = 0; i < 1024; i++) bh->b_data[i] = char(pattern_byte(k, i));
        if (k == 0) *reinterpret_cast<u32*>(bh->b_data) = cpu_to_be32(JFS_MAGIC_NUMBER);
        KT_EXPECT_EQ(journal_dirty_metadata(h, bh), 0);
        brelse(bh);
    }
    tid_t first = h->h_transaction->t_id;
    KT_EXPECT_EQ(journal_stop(h), 0);
    log_wait_commit(j, log_start_commit(j, nullptr));
    h = journal_start(j, 2);
    KT_EXPECT(!IS_ERR(h));
    if (IS_ERR(h)) return;
    KT_EXPECT_EQ(journal_revoke(h, blocks[3], nullptr), 0);
    tid_t second = h->h_transaction->t_id;
    KT_EXPECT_EQ(journal_stop(h), 0);
    log_wait_commit(j, log_start_commit(j, nullptr));
    printk("jbd-log %u %u committed %u\n", first, second, j->j_committed_tid);
    KT_EXPECT_EQ(j->j_committed_tid, second);
}

}  // namespace

KTEST(jbd_peer, load_replay_log_and_dump) {
    credentials_guard guard;
    ready();
    char which[16] = "recover", expect[16] = "0", list[64] = "";
    option("jbdcase", which, sizeof which);
    option("jbdexpect", expect, sizeof expect);
    option("jbdblocks", list, sizeof list);
    u32 blocks[4] = {};
    const char* p = list;
    for (u32 k = 0; k < 4 && *p; k++) {
        char* end;
        blocks[k] = u32(simple_strtoul(p, &end, 0));
        p = *end == ',' ? end + 1 : end;
    }
    long length = copy_image();
    KT_EXPECT(length > 0);
    if (length <= 0) return;
    u32 journal_inum = clear_recovery_mark();
    KT_EXPECT(journal_inum != 0);
    sys_mkdir(TOP, 0755);
    long error = sys_mount(DISK, TOP, "ext2", MOUNT_MAGIC | MOUNT_RDONLY, nullptr);
    KT_EXPECT_EQ(error, 0);
    if (error) return;
    path_walk_state walk;
    KT_EXPECT_EQ(path_init_walk(TOP, WALK_FOLLOW | WALK_POSITIVE, &walk), 0);
    super_block* sb = walk.pw_dentry->d_inode->i_sb;
    path_release(&walk);
    inode* log_inode = journal_inode(sb, journal_inum);
    journal* j = log_inode ? journal_init_inode(log_inode) : nullptr;
    KT_EXPECT(j != nullptr);
    if (!j) {
        if (log_inode) iput(log_inode);
        sys_umount(TOP, 0);
        return;
    }
    int loaded = journal_load(j);
    printk("jbd-load %d sequence %u\n", loaded, j->j_transaction_sequence);
    KT_EXPECT_EQ(loaded, -long(simple_strtoul(expect[0] == '-' ? expect + 1 : expect, nullptr, 0)));
    bool mid_run = !strcmp(which, "log");
    if (!loaded && (mid_run || !strcmp(which, "log-end"))) log_transactions(kt, j, sb->sb_dev, blocks);
    // Stopped mid-run: the log is taken as it stands, before the journal checkpoints it.
    if (mid_run) dump_changes(length);
    journal_destroy(j);
    KT_EXPECT_EQ(sys_umount(TOP, 0), 0);
    if (!mid_run) dump_changes(length);
}
