// The NFS attribute cache on an inode of a made-up mount: the lifetime that doubles while
// nothing changes, the reset on a change seen from outside, this client's own changes known by
// their pre-operation values, obsolete replies, and the sizes an inode can hold.
#include <tavek/ktest.h>
#include <tavek/nfs_fs.h>
#include <tavek/attr.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

struct cache_fixture {
    super_block sb;
    inode* i = nullptr;
    nfs_attributes attr{};

    cache_fixture() {
        memset(&sb, 0, sizeof sb);
        nfs_server_info* server = NFS_SB(&sb);
        server->acregmin = 3 * HZ;
        server->acregmax = 60 * HZ;
        server->acdirmin = 30 * HZ;
        server->acdirmax = 60 * HZ;
        sb.sb_blocksize = 4096;
        i = get_empty_inode();
        if (!i) return;
        i->i_sb = &sb;
        nfs_inode_setup(i);
        i->i_mode = S_IFREG | 0644;
        NFS_I(i)->fileid = 99;
        attr.valid = NFS_ATTR_FATTR;
        attr.fileid = 99;
        attr.mode = S_IFREG | 0644;
        attr.nlink = 1;
        attr.size = 1000;
        attr.ctime = u64(50) << 32;
        attr.mtime = u64(50) << 32;
        attr.atime = u64(50) << 32;
    }
    ~cache_fixture() {
        if (!i) return;
        i->i_sb = nullptr;
        i->i_nlink = 0;
        iput(i);
    }
    // As if the cached attributes and their lifetime had both run out.
    void time_passes() {
        NFS_I(i)->attr_time = u32(jiffies - NFS_I(i)->attr_timeout - 1);
        NFS_I(i)->attr_timeout_stamp = u32(jiffies - NFS_I(i)->attr_timeout - 1);
    }
};

}  // namespace

KTEST(nfs, attribute_lifetime_doubles_up_to_the_maximum) {
    cache_fixture f;
    KT_EXPECT(f.i != nullptr);
    if (!f.i) return;
    KT_EXPECT_EQ(nfs_refresh_inode(f.i, &f.attr), 0);
    KT_EXPECT_EQ(NFS_I(f.i)->attr_timeout, 3 * HZ);
    const u32 seconds[] = {6, 12, 24, 48, 60, 60};
    for (u32 s : seconds) {
        f.time_passes();
        KT_EXPECT_EQ(nfs_refresh_inode(f.i, &f.attr), 0);
        KT_EXPECT_EQ(NFS_I(f.i)->attr_timeout, s * HZ);
    }
    // This client's own write: the pre-operation values are the cached ones.
    nfs_attributes own = f.attr;
    own.valid |= NFS_ATTR_WCC;
    own.pre_size = 1000;
    own.pre_mtime = f.attr.mtime;
    own.size = 5000;
    own.mtime = own.ctime = u64(51) << 32;
    f.time_passes();
    KT_EXPECT_EQ(nfs_refresh_inode(f.i, &own), 0);
    KT_EXPECT_EQ(NFS_I(f.i)->attr_timeout, 60 * HZ);
    KT_EXPECT_EQ(f.i->i_size, 5000);
    // Someone else's change, seen by a plain fetch: back to the minimum.
    nfs_attributes other = own;
    other.valid = NFS_ATTR_FATTR;
    other.size = 7000;
    other.mtime = other.ctime = u64(52) << 32;
    f.time_passes();
    KT_EXPECT_EQ(nfs_refresh_inode(f.i, &other), 0);
    KT_EXPECT_EQ(NFS_I(f.i)->attr_timeout, 3 * HZ);
    KT_EXPECT_EQ(f.i->i_size, 7000);
    KT_EXPECT_EQ(f.i->i_mtime, 52);
}

KTEST(nfs, obsolete_attributes_give_only_a_newer_atime) {
    cache_fixture f;
    if (!f.i) return;
    KT_EXPECT_EQ(nfs_refresh_inode(f.i, &f.attr), 0);
    nfs_attributes old = f.attr;
    old.size = 10;                    // smaller, same ctime, cache still fresh
    old.atime = u64(80) << 32;
    KT_EXPECT_EQ(nfs_refresh_inode(f.i, &old), 0);
    KT_EXPECT_EQ(f.i->i_size, 1000);
    KT_EXPECT_EQ(f.i->i_atime, 80);
    // The same ctime with a larger size is news.
    old.size = 2000;
    KT_EXPECT_EQ(nfs_refresh_inode(f.i, &old), 0);
    KT_EXPECT_EQ(f.i->i_size, 2000);
}

KTEST(nfs, refresh_refuses_another_object) {
    struct {
        u64 size;
        s64 i_size;
    } sizes[] = {{u64(1) << 45, (s64(1) << 44) - 1}, {(u64(1) << 44) - 1, (s64(1) << 44) - 1}, {4096, 4096}};
    for (auto& r : sizes) {
        cache_fixture f;
        if (!f.i) return;
        f.attr.size = r.size;
        KT_EXPECT_EQ(nfs_refresh_inode(f.i, &f.attr), 0);
        KT_EXPECT_EQ(f.i->i_size, r.i_size);
    }
    cache_fixture f;
    if (!f.i) return;
    nfs_attributes other = f.attr;
    other.fileid = 100;
    KT_EXPECT_EQ(nfs_refresh_inode(f.i, &other), -EIO);
    other = f.attr;
    other.mode = S_IFDIR | 0755;
    KT_EXPECT_EQ(nfs_refresh_inode(f.i, &other), -EIO);
    KT_EXPECT(is_bad_inode(f.i));
}
