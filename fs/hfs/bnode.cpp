// B-tree nodes: reading and checking a node, the per-tree cache of nodes in use with their
// reader and writer locks, and node allocation through the map records.
#include "hfs.h"
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>

namespace {

// Keeps the address of the link that leads to the node, so the slot itself and a link inside the
// chain are changed alike. A node on no chain is accepted: only its own links are cleared, which
// split_insert needs when it gives up a new node before hashing it.
void hash_remove(hfs_bnode* bn) {
    hfs_bnode** p = &bn->tree->cache[bn->node % HFS_BT_HASHSIZE];
    for (; *p; p = &(*p)->next)
        if (*p == bn) {
            *p = bn->next;
            break;
        }
    bn->next = bn->prev = nullptr;
}

// Does not look for a duplicate: the caller must have found the number missing from the chain, or
// later searches would see only the newest copy.
void hash_insert(hfs_bnode* bn) {
    hfs_bnode** head = &bn->tree->cache[bn->node % HFS_BT_HASHSIZE];
    bn->next = *head;
    bn->prev = nullptr;
    if (*head) (*head)->prev = bn;
    *head = bn;
}

}  // namespace

// A node's record offsets must ascend from 14 and stay clear of the offset table.
extern "C" int hfs_bnode_check(hfs_bnode* bn) {
    u8* d = bnode_datastart(bn);
    u32 nrecs = hfs_get_hs(d + 10);
    // With n records there are n + 1 offsets, the last one marking where free space starts, and
    // they fill the node from byte 510 - 2n up. Three records give a limit of 504. The count is
    // tested first because the subtraction could wrap; 248 is the highest that passes.
    if (2 * nrecs + 14 > 510) return 0;
    u32 limit = 510 - 2 * nrecs, prev = 14;
    for (u32 i = 0; i <= nrecs; i++) {
        u32 off = hfs_get_hs(d + 510 - 2 * i);
        if (off < prev || off > limit) return 0;
        prev = off;
    }
    return 1;
}

// Failure shows only as a null buf. A node that is not sticky then still stands in the hash, and
// hfs_bnode_find gets rid of it by releasing its reference.
void hfs_bnode_read(hfs_bnode* bn, hfs_btree* tree, u32 node, int sticky) {
    memset(bn, 0, sizeof *bn);
    bn->magic = 0x4813;
    bn->tree = tree;
    bn->node = node;
    bn->sticky = sticky;
    init_waitqueue_head(&bn->rqueue);
    init_waitqueue_head(&bn->wqueue);
    // Hashing and locking come before the first call that may sleep, so a task looking for the
    // same number finds this copy and waits for it. Sticky nodes stay out of the hash: the tree
    // reaches them by its own pointers, and map nodes are chained through the same next link.
    if (!sticky) hash_insert(bn);
    bn->count = bn->resrv = bn->lock = 1;
    u32 block = hfs_extent_map(&tree->entry.u.file.data_fork, int(node), 0);
    if (!block) {
        printk("<4>hfs_bnode_read: bad node number 0x%08x\n", node);
    } else if ((bn->buf = hfs_buffer_get(tree->sys_mdb, block, 1))) {
        u8* d = bnode_datastart(bn);
        bn->ndFLink = hfs_get_hl(d);
        bn->ndBLink = hfs_get_hl(d + 4);
        bn->ndType = d[8];
        bn->ndNHeight = d[9];
        bn->ndNRecs = hfs_get_hs(d + 10);
        if (!hfs_bnode_check(bn)) {
            printk("<4>hfs_bnode_read: corrupt node number 0x%08x\n", node);
            brelse(bn->buf);
            bn->buf = nullptr;
        }
    }
    bn->count--;
    bn->resrv = bn->lock = 0;
    wake_up(&bn->wqueue);
}

// Only the header fields have a second copy in hfs_bnode; records are changed in the buffer
// itself. Code that changes either one ends here, so that the buffer is marked dirty.
extern "C" void hfs_bnode_commit(hfs_bnode* bn) {
    if (!bn || !bn->buf) return;
    u8* d = bnode_datastart(bn);
    hfs_put_hl(bn->ndFLink, d);
    hfs_put_hl(bn->ndBLink, d + 4);
    d[8] = bn->ndType;
    d[9] = bn->ndNHeight;
    hfs_put_hs(bn->ndNRecs, d + 10);
    mark_buffer_dirty(bn->buf);
    bn->tree->sys_mdb->sb_dirt = 1;
}

// A reference can go from none to any lock, between reserved and write, and back to none; other
// changes, such as read to write, are logged and leave the lock as it was. count is the number of
// locked references, resrv admits one intending writer beside the readers, and lock shuts readers
// out. Leaving the write state commits the header first, while the lock is still held.
extern "C" void hfs_bnode_lock(hfs_bnode_ref* bnr, int lock_type) {
    hfs_bnode* bn = bnr->bn;
    if (!bn || lock_type == bnr->lock_type) return;
    if (bnr->lock_type == HFS_LOCK_WRITE) hfs_bnode_commit(bn);
    int from = bnr->lock_type;
    switch (lock_type) {
    // A reader also waits while a writer sleeps on rqueue; otherwise a steady flow of readers
    // could keep count above 1 and the writer out for ever.
    case HFS_LOCK_READ:
        if (from != HFS_LOCK_NONE) goto invalid;
        while (bn->lock || waitqueue_active(&bn->rqueue)) sleep_on(&bn->wqueue);
        bn->count++;
        break;
    case HFS_LOCK_RESRV:
        if (from == HFS_LOCK_NONE) {
            while (bn->resrv) sleep_on(&bn->wqueue);
            bn->count++;
            bn->resrv = 1;
        } else if (from == HFS_LOCK_WRITE) {
            bn->lock = 0;
            wake_up(&bn->wqueue);
        } else {
            goto invalid;
        }
        break;
    case HFS_LOCK_WRITE:
        if (from == HFS_LOCK_NONE) {
            while (bn->resrv) sleep_on(&bn->wqueue);
            // resrv is taken before the wait for readers, so a second writer cannot start the same
            // wait. The writer counts itself, hence count is down to 1 when the last reader has
            // gone.
            bn->resrv = 1;
            bn->count++;
        } else if (from != HFS_LOCK_RESRV) {
            goto invalid;
        }
        while (bn->count > 1) sleep_on(&bn->rqueue);
        bn->lock = 1;
        break;
    case HFS_LOCK_NONE:
        if (from == HFS_LOCK_READ) {
            // At 2, this release leaves one holder, which is what a writer asleep on rqueue waits
            // for.
            if (bn->count == 2) wake_up(&bn->rqueue);
            bn->count--;
        } else {
            if (from == HFS_LOCK_WRITE) bn->lock = 0;
            bn->resrv = 0;
            wake_up(&bn->wqueue);
            bn->count--;
        }
        break;
    default:
    invalid:
        printk("<4>hfs_bnode_lock: invalid lock change: %d->%d.\n", from, lock_type);
        return;
    }
    bnr->lock_type = lock_type;
}

extern "C" hfs_bnode_ref hfs_bnode_find(hfs_btree* tree, u32 node, int lock_type) {
    hfs_bnode_ref bnr = {nullptr, HFS_LOCK_NONE};
    hfs_bnode* bn;
    if (node == 0) {
        bn = &tree->head;
    } else if (tree->root && node == tree->bthRoot) {
        bn = tree->root;
    } else {
        auto search = [&]() -> hfs_bnode* {
            for (hfs_bnode* p = tree->cache[node % HFS_BT_HASHSIZE]; p; p = p->next) {
                if (p->magic != 0x4813) {
                    printk("<4>hfs_bnode_find: bnode cache is corrupt.\n");
                    return reinterpret_cast<hfs_bnode*>(1);
                }
                if (p->node == node) return p;
            }
            return nullptr;
        };
        bn = search();
        if (bn == reinterpret_cast<hfs_bnode*>(1)) return bnr;
        if (!bn) {
            hfs_bnode* fresh = static_cast<hfs_bnode*>(kmalloc(sizeof(hfs_bnode), gfp_kernel));
            if (!fresh) return bnr;
            // kmalloc may sleep, and another task may have read the node in meanwhile, so the
            // chain is searched again to keep one copy per number.
            bn = search();
            if (bn == reinterpret_cast<hfs_bnode*>(1)) {
                kfree(fresh);
                return bnr;
            }
            if (bn) {
                kfree(fresh);
            } else {
                bn = fresh;
                hfs_bnode_read(bn, tree, node, 0);
            }
        }
    }
    bnr.bn = bn;
    hfs_bnode_lock(&bnr, lock_type);
    // A failed read comes out as an empty reference, so callers need to test only bn.
    if (!bn->buf) hfs_bnode_relse(&bnr);
    return bnr;
}

extern "C" void hfs_bnode_relse(hfs_bnode_ref* bnr) {
    hfs_bnode* bn = bnr->bn;
    if (!bn) return;
    // Tasks asleep on wqueue are not yet in count, so they are tested for separately; freeing the
    // node would pull it from under them. A writer on rqueue has already counted itself.
    if (bn->count > 1 || waitqueue_active(&bn->wqueue) || bn->sticky) {
        hfs_bnode_lock(bnr, HFS_LOCK_NONE);
    } else {
        if (bnr->lock_type == HFS_LOCK_WRITE) hfs_bnode_commit(bn);
        hash_remove(bn);
        brelse(bn->buf);
        kfree(bn);
    }
    bnr->bn = nullptr;
    bnr->lock_type = HFS_LOCK_NONE;
}

// The map records as one bit string: the header node's last record, then each map node's.
namespace {

struct map_piece {
    u8* bits;
    u32 bytes;
    hfs_bnode* node;
};

bool map_piece_of(hfs_bnode* bn, map_piece* out) {
    if (!bn->buf) return false;
    int rec = bn == &bn->tree->head ? bn->ndNRecs - 1 : 0;
    if (rec < 0 || rec >= bn->ndNRecs) return false;
    out->bits = bnode_key(bn, rec);
    out->bytes = bnode_rsize(bn, rec);
    out->node = bn;
    return true;
}

}  // namespace

extern "C" int hfs_bnode_bitop(hfs_btree* tree, u32 node, int set) {
    if (node >= tree->bthNNodes) {
        printk("<4>hfs_bnode_bitop: node number out of range.\n");
        return -2;
    }
    u32 base = 0;
    for (hfs_bnode* bn = &tree->head; bn; bn = bn->next) {
        map_piece m;
        if (!map_piece_of(bn, &m)) break;
        if (node < base + 8 * m.bytes) {
            // Bits run from the high end of each byte. If the header's record holds 256 bytes,
            // node 2060 is bit 12 of the first map node: byte 1, mask 0x08.
            u32 bit = node - base;
            u8 mask = u8(0x80 >> (bit & 7));
            bool was = m.bits[bit >> 3] & mask;
            // A bit that already has the wanted value means a double allocation or a double free,
            // and is refused before bthFree is touched. After this test the XOR is sure to make
            // the change asked for.
            if (was == bool(set)) {
                printk("<4>hfs_bnode_bitop: bitmap corruption.\n");
                return -1;
            }
            m.bits[bit >> 3] ^= mask;
            mark_buffer_dirty(bn->buf);
            tree->bthFree += set ? -1 : 1;
            tree->dirt = 1;
            tree->sys_mdb->sb_dirt = 1;
            return 0;
        }
        base += 8 * m.bytes;
    }
    printk("<4>hfs_bnode_bitop: too few map nodes.\n");
    return -4;
}

namespace {

// Takes a node whose map bit is already set, and clears the bit again on failure. The reference
// comes back write-locked, but the node is neither hashed nor sticky: the caller has to see to
// that, or hfs_bnode_find would read in a second copy.
hfs_bnode_ref bnode_init(hfs_btree* tree, u32 node) {
    hfs_bnode_ref bnr = {nullptr, HFS_LOCK_NONE};
    hfs_bnode* bn = static_cast<hfs_bnode*>(kmalloc(sizeof(hfs_bnode), gfp_kernel));
    u32 block = hfs_extent_map(&tree->entry.u.file.data_fork, int(node), 0);
    if (!bn || !block) {
        if (!bn) printk("<4>hfs_bnode_init: out of memory.\n");
        kfree(bn);
        hfs_bnode_bitop(tree, node, 0);
        return bnr;
    }
    memset(bn, 0, sizeof *bn);
    bn->magic = 0x4813;
    bn->tree = tree;
    bn->node = node;
    init_waitqueue_head(&bn->rqueue);
    init_waitqueue_head(&bn->wqueue);
    bn->buf = hfs_buffer_get(tree->sys_mdb, block, 0);
    if (!bn->buf) {
        kfree(bn);
        hfs_bnode_bitop(tree, node, 0);
        return bnr;
    }
    u8* d = bnode_datastart(bn);
    memset(d, 0, HFS_SECTOR_SIZE);
    // With no records, the single offset marks free space starting right after the 14-byte header.
    hfs_put_hs(14, d + 510);
    bn->count = 1;
    bn->resrv = bn->lock = 1;
    bnr.bn = bn;
    bnr.lock_type = HFS_LOCK_WRITE;
    return bnr;
}

}  // namespace

extern "C" hfs_bnode_ref hfs_bnode_alloc(hfs_btree* tree) {
    hfs_bnode_ref none = {nullptr, HFS_LOCK_NONE};
    u32 base = 0;
    for (hfs_bnode* bn = &tree->head; bn; bn = bn->next) {
        map_piece m;
        if (!map_piece_of(bn, &m)) break;
        for (u32 k = 0; k < m.bytes; k++) {
            if (m.bits[k] == 0xff) continue;
            u32 bit = 0;
            while (m.bits[k] & (0x80 >> bit)) bit++;
            // A value of 0xf7 in byte 3 of the header's piece has its first clear bit at 4, which
            // gives node 28.
            u32 node = base + 8 * k + bit;
            if (node >= tree->bthNNodes) {
                printk("<4>hfs_bnode_alloc: no free nodes found, count wrong?\n");
                return none;
            }
            // The bit is set before bnode_init, which may sleep, so no other caller can pick the
            // same node.
            if (hfs_bnode_bitop(tree, node, 1)) return none;
            return bnode_init(tree, node);
        }
        base += 8 * m.bytes;
    }
    printk("<4>hfs_bnode_alloc: too few map nodes.\n");
    return none;
}

// The caller must be the only holder and has to take the node out of its level itself. On -5 the
// reference stays held.
extern "C" int hfs_bnode_free(hfs_bnode_ref* bnr) {
    hfs_bnode* bn = bnr->bn;
    if (!bn || bn->count != 1) {
        printk("<4>hfs_bnode_free: count != 1.\n");
        return -5;
    }
    // Copied out because bn is gone by the time the bit is cleared. That comes last, so the number
    // cannot be handed out again while the old copy is still in the hash.
    hfs_btree* tree = bn->tree;
    u32 node = bn->node;
    // A freed node's contents must not be written back.
    hash_remove(bn);
    if (bn->buf) bforget(bn->buf);
    bnr->bn = nullptr;
    bnr->lock_type = HFS_LOCK_NONE;
    kfree(bn);
    hfs_bnode_bitop(tree, node, 0);
    return 0;
}
