// The NFS version-2 encoders and decoders against hand-made replies, hostile ones among them:
// replies cut inside the attributes or a handle, unknown file types, READ counts above what was
// asked or what arrived, names and paths that run past the reply, giant READDIR names.
#include <tavek/ktest.h>
#include <tavek/nfs_xdr.h>
#include <tavek/nfs_fs.h>
#include <tavek/rpc_clnt.h>
#include <tavek/attr.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

enum : u32 { GETATTR = 1, SETATTR = 2, LOOKUP = 4, READLINK = 5, READ = 6, READDIR = 16, STATFS = 17 };

// A slot whose receive head is `head`, with the reply's results at its start.
struct reply_fixture {
    alignas(8) u32 words[512];
    rpc_request_slot slot{};
    rpc_task task{};
    rpc_clnt clnt{};
    rpc_auth auth{};
    page* pages[2] = {};
    u32 n = 0;  // words written

    reply_fixture() {
        memset(words, 0xAB, sizeof words);
        auth.reply_slack = 2;
        clnt.auth = &auth;
        task.client = &clnt;
        slot.task = &task;
        slot.send_buf.head = {words, sizeof words};
        slot.recv_buf.head = {words, sizeof words};
    }
    ~reply_fixture() {
        for (page* p : pages)
            if (p) __free_page(p);
    }
    void add(u32 w) { words[n++] = cpu_to_be32(w); }
    void add_fattr(u32 type, u32 mode, u32 size, u32 rdev = 0, u32 fileid = 77) {
        u32 f[17] = {type, mode, 1, 100, 100, size, 4096, rdev, 8, 3, fileid, 10, 5, 20, 6, 30, 7};
        for (u32 w : f) add(w);
    }
    // The reply is the words written, all of it in the head.
    void arrive() {
        slot.recv_buf.head.length = n * 4;
        slot.received = int(n * 4);
    }
    // The head holds the words written; `data` bytes more went to the page part.
    u8* with_pages(u32 count, u32 data, u32 first_index = 0) {
        for (u32 k = 0; k < 2; k++)
            if (!pages[k]) pages[k] = alloc_page(gfp_kernel);
        pages[0]->index = first_index;
        pages[1]->index = first_index + 1;
        memset(page_address(pages[0]), 0xCD, PAGE_SIZE);
        memset(page_address(pages[1]), 0xCD, PAGE_SIZE);
        slot.recv_buf.head.length = n * 4;
        slot.recv_buf.pages = pages;
        slot.recv_buf.page_base = 0;
        slot.recv_buf.page_len = count;
        slot.received = int(n * 4 + data);
        return static_cast<u8*>(page_address(pages[0]));
    }
    int decode(u32 proc, void* result) { return nfs2_procedures[proc].decode(&slot, words, result); }
};

u32 be(const void* base, int word) { return be32_to_cpu(static_cast<const u32*>(base)[word]); }

}  // namespace

KTEST(nfs, stat_to_errno_table) {
    struct {
        int status, error;
    } rows[] = {{0, 0}, {1, 1}, {63, 36}, {66, 39}, {69, 122}, {70, 116}, {71, 66},
                {10001, 521}, {10004, EOPNOTSUPP}, {10008, 528}, {12345, 5}, {-1, 5}, {3, 5}};
    for (auto& r : rows) KT_EXPECT_EQ(nfs_stat_to_errno(r.status), r.error);
}

// attrstat: the attributes, the FIFO spelling of version 2, and replies that do not hold them.
KTEST(nfs, attrstat_decoding) {
    {
        reply_fixture f;
        f.add(0);
        f.add_fattr(NFREG, S_IFREG | 0644, 5000);
        f.arrive();
        nfs_attributes a{};
        KT_EXPECT_EQ(f.decode(GETATTR, &a), 0);
        KT_EXPECT_EQ(a.valid, NFS_ATTR_FATTR);
        KT_EXPECT_EQ(a.size, 5000);
        KT_EXPECT_EQ(a.fileid, 77);
        KT_EXPECT_EQ(a.mtime, (u64(20) << 32) | 6);
        KT_EXPECT_EQ(a.space.nfs2.blocks, 8);
    }
    struct {
        u32 rdev;
        u32 type, type_bits, rdev_after;
    } fifo_rows[] = {{0xFFFFFFFF, NFFIFO, S_IFIFO, 0}, {5, NFCHR, S_IFCHR, 5}};
    for (auto& r : fifo_rows) {
        reply_fixture f;
        f.add(0);
        f.add_fattr(NFCHR, S_IFCHR | 0600, 0, r.rdev);
        f.arrive();
        nfs_attributes a{};
        KT_EXPECT_EQ(f.decode(GETATTR, &a), 0);
        KT_EXPECT_EQ(a.type, r.type);
        KT_EXPECT_EQ(a.mode, r.type_bits | 0600);
        KT_EXPECT_EQ(a.rdev, r.rdev_after);
    }
    // Cut inside the attributes, an unknown type, a server error: no attributes.
    struct {
        u32 cut_words;   // words that arrive, 0 = all
        u32 type;
        u32 status;
        int result;
    } bad_rows[] = {{10, NFREG, 0, -EIO}, {1, NFREG, 0, -EIO}, {0, 9, 0, -EIO}, {0, 0x80000000, 0, -EIO},
                    {0, NFREG, 70, -ESTALE}, {0, NFREG, 99999, -EIO}};
    for (auto& r : bad_rows) {
        reply_fixture f;
        f.add(r.status);
        f.add_fattr(r.type, S_IFREG | 0644, 1);
        f.arrive();
        if (r.cut_words) f.slot.received = int(r.cut_words * 4);
        nfs_attributes a{};
        KT_EXPECT_EQ(f.decode(GETATTR, &a), r.result);
        KT_EXPECT_EQ(a.valid, 0);
    }
}

// diropres: a handle is 32 bytes with zeroes behind it; one cut short is no handle at all.
KTEST(nfs, diropres_handle_bounds) {
    const u32 haves[] = {1 + 8 + 17, 1 + 8, 1 + 7, 1 + 4};
    for (u32 have : haves) {
        reply_fixture f;
        f.add(0);
        for (u32 k = 0; k < 8; k++) f.add(0x01020304 + k);
        f.add_fattr(NFDIR, S_IFDIR | 0755, 512);
        f.arrive();
        f.slot.received = int(have * 4);
        nfs_handle fh;
        memset(&fh, 0x5A, sizeof fh);
        nfs_attributes a{};
        nfs_diropok res = {&fh, &a};
        int result = f.decode(LOOKUP, &res);
        KT_EXPECT_EQ(result, have == 1 + 8 + 17 ? 0 : -EIO);
        if (result == 0) {
            KT_EXPECT_EQ(fh.size, 32);
            KT_EXPECT_EQ(be(fh.data, 0), 0x01020304);
            KT_EXPECT_EQ(be(fh.data, 7), 0x0102030b);
            u8 zero[32] = {};
            KT_EXPECT(!memcmp(fh.data + 32, zero, 32));
        }
    }
}

// READ: the count is held to what was asked for and to what arrived; eof from the size.
KTEST(nfs, read_reply_counts) {
    struct {
        u32 asked, claimed, arrived, size;
        int result;
        u32 eof;
    } rows[] = {
        {4096, 4096, 4096, 8192, 4096, 0},  // a full page, more file after it
        {4096, 1000, 1000, 1000, 1000, 1},  // the end of the file
        {4096, 4096, 1000, 9000, 1000, 0},  // claims more than arrived: cut, no eof
        {4096, 8192, 8192, 9000, 4096, 0},  // claims more than was asked for
        {4096, 0xFFFFFFF0, 4096, 1, 4096, 1},
        {2048, 2048, 2048, 2048, 2048, 1},
    };
    for (auto& r : rows) {
        reply_fixture f;
        f.add(0);
        f.add_fattr(NFREG, S_IFREG | 0644, r.size);
        f.add(r.claimed);
        u8* data = f.with_pages(r.asked, r.arrived);
        memset(data, 0x11, r.arrived < PAGE_SIZE ? r.arrived : PAGE_SIZE);
        nfs_attributes a{};
        nfs_read_result res = {&a, r.asked, 7};
        int result = f.decode(READ, &res);
        KT_EXPECT_EQ(result, r.result);
        KT_EXPECT_EQ(res.eof, r.eof);
        KT_EXPECT(res.count <= r.asked);
        // Nothing past the page part was touched.
        KT_EXPECT_EQ(static_cast<u8*>(page_address(f.pages[1]))[0], r.asked > PAGE_SIZE ? 0x11 : 0xCD);
    }
    // A reply that ends inside the attributes or before its count word.
    const u32 short_haves[] = {5, 18};
    for (u32 have : short_haves) {
        reply_fixture f;
        f.add(0);
        f.add_fattr(NFREG, S_IFREG | 0644, 100);
        f.add(100);
        f.with_pages(4096, 0);
        f.slot.received = int(have * 4);
        nfs_attributes a{};
        nfs_read_result res = {&a, 4096, 0};
        KT_EXPECT_EQ(f.decode(READ, &res), -EIO);
    }
}

// READDIR: entries checked against what arrived, the list cut and terminated where it fails.
KTEST(nfs, readdir_reply_bounds) {
    struct entry {
        u32 fileid;
        const char* name;
        u32 len;  // 0: strlen
    };
    auto build = [](reply_fixture& f, const entry* e, int count, bool closed, u32 eof, u32 cut_bytes) {
        f.add(0);
        u8* page_data = f.with_pages(4096, 0);
        u32* w = reinterpret_cast<u32*>(page_data);
        u32 k = 0;
        for (int j = 0; j < count; j++) {
            u32 len = e[j].len ? e[j].len : u32(strlen(e[j].name));
            w[k++] = cpu_to_be32(1);
            w[k++] = cpu_to_be32(e[j].fileid);
            w[k++] = cpu_to_be32(len);
            memset(w + k, 0, XDR_QUADLEN(len) * 4);
            memcpy(w + k, e[j].name, strlen(e[j].name) < len ? strlen(e[j].name) : len);
            k += XDR_QUADLEN(len);
            w[k++] = cpu_to_be32(100 + j);
        }
        if (closed) {
            w[k++] = 0;
            w[k++] = cpu_to_be32(eof);
        }
        u32 bytes = k * 4;
        if (cut_bytes && cut_bytes < bytes) bytes = cut_bytes;
        f.slot.received = int(4 + bytes);
        return w;
    };
    static char giant[300];
    memset(giant, 'g', sizeof giant - 1);
    entry two[] = {{5, "alpha", 0}, {6, "beta", 0}, {7, "gamma", 0}};
    {
        // A whole list with its end: every entry, and decode_dirent walks it to the end.
        reply_fixture f;
        u32* w = build(f, two, 3, true, 1, 0);
        KT_EXPECT_EQ(f.decode(READDIR, nullptr), 3);
        nfs_dir_entry de{};
        u32* p = w;
        const char* names[] = {"alpha", "beta", "gamma"};
        for (int j = 0; j < 3; j++) {
            p = nfs_v2_ops.decode_dirent(p, &de, 0);
            KT_EXPECT(!IS_ERR(p));
            if (IS_ERR(p)) return;
            KT_EXPECT_EQ(de.ino, u32(5 + j));
            KT_EXPECT_EQ(de.cookie, u32(100 + j));
            KT_EXPECT(de.len == strlen(names[j]) && !memcmp(de.name, names[j], de.len));
            KT_EXPECT_EQ(de.eof, j == 2 ? 1u : 0u);
        }
        KT_EXPECT_EQ(PTR_ERR(nfs_v2_ops.decode_dirent(p, &de, 0)), -int(NFS_ERR_BADCOOKIE));
    }
    {
        // Cut inside the third name: two entries stay, the list ends there without eof.
        reply_fixture f;
        u32* w = build(f, two, 3, true, 1, 4 * (6 + 5 + 3) + 2);
        KT_EXPECT_EQ(f.decode(READDIR, nullptr), 2);
        u32 at = 6 + 5;  // after "alpha" and "beta"
        KT_EXPECT_EQ(be(w, at), 0);
        KT_EXPECT_EQ(be(w, at + 1), 0);
        nfs_dir_entry de{};
        u32* p = nfs_v2_ops.decode_dirent(w, &de, 0);
        p = nfs_v2_ops.decode_dirent(p, &de, 0);
        KT_EXPECT_EQ(PTR_ERR(nfs_v2_ops.decode_dirent(p, &de, 0)), -EAGAIN);
    }
    {
        // A name length that runs past the reply, as the first entry: nothing kept, eof.
        reply_fixture f;
        entry liar[] = {{5, "short", 200}};
        u32* w = build(f, liar, 1, false, 0, 40);
        KT_EXPECT_EQ(f.decode(READDIR, nullptr), 0);
        KT_EXPECT_EQ(be(w, 0), 0);
        KT_EXPECT_EQ(be(w, 1), 1);
    }
    const u32 lens[] = {255, 256};
    for (u32 len : lens) {
        reply_fixture f;
        entry big[] = {{5, giant, len}};
        build(f, big, 1, true, 1, 0);
        KT_EXPECT_EQ(f.decode(READDIR, nullptr), len == 255 ? 1 : -EIO);
    }
    {
        // No entry and no eof: reported truncated and ended.
        reply_fixture f;
        u32* w = build(f, two, 0, true, 0, 0);
        KT_EXPECT_EQ(f.decode(READDIR, nullptr), 0);
        KT_EXPECT_EQ(be(w, 1), 1);
        nfs_dir_entry de{};
        KT_EXPECT_EQ(PTR_ERR(nfs_v2_ops.decode_dirent(w, &de, 0)), -int(NFS_ERR_BADCOOKIE));
        KT_EXPECT_EQ(de.eof, 1);
    }
}

// READLINK: the length held to the page's room and to the bytes that came.
KTEST(nfs, readlink_reply_bounds) {
    struct {
        u32 claimed, arrived_text;
        int result;
        u32 len_after;
    } rows[] = {{5, 5, 0, 5}, {5000, 4088, 0, 4088}, {100, 10, -EIO, 0}, {0, 0, 0, 0},
                {0xFFFFFFFF, 4088, 0, 4088}};
    for (auto& r : rows) {
        reply_fixture f;
        f.add(0);
        u8* text = f.with_pages(4096 - 4, 4 + r.arrived_text);
        *reinterpret_cast<u32*>(text) = cpu_to_be32(r.claimed);
        memset(text + 4, 'x', r.arrived_text);
        KT_EXPECT_EQ(f.decode(READLINK, nullptr), r.result);
        if (r.result) continue;
        KT_EXPECT_EQ(be(text, 0), r.len_after);
        KT_EXPECT_EQ(text[4 + r.len_after], 0);
        if (r.len_after) KT_EXPECT_EQ(text[4 + r.len_after - 1], 'x');
    }
}

KTEST(nfs, statfs_reply) {
    reply_fixture f;
    const u32 reply[] = {0, 8192, 512, 1000, 600, 500};
    for (u32 w : reply) f.add(w);
    f.arrive();
    nfs_fs_limits info{};
    KT_EXPECT_EQ(f.decode(STATFS, &info), 0);
    KT_EXPECT_EQ(info.rtpref, 8192);
    KT_EXPECT_EQ(info.rtmax, 8192);
    KT_EXPECT_EQ(info.tbytes, 512000);
    KT_EXPECT_EQ(info.abytes, 256000);
    KT_EXPECT_EQ(info.tfiles, 0);
    KT_EXPECT_EQ(info.dtpref, 4096);
    f.slot.received = 4 * 5;
    KT_EXPECT_EQ(f.decode(STATFS, &info), -EIO);
}

// sattr: unselected fields go out as all-ones; times carry seconds and no microseconds.
KTEST(nfs, sattr_encoding) {
    struct {
        u32 valid;
        u32 want[8];
    } rows[] = {
        {CHG_MODE, {0644, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}},
        {CHG_ATIME_SET, {~0u, ~0u, ~0u, ~0u, 1000, 0, ~0u, ~0u}},
        {CHG_ATIME, {~0u, ~0u, ~0u, ~0u, 1000, 0, ~0u, ~0u}},
        {CHG_SIZE | CHG_MTIME_SET | CHG_UID, {~0u, 42, ~0u, 123, ~0u, ~0u, 2000, 0}},
    };
    for (auto& r : rows) {
        reply_fixture f;
        nfs_handle fh{};
        fh.size = 32;
        memset(fh.data, 0x77, 32);
        inode_attr_change c{};
        c.ac_valid = r.valid;
        c.ac_mode = 0644;
        c.ac_uid = 42;
        c.ac_size = (s64(1) << 32) + 123;
        c.ac_atime = 1000;
        c.ac_mtime = 2000;
        nfs_sattrargs args = {&fh, &c};
        KT_EXPECT_EQ(nfs2_procedures[SETATTR].encode(&f.slot, f.words, &args), 0);
        KT_EXPECT_EQ(f.slot.send_buf.len, 32 + 32);
        KT_EXPECT_EQ(be(f.words, 0), 0x77777777);
        for (int k = 0; k < 8; k++) KT_EXPECT_EQ(be(f.words, 8 + k), r.want[k]);
    }
}

// The reply of a READ lands in the caller's pages right after the count word.
KTEST(nfs, read_encoder_places_the_pages) {
    reply_fixture f;
    nfs_handle fh{};
    fh.size = 32;
    page* pages[1] = {nullptr};
    nfs_read_args args = {&fh, (u64(1) << 32) + 8192, 4096, 0, pages};
    KT_EXPECT_EQ(nfs2_procedures[READ].encode(&f.slot, f.words, &args), 0);
    KT_EXPECT_EQ(be(f.words, 8), 8192);
    KT_EXPECT_EQ(be(f.words, 9), 4096);
    KT_EXPECT_EQ(be(f.words, 10), 4096);
    KT_EXPECT_EQ(f.slot.recv_buf.head.length, (23 + 2) * 4);
    KT_EXPECT_EQ(f.slot.recv_buf.page_len, 4096);
}
