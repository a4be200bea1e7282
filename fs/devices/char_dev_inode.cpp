// Device inodes: the operations a node gets by its type, and the record kept per character
// device number that inodes name.
#include <tavek/chrdev.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/init.h>
#include <tavek/export.h>

namespace {

// Sets up inodes of special files and keeps a counted record per character device number.
// init_special_inode chooses file operations by type and, for character devices, stores a record
// from cdget in the inode; cdput drops a reference and frees the record with the last one.
// cdev_cache_init must come first, as cdget walks the chains and allocates from the cache.
constexpr int CDEV_HASH_SIZE = 64;
list_link cdev_hash[CDEV_HASH_SIZE];
kmem_cache* cdev_cache;

unsigned hashfn(u32 d) { return (d + (d >> 6) + (d >> 12)) & (CDEV_HASH_SIZE - 1); }

// Runs when a slab is filled, not at each allocation, so records must be freed with cd_sem up;
// cdget sets only the count and number.
void cdev_ctor(void* object, kmem_cache*, unsigned long) {
    cdev* c = static_cast<cdev*>(object);
    memset(c, 0, sizeof *c);
    sema_init(&c->cd_sem, 1);
}

cdev* cdfind(u32 dev, list_link* head) {
    for (list_link* p = head->next; p != head; p = p->next) {
        cdev* c = container_of(p, cdev, cd_hash_link);
        if (c->cd_dev != dev) continue;
        __atomic_add_fetch(&c->cd_count, 1, __ATOMIC_SEQ_CST);
        return c;
    }
    return nullptr;
}

// A socket node cannot be opened as a file, so open fails with -ENXIO.
int sock_no_open(inode*, file*) { return -ENXIO; }

}

// Only open is needed, because chrdev_open replaces the file's operations with the driver's.
extern "C" constinit const file_operations def_chr_fops = {.open = chrdev_open};
extern "C" constinit const file_operations bad_sock_fops = {.open = sock_no_open};

extern "C" void __init cdev_cache_init() {
    for (list_link& l : cdev_hash) list_init(&l);
    cdev_cache = kmem_cache_create("cdev_cache", sizeof(cdev), 0, slab_hwcache_align, cdev_ctor,
                                   nullptr);
    if (!cdev_cache) panic("Cannot create cdev_cache SLAB cache");
}

// Returns a counted record, or null when memory runs out. Nothing may sleep between the second
// lookup and the insertion, or a number could get two records.
extern "C" cdev* cdget(u32 dev) {
    list_link* head = &cdev_hash[hashfn(dev)];
    if (cdev* c = cdfind(dev, head)) return c;
    auto* fresh = static_cast<cdev*>(kmem_cache_alloc(cdev_cache, gfp_kernel));
    if (!fresh) return nullptr;
    fresh->cd_count = 1;
    fresh->cd_dev = dev;
    // The allocation may have slept while another caller made the same record.
    if (cdev* c = cdfind(dev, head)) {
        kmem_cache_free(cdev_cache, fresh);
        return c;
    }
    list_add(&fresh->cd_hash_link, head);
    return fresh;
}

extern "C" void cdput(cdev* c) {
    if (__atomic_sub_fetch(&c->cd_count, 1, __ATOMIC_SEQ_CST) == 0) {
        list_del(&c->cd_hash_link);
        kmem_cache_free(cdev_cache, c);
    }
}

extern "C" void init_special_inode(inode* i, u32 mode, int dev) {
    i->i_mode = u16(mode);
    if (S_ISCHR(mode)) {
        i->i_fops = &def_chr_fops;
        i->i_rdev = dev_t(dev);
        // The inode keeps the reference cdget returned; this is null if the allocation failed.
        i->i_cdev = cdget(u32(dev));
    } else if (S_ISBLK(mode)) {
        i->i_fops = &def_blk_fops;
        // Only the number is stored here; the block record is attached when the node is opened.
        i->i_rdev = dev_t(dev);
    } else if (S_ISFIFO(mode)) {
        i->i_fops = &def_fifo_fops;
    } else if (S_ISSOCK(mode)) {
        i->i_fops = &bad_sock_fops;
    } else {
        printk("<7>init_special_inode: bogus imode (%o)\n", mode);
    }
}

EXPORT_SYMBOL(init_special_inode);
