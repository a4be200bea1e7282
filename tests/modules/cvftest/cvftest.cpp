// Test fixture: a compressed-volume format that compresses nothing. It claims volumes whose
// boot sector carries the name "CVFTEST" and serves every block through the plain format, so
// the tests can see it chosen, refused and asked for, and held while a volume uses it.
#include <tavek/msdos_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/module.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

namespace {

cvf_format format;

int detect(super_block* sb) {
    buffer_head* bh = bread(sb->sb_dev, 0, sb->sb_blocksize);
    if (!bh) return 0;
    int found = !memcmp(bh->b_data + 3, "CVFTEST ", 8);
    brelse(bh);
    return found;
}

int mount(super_block*, char* options) {
    module_ref_take(&__this_module);
    printk("cvftest: mounted with options '%s'\n", options);
    return 0;
}

void unmount(super_block*) {
    printk("cvftest: unmounted\n");
    module_ref_drop(&__this_module);
}

}  // namespace

extern "C" int init_module() {
    // Field by field: a structure copy would call memcpy by a branch too short to reach it.
    format.read_block = default_cvf.read_block;
    format.get_block_buffer = default_cvf.get_block_buffer;
    format.release_block = default_cvf.release_block;
    format.mark_block_dirty = default_cvf.mark_block_dirty;
    format.set_block_uptodate = default_cvf.set_block_uptodate;
    format.block_is_uptodate = default_cvf.block_is_uptodate;
    format.submit_blocks = default_cvf.submit_blocks;
    format.fat_access = default_cvf.fat_access;
    format.bmap = default_cvf.bmap;
    format.file_read = default_cvf.file_read;
    format.file_write = default_cvf.file_write;
    format.version_id = 42;
    format.name = "cvftest";
    format.detect = detect;
    format.mount = mount;
    format.unmount = unmount;
    return register_cvf_format(&format) ? -16 : 0;
}

extern "C" void cleanup_module() { unregister_cvf_format(&format); }
