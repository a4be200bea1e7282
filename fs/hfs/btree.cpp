// Opening, committing, growing and freeing one of the volume's two B-trees.
#include "hfs.h"
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>

namespace {

// Frees the nodes that hfs_bnode_relse keeps: the map chain, then the root. The header node is
// part of the tree itself, so only its buffer is released. Pointers are cleared, which leaves
// nothing to free twice.
void release_sticky(hfs_btree* bt) {
    for (hfs_bnode* bn = bt->head.next; bn;) {
        hfs_bnode* next = bn->next;
        brelse(bn->buf);
        kfree(bn);
        bn = next;
    }
    bt->head.next = nullptr;
    if (bt->root) {
        brelse(bt->root->buf);
        kfree(bt->root);
        bt->root = nullptr;
    }
    brelse(bt->head.buf);
    bt->head.buf = nullptr;
}

}  // namespace

extern "C" hfs_btree* hfs_btree_init(hfs_mdb* mdb, u32 cnid, const u8* ext, u32 tsize, u32 csize) {
    hfs_btree* bt = static_cast<hfs_btree*>(kmalloc(sizeof(hfs_btree), gfp_kernel));
    if (!bt) return nullptr;
    memset(bt, 0, sizeof *bt);
    bt->magic = 0x4812;
    bt->sys_mdb = mdb->sys_mdb;
    init_waitqueue_head(&bt->wait);
    hfs_cat_entry* e = &bt->entry;
    init_waitqueue_head(&e->wait);
    e->u.file.magic = 0x4801;
    e->type = HFS_CDR_FIL;
    e->mdb = mdb;
    e->cnid = cnid;
    e->u.file.clumpablks = u16(csize / mdb->alloc_blksz / HFS_SECTOR_SIZE);
    hfs_fork* fork = &e->u.file.data_fork;
    // An entry inside the tree stands for its file, so node numbers can be mapped to blocks
    // through ordinary fork calls.
    fork->entry = e;
    fork->lsize = tsize;
    fork->psize = tsize / HFS_SECTOR_SIZE;
    fork->fork = HFS_FK_DATA;
    // The extents must be in place before the header is read, since hfs_bnode_read maps node 0
    // through this fork.
    hfs_extent_in(fork, ext);

    hfs_bnode_read(&bt->head, bt, 0, 1);
    if (!bt->head.buf) goto fail;
    {
        // The map chain; a chain longer than the tree has nodes is a loop.
        hfs_bnode* last = &bt->head;
        for (u32 n = bt->head.ndFLink, k = 0; n; n = last->ndFLink, k++) {
            if (k > fork->psize) goto fail;
            hfs_bnode* bn = static_cast<hfs_bnode*>(kmalloc(sizeof(hfs_bnode), gfp_kernel));
            if (!bn) goto fail;
            hfs_bnode_read(bn, bt, n, 1);
            // Linked before it is checked, so that release_sticky frees it if one of the tests
            // below fails.
            last->next = bn;
            bn->prev = last;
            if (!bn->buf || bn->ndType != ndMapNode || bn->ndNRecs < 1) goto fail;
            last = bn;
        }
        const u8* h = bnode_datastart(&bt->head) + 14;
        // The fields read below end at h + 30, so a record of at least 32 bytes at offset 14 holds
        // them.
        if (bt->head.ndNRecs < 1 || bnode_rec_offset(&bt->head, 0) != 14 || bnode_rsize(&bt->head, 0) < 32) {
            printk("<4>hfs_btree_init: corrupt header record\n");
            goto fail;
        }
        // The node code works with fixed positions, such as 510 for the first offset, so no other
        // node size can be read.
        if (hfs_get_hs(h + 18) != 512) {
            printk("<4>hfs_btree_init: bthNodeSize!=512 not supported\n");
            goto fail;
        }
        if (cnid == HFS_CAT_CNID) bt->compare = hfs_cat_compare;
        else if (cnid == HFS_EXT_CNID) bt->compare = hfs_ext_compare;
        else goto fail;
        bt->bthDepth = hfs_get_hs(h);
        bt->bthRoot = hfs_get_hl(h + 2);
        bt->bthNRecs = hfs_get_hl(h + 6);
        bt->bthFNode = hfs_get_hl(h + 10);
        bt->bthLNode = hfs_get_hl(h + 14);
        bt->bthKeyLen = hfs_get_hs(h + 20);
        bt->bthNNodes = hfs_get_hl(h + 22);
        bt->bthFree = hfs_get_hl(h + 26);
        // Index keys are read at the tree's key length: one longer than the tree's own key
        // would carry bytes past a record.
        u32 max_key = cnid == HFS_CAT_CNID ? HFS_CAT_KEYLEN : HFS_EXT_KEYLEN;
        if (bt->bthKeyLen > max_key || bt->bthKeyLen < (cnid == HFS_CAT_CNID ? 6u : 7u)) {
            printk("<4>hfs_btree_init: bthKeyLen %d out of range\n", bt->bthKeyLen);
            goto fail;
        }
        // Each node takes one sector, so there cannot be more nodes than the fork has sectors. A
        // header that counts no nodes fails as well, because root 0 is not below 0.
        if (bt->bthNNodes > fork->psize || bt->bthFree > bt->bthNNodes || bt->bthDepth > HFS_BT_MAXDEPTH ||
            bt->bthRoot >= bt->bthNNodes) {
            printk("<4>hfs_btree_init: corrupt header record\n");
            goto fail;
        }
        // An empty tree keeps a null root, and hfs_binsert creates one when the first record
        // comes.
        if (bt->bthDepth && bt->bthRoot) {
            bt->root = static_cast<hfs_bnode*>(kmalloc(sizeof(hfs_bnode), gfp_kernel));
            if (!bt->root) goto fail;
            hfs_bnode_read(bt->root, bt, bt->bthRoot, 1);
            if (!bt->root->buf) goto fail;
        }
    }
    return bt;
// The tree was zeroed at the start, so release_sticky meets a null link or a null root for
// whatever was not reached.
fail:
    release_sticky(bt);
    hfs_extent_free(fork);
    kfree(bt);
    return nullptr;
}

extern "C" void hfs_btree_commit(hfs_btree* bt, u8* ext, u8* fsize) {
    // dirt covers only the header fields; the size and the extents are handed out on each call.
    // Node size and key length are left as they stand in the record.
    if (bt->dirt) {
        u8* h = bnode_datastart(&bt->head) + 14;
        hfs_put_hs(bt->bthDepth, h);
        hfs_put_hl(bt->bthRoot, h + 2);
        hfs_put_hl(bt->bthNRecs, h + 6);
        hfs_put_hl(bt->bthFNode, h + 10);
        hfs_put_hl(bt->bthLNode, h + 14);
        hfs_put_hl(bt->bthNNodes, h + 22);
        hfs_put_hl(bt->bthFree, h + 26);
        hfs_bnode_commit(&bt->head);
        if (bt->root) hfs_bnode_commit(bt->root);
        bt->dirt = 0;
    }
    hfs_put_hl(bt->bthNNodes * HFS_SECTOR_SIZE, fsize);
    hfs_extent_out(&bt->entry.u.file.data_fork, ext);
}

// Does not commit: header fields changed since the last hfs_btree_commit go with the tree.
extern "C" void hfs_btree_free(hfs_btree* bt) {
    if (bt->magic != 0x4812) {
        printk("<4>hfs_btree_free: corrupted hfs_btree.\n");
        return;
    }
    hfs_extent_free(&bt->entry.u.file.data_fork);
    // The root and the map nodes are on none of these chains, so release_sticky does not meet a
    // node freed here.
    for (hfs_bnode*& slot : bt->cache)
        while (slot) {
            hfs_bnode* bn = slot;
            slot = bn->next;
            brelse(bn->buf);
            kfree(bn);
        }
    release_sticky(bt);
    kfree(bt);
}

extern "C" void hfs_btree_extend(hfs_btree* tree) {
    hfs_fork* fork = &tree->entry.u.file.data_fork;
    u32 old = tree->bthNNodes;
    // Asking for one byte more than the present nodes fill makes the fork a sector too short: 128
    // nodes ask for room in a 129th. The fork may grow by more than that, and each sector gained
    // becomes a node.
    fork->lsize = tree->bthNNodes * HFS_SECTOR_SIZE + 1;
    hfs_extent_adj(fork);
    u32 count = fork->psize;
    fork->lsize = count * HFS_SECTOR_SIZE;
    // The caller gets no error code. hfs_binsert notices a failed extension by testing bthFree
    // again.
    if (count <= old) return;
    hfs_bnode_ref head = hfs_bnode_find(tree, 0, HFS_LOCK_WRITE);
    if (!head.bn) {
        printk("<4>hfs_btree_extend: header node not found.\n");
        return;
    }
    u32 covered = 0, added = 0;
    hfs_bnode* last = &tree->head;
    for (hfs_bnode* bn = &tree->head; bn; bn = bn->next) {
        covered += 8 * (bn == &tree->head ? bnode_rsize(bn, bn->ndNRecs - 1) : bnode_rsize(bn, 0));
        last = bn;
    }
    while (covered < count) {
        // The new map node takes the first number that the map does not reach, so its own first
        // bit describes itself. With 2048 bits covered and 2100 nodes, node 2048 becomes a map
        // node and the map then reaches up to 5984.
        u32 node = covered;
        u32 block = hfs_extent_map(fork, int(node), 0);
        hfs_bnode* bn = static_cast<hfs_bnode*>(kmalloc(sizeof(hfs_bnode), gfp_kernel));
        buffer_head* bh = block && bn ? hfs_buffer_get(tree->sys_mdb, block, 0) : nullptr;
        if (!bh) {
            kfree(bn);
            printk("<4>hfs_btree_extend: can't build mapnode.\n");
            break;
        }
        memset(bn, 0, sizeof *bn);
        bn->magic = 0x4813;
        bn->tree = tree;
        bn->node = node;
        bn->sticky = 1;
        init_waitqueue_head(&bn->rqueue);
        init_waitqueue_head(&bn->wqueue);
        bn->buf = bh;
        u8* d = bnode_datastart(bn);
        memset(d, 0, HFS_SECTOR_SIZE);
        bn->ndBLink = last->node;
        bn->ndType = ndMapNode;
        bn->ndNRecs = 1;
        hfs_put_hs(14, d + 510);
        // The single record runs from byte 14 to 506, which is 492 bytes or 3936 bits.
        hfs_put_hs(506, d + 508);
        // Marks the map node itself as in use.
        d[14] = 0x80;
        // The node is filled in and committed before its predecessor is made to point to it.
        hfs_bnode_commit(bn);
        last->next = bn;
        bn->prev = last;
        last->ndFLink = node;
        hfs_bnode_commit(last);
        last = bn;
        covered += 8 * 492;
        added++;
    }
    hfs_bnode_relse(&head);
    // The new map nodes are not free. Growing from 2000 to 2100 nodes with one map node added
    // gives 99 more free ones.
    tree->bthFree += count - old - added;
    tree->bthNNodes = count;
    tree->dirt = 1;
    hfs_mdb_commit(tree->entry.mdb, 1);
}
