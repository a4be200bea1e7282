// The boot step of the file-system layer: its caches, then each cache and table in order.
#include <tavek/fs.h>
#include <tavek/file_table.h>
#include <tavek/namei.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/chrdev.h>
#include <tavek/mount.h>
#include <tavek/slab.h>
#include <tavek/kernel.h>
#include <tavek/init.h>

extern "C" {

constinit kmem_cache* names_cache = nullptr;

void __init vfs_caches_boot_init(unsigned long mempages) {
    names_cache = kmem_cache_create("names_cache", PATH_MAX, 0, slab_hwcache_align, nullptr, nullptr);
    if (!names_cache) panic("Cannot create names SLAB cache");
    filp_cache = kmem_cache_create("filp", sizeof(file), 0, slab_hwcache_align, nullptr, nullptr);
    if (!filp_cache) panic("Cannot create filp SLAB cache");
    dcache_init(mempages);
    inode_init(mempages);
    files_init(mempages);
    mount_cache_boot_init(mempages);
    cdev_cache_init();
}

}  // extern "C"
