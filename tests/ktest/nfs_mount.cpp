// The mount record as the kernel takes it: root handles longer than the handle (or, for
// version 2, than a version-2 handle), a host name without its NUL, no server address, the
// older layouts; the transfer sizes a mount normalises and those it takes from the server.
#include <tavek/ktest.h>
#include <tavek/nfs_fs.h>
#include <tavek/super.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/statfs.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

nfs_mount_record good_record() {
    nfs_mount_record r;
    memset(&r, 0, sizeof r);
    r.version = NFS_MOUNT_VERSION;
    r.addr.family = 2;           // AF_INET
    r.addr.addr = 0xc0000201;    // 192.0.2.1, network order on this processor
    memcpy(r.hostname, "server", 7);
    r.root.size = 32;
    memset(r.root.data, 0x42, sizeof r.root.data);
    return r;
}

// What the server's statistics call answers, for statfs without a server.
nfs_fs_limits server_counts;

int counts_statfs(nfs_server_info*, nfs_handle*, nfs_fs_limits* info) {
    *info = server_counts;
    return 0;
}

}  // namespace

KTEST(nfs, mount_record_root_handle_length) {
    struct {
        u32 flags;
        u16 size;
        int result;
    } rows[] = {
        {0, 32, 0},           {0, 33, -EINVAL},      {0, 64, -EINVAL},        {0, 0xFFFF, -EINVAL},
        {NFS_MOUNT_VER3, 64, 0}, {NFS_MOUNT_VER3, 65, -EINVAL}, {NFS_MOUNT_VER3, 0xFFFF, -EINVAL},
        {NFS_MOUNT_VER3, 12, 0},
    };
    for (auto& r : rows) {
        nfs_mount_record rec = good_record();
        rec.flags = r.flags;
        rec.root.size = r.size;
        nfs_mount_record out;
        nfs_handle root;
        KT_EXPECT_EQ(nfs_mount_record_take(&rec, &out, &root), r.result);
        if (r.result) continue;
        KT_EXPECT_EQ(root.size, r.size);
        KT_EXPECT_EQ(root.data[r.size - 1], 0x42);
        // Bytes past the length are zero, so handles compare as whole records.
        if (r.size < NFS_MAXFHSIZE) KT_EXPECT_EQ(root.data[r.size], 0);
    }
}

KTEST(nfs, mount_record_address_and_layouts) {
    nfs_mount_record out;
    nfs_handle root;
    nfs_mount_record rec = good_record();
    rec.addr.addr = 0;
    KT_EXPECT_EQ(nfs_mount_record_take(&rec, &out, &root), -EINVAL);

    // Layout 3 knows no version 3 and keeps its handle in the old field.
    rec = good_record();
    rec.version = 3;
    rec.flags = NFS_MOUNT_VER3 | NFS_MOUNT_SOFT;
    rec.root.size = 0xFFFF;
    memset(rec.old_root, 0x21, sizeof rec.old_root);
    rec.bsize = 8192;
    rec.namlen = 100;
    KT_EXPECT_EQ(nfs_mount_record_take(&rec, &out, &root), 0);
    KT_EXPECT_EQ(out.flags, NFS_MOUNT_SOFT);
    KT_EXPECT_EQ(root.size, 32);
    KT_EXPECT_EQ(root.data[31], 0x21);
    KT_EXPECT_EQ(root.data[32], 0);
    KT_EXPECT_EQ(out.bsize, 8192);
    KT_EXPECT_EQ(out.namlen, 100);
    rec.version = 1;
    KT_EXPECT_EQ(nfs_mount_record_take(&rec, &out, &root), 0);
    KT_EXPECT_EQ(out.bsize, 0);
    KT_EXPECT_EQ(out.namlen, 0);
}

// A host name that fills its field has no NUL: the copy ends with the field.
KTEST(nfs, mount_record_host_name_without_nul) {
    nfs_mount_record rec = good_record();
    memset(rec.hostname, 'h', sizeof rec.hostname);
    rec.namlen = 0x41414141;
    char* name = nfs_mount_hostname(&rec);
    KT_EXPECT(name != nullptr);
    if (!name) return;
    KT_EXPECT_EQ(strlen(name), 256);
    KT_EXPECT_EQ(name[255], 'h');
    kfree(name);
    rec = good_record();
    name = nfs_mount_hostname(&rec);
    KT_EXPECT_STREQ(name, "server");
    kfree(name);
}

// A refused record mounts nothing and leaves the super block as it came.
KTEST(nfs, read_super_refuses_bad_records) {
    auto* sb = static_cast<super_block*>(kmalloc(sizeof(super_block), gfp_kernel));
    KT_EXPECT(sb != nullptr);
    if (!sb) return;
    memset(sb, 0, sizeof *sb);
    KT_EXPECT(nfs_read_super(sb, nullptr, 0) == nullptr);
    nfs_mount_record rec = good_record();
    rec.root.size = 200;
    KT_EXPECT(nfs_read_super(sb, &rec, 0) == nullptr);
    rec = good_record();
    rec.addr.addr = 0;
    KT_EXPECT(nfs_read_super(sb, &rec, 0) == nullptr);
    KT_EXPECT(sb->sb_op == nullptr);
    KT_EXPECT(NFS_SB(sb)->server_name == nullptr);
    KT_EXPECT(NFS_SB(sb)->client == nullptr);
    kfree(sb);
}

KTEST(nfs, transfer_size_normalisation) {
    struct {
        u32 in, out;
    } rows[] = {{0, 4096}, {1000, 4096}, {1024, 1024}, {12000, 8192}, {32768, 32768}, {40000, 32768},
                {0xFFFFFFFF, 32768}, {6000, 4096}};
    for (auto& r : rows) KT_EXPECT_EQ(nfs_normalise_size(r.in), r.out);
    u8 bits;
    KT_EXPECT_EQ(nfs_pow2_floor(65536 + 5, &bits), 65536);
    KT_EXPECT_EQ(bits, 16);
}

// Server counts that a 32-bit statfs field cannot hold read as its largest value, never as
// their low word; a part block still counts whole.
KTEST(nfs, statfs_counts_past_32_bits) {
    auto* sb = static_cast<super_block*>(kmalloc(sizeof(super_block), gfp_kernel));
    auto* d = static_cast<dentry*>(kmalloc(sizeof(dentry), gfp_kernel));
    auto* i = static_cast<inode*>(kmalloc(sizeof(inode), gfp_kernel));
    KT_EXPECT(sb && d && i);
    if (sb && d && i) {
        memset(sb, 0, sizeof *sb);
        memset(d, 0, sizeof *d);
        memset(i, 0, sizeof *i);
        nfs_version_ops ops{};
        ops.statfs = counts_statfs;
        NFS_SB(sb)->version_ops = &ops;
        NFS_SB(sb)->name_max = 255;
        sb->sb_blocksize = 4096;
        sb->sb_root = d;
        d->d_inode = i;
        memset(&server_counts, 0, sizeof server_counts);
        server_counts.tbytes = ~u64(0);
        server_counts.fbytes = (u64(1) << 44) + 1;
        server_counts.abytes = 8193;
        server_counts.tfiles = u64(1) << 33;
        server_counts.afiles = 0xFFFFFFFFu;
        statfs buf{};
        KT_EXPECT_EQ(nfs_statfs(sb, &buf), 0);
        KT_EXPECT_EQ(buf.f_bsize, 4096);
        KT_EXPECT_EQ(buf.f_blocks, 0xFFFFFFFFu);
        KT_EXPECT_EQ(buf.f_bfree, 0xFFFFFFFFu);
        KT_EXPECT_EQ(buf.f_bavail, 3);
        KT_EXPECT_EQ(buf.f_files, 0xFFFFFFFFu);
        KT_EXPECT_EQ(buf.f_ffree, 0xFFFFFFFFu);
        server_counts.tbytes = 4096;
        server_counts.tfiles = 7;
        KT_EXPECT_EQ(nfs_statfs(sb, &buf), 0);
        KT_EXPECT_EQ(buf.f_blocks, 1);
        KT_EXPECT_EQ(buf.f_files, 7);
    }
    kfree(sb);
    kfree(d);
    kfree(i);
}

// A server's maximum read or write size lowers the mount's sizes, but never below 1024 bytes:
// a maximum of 1 would make every READDIR ask for one byte and list nothing.
KTEST(nfs, server_maximum_sizes_have_a_floor) {
    // A maximum between whole pages holds the calls to the whole pages below it.
    struct {
        u32 rtmax, wtmax, rsize, wsize, read_pages, write_pages, dir_read_size;
    } rows[] = {{1, 1, 1024, 1024, 1, 1, 1024},       {0, 0, 8192, 8192, 2, 2, 4096},
                {1023, 512, 1024, 1024, 1, 1, 1024},  {6000, 2048, 6000, 2048, 1, 1, 4096},
                {1024, 65536, 1024, 8192, 1, 2, 1024}, {8191, 6000, 8191, 6000, 1, 1, 4096},
                {4096, 4097, 4096, 4097, 1, 1, 4096}};
    auto* sb = static_cast<super_block*>(kmalloc(sizeof(super_block), gfp_kernel));
    KT_EXPECT(sb != nullptr);
    if (!sb) return;
    for (auto& r : rows) {
        memset(sb, 0, sizeof *sb);
        nfs_server_info* server = NFS_SB(sb);
        server->rsize = server->wsize = 4096;
        nfs_mount_record data = good_record();
        nfs_fs_limits info;
        memset(&info, 0, sizeof info);
        info.rtmax = r.rtmax;
        info.wtmax = r.wtmax;
        info.rtpref = info.wtpref = 8192;
        info.dtpref = 8192;
        nfs_take_server_limits(sb, server, &data, &info);
        KT_EXPECT_EQ(server->rsize, r.rsize);
        KT_EXPECT_EQ(server->wsize, r.wsize);
        KT_EXPECT_EQ(server->read_pages, r.read_pages);
        KT_EXPECT_EQ(server->write_pages, r.write_pages);
        KT_EXPECT_EQ(server->dir_read_size, r.dir_read_size);
    }
    kfree(sb);
}
