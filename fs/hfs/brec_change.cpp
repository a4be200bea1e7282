// Inserting and deleting B-tree records: node splits by byte count, new roots, index-key
// repair, merging emptied or nearly empty nodes into a neighbour, and root collapse. The
// whole search path stays write-locked while it changes.
#include "hfs.h"
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

u8* node_data(hfs_bnode* bn) { return bnode_datastart(bn); }
void set_offset(hfs_bnode* bn, int rec, u16 off) { hfs_put_hs(off, node_data(bn) + 510 - 2 * rec); }

// Opens a gap at record position rec and copies size bytes of rec_bytes into it.
void insert_record(hfs_bnode* bn, int rec, const u8* bytes, u32 size) {
    // The caller must have checked for size + 2 free bytes, as nothing here does. rec may equal
    // ndNRecs, which appends. The source must not lie in the same node, since records there move
    // before the copy is made.
    u8* d = node_data(bn);
    int n = bn->ndNRecs;
    u16 at = bnode_rec_offset(bn, rec), end = bnode_rec_offset(bn, n);
    memmove(d + at + size, d + at, end - at);
    // Runs downwards so that each offset is read before its slot is overwritten. Offsets 14, 40,
    // 60 with 10 bytes going in at position 1 become 14, 40, 50, 70.
    for (int k = n; k >= rec; k--) set_offset(bn, k + 1, u16(bnode_rec_offset(bn, k) + size));
    memcpy(d + at, bytes, size);
    set_offset(bn, rec, at);
    bn->ndNRecs = u16(n + 1);
    hfs_bnode_commit(bn);
}

// Here the offsets are rewritten upwards, again reading each before its slot is reused. Removing
// record 0 from offsets 14, 40, 60 moves 20 bytes down by 26 and leaves 14, 34, with the old last
// slot zeroed. The node may end up with no records, which is for the caller to deal with.
void remove_record(hfs_bnode* bn, int rec) {
    u8* d = node_data(bn);
    int n = bn->ndNRecs;
    u16 at = bnode_rec_offset(bn, rec), next = bnode_rec_offset(bn, rec + 1), end = bnode_rec_offset(bn, n);
    u32 size = next - at;
    memmove(d + at, d + next, end - next);
    for (int k = rec + 1; k <= n; k++) set_offset(bn, k - 1, u16(bnode_rec_offset(bn, k) - size));
    set_offset(bn, n, 0);
    bn->ndNRecs = u16(n - 1);
    hfs_bnode_commit(bn);
}

// Bytes the records of a node use, with their offsets.
u32 used_bytes(hfs_bnode* bn) { return bnode_rec_offset(bn, bn->ndNRecs) - 14 + 2 * bn->ndNRecs; }

// Moves records first.. of left to the front of right.
void shift_right(hfs_bnode* left, hfs_bnode* right, int first) {
    if (first < 0 || first > left->ndNRecs) {
        printk("<4>bad argument to shift_right: first=%d, nrecs=%d\n", first, left->ndNRecs);
        return;
    }
    // Taking the last record first and putting each one at the front of right keeps their order.
    // left shrinks from its end, so k stays valid for the records still to move. right must have
    // room for all of them.
    for (int k = left->ndNRecs - 1; k >= first; k--) {
        insert_record(right, 0, bnode_key(left, k), bnode_rsize(left, k));
        remove_record(left, k);
    }
}

// Moves every record of right to the end of left.
void shift_left(hfs_bnode* left, hfs_bnode* right) {
    // Record 0 is taken on each pass because remove_record closes the gap. right ends up empty but
    // still allocated and linked.
    while (right->ndNRecs) {
        insert_record(left, left->ndNRecs, bnode_key(right, 0), bnode_rsize(right, 0));
        remove_record(right, 0);
    }
}

// An index record for child: its first key at the tree's key length, then its number.
u32 index_record(hfs_btree* tree, hfs_bnode* child, u8* out) {
    // child needs at least one record. A shorter key is padded with zeros: 10 bytes in a tree
    // whose key length is 37 are followed by 27 zeros. Records built here therefore have one size
    // per tree, which lets repair_keys overwrite a key in place.
    u32 ks = hfs_keysize(tree->bthKeyLen);
    memset(out, 0, ks + 4);
    const u8* k = bnode_key(child, 0);
    u32 kl = k[0] > tree->bthKeyLen ? tree->bthKeyLen : k[0];
    out[0] = u8(tree->bthKeyLen);
    memcpy(out + 1, k + 1, kl);
    hfs_put_hl(child->node, out + ks);
    return ks + 4;
}

// The first key of e's node changed: the parents that repeat it follow.
int repair_keys(hfs_brec* brec, hfs_belem* e) {
    hfs_btree* tree = brec->tree;
    // Climbs from the parent of e's node for as long as the path is held. e moves up with p, so
    // each key is built from the level that was repaired just before.
    for (hfs_belem* p = e - 1; p >= &brec->elem[1] && p >= brec->bottom; e = p, p--) {
        hfs_bnode* parent = p->bnr.bn;
        int rec = p->record - 1;
        // The key is overwritten where it stands, so the record must have exactly the size
        // index_record gives; otherwise the copy could run over the child number or into the next
        // record.
        if (rec < 0 || rec >= parent->ndNRecs || bnode_key(parent, rec)[0] != tree->bthKeyLen ||
            bnode_rsize(parent, rec) != hfs_keysize(tree->bthKeyLen) + 4)
            return -EIO;
        u8 fresh[64];
        index_record(tree, e->bnr.bn, fresh);
        memcpy(bnode_key(parent, rec), fresh, hfs_keysize(tree->bthKeyLen));
        hfs_bnode_commit(parent);
        // Only a parent's first key is repeated one level higher, so a change to a later record
        // ends the climb.
        if (p->record != 1) break;
    }
    return 0;
}

// A new root above left and right, or an empty leaf root when neither is given.
int add_root(hfs_btree* tree, hfs_bnode* left, hfs_bnode* right) {
    if (left && !right) {
        printk("<4>add_root: LEFT but no RIGHT\n");
        return -EIO;
    }
    hfs_bnode_ref nr = hfs_bnode_alloc(tree);
    if (!nr.bn) return -ENOSPC;
    hfs_bnode* root = nr.bn;
    // Must be set before the release at the end, which would otherwise free the node that
    // tree->root points to.
    root->sticky = 1;
    root->ndFLink = root->ndBLink = 0;
    // An empty tree of depth 0 gets a leaf of height 1; splitting the root of a tree of depth 1
    // gives an index root of height 2.
    root->ndNHeight = u8(tree->bthDepth + 1);
    if (left) {
        root->ndType = ndIndxNode;
        u8 rec[64];
        u32 size = index_record(tree, left, rec);
        insert_record(root, 0, rec, size);
        size = index_record(tree, right, rec);
        insert_record(root, 1, rec, size);
    } else {
        root->ndType = ndLeafNode;
        tree->bthFNode = tree->bthLNode = root->node;
    }
    hfs_bnode* old = tree->root;
    if (old) {
        // The old root becomes an ordinary node of the cache.
        old->sticky = 0;
        // hfs_bnode_find will no longer know this node by tree->root, so it has to be in the hash
        // from now on. The search path still holds a reference to it, and with sticky off the last
        // release frees it.
        hfs_bnode** head = &tree->cache[old->node % HFS_BT_HASHSIZE];
        old->next = *head;
        old->prev = nullptr;
        if (*head) (*head)->prev = old;
        *head = old;
    }
    tree->root = root;
    tree->bthRoot = root->node;
    tree->bthDepth++;
    tree->dirt = 1;
    hfs_bnode_commit(root);
    hfs_bnode_relse(&nr);
    return 0;
}

// hfs_bnode_alloc returns a node that is in no chain. It has to be hashed before other tasks can
// follow a link to it, or they would read in a second copy.
void hash_node(hfs_btree* tree, hfs_bnode* bn) {
    hfs_bnode** head = &tree->cache[bn->node % HFS_BT_HASHSIZE];
    bn->next = *head;
    bn->prev = nullptr;
    if (*head) (*head)->prev = bn;
    *head = bn;
}

// Splits e's node and inserts the record; on success *up holds the index record of the new
// right node (or 0 when a new root took both).
int split_insert(hfs_brec* brec, hfs_belem* e, int pos, const u8* rec, u32 rsize, u8* up, u32* up_size) {
    hfs_btree* tree = brec->tree;
    hfs_bnode* left = e->bnr.bn;
    // Locking a node that this path already holds would make the task wait for itself, so a
    // forward link that leads back into the path is refused.
    for (hfs_belem* p = &brec->elem[1]; p <= brec->top; p++)
        if (p->bnr.bn && left->ndFLink && p->bnr.bn->node == left->ndFLink) {
            printk("<4>hfs_binsert: corrupt btree\n");
            return -EIO;
        }
    hfs_bnode_ref nr = hfs_bnode_alloc(tree);
    if (!nr.bn) {
        printk("<4>hfs_binsert: out of bnodes?.\n");
        return -ENOSPC;
    }
    hfs_bnode* right = nr.bn;
    if (left->ndFLink) {
        // The neighbour is locked before left is changed, so a failure here only has to give back
        // the new node.
        hfs_bnode_ref nb = hfs_bnode_find(tree, left->ndFLink, HFS_LOCK_WRITE);
        if (!nb.bn) {
            printk("<4>hfs_binsert: corrupt btree.\n");
            hfs_bnode_free(&nr);
            return -EIO;
        }
        nb.bn->ndBLink = right->node;
        hfs_bnode_relse(&nb);
    } else if (left->ndType == ndLeafNode) {
        tree->bthLNode = right->node;
    }
    hash_node(tree, right);
    // right copies the old forward link before left's is replaced, which gives the order left,
    // right, old neighbour.
    right->ndFLink = left->ndFLink;
    right->ndBLink = left->node;
    right->ndType = left->ndType;
    right->ndNHeight = left->ndNHeight;
    left->ndFLink = right->node;

    // The split point: the first item whose middle passes half of the bytes.
    int n = left->ndNRecs;
    // Items are counted as if the new record already stood at pos, each with 2 bytes for its
    // offset. Four records of 98 bytes and a new one of 98 make 500 bytes, so half is 250. The
    // middles fall at 50, 150, 250 and 350, and the first one above 250 gives split 3.
    u32 half = (rsize + bnode_rec_offset(left, n) + 2 * (n + 1) - 14) / 2, count = 0;
    int split = -1;
    for (int k = 0; k <= n; k++) {
        // Items behind the new one are one place further on than the records they stand for in
        // left, hence k - 1.
        u32 size = k == pos ? rsize : bnode_rsize(left, k < pos ? k : k - 1);
        count += (size + 2) / 2;
        if (count > half) {
            split = k;
            break;
        }
        count += (size + 2) / 2;
    }
    if (split < 0) {
        printk("<4>hfs_binsert: unable to split node!\n");
        left->ndFLink = right->ndFLink;
        hfs_bnode_free(&nr);
        return -ENOSPC;
    }
    // The left node keeps at least one item.
    if (split == 0) split = 1;
    bool goes_right = split <= pos;
    // split counts the new record as an item, while first_moved is a record number in left. With
    // four records, split 3 and pos 2, the new record stays left and records 2 and 3 move. With
    // pos 4 only record 3 moves, and the new one goes in behind it at position 1 of right.
    int first_moved = goes_right ? split : split - 1;
    shift_right(left, right, first_moved);
    if (goes_right) insert_record(right, pos - first_moved, rec, rsize);
    else insert_record(left, pos, rec, rsize);
    hfs_bnode_commit(left);
    int r = 0;
    // Position 0 cannot go right, because split is at least 1, so this is the one case in which
    // left's first key changes.
    if (!goes_right && pos == 0) r = repair_keys(brec, e);
    // The root has no parent to take an index record. add_root puts a new node over both halves,
    // and an *up_size of 0 tells hfs_binsert that the climb is over.
    if (!r && e == &brec->elem[1]) {
        r = add_root(tree, left, right);
        *up_size = 0;
    } else if (!r) {
        *up_size = index_record(tree, right, up);
    }
    hfs_bnode_relse(&nr);
    return r;
}

// Joins the two neighbours to each other, locking them one after the other, so the caller must
// hold neither. Only a leaf moves bthFNode and bthLNode, as they name the ends of the leaf level.
// bn keeps its own links and still has to be freed.
void unlink_node(hfs_btree* tree, hfs_bnode* bn) {
    if (bn->ndBLink) {
        hfs_bnode_ref l = hfs_bnode_find(tree, bn->ndBLink, HFS_LOCK_WRITE);
        if (l.bn) {
            l.bn->ndFLink = bn->ndFLink;
            hfs_bnode_relse(&l);
        }
    } else if (bn->ndType == ndLeafNode) {
        tree->bthFNode = bn->ndFLink;
    }
    if (bn->ndFLink) {
        hfs_bnode_ref r = hfs_bnode_find(tree, bn->ndFLink, HFS_LOCK_WRITE);
        if (r.bn) {
            r.bn->ndBLink = bn->ndBLink;
            hfs_bnode_relse(&r);
        }
    } else if (bn->ndType == ndLeafNode) {
        tree->bthLNode = bn->ndBLink;
    }
    tree->dirt = 1;
}

// The neighbour of e's node under the same parent that can take all its records, or none.
hfs_bnode_ref merge_target(hfs_brec* brec, hfs_belem* e, bool* into_left) {
    hfs_btree* tree = brec->tree;
    hfs_bnode* bn = e->bnr.bn;
    hfs_belem* p = e - 1;
    hfs_bnode_ref none = {nullptr, HFS_LOCK_NONE};
    if (p < &brec->elem[1] || p < brec->bottom) return none;
    hfs_bnode* parent = p->bnr.bn;
    // The figure includes 2 bytes per record for the offsets, so one comparison with the
    // neighbour's free space covers both.
    u32 need = used_bytes(bn);
    for (int side = 0; side < 2; side++) {
        bool left = side == 0;
        // record counts from 1: at record 3 the node's own entry has index 2, its left neighbour's
        // 1 and its right neighbour's 3.
        int prec = left ? p->record - 2 : p->record;
        u32 sib = left ? bn->ndBLink : bn->ndFLink;
        if (!sib || prec < 0 || prec >= parent->ndNRecs) continue;
        u8* k = bnode_key(parent, prec);
        // A sibling link may lead to a node under another parent. The adjoining record must name
        // the same node, because the caller goes on to change only this parent.
        if (bnode_rsize(parent, prec) < hfs_keysize(k[0]) + 4 || hfs_get_hl(k + hfs_keysize(k[0])) != sib) continue;
        hfs_bnode_ref s = hfs_bnode_find(tree, sib, HFS_LOCK_WRITE);
        if (!s.bn) continue;
        if (bnode_freespace(s.bn) >= need && s.bn->ndType == bn->ndType) {
            *into_left = left;
            return s;
        }
        hfs_bnode_relse(&s);
    }
    return none;
}

}  // namespace

extern "C" int hfs_binsert(hfs_btree* tree, const hfs_bkey* key, const void* data, u16 len) {
    if (!tree || tree->magic != 0x4812 || !key || !data) {
        printk("<4>hfs_binsert: invalid arguments.\n");
        return -EINVAL;
    }
    if (!key->KeyLen || key->KeyLen > tree->bthKeyLen) {
        printk("<4>hfs_binsert: oversized key\n");
        return -EINVAL;
    }
    // Odd data is padded to an even length, so 7 bytes take 8.
    u32 dlen = (u32(len) + 1) & ~1u;
    u32 ks = hfs_keysize(key->KeyLen);
    // With its offset a record takes 202 bytes at most, under half of the 496 that an empty node
    // offers.
    if (ks + dlen > 200) return -EINVAL;
    // Enough free nodes for a split at every level and a new root.
    for (;;) {
        // Worked out anew on each pass, since the depth may change while this task sleeps. One
        // task extends the tree; the others wait and then test again. Depth 3 asks for 4 nodes.
        u32 need = tree->bthDepth + 1;
        if (tree->bthFree >= need) break;
        if (tree->extending) {
            sleep_on(&tree->wait);
            continue;
        }
        tree->extending = 1;
        hfs_btree_extend(tree);
        tree->extending = 0;
        wake_up_all(&tree->wait);
        if (tree->bthFree < need) return -ENOSPC;
    }
    u8 rec[512];
    // Clears the padding behind the key and behind odd data, so no leftover stack bytes get into
    // the node.
    memset(rec, 0, ks + dlen);
    memcpy(rec, key, key->KeyLen + 1u);
    memcpy(rec + ks, data, len);
    u32 rsize = ks + dlen;

    if (!tree->root) {
        int r = add_root(tree, nullptr, nullptr);
        if (r) {
            printk("<4>hfs_binsert: failed to create root.\n");
            return -ENOSPC;
        }
    }
    hfs_brec brec;
    int r;
    if (!tree->bthNRecs) {
        // An empty leaf root: no search, the record goes first.
        memset(&brec, 0, sizeof brec);
        brec.tree = tree;
        brec.bottom = &brec.elem[0];
        brec.elem[0].bnr = hfs_bnode_find(tree, 0, HFS_LOCK_WRITE);
        brec.elem[1].bnr = hfs_bnode_find(tree, tree->bthRoot, HFS_LOCK_WRITE);
        brec.top = &brec.elem[1];
        // bthNRecs was first read from the header on disk and may disagree with the root, so the
        // root itself is checked before the search is skipped.
        if (!brec.elem[0].bnr.bn || !brec.elem[1].bnr.bn || brec.elem[1].bnr.bn->ndNRecs ||
            brec.elem[1].bnr.bn->ndType != ndLeafNode) {
            hfs_brec_relse(&brec, nullptr);
            return -EIO;
        }
        brec.elem[1].record = 0;
    } else {
        r = hfs_bfind(&brec, tree, key, HFS_BFIND_INSERT | HFS_BFIND_LOCK);
        if (r < 0) {
            printk("<4>hfs_binsert: hfs_brec_find failed.\n");
            return r;
        }
        if (r == 0) {
            hfs_brec_relse(&brec, nullptr);
            return -EEXIST;
        }
    }
    hfs_belem* e = brec.top;
    int pos = e->record;  // after record e->record, counted from 1
    u8 up[64];
    r = 0;
    // One pass per level. After a split, the index record of the new right node goes into the
    // parent directly behind the record for the left node, which is where e->record points.
    for (;;) {
        hfs_bnode* bn = e->bnr.bn;
        if (bnode_freespace(bn) >= rsize + 2) {
            insert_record(bn, pos, rec, rsize);
            if (pos == 0 && e > &brec.elem[1]) r = repair_keys(&brec, e);
            break;
        }
        u32 up_size = 0;
        r = split_insert(&brec, e, pos, rec, rsize, up, &up_size);
        if (r || !up_size) break;
        e--;
        if (e < &brec.elem[1]) {
            printk("<4>hfs_binsert: Missing parent.\n");
            r = -EIO;
            break;
        }
        memcpy(rec, up, up_size);
        rsize = up_size;
        pos = e->record;
    }
    hfs_brec_relse(&brec, nullptr);
    // Index records are not counted in bthNRecs, so it goes up by one however many nodes were
    // split.
    if (!r) {
        tree->bthNRecs++;
        tree->dirt = 1;
        tree->sys_mdb->sb_dirt = 1;
    }
    return r;
}

extern "C" int hfs_bdelete(hfs_btree* tree, const hfs_bkey* key) {
    if (!tree || tree->magic != 0x4812 || !key) {
        printk("<4>hfs_bdelete: invalid arguments.\n");
        return -EINVAL;
    }
    hfs_brec brec;
    int r = hfs_bfind(&brec, tree, key, HFS_BFIND_DELETE | HFS_BFIND_LOCK);
    if (r) return r;
    hfs_belem* e = brec.top;
    for (;;) {
        hfs_bnode* bn = e->bnr.bn;
        int rec = e->record - 1;
        remove_record(bn, rec);
        if (e == &brec.elem[1]) {
            if (!bn->ndNRecs) {
                tree->bthRoot = tree->bthFNode = tree->bthLNode = 0;
                // The tree lets go of the root before hfs_bnode_free frees its memory. The next
                // insert finds no root and creates one.
                tree->root = nullptr;
                bn->sticky = 0;
                if (--tree->bthDepth) {
                    printk("<4>hfs_bdelete: empty tree with bthDepth=%d\n", tree->bthDepth);
                    r = -EIO;
                }
                hfs_bnode_free(&e->bnr);
            } else if (bn->ndType == ndIndxNode && bn->ndNRecs == 1) {
                u8* k = bnode_key(bn, 0);
                u32 child = hfs_get_hl(k + hfs_keysize(k[0]));
                hfs_bnode_ref cr = {nullptr, HFS_LOCK_NONE};
                // A child that this path already holds is used through that reference; locking it
                // a second time would make the task wait for itself.
                hfs_belem* below = e + 1 <= brec.top && e[1].bnr.bn && e[1].bnr.bn->node == child ? e + 1 : nullptr;
                if (!below) cr = hfs_bnode_find(tree, child, HFS_LOCK_READ);
                hfs_bnode* c = below ? below->bnr.bn : cr.bn;
                if (!c) {
                    printk("<4>hfs_bdelete: can't read child node.\n");
                    r = -EIO;
                    break;
                }
                // The only child becomes the root: out of the hash, held for good.
                hfs_bnode** p = &tree->cache[c->node % HFS_BT_HASHSIZE];
                for (; *p; p = &(*p)->next)
                    if (*p == c) {
                        *p = c->next;
                        break;
                    }
                c->next = c->prev = nullptr;
                // Must be set before cr is released further down, or that release would free the
                // new root.
                c->sticky = 1;
                tree->root = c;
                tree->bthRoot = c->node;
                if (c->ndType == ndLeafNode) tree->bthFNode = tree->bthLNode = c->node;
                bn->sticky = 0;
                if (!--tree->bthDepth) {
                    printk("<4>hfs_bdelete: non-empty tree with bthDepth == 0\n");
                    r = -EIO;
                }
                hfs_bnode_relse(&cr);
                hfs_bnode_free(&e->bnr);
            }
            break;
        }
        if (bn->ndNRecs) {
            // The record removed was the node's first, so the parents still repeat its key. They
            // are put right before a merge is tried, because the loop may end there.
            if (rec == 0) r = repair_keys(&brec, e);
            if (r) break;
            // A node that fits into a neighbour under the same parent is merged into it.
            bool into_left = false;
            hfs_bnode_ref s = merge_target(&brec, e, &into_left);
            if (!s.bn) break;
            if (into_left) {
                // Appending leaves the left neighbour's first key as it was, so no parent key has
                // to change.
                shift_left(s.bn, bn);
            } else {
                shift_right(bn, s.bn, 0);
                // The right neighbour's first key changed: its record is the one after ours.
                hfs_belem* p = e - 1;
                u8 fresh[64];
                index_record(tree, s.bn, fresh);
                // Higher levels are left alone here. If our record is the parent's first, the next
                // pass removes it and repair_keys carries the neighbour's key upwards.
                memcpy(bnode_key(p->bnr.bn, p->record), fresh, hfs_keysize(tree->bthKeyLen));
                hfs_bnode_commit(p->bnr.bn);
            }
            // The neighbour has to be released before unlink_node, which locks it again to change
            // its links.
            hfs_bnode_relse(&s);
        }
        // Empty: out of the level, and its parent's record goes too.
        unlink_node(tree, bn);
        // The reference is cleared with the node, so hfs_brec_relse finds nothing to release at
        // this level. The next pass removes the parent's record that named it.
        hfs_bnode_free(&e->bnr);
        e--;
        if (e < &brec.elem[1]) {
            printk("<4>hfs_bdelete: Missing parent.\n");
            r = -EIO;
            break;
        }
    }
    hfs_brec_relse(&brec, nullptr);
    if (!r) {
        tree->bthNRecs--;
        tree->dirt = 1;
        tree->sys_mdb->sb_dirt = 1;
    }
    return r;
}
