// The HFS B-tree over a node store on a RAM disk: randomised insertions and deletions checked
// against a sorted reference after every step, the refusals, and nodes and leaf chains that a
// damaged volume could hand over.
#include <tavek/ktest.h>
#include <tavek/string.h>
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/errno.h>
#include "fs/hfs/hfs.h"

// Each B-tree test starts from fresh_tree, which rewrites the whole store, and ends with
// hfs_btree_free. insert_one and delete_one make the same change to the tree and to the sorted
// array ref, after which walk_matches, all_found and nodes_in_use look for differences. A test
// that uses ref must set ref_n to 0 along with its fresh tree. The generator state is shared and
// not reseeded between tests, so the sequence a test sees depends on what ran before it. The last
// test leaves the tree aside and compares the volume bitmap searches with bit-by-bit versions.
KTEST_OWN_BOOT(hfs_btree);

namespace {

constexpr dev_t STORE = make_dev(1, 1);
constexpr u32 NODES = 1024;

constinit super_block store_sb = {};
constinit hfs_mdb store_mdb = {};

// Node n lives in block n + 1: block 0 is no place a fork can map to.
void put_block(u32 n, const u8* bytes) {
    // The whole block is overwritten, so nothing need be read first; marking the buffer up to date
    // keeps a later bread from replacing these bytes with the disk's.
    buffer_head* bh = getblk(STORE, n + 1, 512);
    memcpy(bh->b_data, bytes, 512);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh);
    brelse(bh);
}

// A fresh catalog-shaped tree of NODES nodes with no records.
hfs_btree* fresh_tree() {
    set_blocksize(STORE, 512);
    store_sb.sb_dev = STORE;
    memset(&store_mdb, 0, sizeof store_mdb);
    store_mdb.magic = 0x4803;
    store_mdb.sys_mdb = &store_sb;
    store_mdb.alloc_blksz = 1;
    // With allocation blocks of one sector, a start of 1 puts node n at block n + 1, as put_block
    // does.
    store_mdb.fs_start = 1;
    store_mdb.fs_ablocks = NODES;
    store_mdb.clumpablks = 1;
    u8 zero[512] = {};
    // Wipes nodes left by an earlier test, since the store outlives each tree.
    for (u32 n = 0; n < NODES; n++) put_block(n, zero);
    u8 head[512] = {};
    head[8] = ndHdrNode;
    // Three records: the header, a reserved one and the node map. Depth, root and record count
    // stay zero, which makes the tree empty.
    hfs_put_hs(3, head + 10);
    hfs_put_hs(512, head + 14 + 18);
    hfs_put_hs(HFS_CAT_KEYLEN, head + 14 + 20);
    hfs_put_hl(NODES, head + 14 + 22);
    // The header node itself is in use, so one fewer is free.
    hfs_put_hl(NODES - 1, head + 14 + 26);
    // Record offsets grow down from the end of the node: records at 14, 120 and 248, then the
    // start of free space at 504.
    hfs_put_hs(14, head + 510);
    hfs_put_hs(120, head + 508);
    hfs_put_hs(248, head + 506);
    hfs_put_hs(504, head + 504);
    // The first map bit stands for node 0, this header. The 256 map bytes cover 2048 nodes, so
    // NODES needs no further map node.
    head[248] = 0x80;
    put_block(0, head);
    u8 ext[12] = {};
    // The first extent starts at allocation block 0 and covers all nodes; the other two stay
    // empty.
    hfs_put_hs(NODES, ext + 2);
    return hfs_btree_init(&store_mdb, HFS_CAT_CNID, ext, NODES * 512, 512);
}

// The data is not kept: data_of rebuilds it from seed and len.
struct ref_rec {
    hfs_cat_key key;
    u16 len;
    u8 seed;
};

// Sorted by cmp, without duplicates. ref_n must stay below 800 before an insert, which shifts the
// tail up one slot; the growing phase of the random test ends at around 500 records.
constinit ref_rec ref[800] = {};
constinit int ref_n = 0;
constinit u32 rng = 12345;

u32 next_rand() {
    rng = rng * 1103515245 + 12345;
    // The low bits of a generator of this kind repeat after short periods, and callers take small
    // remainders, so they are dropped.
    return rng >> 8;
}

// Three letters in both cases, eight accented codes and three parent ids make long common prefixes
// and names that differ only in case likely.
void random_key(hfs_cat_key* key) {
    hfs_name name = {};
    name.Len = u8(1 + next_rand() % 31);
    for (int k = 0; k < name.Len; k++) {
        u32 r = next_rand() % 6;
        name.Name[k] = u8(r < 2 ? 'a' + next_rand() % 3 : r < 4 ? 'A' + next_rand() % 3 : 0x80 + next_rand() % 8);
    }
    hfs_cat_build_key(16 + next_rand() % 3, &name, key);
}

// The reference sorts with the tree's own comparison, so these tests check the tree's structure
// and not the order itself.
int cmp(const hfs_cat_key* a, const hfs_cat_key* b) {
    return hfs_cat_compare(reinterpret_cast<const hfs_bkey*>(a), reinterpret_cast<const hfs_bkey*>(b));
}

// Binary search for the first record not below key. If the key is absent, the result is where it
// belongs, ref_n when it is above all others.
int ref_find(const hfs_cat_key* key, bool* found) {
    int lo = 0, hi = ref_n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (cmp(&ref[mid].key, key) < 0) lo = mid + 1;
        else hi = mid;
    }
    *found = lo < ref_n && !cmp(&ref[lo].key, key);
    return lo;
}

void data_of(u8 seed, u16 len, u8* out) {
    for (u16 k = 0; k < len; k++) out[k] = u8(seed + 7 * k);
}

bool same_record(hfs_brec* brec, const ref_rec& r) {
    u8 want[128];
    data_of(r.seed, r.len, want);
    // KeyLen does not count its own byte, hence the 1. The key is compared byte for byte, so a
    // change of case in the stored name shows up.
    return !memcmp(brec->key, &r.key, r.key.KeyLen + 1u) && brec->dsize == r.len && !memcmp(brec->data, want, r.len);
}

// Every record in order along the leaves, as the reference has them.
bool walk_matches(hfs_btree* bt) {
    if (bt->bthNRecs != u32(ref_n)) return false;
    if (!ref_n) {
        hfs_brec brec;
        hfs_cat_key k;
        random_key(&k);
        // A search for the nearest record at or below any key must also come back empty.
        return hfs_bfind(&brec, bt, reinterpret_cast<hfs_bkey*>(&k), HFS_BFIND_READ_LE) == -ENOENT && !bt->bthDepth;
    }
    hfs_brec brec;
    if (hfs_bfind(&brec, bt, reinterpret_cast<hfs_bkey*>(&ref[0].key), HFS_BFIND_READ_EQ)) return false;
    bool ok = same_record(&brec, ref[0]);
    for (int k = 1; k < ref_n && ok; k++) ok = !hfs_bsucc(&brec, 1) && same_record(&brec, ref[k]);
    // One step past the last reference record must report the end, so surplus records in the leaf
    // chain are caught too.
    if (ok) ok = hfs_bsucc(&brec, 1) == -ENOENT;
    else hfs_brec_relse(&brec, nullptr);
    return ok;
}

// Searches from the root for each record, which tests the index nodes; walk_matches follows the
// leaf chain after its first search.
bool all_found(hfs_btree* bt) {
    for (int k = 0; k < ref_n; k++) {
        hfs_brec brec;
        if (hfs_bfind(&brec, bt, reinterpret_cast<hfs_bkey*>(&ref[k].key), HFS_BFIND_READ_EQ)) return false;
        bool ok = same_record(&brec, ref[k]);
        hfs_brec_relse(&brec, nullptr);
        if (!ok) return false;
    }
    return true;
}

// Map bits set: the nodes in use, which the free count must agree with.
u32 nodes_in_use() {
    // Block 1 holds node 0, whose map record runs from byte 248 up to 504.
    buffer_head* bh = bread(STORE, 1, 512);
    u32 used = 0;
    for (int k = 248; k < 504; k++) used += u32(__builtin_popcount(u8(bh->b_data[k])));
    brelse(bh);
    return used;
}

bool insert_one(hfs_btree* bt, ktest_context* kt) {
    ref_rec r;
    random_key(&r.key);
    // Even lengths from 2 to 120, within the 128-byte buffers here and in same_record.
    r.len = u16(2 * (1 + next_rand() % 60));
    r.seed = u8(next_rand());
    u8 data[128];
    data_of(r.seed, r.len, data);
    bool found;
    int at = ref_find(&r.key, &found);
    int got = hfs_binsert(bt, reinterpret_cast<hfs_bkey*>(&r.key), data, r.len);
    KT_EXPECT_EQ(got, found ? -EEXIST : 0);
    // A duplicate refused with -EEXIST counts as success and leaves the reference unchanged.
    if (got || found) return got == (found ? -EEXIST : 0);
    memmove(&ref[at + 1], &ref[at], (ref_n - at) * sizeof ref[0]);
    ref[at] = r;
    ref_n++;
    return true;
}

bool delete_one(hfs_btree* bt, ktest_context* kt, bool existing) {
    hfs_cat_key key;
    // A random key may still hit a record, so ref_find below decides which result is right.
    if (existing && ref_n) key = ref[next_rand() % ref_n].key;
    else random_key(&key);
    bool found;
    int at = ref_find(&key, &found);
    int got = hfs_bdelete(bt, reinterpret_cast<hfs_bkey*>(&key));
    KT_EXPECT_EQ(got, found ? 0 : -ENOENT);
    if (got) return got == -ENOENT && !found;
    memmove(&ref[at], &ref[at + 1], (ref_n - at - 1) * sizeof ref[0]);
    ref_n--;
    return true;
}

}  // namespace

KTEST(hfs_btree, random_inserts_and_deletes_match_a_sorted_reference) {
    hfs_btree* bt = fresh_tree();
    KT_EXPECT(bt != nullptr);
    if (!bt) return;
    ref_n = 0;
    u16 deepest = 0;
    bool ok = true;
    for (int step = 0; step < 1400 && ok; step++) {
        // Three inserts to one delete for 900 steps, then the reverse for 500, so nodes both split
        // and empty out.
        bool grow = step < 900 ? next_rand() % 4 != 0 : next_rand() % 4 == 0;
        ok = grow ? insert_one(bt, kt) : delete_one(bt, kt, next_rand() % 5 != 0);
        if (ok) ok = walk_matches(bt);
        KT_EXPECT(ok);
        // This costs one search per record, so it runs only every 150 steps.
        if (ok && step % 150 == 0) ok = all_found(bt);
        if (bt->bthDepth > deepest) deepest = bt->bthDepth;
        if (ok) KT_EXPECT_EQ(nodes_in_use(), NODES - bt->bthFree);
    }
    // Three levels mean index nodes above index nodes, so the run did not stay within a single
    // index level.
    KT_EXPECT(deepest >= 3);
    while (ok && ref_n) {
        ok = delete_one(bt, kt, true) && walk_matches(bt);
        KT_EXPECT(ok);
    }
    KT_EXPECT_EQ(bt->bthDepth, 0);
    KT_EXPECT_EQ(bt->bthRoot, 0u);
    KT_EXPECT_EQ(bt->bthNRecs, 0u);
    // Once drained, the tree must have given back every node but its header.
    KT_EXPECT_EQ(bt->bthFree, NODES - 1);
    KT_EXPECT_EQ(nodes_in_use(), 1u);
    hfs_btree_free(bt);
}

KTEST(hfs_btree, refusals) {
    hfs_btree* bt = fresh_tree();
    KT_EXPECT(bt != nullptr);
    if (!bt) return;
    hfs_cat_key key;
    hfs_name name = {3, "abc"};
    hfs_cat_build_key(20, &name, &key);
    u8 data[8] = {};
    KT_EXPECT_EQ(hfs_bdelete(bt, reinterpret_cast<hfs_bkey*>(&key)), -ENOENT);
    KT_EXPECT_EQ(hfs_binsert(bt, reinterpret_cast<hfs_bkey*>(&key), data, 8), 0);
    KT_EXPECT_EQ(bt->bthDepth, 1);
    // "Abc" equals "abc" in the catalog order, so it is a duplicate.
    name.Name[0] = 'A';
    hfs_cat_build_key(20, &name, &key);
    KT_EXPECT_EQ(hfs_binsert(bt, reinterpret_cast<hfs_bkey*>(&key), data, 8), -EEXIST);
    // One more than the longest catalog key, 37 bytes.
    key.KeyLen = 38;
    KT_EXPECT_EQ(hfs_binsert(bt, reinterpret_cast<hfs_bkey*>(&key), data, 8), -EINVAL);
    // Restores the true length, 6 bytes before the name plus 3. The delete then finds "abc"
    // through the key spelled "Abc".
    key.KeyLen = 9;
    KT_EXPECT_EQ(hfs_bdelete(bt, reinterpret_cast<hfs_bkey*>(&key)), 0);
    KT_EXPECT_EQ(bt->bthDepth, 0);
    KT_EXPECT_EQ(hfs_bdelete(bt, reinterpret_cast<hfs_bkey*>(&key)), -ENOENT);
    hfs_btree_free(bt);
}

KTEST(hfs_btree, damaged_nodes_are_refused) {
    hfs_btree* bt = fresh_tree();
    KT_EXPECT(bt != nullptr);
    if (!bt) return;
    struct node_case {
        u16 nrecs;
        // Record starts followed by the start of free space. Two records need three offsets, which
        // begin at byte 506, so 507 overlaps them; 300 records would need 602 bytes of offsets in
        // a 512-byte node.
        u16 offsets[4];
    } cases[] = {
        {2, {14, 40, 30}},      // offsets that decrease
        {2, {14, 40, 507}},     // free space past the offset table
        {1, {10, 20}},          // a first record inside the descriptor
        {300, {14, 16}},        // more records than the node can hold
    };
    for (const node_case& c : cases) {
        u8 node[512] = {};
        node[8] = ndLeafNode;
        hfs_put_hs(c.nrecs, node + 10);
        for (int k = 0; k < 4; k++)
            if (c.offsets[k]) hfs_put_hs(c.offsets[k], node + 510 - 2 * k);
        put_block(NODES - 1, node);
        hfs_bnode_ref r = hfs_bnode_find(bt, NODES - 1, HFS_LOCK_READ);
        KT_EXPECT(r.bn == nullptr);
        hfs_bnode_relse(&r);
    }
    // Keys that do not fit their record, the tree's key length or the name field.
    struct key_case {
        u8 keylen;
        u8 namelen;
        u16 rsize;
        // Whether the key should pass. Length 10 needs 11 bytes and fails in a record of 8; length
        // 8 leaves two bytes for a name, so a name of 3 fails even in a record of 40.
        bool ok;
    } keys[] = {
        {6, 0, 8, true}, {37, 31, 38, true}, {0, 0, 8, false}, {38, 31, 40, false},
        {10, 5, 8, false}, {8, 32, 40, false}, {8, 3, 40, false},
    };
    for (const key_case& c : keys) {
        u8 node[512] = {};
        node[8] = ndLeafNode;
        hfs_put_hs(1, node + 10);
        hfs_put_hs(14, node + 510);
        hfs_put_hs(u16(14 + c.rsize), node + 508);
        node[14] = c.keylen;
        // The name length follows the key length, a reserved byte and the four-byte parent id.
        node[14 + 6] = c.namelen;
        put_block(NODES - 2, node);
        hfs_bnode_ref r = hfs_bnode_find(bt, NODES - 2, HFS_LOCK_READ);
        // The node itself is well formed; only the key check may refuse it.
        KT_EXPECT(r.bn != nullptr);
        if (r.bn) KT_EXPECT_EQ(hfs_bkey_ok(bt, r.bn, 0), c.ok);
        hfs_bnode_relse(&r);
    }
    hfs_btree_free(bt);
}

KTEST(hfs_btree, a_leaf_chain_loop_ends_the_walk) {
    hfs_btree* bt = fresh_tree();
    KT_EXPECT(bt != nullptr);
    if (!bt) return;
    ref_n = 0;
    while (bt->bthDepth < 2 || ref_n < 40) insert_one(bt, kt);
    // The last leaf points back at the first: a cycle of many nodes.
    buffer_head* bh = bread(STORE, bt->bthLNode + 1, 512);
    // The forward link is the first four bytes of a node.
    hfs_put_hl(bt->bthFNode, reinterpret_cast<u8*>(bh->b_data));
    mark_buffer_dirty(bh);
    brelse(bh);
    hfs_brec brec;
    KT_EXPECT_EQ(hfs_bfind(&brec, bt, reinterpret_cast<hfs_bkey*>(&ref[0].key), HFS_BFIND_READ_EQ), 0);
    int r = 0, steps = 0;
    while (!(r = hfs_bsucc(&brec, 1)) && steps < 100000) steps++;
    // The walk must report damage, not a normal end. The step limit lets the test finish even if
    // the loop goes unnoticed.
    KT_EXPECT_EQ(r, -EIO);
    KT_EXPECT(steps < 100000);
    hfs_btree_free(bt);
}

namespace {

// The free-block searches, bit by bit, as a reference for the quicker ones.
bool ref_bit(u8* const* sec, u32 n) { return sec[n >> 12][(n & 4095) >> 3] & (0x80 >> (n & 7)); }

u32 ref_count_free(u8* const* sec, u32 total, u32 block) {
    u32 n = block;
    while (n < total && !ref_bit(sec, n)) n++;
    return n - block;
}

// Returns the first free run of at least *want blocks, or else the longest run, the earliest among
// equals. *want receives the length found, 0 when nothing is free.
u32 ref_search_free(u8* const* sec, u32 total, u16* want) {
    u32 best_start = 0, best_len = 0;
    for (u32 n = 0; n < total;) {
        if (ref_bit(sec, n)) {
            n++;
            continue;
        }
        u32 start = n;
        while (n < total && !ref_bit(sec, n)) {
            n++;
            // Once long enough, the run grows only to the next 4096-bit boundary. With want 10 and
            // free space from 4090, it is met at 4100 and may grow to 8192, giving 4102.
            if (n - start >= *want) {
                while (n < total && (n & 4095) && !ref_bit(sec, n)) n++;
                *want = u16(n - start);
                return start;
            }
        }
        if (n - start > best_len) {
            best_len = n - start;
            best_start = start;
        }
    }
    *want = u16(best_len);
    return best_start;
}

}  // namespace

// Random bitmaps, searched, then changed through allocations and frees, which the searches
// must keep up with.
KTEST(hfs_btree, bitmap_searches_match_a_bit_by_bit_walk) {
    set_blocksize(STORE, 512);
    store_sb.sb_dev = STORE;
    hfs_mdb mdb = {};
    mdb.magic = 0x4803;
    mdb.sys_mdb = &store_sb;
    init_waitqueue_head(&mdb.bitmap_wait);
    u8* sec[3];
    for (int k = 0; k < 3; k++) {
        // Three blocks beyond the node store, each holding 4096 bits.
        mdb.bitmap[k] = getblk(STORE, NODES + 10 + k, 512);
        sec[k] = reinterpret_cast<u8*>(mdb.bitmap[k]->b_data);
    }
    bool ok = true;
    for (int round = 0; round < 40 && ok; round++) {
        // Long runs of either kind with odd ends, so whole words and single bits both occur.
        u32 total = 4096 + next_rand() % (2 * 4096);
        mdb.fs_ablocks = u16(total);
        // The bits are rewritten directly below, so a bound kept from the previous round could
        // hide free blocks.
        mdb.vbm_all_set_below = 0;
        bool set = next_rand() % 2;
        // Bits past total are filled as well, so a search that ignores fs_ablocks finds free
        // blocks that do not count.
        for (u32 n = 0; n < 3 * 4096;) {
            u32 run = 1 + next_rand() % (round % 3 == 0 ? 9 : round % 3 == 1 ? 80 : 600);
            for (; run && n < 3 * 4096; run--, n++) {
                u8 mask = u8(0x80 >> (n & 7));
                if (set) sec[n >> 12][(n & 4095) >> 3] |= mask;
                else sec[n >> 12][(n & 4095) >> 3] &= u8(~mask);
            }
            set = !set;
        }
        for (int q = 0; q < 60 && ok; q++) {
            u16 block = u16(next_rand() % total);
            u32 upto = ref_count_free(sec, total, block);
            ok = hfs_vbm_count_free(&mdb, block) == upto;
            u16 limit = u16(next_rand() % 400);
            // A limit of 0 is among the cases and must give 0.
            ok = ok && hfs_vbm_count_free_upto(&mdb, block, limit) == (upto < limit ? upto : limit);
            // Every fourth query may ask for up to 5000 blocks, which often exceeds any run and
            // forces the longest-run answer.
            u16 want = u16(1 + next_rand() % (q % 4 == 0 ? 5000 : 200)), ref_want = want;
            u16 got = hfs_vbm_search_free(&mdb, &want);
            ok = ok && got == ref_search_free(sec, total, &ref_want) && want == ref_want;
            KT_EXPECT(ok);
            if (next_rand() % 3) {
                if (want) hfs_set_vbm_bits(&mdb, got, u16(want > 50 ? 50 : want));
            } else {
                // Free what lies in use from a random block on, as removing a file would.
                u32 at = next_rand() % total, n = at;
                while (n < total && n - at < 300 && ref_bit(sec, n)) n++;
                // Only a run of set bits is cleared, so success is the one right result; if the
                // block at the start is free, nothing is done.
                if (n > at) KT_EXPECT_EQ(hfs_clear_vbm_bits(&mdb, u16(at), u16(n - at)), 0);
            }
        }
    }
    for (buffer_head* bh : mdb.bitmap)
        if (bh) bforget(bh);
}
