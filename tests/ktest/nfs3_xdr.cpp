// The NFS version-3 encoders and decoders against hand-made replies, hostile ones among them:
// handles above 64 bytes, attributes cut short, unknown types, READ counts that disagree or run
// past what arrived, READDIRPLUS entries that end at the edge of the reply, giant names, and
// every reply cut at each of its words.
#include <tavek/ktest.h>
#include <tavek/nfs_xdr.h>
#include <tavek/nfs_fs.h>
#include <tavek/rpc_clnt.h>
#include <tavek/attr.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// These values index nfs3_procedures directly, so each has to equal the procedure's number in the
// NFS version 3 protocol.
enum : u32 {
    GETATTR = 1, SETATTR = 2, LOOKUP = 3, ACCESS = 4, READLINK = 5, READ = 6, WRITE = 7, CREATE = 8,
    MKNOD = 11, REMOVE = 12, RENAME = 14, LINK = 15, READDIR = 16, READDIRPLUS = 17, FSSTAT = 18, FSINFO = 19,
    PATHCONF = 20, COMMIT = 21,
};

// The message buffer lives off the stack: several fixtures are alive at once in a case.
constexpr u32 fixture_words = 1024;

// One RPC slot with the task, client and auth it points to, plus a heap buffer for the message
// words. Send and receive share that buffer, so a fixture serves either an encode or a decode at
// one time. It owns the buffer and its pages through raw pointers, and the slot points back into
// the fixture itself, so pass it by reference and do not copy it.
struct reply_fixture {
    u32* words = static_cast<u32*>(kmalloc(fixture_words * 4, gfp_kernel));
    rpc_request_slot slot{};
    rpc_task task{};
    rpc_clnt clnt{};
    rpc_auth auth{};
    page* pages[2] = {};
    // Index of the next word to add, and so also the number of header words built so far. add()
    // does not compare it with fixture_words.
    u32 n = 0;

    reply_fixture() {
        if (!words) panic("nfs3_xdr: no memory for a reply fixture");
        // The fill is non-zero, so a decoder that reads a word the case did not add gets
        // 0xABABABAB instead of a plausible zero, and an encoder that skips a word leaves a
        // visible gap.
        memset(words, 0xAB, fixture_words * 4);
        auth.reply_slack = 2;
        clnt.auth = &auth;
        task.client = &clnt;
        // Slot, task, client and auth are linked so that code under test can follow the chain from
        // the slot alone.
        slot.task = &task;
        slot.send_buf.head = {words, fixture_words * 4};
        slot.recv_buf.head = {words, fixture_words * 4};
    }
    ~reply_fixture() {
        for (page* p : pages)
            if (p) __free_page(p);
        kfree(words);
    }
    // Words are stored big-endian, as on the wire. decode() starts at words[0], so the first add()
    // of a reply is its NFS status, with no RPC header before it.
    void add(u32 w) { words[n++] = cpu_to_be32(w); }
    void add_hyper(u64 v) {
        add(u32(v >> 32));
        add(u32(v));
    }
    // fattr3: 21 words.
    void add_fattr(u32 type, u32 mode, u64 size, u32 major = 0, u32 minor = 0, u64 fileid = 77) {
        // The order is type, mode, link count, uid, gid, size, used, the two device words, fsid,
        // fileid, then atime, mtime and ctime as pairs of seconds and nanoseconds. The mtime pair
        // is 20 and 6, which a decoder packs as (20 << 32) | 6.
        add(type);
        add(mode);
        add(1);
        add(100);
        add(100);
        add_hyper(size);
        add_hyper(8192);
        add(major);
        add(minor);
        add_hyper(3);
        add_hyper(fileid);
        add(10), add(5), add(20), add(6), add(30), add(7);
    }
    // Optional attributes with their follows word set: 1 + 21 = 22 words. A bare add(0) stands for
    // the absent form.
    void add_post_op(u32 type, u32 mode, u64 size, u64 fileid = 77) {
        add(1);
        add_fattr(type, mode, size, 0, 0, fileid);
    }
    // The wcc data of a changed object: a follows word, the old size, mtime and ctime (6 words),
    // then the post-op attributes, 1 + 6 + 22 = 29 words in total.
    void add_wcc(u64 pre_size, u32 type, u32 mode, u64 size) {
        add(1);
        add_hyper(pre_size);
        add(11), add(0), add(12), add(0);
        add_post_op(type, mode, size);
    }
    // Declares the words added so far as the whole reply. Call it after the last add(). Cases that
    // cut a reply lower slot.received afterwards and leave head.length alone, so the missing words
    // are still in memory and only the received count tells that they did not come.
    void arrive() {
        slot.recv_buf.head.length = n * 4;
        slot.received = int(n * 4);
    }
    // Puts a page area behind the header. The header must be complete first, because its length is
    // taken from n here. count is the room offered in the pages and data the number of bytes that
    // arrived in them; the two differ on purpose in many cases. Both pages are refilled with 0xCD,
    // so a write into the second one shows. The returned pointer covers the first page only.
    u8* with_pages(u32 count, u32 data) {
        for (u32 k = 0; k < 2; k++)
            if (!pages[k]) pages[k] = alloc_page(gfp_kernel);
        pages[0]->index = 0;
        pages[1]->index = 1;
        memset(page_address(pages[0]), 0xCD, PAGE_SIZE);
        memset(page_address(pages[1]), 0xCD, PAGE_SIZE);
        slot.recv_buf.head.length = n * 4;
        slot.recv_buf.pages = pages;
        slot.recv_buf.page_base = 0;
        slot.recv_buf.page_len = count;
        slot.received = int(n * 4 + data);
        return static_cast<u8*>(page_address(pages[0]));
    }
    // Returns what the procedure's decoder returns: a negative error, or zero, a byte count or an
    // entry count, depending on the procedure.
    int decode(u32 proc, void* result) { return nfs3_procedures[proc].decode(&slot, words, result); }
    int encode(u32 proc, void* args) { return nfs3_procedures[proc].encode(&slot, words, args); }
    // Reads back a word of the encoded call in host order. Words are counted from the start of the
    // arguments.
    u32 sent(u32 word) const { return be32_to_cpu(words[word]); }
};

// Cases keep two fixtures alive at once on a kernel stack of 8 KB.
static_assert(sizeof(reply_fixture) <= 1536);

// Reads the big-endian word at the given index, counted in words and not in bytes, from a page, a
// handle or a verifier.
u32 be(const void* base, int word) { return be32_to_cpu(static_cast<const u32*>(base)[word]); }

}  // namespace

// fattr3: the type table, the specdata pair, and attributes that did not arrive whole.
KTEST(nfs, v3_fattr_types_and_devices) {
    // The first four columns go on the wire and the last three are the decoded values. Types 9 and
    // 0x80000000 have no entry in the protocol's list, so they must give NFBAD with the permission
    // bits alone; the second would also be negative if it were taken as a signed index. The device
    // number is major * 256 + minor: 3 * 256 + 65 = 0x341, and major 300 must not be cut to 8
    // bits.
    struct {
        u32 type, wire_mode, major, minor;
        u32 want_type, want_mode, want_rdev;
    } rows[] = {
        {NF3REG, 0644, 0, 0, NFREG, S_IFREG | 0644, 0},
        {NF3FIFO, S_IFREG | 0600, 0, 0, NFFIFO, S_IFIFO | 0600, 0},  // the wire's type bits are not trusted
        {9, S_IFDIR | 0755, 0, 0, NFBAD, 0755, 0},
        {0x80000000, 0644, 0, 0, NFBAD, 0644, 0},
        {NF3BLK, 0600, 3, 65, NFBLK, S_IFBLK | 0600, 0x341},
        {NF3CHR, 0600, 300, 1, NFCHR, S_IFCHR | 0600, 300 * 256 + 1},
    };
    for (auto& r : rows) {
        reply_fixture f;
        f.add(0);
        f.add_fattr(r.type, r.wire_mode, 5000, r.major, r.minor);
        f.arrive();
        nfs_attributes a{};
        KT_EXPECT_EQ(f.decode(GETATTR, &a), 0);
        KT_EXPECT_EQ(a.valid, NFS_ATTR_FATTR | NFS_ATTR_FATTR_V3);
        KT_EXPECT_EQ(a.type, r.want_type);
        KT_EXPECT_EQ(a.mode, r.want_mode);
        KT_EXPECT_EQ(a.rdev, r.want_rdev);
        KT_EXPECT_EQ(a.size, 5000);
        KT_EXPECT_EQ(a.space.nfs3.used, 8192);
        KT_EXPECT_EQ(a.mtime, (u64(20) << 32) | 6);
    }
    // The whole reply is 22 words, the status and 21 of attributes. 1 leaves the status alone, 5
    // stops inside the attributes and 21 lacks just the last word.
    const u32 haves[] = {1, 5, 21};
    for (u32 have : haves) {
        reply_fixture f;
        f.add(0);
        f.add_fattr(NF3REG, 0644, 1);
        f.arrive();
        f.slot.received = int(have * 4);
        nfs_attributes a{};
        KT_EXPECT_EQ(f.decode(GETATTR, &a), -EIO);
        // A partial decode must not leave the valid bits set, or a caller would take half-filled
        // attributes for real ones.
        KT_EXPECT_EQ(a.valid, 0);
    }
}

// LOOKUP: handles up to 64 bytes, the directory's attributes on failure too, long handles refused.
KTEST(nfs, v3_lookup_handles) {
    {
        reply_fixture f;
        f.add(0);
        f.add(24);
        for (u32 k = 0; k < 6; k++) f.add(0x10203040 + k);
        f.add(0);  // no object attributes
        f.add_post_op(NF3DIR, 0755, 4096, 2);
        f.arrive();
        nfs_handle fh;
        // The handle starts as garbage so that the check of its last 40 bytes proves the decoder
        // cleared them. Handles are compared and copied with their unused tail in view, so a stale
        // tail must not survive a 24-byte handle.
        memset(&fh, 0x5A, sizeof fh);
        nfs_attributes a{}, d{};
        nfs3_diropres res = {&d, &fh, &a};
        KT_EXPECT_EQ(f.decode(LOOKUP, &res), 0);
        KT_EXPECT_EQ(fh.size, 24);
        // The handle's bytes are kept in wire order: its sixth word is 0x10203040 + 5.
        KT_EXPECT_EQ(be(fh.data, 5), 0x10203045);
        u8 zero[40] = {};
        KT_EXPECT(!memcmp(fh.data + 24, zero, 40));
        KT_EXPECT_EQ(a.valid, 0);
        KT_EXPECT_EQ(d.fileid, 2);
    }
    {
        // A failure still carries the directory's attributes.
        reply_fixture f;
        // Status 2 is the protocol's \"no such entry\", which the decoder turns into -ENOENT after
        // it has read the attributes.
        f.add(2);
        f.add_post_op(NF3DIR, 0755, 4096, 2);
        f.arrive();
        nfs_handle fh{};
        nfs_attributes a{}, d{};
        nfs3_diropres res = {&d, &fh, &a};
        KT_EXPECT_EQ(f.decode(LOOKUP, &res), -ENOENT);
        KT_EXPECT(d.valid & NFS_ATTR_FATTR);
    }
    // 64 is the largest handle the protocol allows and 65 the first above it. 0xFFFFFFFF checks
    // that the length is tested before it is rounded up to words: adding 3 to it in 32 bits wraps
    // to 2, which is zero words.
    const u32 lens[] = {64, 65, 0xFFFFFFFF};
    for (u32 len : lens) {
        reply_fixture f;
        f.add(0);
        f.add(len);
        for (u32 k = 0; k < 20; k++) f.add(0xAAAAAAAA);
        f.add_post_op(NF3REG, 0644, 1);
        f.add_post_op(NF3DIR, 0755, 4096, 2);
        f.arrive();
        nfs_handle fh{};
        nfs_attributes a{}, d{};
        nfs3_diropres res = {&d, &fh, &a};
        int result = f.decode(LOOKUP, &res);
        // The 64-byte handle takes 16 of the 20 filler words, so the seventeenth, 0xAAAAAAAA,
        // lands where a follows word belongs. What the decoder makes of that is left open here,
        // and just the handle's size is checked.
        if (len == 64) {
            // 64 bytes are 16 words: the next words are taken as the attributes' follows word.
            KT_EXPECT_EQ(fh.size, 64);
            continue;
        }
        KT_EXPECT_EQ(result, -EIO);
        KT_EXPECT_EQ(fh.size, 0);
        KT_EXPECT_EQ(d.valid, 0);
    }
}

// CREATE: no handle means no attributes; the directory's wcc data in both outcomes.
KTEST(nfs, v3_create_replies) {
    {
        reply_fixture f;
        f.add(0);
        f.add(0);  // no handle follows
        // These attributes did arrive, so the decoder has to step over their 22 words to find the
        // directory's wcc data, even though it drops them for want of a handle.
        f.add_post_op(NF3REG, 0644, 0);
        f.add_wcc(100, NF3DIR, 0755, 200);
        f.arrive();
        nfs_handle fh;
        // Garbage first, so the comparison with a zero handle shows that the decoder wrote the
        // whole record and did not just skip it.
        memset(&fh, 0x5A, sizeof fh);
        nfs_attributes a{}, d{};
        nfs3_diropres res = {&d, &fh, &a};
        KT_EXPECT_EQ(f.decode(CREATE, &res), 0);
        nfs_handle zero{};
        KT_EXPECT(nfs_handle_equal(&fh, &zero));
        KT_EXPECT_EQ(a.valid, 0);
        KT_EXPECT_EQ(d.valid, NFS_ATTR_WCC | NFS_ATTR_FATTR | NFS_ATTR_FATTR_V3);
        KT_EXPECT_EQ(d.pre_size, 100);
        KT_EXPECT_EQ(d.size, 200);
    }
    {
        reply_fixture f;
        f.add(10004);  // NOTSUPP
        f.add_wcc(100, NF3DIR, 0755, 100);
        f.arrive();
        nfs_handle fh{};
        nfs_attributes a{}, d{};
        nfs3_diropres res = {&d, &fh, &a};
        KT_EXPECT_EQ(f.decode(CREATE, &res), -EOPNOTSUPP);
        KT_EXPECT(d.valid & NFS_ATTR_WCC);
    }
    {
        reply_fixture f;
        f.add(0);
        f.add(1);
        // The handle is 80 bytes and its 20 words are all present, as is everything after it. The
        // length limit alone makes this reply fail, and decoding stops there, so neither set of
        // attributes becomes valid.
        f.add(80);
        for (u32 k = 0; k < 20; k++) f.add(0xBBBBBBBB);
        f.add_post_op(NF3REG, 0644, 0);
        f.add_wcc(100, NF3DIR, 0755, 100);
        f.arrive();
        nfs_handle fh{};
        nfs_attributes a{}, d{};
        nfs3_diropres res = {&d, &fh, &a};
        KT_EXPECT_EQ(f.decode(CREATE, &res), -EIO);
        KT_EXPECT_EQ(a.valid, 0);
        KT_EXPECT_EQ(d.valid, 0);
    }
    {
        // wccstat: a failed REMOVE still gives the directory's attributes; one cut short is -EIO.
        reply_fixture f;
        f.add(66);
        f.add_wcc(7, NF3DIR, 0755, 8);
        f.arrive();
        nfs_attributes d{};
        KT_EXPECT_EQ(f.decode(REMOVE, &d), -ENOTEMPTY);
        KT_EXPECT_EQ(d.pre_size, 7);
        KT_EXPECT_EQ(d.size, 8);
        // Five words are the status, the follows word, the old size and one word of the old mtime.
        // The cut must win over the server's status: -EIO, not -ENOTEMPTY.
        f.slot.received = 4 * 5;
        nfs_attributes d2{};
        KT_EXPECT_EQ(f.decode(REMOVE, &d2), -EIO);
    }
}

// READ: counts that disagree, counts above what was asked for or what arrived.
KTEST(nfs, v3_read_reply_counts) {
    // asked is the room in the pages, count and opaque are the two lengths in the reply, and
    // arrived is the data that came. The result is the smallest of the three sizes when the
    // lengths agree: 4096 claimed with 1000 arrived gives 1000, and 8192 claimed with 4096 asked
    // gives 4096. In both of those eof is dropped, since the bytes handed over stop short of the
    // end the server spoke of.
    struct {
        u32 asked, count, opaque, arrived, eof;
        int result;
        u32 want_eof;
    } rows[] = {
        {4096, 4096, 4096, 4096, 0, 4096, 0},
        {4096, 100, 100, 100, 1, 100, 1},
        {4096, 100, 96, 100, 0, -EIO, 0},     // the two counts differ
        {4096, 4096, 4096, 1000, 1, 1000, 0},  // claims more than arrived
        {4096, 8192, 8192, 8192, 1, 4096, 0},  // more than was asked for
    };
    for (auto& r : rows) {
        reply_fixture f;
        f.add(0);
        f.add_post_op(NF3REG, 0644, 100000);
        f.add(r.count);
        f.add(r.eof);
        f.add(r.opaque);
        u8* data = f.with_pages(r.asked, r.arrived);
        // The fill stops at the first page so that the 0xCD bytes of the second stay as a guard,
        // even in the row that claims 8192 bytes arrived.
        memset(data, 0x11, r.arrived < PAGE_SIZE ? r.arrived : PAGE_SIZE);
        nfs_attributes a{};
        // eof starts as 9, a value no row expects, so the decoder has to store both the 0 and the
        // 1.
        nfs_read_result res = {&a, r.asked, 9};
        KT_EXPECT_EQ(f.decode(READ, &res), r.result);
        if (r.result < 0) continue;
        KT_EXPECT_EQ(res.eof, r.want_eof);
        KT_EXPECT_EQ(res.count, u32(r.result));
        // No row asks for more than 4096 bytes, so the second page must still hold its fill.
        KT_EXPECT_EQ(static_cast<u8*>(page_address(f.pages[1]))[0], 0xCD);
    }
    {
        // A failed READ still gives the file's attributes.
        reply_fixture f;
        f.add(13);
        f.add_post_op(NF3REG, 0600, 5);
        f.arrive();
        nfs_attributes a{};
        nfs_read_result res = {&a, 4096, 0};
        KT_EXPECT_EQ(f.decode(READ, &res), -EACCES);
        KT_EXPECT(a.valid & NFS_ATTR_FATTR);
    }
}

// WRITE and COMMIT: the count, the stability reached and the server's verifier.
KTEST(nfs, v3_write_and_commit_replies) {
    reply_fixture f;
    f.add(0);
    f.add_wcc(0, NF3REG, 0644, 4096);
    f.add(1000);
    f.add(NFS_UNSTABLE);
    f.add(0x01020304);
    f.add(0x05060708);
    f.arrive();
    nfs_attributes a{};
    nfs_write_verifier v{};
    nfs_write_result res = {&a, &v, 0};
    // A successful WRITE returns the server's count, which may be below what was sent; here it is
    // 1000.
    KT_EXPECT_EQ(f.decode(WRITE, &res), 1000);
    KT_EXPECT_EQ(v.committed, NFS_UNSTABLE);
    // The verifier is opaque and kept byte for byte in wire order, so 0x01020304 gives 1 as its
    // first byte.
    KT_EXPECT_EQ(v.verifier[0], 1);
    KT_EXPECT_EQ(v.verifier[7], 8);
    // Drops the second verifier word. A WRITE without its full verifier cannot be matched with a
    // later COMMIT, so the whole reply fails.
    f.slot.received -= 4;
    KT_EXPECT_EQ(f.decode(WRITE, &res), -EIO);

    reply_fixture c;
    c.add(0);
    c.add_wcc(0, NF3REG, 0644, 4096);
    c.add(0xAABBCCDD);
    c.add(0x11223344);
    c.arrive();
    nfs_write_verifier cv{};
    // A COMMIT reply has no stability word. The 7 must come through unchanged, which shows that
    // the decoder fills in the verifier alone.
    cv.committed = 7;
    nfs_commit_result cres = {&a, &cv};
    KT_EXPECT_EQ(c.decode(COMMIT, &cres), 0);
    KT_EXPECT_EQ(cv.verifier[0], 0xAA);
    KT_EXPECT_EQ(cv.verifier[7], 0x44);
    KT_EXPECT_EQ(cv.committed, 7);
}

// READDIRPLUS: each word of an entry checked before it is read, the list cut where one fails.
KTEST(nfs, v3_readdirplus_bounds) {
    // One directory entry to be written by build(). An entry takes 9 words plus the padded name,
    // 21 more with attributes, and with a handle one length word and the padded handle. \"one\"
    // with both is 39 words.
    struct entry {
        const char* name;
        bool attrs;
        u32 fhlen;  // 0: no handle
    };
    // The page's words for the entries, closed or not; returns the word count.
    auto build = [](u32* w, const entry* e, int count, bool closed, u32 eof) {
        u32 k = 0;
        auto put = [&](u32 v) { w[k++] = cpu_to_be32(v); };
        for (int j = 0; j < count; j++) {
            u32 len = u32(strlen(e[j].name));
            put(1);
            put(0);
            put(500 + j);
            put(len);
            // The padding is cleared before the name is copied, because XDR pads with zero bytes
            // and the page holds 0xCD.
            memset(w + k, 0, XDR_QUADLEN(len) * 4);
            memcpy(w + k, e[j].name, len);
            k += XDR_QUADLEN(len);
            put(0);
            put(900 + j);
            put(e[j].attrs ? 1 : 0);
            if (e[j].attrs) {
                // The same 21-word layout as add_fattr(), with size and used both 300 and the
                // fileid matching the entry's own.
                u32 fa[21] = {NF3REG, 0640, 1, 5, 6, 0, 300, 0, 300, 0, 0, 0, 0, 0, u32(500 + j), 1, 0, 2, 0, 3, 0};
                for (u32 x : fa) put(x);
            }
            put(e[j].fhlen ? 1 : 0);
            if (e[j].fhlen) {
                put(e[j].fhlen);
                for (u32 q = 0; q < XDR_QUADLEN(e[j].fhlen); q++) put(0xC0DE0000 + q);
            }
        }
        // An unclosed list just stops after the last entry, as when the reply is cut. A closed one
        // ends with a zero in place of the next entry's leading 1, followed by the eof word.
        if (closed) {
            put(0);
            put(eof);
        }
        return k;
    };
    // Writes the header, which is the status, the directory's attributes and the two cookie
    // verifier words, 25 words in all, and returns the page for the entries. No page bytes count
    // as arrived yet, so the case must set slot.received once the entries are in place.
    auto fixture = [](reply_fixture& f) -> u32* {
        f.add(0);
        f.add_post_op(NF3DIR, 0755, 4096, 2);
        f.add(0x12345678);
        f.add(0x9abcdef0);
        return reinterpret_cast<u32*>(f.with_pages(4096, 0));
    };
    entry three[] = {{"one", true, 32}, {"two", false, 8}, {"three", true, 0}};
    {
        reply_fixture f;
        u32* w = fixture(f);
        u32 k = build(w, three, 3, true, 1);
        // Page words count as arrived from here on: 25 header words plus 39 + 12 + 31 for the
        // entries and 2 for the ending.
        f.slot.received = int(f.n * 4 + k * 4);
        u32 verf[2] = {};
        nfs_attributes d{};
        nfs3_readdirres res = {&d, verf, 1};
        // The reply decoder checks the list in the page and returns the number of usable entries.
        // The entries are then walked one by one with decode_dirent, which returns the start of
        // the next entry or an error pointer.
        KT_EXPECT_EQ(f.decode(READDIRPLUS, &res), 3);
        KT_EXPECT_EQ(be(verf, 0), 0x12345678);
        KT_EXPECT(d.valid & NFS_ATTR_FATTR);
        nfs_dir_entry de{};
        u32* p = w;
        p = nfs_v3_ops.decode_dirent(p, &de, 1);
        KT_EXPECT(!IS_ERR(p));
        // An error pointer must not be passed on as the next entry, so the case ends here.
        if (IS_ERR(p)) return;
        KT_EXPECT(de.len == 3 && !memcmp(de.name, "one", 3));
        KT_EXPECT_EQ(de.ino, 500);
        KT_EXPECT_EQ(de.cookie, 900);
        KT_EXPECT_EQ(de.handle.size, 32);
        KT_EXPECT_EQ(be(de.handle.data, 7), 0xC0DE0007);
        KT_EXPECT(de.attributes.valid & NFS_ATTR_FATTR);
        KT_EXPECT_EQ(de.attributes.size, 300);
        p = nfs_v3_ops.decode_dirent(p, &de, 1);
        KT_EXPECT(!IS_ERR(p));
        if (IS_ERR(p)) return;
        // No attributes of its own: the first entry's are not kept for it.
        KT_EXPECT_EQ(de.prev_cookie, 900);
        KT_EXPECT_EQ(de.handle.size, 8);
        KT_EXPECT_EQ(de.attributes.valid, 0);
        p = nfs_v3_ops.decode_dirent(p, &de, 1);
        KT_EXPECT(!IS_ERR(p));
        if (IS_ERR(p)) return;
        // Attributes without a handle are not used either.
        KT_EXPECT_EQ(de.attributes.valid, 0);
        // eof is already set on the last entry, so the decoder has looked at the two words behind
        // it.
        KT_EXPECT_EQ(de.eof, 1);
        // At the end marker the eof word picks the error: 1 gives -NFS_ERR_BADCOOKIE, for the end
        // of the directory, and 0 gives -EAGAIN, for the end of this page.
        KT_EXPECT_EQ(PTR_ERR(nfs_v3_ops.decode_dirent(p, &de, 1)), -int(NFS_ERR_BADCOOKIE));
    }
    {
        // The last entry's attributes end exactly where the reply ends: the list is cut before it.
        reply_fixture f;
        u32* w = fixture(f);
        u32 whole = build(w, three, 3, false, 0);
        // The list is 82 words and \"three\" has no handle, so its last word is the handle-follows
        // word. With 81 words the decoder must check that word before it reads it.
        u32 last = whole - 1;  // its handle-follows word did not arrive
        f.slot.received = int(f.n * 4 + last * 4);
        nfs_attributes d{};
        nfs3_readdirres res = {&d, nullptr, 1};
        KT_EXPECT_EQ(f.decode(READDIRPLUS, &res), 2);
        nfs_dir_entry de{};
        u32* p = nfs_v3_ops.decode_dirent(w, &de, 1);
        p = nfs_v3_ops.decode_dirent(p, &de, 1);
        KT_EXPECT(!IS_ERR(p));
        if (IS_ERR(p)) return;
        // The decoder wrote an end marker over the third entry with eof clear, so the listing goes
        // on from the second entry's cookie and nothing is lost.
        KT_EXPECT_EQ(de.eof, 0);
        KT_EXPECT_EQ(PTR_ERR(nfs_v3_ops.decode_dirent(p, &de, 1)), -EAGAIN);
    }
    {
        // A handle above 64 bytes, a name above 255: the call fails.
        entry giant_fh[] = {{"one", false, 68}};
        reply_fixture f;
        u32* w = fixture(f);
        u32 k = build(w, giant_fh, 1, true, 1);
        f.slot.received = int(f.n * 4 + k * 4);
        nfs_attributes d{};
        nfs3_readdirres res = {&d, nullptr, 1};
        KT_EXPECT_EQ(f.decode(READDIRPLUS, &res), -EIO);
        reply_fixture g;
        u32* w2 = fixture(g);
        w2[0] = cpu_to_be32(1);
        // A 256-byte name would fit in the 4096 bytes that arrived, so the bounds check passes it
        // and the limit of 255 has to refuse it.
        w2[3] = cpu_to_be32(256);
        g.slot.received = int(g.n * 4 + 4096);
        nfs3_readdirres res2 = {&d, nullptr, 0};
        KT_EXPECT_EQ(g.decode(READDIR, &res2), -EIO);
    }
    {
        // Nothing complete and no eof: the directory ends here.
        reply_fixture f;
        u32* w = fixture(f);
        u32 k = build(w, three, 1, false, 0);
        // Three words less leaves the 32-byte handle of the only entry incomplete, so no entry can
        // be used.
        f.slot.received = int(f.n * 4 + (k - 3) * 4);
        nfs_attributes d{};
        nfs3_readdirres res = {&d, nullptr, 1};
        KT_EXPECT_EQ(f.decode(READDIRPLUS, &res), 0);
        // The decoder rewrites the page as an empty list with eof set. With eof clear the caller
        // would have no new cookie and would ask for the same place again.
        KT_EXPECT_EQ(be(w, 0), 0);
        KT_EXPECT_EQ(be(w, 1), 1);
        nfs_dir_entry de{};
        KT_EXPECT_EQ(PTR_ERR(nfs_v3_ops.decode_dirent(w, &de, 1)), -int(NFS_ERR_BADCOOKIE));
        KT_EXPECT_EQ(de.eof, 1);
    }
}

// The entry decoder on a page of READDIRPLUS entries: a handle above 64 bytes leaves the entry
// as the one before it left it, and attributes that came without a handle are not used.
KTEST(nfs, v3_dirent_long_handle_leaves_the_entry) {
    u32* w = static_cast<u32*>(kmalloc(256 * 4, gfp_kernel));
    KT_EXPECT(w != nullptr);
    if (!w) return;
    u32 k = 0;
    auto put = [&](u32 v) { w[k++] = cpu_to_be32(v); };
    // Unlike build(), this takes full 64-bit cookies, so that a decoder that loses either half is
    // caught: the halves of 0x100000001 are 1 and 1.
    auto put_entry = [&](u32 fileid, const char* name, u64 cookie, bool attrs, u32 fhlen) {
        u32 len = u32(strlen(name));
        put(1);
        put(0);
        put(fileid);
        put(len);
        memset(w + k, 0, XDR_QUADLEN(len) * 4);
        memcpy(w + k, name, len);
        k += XDR_QUADLEN(len);
        put(u32(cookie >> 32));
        put(u32(cookie));
        put(attrs ? 1 : 0);
        if (attrs) {
            u32 fa[21] = {NF3REG, 0600, 1, 5, 6, 0, 1234, 0, 4096, 0, 0, 0, 0, 0, fileid, 1, 0, 2, 0, 3, 0};
            for (u32 x : fa) put(x);
        }
        put(fhlen ? 1 : 0);
        if (fhlen) {
            put(fhlen);
            for (u32 q = 0; q < XDR_QUADLEN(fhlen); q++) put(0xFEED0000 + q);
        }
    };
    put_entry(41, "first", 0x100000001, true, 16);
    u32* second = w + k;
    put_entry(42, "second", 0x200000002, true, 68);
    u32* third = w + k;
    put_entry(43, "third", 0x300000003, true, 0);
    put(0);
    put(1);

    nfs_dir_entry e{};
    u32* p = nfs_v3_ops.decode_dirent(w, &e, 1);
    KT_EXPECT_EQ(p, second);
    KT_EXPECT_EQ(e.cookie, 0x100000001);
    KT_EXPECT_EQ(e.handle.size, 16);
    KT_EXPECT_EQ(e.attributes.size, 1234);
    // A snapshot of the whole record, compared byte by byte after the failed decode. The decoder
    // therefore has to check the handle's length before it stores anything, cookie and name
    // included.
    nfs_dir_entry before = e;
    KT_EXPECT_EQ(PTR_ERR(nfs_v3_ops.decode_dirent(second, &e, 1)), -EAGAIN);
    KT_EXPECT(!memcmp(&e, &before, sizeof e));

    // The failed call gave no next pointer, so the third entry is reached by its saved address.
    p = nfs_v3_ops.decode_dirent(third, &e, 1);
    KT_EXPECT(!IS_ERR(p));
    KT_EXPECT_EQ(e.ino, 43);
    KT_EXPECT(e.len == 5 && !memcmp(e.name, "third", 5));
    // The previous cookie is the first entry's, since the second one left no trace in the record.
    KT_EXPECT_EQ(e.prev_cookie, 0x100000001);
    KT_EXPECT_EQ(e.cookie, 0x300000003);
    KT_EXPECT_EQ(e.attributes.valid, 0);
    KT_EXPECT_EQ(e.handle.size, 16);  // no handle came: the earlier one stays
    KT_EXPECT_EQ(e.eof, 1);

    kfree(w);
}

// READLINK lengths past the page, FSSTAT and FSINFO into the limits, ACCESS's granted bits.
KTEST(nfs, v3_readlink_fsstat_fsinfo_access) {
    {
        reply_fixture f;
        f.add(0);
        f.add(0);  // no attributes
        // The pages offer 4092 bytes: 4 for the length word and 4088 for the target. That leaves 4
        // bytes of the page free, so a terminating zero fits behind the longest target.
        u8* text = f.with_pages(PAGE_SIZE - 4, 4 + 4088);
        *reinterpret_cast<u32*>(text) = cpu_to_be32(5000);
        nfs_attributes a{};
        KT_EXPECT_EQ(f.decode(READLINK, &a), 0);
        // The claimed 5000 is cut to the 4088 that fit and written back into the page in wire
        // order. The cut comes before the check against what arrived, since exactly 4088 target
        // bytes came.
        KT_EXPECT_EQ(be(text, 0), 4088);
        KT_EXPECT_EQ(text[4 + 4088], 0);
        KT_EXPECT_EQ(static_cast<u8*>(page_address(f.pages[1]))[0], 0xCD);
        // Fewer target bytes arrived than the length claims.
        reply_fixture g;
        g.add(0);
        g.add(0);
        // Here the length of 100 fits the page but just 10 bytes of it came. That is an error,
        // since a shortened target would name another path.
        u8* t2 = g.with_pages(PAGE_SIZE - 4, 4 + 10);
        *reinterpret_cast<u32*>(t2) = cpu_to_be32(100);
        KT_EXPECT_EQ(g.decode(READLINK, &a), -EIO);
    }
    {
        reply_fixture f;
        f.add(0);
        f.add(0);
        // Total, free and available bytes, then total, free and available files. The first value
        // has only its high word set, so a lost upper half would show as 0.
        f.add_hyper(u64(5) << 32), f.add_hyper(1000), f.add_hyper(900), f.add_hyper(40), f.add_hyper(30), f.add_hyper(20);
        f.add(0);
        f.arrive();
        nfs_fs_limits l{};
        KT_EXPECT_EQ(f.decode(FSSTAT, &l), 0);
        KT_EXPECT_EQ(l.tbytes, u64(5) << 32);
        KT_EXPECT_EQ(l.abytes, 900);
        KT_EXPECT_EQ(l.afiles, 20);
        // Two words go, not one. The last word is not needed by the decoder, so the cut has to
        // reach the low half of the available files.
        f.slot.received -= 8;
        KT_EXPECT_EQ(f.decode(FSSTAT, &l), -EIO);
    }
    {
        reply_fixture f;
        f.add(0);
        f.add_post_op(NF3DIR, 0755, 4096, 2);
        // In wire order: read maximum, preferred and multiple, the same three for write, then the
        // preferred READDIR size. The checked preferred sizes differ from one another, so a shift
        // by a word shows.
        const u32 sizes[] = {65536, 32768, 4096, 65536, 16384, 512, 8192};
        for (u32 v : sizes) f.add(v);
        f.add_hyper(u64(1) << 50);
        f.add(0), f.add(1), f.add(0), f.add(0x1b);
        f.arrive();
        nfs_fs_limits l{};
        KT_EXPECT_EQ(f.decode(FSINFO, &l), 0);
        KT_EXPECT_EQ(l.rtmax, 65536);
        KT_EXPECT_EQ(l.rtpref, 32768);
        KT_EXPECT_EQ(l.wtpref, 16384);
        KT_EXPECT_EQ(l.dtpref, 8192);
        KT_EXPECT_EQ(l.maxfilesize, u64(1) << 50);
    }
    {
        reply_fixture f;
        f.add(0);
        f.add(0);
        f.add(0x21);
        f.arrive();
        nfs_attributes a{};
        nfs3_accessres res = {&a, 0};
        KT_EXPECT_EQ(f.decode(ACCESS, &res), 0);
        KT_EXPECT_EQ(res.access, 0x21);
    }
}

// Encoders: sattr3's discriminated fields, the exclusive verifier, MKNOD's device words, and
// READDIRPLUS's two counts.
KTEST(nfs, v3_encoders) {
    nfs_handle fh{};
    // A 12-byte handle encodes as a length word and 3 data words, so in the cases below the
    // arguments behind the handle start at word 4.
    fh.size = 12;
    for (u32 k = 0; k < 12; k++) fh.data[k] = u8(k + 1);
    {
        reply_fixture f;
        inode_attr_change c{};
        // The times are marked as changed but no value is given, so both go out as 1, \"set to the
        // server's time\", with no time words after them.
        c.ac_valid = CHG_ATIME | CHG_MTIME;
        nfs3_sattrargs args = {&fh, &c, 0, 0};
        KT_EXPECT_EQ(f.encode(SETATTR, &args), 0);
        KT_EXPECT_EQ(f.sent(0), 12);
        KT_EXPECT_EQ(be(f.words + 1, 0), 0x01020304);
        // Mode, uid, gid and size absent, the two time choices, then the guard word that says no
        // ctime check follows.
        const u32 want[] = {0, 0, 0, 0, 1, 1, 0};
        for (u32 k = 0; k < 7; k++) KT_EXPECT_EQ(f.sent(4 + k), want[k]);
        KT_EXPECT_EQ(f.slot.send_buf.len, 4 * 11);
    }
    {
        reply_fixture f;
        inode_attr_change c{};
        c.ac_valid = CHG_MODE | CHG_SIZE | CHG_ATIME_SET;
        c.ac_mode = 0640;
        c.ac_size = s64(0x100000002);
        c.ac_atime = 1234;
        nfs3_sattrargs args = {&fh, &c, 0, 0};
        f.encode(SETATTR, &args);
        // A present field is a 1 and its value, an absent one a single 0. The size 0x100000002
        // goes out as the words 1 and 2. An atime given by the caller is choice 2 with seconds and
        // nanoseconds; mtime and the guard are 0.
        const u32 want[] = {1, 0640, 0, 0, 1, 1, 2, 2, 1234, 0, 0, 0};
        for (u32 k = 0; k < 12; k++) KT_EXPECT_EQ(f.sent(4 + k), want[k]);
    }
    {
        reply_fixture f;
        inode_attr_change c{};
        // An exclusive CREATE sends its 8-byte verifier in place of the attributes, so the call
        // ends at 9 words although a change record is passed in. The verifier is already in wire
        // order and must go out unswapped.
        nfs3_createargs args = {&fh, reinterpret_cast<const u8*>("x"), 1, &c, NFS3_CREATE_EXCLUSIVE,
                                {cpu_to_be32(0xAABBCCDD), cpu_to_be32(42)}};
        f.encode(CREATE, &args);
        KT_EXPECT_EQ(f.sent(6), NFS3_CREATE_EXCLUSIVE);
        KT_EXPECT_EQ(f.sent(7), 0xAABBCCDD);
        KT_EXPECT_EQ(f.sent(8), 42);
        KT_EXPECT_EQ(f.slot.send_buf.len, 4 * 9);
    }
    // Only the two device types carry device words, major then minor: 0x0801 is sent as 8 and 1.
    // Fifos and sockets end after the attributes.
    struct {
        u32 type;
        dev_t rdev;
        u32 words;  // after the sattr3
    } nods[] = {{NF3FIFO, 0, 0}, {NF3BLK, 0x0801, 2}, {NF3CHR, 0x0405, 2}, {NF3SOCK, 0, 0}};
    for (auto& r : nods) {
        reply_fixture f;
        inode_attr_change c{};
        c.ac_valid = CHG_MODE;
        c.ac_mode = 0600;
        nfs3_mknodargs args = {&fh, reinterpret_cast<const u8*>("node"), 4, r.type, &c, r.rdev};
        f.encode(MKNOD, &args);
        KT_EXPECT_EQ(f.sent(6), r.type);
        // handle 4, name 2, type 1, sattr3 2+1+1+1+1+1
        KT_EXPECT_EQ(f.slot.send_buf.len, 4 * (4 + 2 + 1 + 7 + r.words));
        if (r.words) {
            KT_EXPECT_EQ(f.sent(14), u32(r.rdev >> 8));
            KT_EXPECT_EQ(f.sent(15), u32(r.rdev & 0xFF));
        }
    }
    {
        reply_fixture f;
        // This page belongs to the case and is not in the fixture's own array, so the destructor
        // does not free it.
        page* pages[1] = {alloc_page(gfp_kernel)};
        nfs3_readdirargs args = {&fh, 0x0000000100000002, {0x11111111, 0x22222222}, 1, 4096, pages};
        f.encode(READDIRPLUS, &args);
        // The cookie takes words 4 and 5, high half first, and the verifier words 6 and 7. Word 8
        // is the limit on names and cookies and word 9 the limit on the whole reply.
        KT_EXPECT_EQ(f.sent(4), 1);
        KT_EXPECT_EQ(f.sent(5), 2);
        KT_EXPECT_EQ(f.sent(8), 512);
        KT_EXPECT_EQ(f.sent(9), 4096);
        KT_EXPECT_EQ(f.slot.send_buf.len, 4 * 10);
        KT_EXPECT_EQ(f.slot.recv_buf.page_len, 4096);
        // Plain READDIR has one count, so 4096 moves up to word 8 and the call is one word
        // shorter.
        args.plus = 0;
        f.encode(READDIR, &args);
        KT_EXPECT_EQ(f.sent(8), 4096);
        KT_EXPECT_EQ(f.slot.send_buf.len, 4 * 9);
        __free_page(pages[0]);
    }
}

namespace {

// The result records of the replies that carry no page data, one of each.
struct any_result {
    nfs_attributes a{}, d{};
    nfs_handle fh{};
    nfs_write_verifier v{};
    nfs3_diropres dirop{&d, &fh, &a};
    nfs3_accessres access{&a, 0};
    nfs_write_result write{&a, &v, 4096};
    nfs_commit_result commit{&a, &v};
    nfs3_renameres rename{&a, &d};
    nfs3_linkres link{&d, &a};
    nfs_fs_limits limits{};

    // Picks the record type that the procedure's decoder expects behind its void pointer; a wrong
    // match would write over unrelated fields. GETATTR, SETATTR and REMOVE take plain attributes
    // through the default.
    void* of(u32 proc) {
        switch (proc) {
        case LOOKUP: case CREATE: return &dirop;
        case ACCESS: return &access;
        case WRITE: return &write;
        case COMMIT: return &commit;
        case RENAME: return &rename;
        case LINK: return &link;
        case FSSTAT: case FSINFO: case PATHCONF: return &limits;
        default: return &a;
        }
    }
};

void add_handle(reply_fixture& f) {
    f.add(24);
    for (u32 k = 0; k < 6; k++) f.add(0x0A0B0C00 + k);
}

}  // namespace

// Each reply without page data, whole and then cut after each of its words: whole it decodes,
// cut anywhere it fails with -EIO and never passes for a success or for the server's status.
KTEST(nfs, v3_replies_cut_at_every_word) {
    // build adds what follows the status word; the loop adds the status itself. The lambdas
    // capture nothing, which lets them convert to plain function pointers.
    struct row {
        u32 proc;
        u32 status;
        int whole;  // the result of the whole reply
        void (*build)(reply_fixture&);
    };
    const row rows[] = {
        {GETATTR, 0, 0, [](reply_fixture& f) { f.add_fattr(NF3REG, 0644, 10); }},
        {SETATTR, 0, 0, [](reply_fixture& f) { f.add_wcc(1, NF3REG, 0644, 2); }},
        {SETATTR, 1, -EPERM, [](reply_fixture& f) { f.add_wcc(1, NF3REG, 0644, 2); }},
        {LOOKUP, 0, 0, [](reply_fixture& f) {
             add_handle(f);
             f.add_post_op(NF3REG, 0644, 1);
             f.add_post_op(NF3DIR, 0755, 4096, 2);
         }},
        {LOOKUP, 2, -ENOENT, [](reply_fixture& f) { f.add_post_op(NF3DIR, 0755, 4096, 2); }},
        {ACCESS, 0, 0, [](reply_fixture& f) {
             f.add_post_op(NF3REG, 0644, 1);
             f.add(0x1F);
         }},
        {WRITE, 0, 4096, [](reply_fixture& f) {
             f.add_wcc(0, NF3REG, 0644, 4096);
             f.add(4096);
             f.add(NFS_UNSTABLE);
             f.add(0x01020304);
             f.add(0x05060708);
         }},
        {WRITE, 28, -ENOSPC, [](reply_fixture& f) { f.add_wcc(0, NF3REG, 0644, 4096); }},
        {CREATE, 0, 0, [](reply_fixture& f) {
             f.add(1);
             add_handle(f);
             f.add_post_op(NF3REG, 0644, 0);
             f.add_wcc(0, NF3DIR, 0755, 4096);
         }},
        {CREATE, 17, -EEXIST, [](reply_fixture& f) { f.add_wcc(0, NF3DIR, 0755, 4096); }},
        {REMOVE, 0, 0, [](reply_fixture& f) { f.add_wcc(4096, NF3DIR, 0755, 4096); }},
        {RENAME, 0, 0, [](reply_fixture& f) {
             f.add_wcc(4096, NF3DIR, 0755, 4096);
             f.add_wcc(4096, NF3DIR, 0755, 8192);
         }},
        {LINK, 0, 0, [](reply_fixture& f) {
             f.add_post_op(NF3REG, 0644, 5);
             f.add_wcc(4096, NF3DIR, 0755, 4096);
         }},
        {FSSTAT, 0, 0, [](reply_fixture& f) {
             // The reply stops after the six counters. The protocol has one more word, but the
             // decoder succeeds without it, so a cut just before that word would not fail as this
             // case requires. FSINFO and PATHCONF end early below for the same reason.
             f.add_post_op(NF3DIR, 0755, 4096, 2);
             for (u32 k = 0; k < 6; k++) f.add_hyper(1000 + k);
         }},
        {FSINFO, 0, 0, [](reply_fixture& f) {
             f.add_post_op(NF3DIR, 0755, 4096, 2);
             for (u32 k = 0; k < 7; k++) f.add(4096);
             f.add_hyper(u64(1) << 40);
         }},
        {PATHCONF, 0, 0, [](reply_fixture& f) {
             f.add(0);
             f.add(32000);
             f.add(255);
         }},
        {COMMIT, 0, 0, [](reply_fixture& f) {
             f.add_wcc(0, NF3REG, 0644, 4096);
             f.add(0xAABBCCDD);
             f.add(0x11223344);
         }},
    };
    for (const row& r : rows) {
        reply_fixture f;
        f.add(r.status);
        r.build(f);
        f.arrive();
        u32 words = f.n;
        {
            any_result res;
            int got = f.decode(r.proc, res.of(r.proc));
            if (got != r.whole) printk("ktest: procedure %u status %u whole\n", r.proc, r.status);
            KT_EXPECT_EQ(got, r.whole);
        }
        // Starts at 0, where not even the status arrived, and stops one word short of the whole.
        // The cut words remain in the buffer, so a decoder that skips a check would find good
        // values there and return success or the server's status.
        for (u32 cut = 0; cut < words; cut++) {
            f.slot.received = int(cut * 4);
            any_result res;
            int got = f.decode(r.proc, res.of(r.proc));
            // The procedure, status and cut are printed because the expectation alone does not
            // tell which row failed.
            if (got != -EIO) printk("ktest: procedure %u status %u cut after %u of %u words\n", r.proc, r.status, cut, words);
            KT_EXPECT_EQ(got, -EIO);
        }
    }
}

// READ, READLINK and READDIR replies cut inside the words before their page data; READDIR
// entries whose names run past what arrived; a READLINK whose length word did not arrive.
KTEST(nfs, v3_page_replies_cut_short) {
    {
        reply_fixture f;
        f.add(0);
        f.add_post_op(NF3REG, 0644, 100000);
        f.add(4096);
        f.add(0);
        f.add(4096);
        u32 header = f.n;
        f.with_pages(4096, 4096);
        // The header is 26 words: status, attributes, count, eof and data length. Below that no
        // data can have arrived, so a short read is not an acceptable answer and the call must
        // fail.
        for (u32 cut = 0; cut < header; cut++) {
            f.slot.received = int(cut * 4);
            nfs_attributes a{};
            nfs_read_result res = {&a, 4096, 0};
            KT_EXPECT_EQ(f.decode(READ, &res), -EIO);
        }
    }
    {
        reply_fixture f;
        f.add(0);
        f.add_post_op(NF3DIR, 0755, 4096, 2);
        f.add(0x12345678);
        f.add(0x9abcdef0);
        u32 header = f.n;
        f.with_pages(4096, 4096);
        // Cuts that end in the header, the verifier included, are errors. The gentler cutting of
        // the entry list applies only once the header is whole.
        for (u32 cut = 0; cut < header; cut++) {
            f.slot.received = int(cut * 4);
            nfs_attributes d{};
            u32 verf[2] = {};
            nfs3_readdirres res = {&d, verf, 0};
            KT_EXPECT_EQ(f.decode(READDIR, &res), -EIO);
        }
    }
    {
        // The second name runs past the reply: the list ends after the first, at a page end,
        // so that the listing goes on from the first entry's cookie.
        reply_fixture f;
        f.add(0);
        f.add(0);
        f.add(0x12345678);
        f.add(0x9abcdef0);
        u32* w = reinterpret_cast<u32*>(f.with_pages(4096, 0));
        u32 k = 0;
        auto put = [&](u32 v) { w[k++] = cpu_to_be32(v); };
        put(1), put(0), put(7), put(4), put(0x6f6e6531), put(0), put(11);  // "one1", cookie 11
        u32 second = k;
        put(1), put(0), put(8), put(40), put(0x74776f32);                 // 40 bytes, 4 arrived
        // The 7 words of the first entry arrived, and 5 of the second: its marker, fileid, length
        // and the first 4 bytes of the name.
        f.slot.received = int(f.n * 4 + k * 4);
        nfs_attributes d{};
        nfs3_readdirres res = {&d, nullptr, 0};
        KT_EXPECT_EQ(f.decode(READDIR, &res), 1);
        KT_EXPECT_EQ(be(w, int(second)), 0);
        KT_EXPECT_EQ(be(w, int(second) + 1), 0);
        nfs_dir_entry e{};
        u32* p = nfs_v3_ops.decode_dirent(w, &e, 0);
        KT_EXPECT(!IS_ERR(p));
        KT_EXPECT_EQ(e.cookie, 11);
        KT_EXPECT_EQ(e.eof, 0);
        KT_EXPECT_EQ(PTR_ERR(nfs_v3_ops.decode_dirent(p, &e, 0)), -EAGAIN);
    }
    {
        // The first entry's name runs past the reply and no eof came: the directory ends.
        reply_fixture f;
        f.add(0);
        f.add(0);
        f.add(0x12345678);
        f.add(0x9abcdef0);
        u32* w = reinterpret_cast<u32*>(f.with_pages(4096, 0));
        w[0] = cpu_to_be32(1);
        w[1] = 0;
        w[2] = cpu_to_be32(9);
        w[3] = cpu_to_be32(200);
        // Six words arrived: the four set above and 8 bytes of a name said to have 200.
        f.slot.received = int(f.n * 4 + 6 * 4);
        nfs_attributes d{};
        nfs3_readdirres res = {&d, nullptr, 0};
        KT_EXPECT_EQ(f.decode(READDIR, &res), 0);
        nfs_dir_entry e{};
        KT_EXPECT_EQ(PTR_ERR(nfs_v3_ops.decode_dirent(w, &e, 0)), -int(NFS_ERR_BADCOOKIE));
        KT_EXPECT_EQ(e.eof, 1);
    }
    {
        reply_fixture f;
        f.add(0);
        f.add(0);
        u8* text = f.with_pages(PAGE_SIZE - 4, 0);
        *reinterpret_cast<u32*>(text) = cpu_to_be32(3);
        const u32 tails[] = {0, 1, 3};  // bytes of the length word that arrived
        for (u32 tail : tails) {
            f.slot.received = int(f.n * 4 + tail);
            nfs_attributes a{};
            KT_EXPECT_EQ(f.decode(READLINK, &a), -EIO);
        }
        // One word less than the header: the status came but the follows word of the attributes
        // did not.
        f.slot.received = int(f.n * 4 - 4);
        nfs_attributes a{};
        KT_EXPECT_EQ(f.decode(READLINK, &a), -EIO);
    }
}
