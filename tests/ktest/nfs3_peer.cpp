// The version-3 operations against the misbehaving test server tests/nfs/nfs3peer.py through the
// Ethernet port, for what no system call reaches: the exclusive create with its verifier and
// its fall-backs, and mknod of a type that has no MKNOD. The host script checks the calls the
// server logged beside the lines printed here.
#include "rpc_fixture.h"
#include <tavek/nfs_fs.h>
#include <tavek/nfs_xdr.h>
#include <tavek/attr.h>
#include <tavek/file_table.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include "core/init/init_internal.h"
#include <tavek/net.h>

KTEST_OWN_BOOT(nfs3_peer);

using namespace rpc_fixture;

namespace {

constexpr u32 HOST = 0xc0000201;   // 192.0.2.1
constexpr u32 GUEST = 0xc0000202;  // 192.0.2.2

bool up() {
    static int state = 0;
    if (state) return state > 0;
    state = -1;
    init_basic_setup();
    if (interface_up("eth0", GUEST, 0xffffff00) < 0) return false;
    if (rpciod_up() < 0) return false;
    state = 1;
    return true;
}

// A made-up mount of the server's folder: its client, the version-3 operations, and the
// directory inode of the handle the server takes for its root.
struct mount_fixture {
    super_block sb;
    inode* dir = nullptr;

    mount_fixture() {
        memset(&sb, 0, sizeof sb);
        sb.sb_blocksize = 4096;
        nfs_server_info* server = NFS_SB(&sb);
        server->version_ops = &nfs_v3_ops;
        server->acregmin = server->acdirmin = 3 * HZ;
        server->acregmax = server->acdirmax = 60 * HZ;
        server->client = client_to(HOST, 2049, IPPROTO_UDP, &nfs_rpc_program, 3, RPC_AUTH_UNIX, 3, 110);
        if (!server->client) return;
        dir = get_empty_inode();
        if (!dir) return;
        dir->i_sb = &sb;
        nfs_inode_setup(dir);
        NFS_FH(dir)->size = 8;
        memcpy(NFS_FH(dir)->data, "ktestdir", 8);
        nfs_attributes a{};
        if (nfs_v3_ops.getroot(server, NFS_FH(dir), &a) == 0) {
            dir->i_mode = u16(a.mode);
            NFS_I(dir)->fileid = a.fileid;
            nfs_refresh_inode(dir, &a);
        }
    }
    ~mount_fixture() {
        if (dir) {
            dir->i_sb = nullptr;
            dir->i_nlink = 0;
            iput(dir);
        }
        if (NFS_SB(&sb)->client) rpc_shutdown_client(NFS_SB(&sb)->client);
    }
    bool ready() const { return dir && S_ISDIR(dir->i_mode); }
};

hashed_name name_of(const char* text) { return {reinterpret_cast<const u8*>(text), u32(strlen(text)), 0}; }

}  // namespace

// NOTSUPP for the exclusive mode and then for the guarded one: the third CREATE is unchecked.
KTEST(nfs3_peer, exclusive_create_falls_back_to_guarded_then_unchecked) {
    KT_EXPECT(up());
    mount_fixture m;
    KT_EXPECT(m.ready());
    if (!m.ready()) return;
    inode_attr_change c{};
    c.ac_valid = CHG_MODE;
    c.ac_mode = S_IFREG | 0640;
    hashed_name n = name_of("nx-a");
    nfs_handle fh{};
    nfs_attributes a{};
    KT_EXPECT_EQ(nfs_v3_ops.create(m.dir, &n, &c, O_CREAT | O_EXCL, &fh, &a), 0);
    KT_EXPECT_EQ(fh.size, 20);
    KT_EXPECT(a.valid & NFS_ATTR_FATTR);
    printk("nfs3_peer: nx-a created\n");
}

// NOTSUPP in every mode: the last fall-back's answer is the error programs know.
KTEST(nfs3_peer, create_unsupported_in_every_mode_gives_eopnotsupp) {
    KT_EXPECT(up());
    mount_fixture m;
    KT_EXPECT(m.ready());
    if (!m.ready()) return;
    inode_attr_change c{};
    c.ac_valid = CHG_MODE;
    c.ac_mode = S_IFREG | 0640;
    hashed_name n = name_of("nxall-a");
    nfs_handle fh{};
    nfs_attributes a{};
    KT_EXPECT_EQ(nfs_v3_ops.create(m.dir, &n, &c, O_CREAT | O_EXCL, &fh, &a), -EOPNOTSUPP);
    printk("nfs3_peer: nxall-a refused\n");
}

// The verifier {jiffies, pid} in place of the attributes, then one SETATTR with them; a plain
// create sends the attributes and no SETATTR.
KTEST(nfs3_peer, exclusive_create_sends_its_verifier_then_setattr) {
    KT_EXPECT(up());
    mount_fixture m;
    KT_EXPECT(m.ready());
    if (!m.ready()) return;
    inode_attr_change c{};
    c.ac_valid = CHG_MODE;
    c.ac_mode = S_IFREG | 0640;
    hashed_name n = name_of("ex-a");
    nfs_handle fh{};
    nfs_attributes a{};
    unsigned long before = jiffies;
    KT_EXPECT_EQ(nfs_v3_ops.create(m.dir, &n, &c, O_CREAT | O_EXCL, &fh, &a), 0);
    unsigned long after = jiffies;
    KT_EXPECT_EQ(fh.size, 20);
    KT_EXPECT(a.valid & NFS_ATTR_FATTR);
    KT_EXPECT_EQ(a.mode, u32(S_IFREG | 0640));
    printk("nfs3_peer: ex-a jiffies %lu %lu pid %d\n", before, after, int(current->pid));
    hashed_name plain = name_of("un-a");
    KT_EXPECT_EQ(nfs_v3_ops.create(m.dir, &plain, &c, O_CREAT, &fh, &a), 0);
    printk("nfs3_peer: un-a created\n");
}

// mknod of a regular file or a directory has no MKNOD type: refused before any call.
KTEST(nfs3_peer, mknod_of_a_type_without_mknod_is_refused) {
    KT_EXPECT(up());
    mount_fixture m;
    KT_EXPECT(m.ready());
    if (!m.ready()) return;
    const u16 modes[] = {S_IFREG | 0600, S_IFDIR | 0700};
    for (u16 mode : modes) {
        inode_attr_change c{};
        c.ac_valid = CHG_MODE;
        c.ac_mode = mode;
        hashed_name n = name_of("reg-a");
        nfs_handle fh{};
        nfs_attributes a{};
        KT_EXPECT_EQ(nfs_v3_ops.mknod(m.dir, &n, &c, 0, &fh, &a), -EINVAL);
    }
    printk("nfs3_peer: mknod refused\n");
}

// READDIRPLUS with a count of 4096 asks for a directory count of 512; the server's lists, cut to
// three entries, carry a handle and attributes for each entry and its cookie verifier, which the
// directory keeps.
KTEST(nfs3_peer, readdirplus_lists_with_handles_and_attributes) {
    KT_EXPECT(up());
    mount_fixture m;
    KT_EXPECT(m.ready());
    if (!m.ready()) return;
    page* p = alloc_page(gfp_kernel);
    KT_EXPECT(p != nullptr);
    if (!p) return;
    u64 cookie = 0;
    int entries = 0, calls = 0;
    bool eof = false;
    while (!eof && calls < 20) {
        int n = nfs_v3_ops.readdir(m.dir, nullptr, cookie, p, PAGE_SIZE, 1);
        calls++;
        KT_EXPECT(n > 0 && n <= 3);
        if (n <= 0) break;
        nfs_dir_entry e{};
        e.cookie = cookie;
        u32* at = static_cast<u32*>(page_address(p));
        for (;;) {
            at = nfs_v3_ops.decode_dirent(at, &e, 1);
            if (IS_ERR(at)) {
                eof = PTR_ERR(at) == -int(NFS_ERR_BADCOOKIE);
                break;
            }
            entries++;
            KT_EXPECT_EQ(e.handle.size, 20);
            KT_EXPECT(e.attributes.valid & NFS_ATTR_FATTR);
            KT_EXPECT_EQ(e.ino, e.attributes.fileid);
            if (e.eof) eof = true;
        }
        cookie = e.cookie;
    }
    KT_EXPECT(eof);
    KT_EXPECT_EQ(be32_to_cpu(NFS_I(m.dir)->cookie_verifier[0]), 0x11223344);
    KT_EXPECT_EQ(be32_to_cpu(NFS_I(m.dir)->cookie_verifier[1]), 0x55667788);
    printk("nfs3_peer: readdirplus %d entries in %d calls\n", entries, calls);
    __free_page(p);
}

// An exclusive CREATE whose reply leaves the handle out: the handle comes from a LOOKUP, and the
// SETATTR that gives the file its attributes goes to it.
KTEST(nfs3_peer, exclusive_create_without_a_handle_looks_it_up) {
    KT_EXPECT(up());
    mount_fixture m;
    KT_EXPECT(m.ready());
    if (!m.ready()) return;
    inode_attr_change c{};
    c.ac_valid = CHG_MODE;
    c.ac_mode = S_IFREG | 0640;
    hashed_name n = name_of("nofh-a");
    nfs_handle fh{};
    nfs_attributes a{};
    KT_EXPECT_EQ(nfs_v3_ops.create(m.dir, &n, &c, O_CREAT | O_EXCL, &fh, &a), 0);
    KT_EXPECT_EQ(fh.size, 20);
    KT_EXPECT(a.valid & NFS_ATTR_FATTR);
    KT_EXPECT_EQ(a.mode, u32(S_IFREG | 0640));
    printk("nfs3_peer: nofh-a created\n");
}

// An exclusive CREATE without a handle whose name names a directory by the time it is looked
// up: the create fails with EEXIST and no SETATTR goes to the directory.
KTEST(nfs3_peer, exclusive_create_without_a_handle_finds_another_type) {
    KT_EXPECT(up());
    mount_fixture m;
    KT_EXPECT(m.ready());
    if (!m.ready()) return;
    inode_attr_change c{};
    c.ac_valid = CHG_MODE;
    c.ac_mode = S_IFREG | 0640;
    hashed_name n = name_of("nofh-dir-a");
    nfs_handle fh{};
    nfs_attributes a{};
    KT_EXPECT_EQ(nfs_v3_ops.create(m.dir, &n, &c, O_CREAT | O_EXCL, &fh, &a), -EEXIST);
    KT_EXPECT_EQ(fh.size, 0);
    KT_EXPECT(!(a.valid & NFS_ATTR_FATTR));
    printk("nfs3_peer: nofh-dir-a refused\n");
}
