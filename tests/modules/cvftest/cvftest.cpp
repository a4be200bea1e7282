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
    format = default_cvf;
    format.version_id = 42;
    format.name = "cvftest";
    format.detect = detect;
    format.mount = mount;
    format.unmount = unmount;
    return register_cvf_format(&format) ? -16 : 0;
}

extern "C" void cleanup_module() { unregister_cvf_format(&format); }
