// Searching a B-tree and stepping through its leaf records. Every key is checked against its
// record and the tree's key length before it is compared: the volume may be hostile.
#include "hfs.h"
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

// Finds a key by walking from the root to a leaf, then steps along the leaf chain. elem[0] holds
// node 0, elem[1] the root, and each deeper level the next element; bottom to top marks the nodes
// still held. hfs_bfind fills the hfs_brec, hfs_bsucc moves it on, and hfs_brec_relse lets its
// nodes go. The compare functions order the keys, and hfs_bkey_ok has to accept a stored key
// before they read it.
extern "C" int hfs_cat_compare(const hfs_bkey* k1, const hfs_bkey* k2) {
    const hfs_cat_key* a = reinterpret_cast<const hfs_cat_key*>(k1);
    const hfs_cat_key* b = reinterpret_cast<const hfs_cat_key*>(k2);
    u32 pa = hfs_cat_parid(a), pb = hfs_cat_parid(b);
    if (pa != pb) return int(pa - pb);
    u32 la = a->CName.Len > HFS_NAMELEN ? HFS_NAMELEN : a->CName.Len;
    u32 lb = b->CName.Len > HFS_NAMELEN ? HFS_NAMELEN : b->CName.Len;
    return hfs_strcmp(a->CName.Name, la, b->CName.Name, lb);
}

extern "C" int hfs_ext_compare(const hfs_bkey* k1, const hfs_bkey* k2) {
    const hfs_ext_key* a = reinterpret_cast<const hfs_ext_key*>(k1);
    const hfs_ext_key* b = reinterpret_cast<const hfs_ext_key*>(k2);
    u32 ca = hfs_get_hl(a->FNum), cb = hfs_get_hl(b->FNum);
    if (ca != cb) return int(ca - cb);
    if (a->FkType != b->FkType) return int(a->FkType) - int(b->FkType);
    // Both values have 16 bits, so their difference as int cannot overflow.
    return int(hfs_get_hs(a->FABN)) - int(hfs_get_hs(b->FABN));
}

// Record rec (from 0) holds a whole key of this tree: length within the tree's key length and
// the record, and for the catalog a name that fits the key.
extern "C" int hfs_bkey_ok(hfs_btree* tree, hfs_bnode* bn, int rec) {
    if (rec < 0 || rec >= bn->ndNRecs) return 0;
    const u8* k = bnode_key(bn, rec);
    u32 kl = k[0];
    if (!kl || kl > tree->bthKeyLen || hfs_keysize(kl) > bnode_rsize(bn, rec)) return 0;
    // The name length is the sixth byte after the key length, and the name follows. With kl 10 at
    // most 4 name bytes fit, so k[6] may be up to 4.
    if (tree->compare == hfs_cat_compare) return kl >= 6 && k[6] <= HFS_NAMELEN && k[6] <= kl - 6;
    // Seven bytes cover the fields hfs_ext_compare reads.
    return kl >= 7;
}

namespace {

// Expects a record that passed hfs_bkey_ok; otherwise the key could be larger than the record and
// the subtraction for dsize would go wrong.
void set_position(hfs_brec* brec, hfs_bnode* bn, int rec) {
    u8* k = bnode_key(bn, rec);
    brec->key = k;
    brec->data = k + hfs_keysize(k[0]);
    brec->dsize = bnode_rsize(bn, rec) - hfs_keysize(k[0]);
}

int element_flags(hfs_btree* tree, hfs_belem* e) {
    hfs_bnode* bn = e->bnr.bn;
    int flags = 0;
    if (e->record == 1) flags |= HFS_BPATH_FIRST;
    // Adds the end of the records, the offset table with one more two-byte entry, and the largest
    // key rounded up to even. With bthKeyLen 37 and 10 records ending at 446 the sum is 446 + 24 +
    // 38 = 508, which still passes; an end of 448 sets the flag.
    if (bnode_rec_offset(bn, bn->ndNRecs) + 2 * (bn->ndNRecs + 2) + ((tree->bthKeyLen + 2) & ~1u) > 508)
        flags |= HFS_BPATH_OVERFLOW;
    // The root is judged by its record count, other nodes by the space used: 10 records ending at
    // 228 make 248 and set the flag.
    if (bn == tree->root ? bn->ndNRecs <= 2 : 2 * bn->ndNRecs + bnode_rec_offset(bn, bn->ndNRecs) <= 248)
        flags |= HFS_BPATH_UNDERFLOW;
    return flags;
}

// Starts at the root's element, since the caller rules out node 0 separately. A child already on
// the path would make the descent loop.
bool on_path(hfs_brec* brec, u32 node) {
    for (hfs_belem* e = &brec->elem[1]; e <= brec->top; e++)
        if (e->bnr.bn && e->bnr.bn->node == node) return true;
    return false;
}

int fail(hfs_brec* brec, int error) {
    hfs_brec_relse(brec, nullptr);
    return error;
}

}  // namespace

// Releases from bottom through elem, or through top if elem is null, and moves bottom past them,
// so a second call finds nothing left to release.
extern "C" void hfs_brec_relse(hfs_brec* brec, hfs_belem* elem) {
    if (!brec->bottom) return;
    hfs_belem* last = elem ? elem : brec->top;
    for (hfs_belem* e = brec->bottom; e <= last; e++) hfs_bnode_relse(&e->bnr);
    brec->bottom = last + 1;
}

extern "C" int hfs_bfind(hfs_brec* brec, hfs_btree* tree, const hfs_bkey* key, int flags) {
    if (!brec || !key || !tree || tree->magic != 0x4812) return -EINVAL;
    memset(brec, 0, sizeof *brec);
    brec->tree = tree;
    brec->keep_flags = flags & HFS_BPATH_MASK;
    if (!tree->root || !tree->bthNRecs) return -ENOENT;
    int lock = flags & HFS_LOCK_MASK;
    brec->bottom = &brec->elem[0];
    brec->top = &brec->elem[0];
    brec->elem[0].bnr = hfs_bnode_find(tree, 0, lock);
    if (!brec->elem[0].bnr.bn) return fail(brec, -EIO);
    brec->top = &brec->elem[1];
    brec->elem[1].bnr = hfs_bnode_find(tree, tree->bthRoot, lock);
    if (!brec->elem[1].bnr.bn) {
        // elem[1] got no node, so top steps back and the release covers elem[0] only.
        brec->top = &brec->elem[0];
        return fail(brec, -EIO);
    }
    int cmp = -1;
    for (;;) {
        hfs_belem* top = brec->top;
        hfs_bnode* bn = top->bnr.bn;
        if (!bn->ndNRecs) {
            printk("<4>hfs_bfind: empty bnode\n");
            return fail(brec, -EIO);
        }
        if (bn->ndType != ndIndxNode && bn->ndType != ndLeafNode) {
            printk("<4>hfs_bfind: invalid node type %02x in node %d of btree %d\n", bn->ndType, int(bn->node),
                   int(tree->entry.cnid));
            return fail(brec, -EIO);
        }
        int rec = bn->ndNRecs - 1;
        // Runs from the last record down to the first key not above the one sought. With keys 10,
        // 20, 30 and 25 sought, it stops at 20 with rec 1.
        for (; rec >= 0; rec--) {
            if (!hfs_bkey_ok(tree, bn, rec)) {
                if (!bnode_key(bn, rec)[0]) printk("<4>hfs_bfind: empty key\n");
                else printk("<4>hfs_bfind: oversized key\n");
                return fail(brec, -EIO);
            }
            cmp = tree->compare(key, reinterpret_cast<const hfs_bkey*>(bnode_key(bn, rec)));
            if (cmp >= 0) break;
        }
        // The key sorts before all keys here, which can happen only at the left edge of the tree;
        // a node with a left neighbour is therefore corrupt. An inexact search goes on through the
        // first child, and in a leaf rec stays -1.
        if (rec < 0) {
            if (bn->ndBLink) {
                printk("<4>hfs_bfind: corrupted b-tree %d.\n", int(tree->entry.cnid));
                return fail(brec, -EIO);
            }
            if (flags & HFS_BFIND_EXACT) return fail(brec, -ENOENT);
            if (bn->ndType == ndIndxNode) rec = 0;
        }
        // Positions in elem count from 1; 0 means before the first record.
        top->record = rec + 1;
        top->flags = element_flags(tree, top);
        if (bn->ndType == ndLeafNode) {
            if ((flags & HFS_BFIND_EXACT) && cmp) return fail(brec, -ENOENT);
            if (rec >= 0) set_position(brec, bn, rec);
            break;
        }
        u8* k = bnode_key(bn, rec);
        // The four-byte child node number after the key must lie within the record.
        if (bnode_rsize(bn, rec) < hfs_keysize(k[0]) + 4) {
            printk("<4>hfs_bfind: corrupt btree\n");
            return fail(brec, -EIO);
        }
        u32 child = hfs_get_hl(k + hfs_keysize(k[0]));
        if (!child || child >= tree->bthNNodes || on_path(brec, child) || top == &brec->elem[HFS_BT_MAXDEPTH]) {
            printk("<4>hfs_bfind: corrupt btree\n");
            return fail(brec, -EIO);
        }
        hfs_bnode_ref next = hfs_bnode_find(tree, child, lock);
        if (!next.bn) return fail(brec, -EIO);
        // top moves only once the child is held, so a failure above releases just the nodes really
        // taken.
        brec->top = top + 1;
        brec->top->bnr = next;
        brec->top->record = 0;
        brec->top->flags = 0;
    }
    // The whole path is known by now, so the write locks are taken in order from node 0 to the
    // leaf.
    if (flags & HFS_BFIND_LOCK)
        for (hfs_belem* e = brec->bottom; e <= brec->top; e++) hfs_bnode_lock(&e->bnr, HFS_LOCK_WRITE);
    // 0 is an exact match; 1 means the position is at the nearest smaller key, or before the first
    // record.
    return cmp ? 1 : 0;
}

extern "C" int hfs_bsucc(hfs_brec* brec, int count) {
    if (!brec || !brec->tree || brec->tree->magic != 0x4812 || !brec->top || brec->bottom > brec->top ||
        !brec->top->bnr.bn || brec->top->bnr.bn->magic != 0x4813 || !brec->top->bnr.bn->buf) {
        printk("<4>hfs_bsucc: invalid/corrupt arguments.\n");
        return -EINVAL;
    }
    hfs_btree* tree = brec->tree;
    // Only the leaf is needed from here on.
    if (brec->bottom < brec->top) hfs_brec_relse(brec, brec->top - 1);
    hfs_belem* top = brec->top;
    int rec = top->record + count;
    // Carries the position over into later leaves: from record 3 of 5 with count 4, rec is 7,
    // which becomes record 2 of the next leaf.
    while (rec > top->bnr.bn->ndNRecs) {
        hfs_bnode* bn = top->bnr.bn;
        rec -= bn->ndNRecs;
        u32 next = bn->ndFLink;
        if (!next) return fail(brec, -ENOENT);
        // A leaf chain can only be as long as the tree has nodes: more is a loop.
        if (next == bn->node || next >= tree->bthNNodes || ++brec->steps > tree->bthNNodes) {
            printk("<4>hfs_bsucc: corrupt btree\n");
            return fail(brec, -EIO);
        }
        // The next leaf is fetched before the current one is let go, under the same kind of lock.
        hfs_bnode_ref nbr = hfs_bnode_find(tree, next, top->bnr.lock_type);
        hfs_bnode_relse(&top->bnr);
        top->bnr = nbr;
        if (!nbr.bn) {
            // The old leaf is gone and no new one is held, so bottom passes top and a later
            // release does nothing.
            brec->bottom = top + 1;
            return -EIO;
        }
        if (nbr.bn->ndType != ndLeafNode || !nbr.bn->ndNRecs) {
            printk("<4>hfs_bsucc: corrupt btree\n");
            return fail(brec, -EIO);
        }
    }
    top->record = rec;
    // Records count from 1 here and from 0 in hfs_bkey_ok, which also turns down a position still
    // before the first record.
    if (!hfs_bkey_ok(tree, top->bnr.bn, rec - 1)) {
        printk("<4>hfs_bsucc: oversized key\n");
        return fail(brec, -EIO);
    }
    set_position(brec, top->bnr.bn, rec - 1);
    return 0;
}
