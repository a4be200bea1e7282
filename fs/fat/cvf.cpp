// The FAT buffer layer, through which every block access of a mount goes, the built-in "plain"
// format that maps it straight to the buffer cache, and the registry of compressed-volume
// formats that modules supply.
#include <tavek/msdos_fs.h>
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/pagemap.h>
#include <tavek/kmod.h>
#include <tavek/module.h>
#include <tavek/export.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

namespace {

// Routes each block operation of a mount through the function table of its volume format, or
// through default_cvf when the mount has none. Formats other than the default live in a small slot
// table, with a use count per slot that blocks removal while it is above zero. cvf_detect_format
// yields a slot number, which cvf_format_in_slot turns into the format, while the use counts are
// changed by version number.
constexpr int CVF_SLOTS = 3;
cvf_format* cvf_format_slots[CVF_SLOTS];
int cvf_version_use_count[CVF_SLOTS];

// Reads the block from the device if the buffer is not up to date, whereas plain_get_block_buffer
// returns the buffer without reading. The latter suits a caller that overwrites the whole block.
buffer_head* plain_read_block(super_block* sb, u32 block) { return bread(sb->sb_dev, block, sb->sb_blocksize); }
buffer_head* plain_get_block_buffer(super_block* sb, u32 block) { return getblk(sb->sb_dev, block, sb->sb_blocksize); }
void plain_release_block(super_block*, buffer_head* bh) {
    if (bh) __brelse(bh);
}
void plain_mark_block_dirty(super_block*, buffer_head* bh) { mark_buffer_dirty(bh); }
void plain_set_block_uptodate(super_block*, buffer_head* bh, int value) { mark_buffer_uptodate(bh, value); }
int plain_block_is_uptodate(super_block*, buffer_head* bh) { return buffer_uptodate(bh) ? 1 : 0; }
void plain_submit_blocks(super_block*, int rw, int count, buffer_head** bh) { ll_rw_block(rw, count, bh); }

// Lets callers work on a mount whose volume_format is not set, which then behaves as a plain
// volume.
cvf_format* format_of(super_block* sb) {
    cvf_format* f = FAT_SB(sb)->volume_format;
    return f ? f : &default_cvf;
}

// Searches registered formats only. default_cvf is found by no version number unless it is itself
// registered.
int slot_of_version(int version) {
    for (int k = 0; k < CVF_SLOTS; ++k)
        if (cvf_format_slots[k] && cvf_format_slots[k]->version_id == version) return k;
    return -1;
}

}  // namespace

extern "C" constinit cvf_format default_cvf = {
    .version_id = 0,
    .name = "plain",
    .flags = 0,
    .read_block = plain_read_block,
    .get_block_buffer = plain_get_block_buffer,
    .release_block = plain_release_block,
    .mark_block_dirty = plain_mark_block_dirty,
    .set_block_uptodate = plain_set_block_uptodate,
    .block_is_uptodate = plain_block_is_uptodate,
    .submit_blocks = plain_submit_blocks,
    .fat_access = default_fat_access,
    .bmap = default_fat_bmap,
    .file_read = generic_file_read,
    .file_write = default_fat_file_write,
};

extern "C" buffer_head* fat_read_block(super_block* sb, u32 block) { return format_of(sb)->read_block(sb, block); }
extern "C" buffer_head* fat_get_block_buffer(super_block* sb, u32 block) {
    return format_of(sb)->get_block_buffer(sb, block);
}
// The null test comes before the dispatch, so callers may release a buffer they never got, and a
// format's release_block is not handed null from here.
extern "C" void fat_brelse(super_block* sb, buffer_head* bh) {
    if (bh) format_of(sb)->release_block(sb, bh);
}
extern "C" void fat_mark_buffer_dirty(super_block* sb, buffer_head* bh) { format_of(sb)->mark_block_dirty(sb, bh); }
extern "C" void fat_set_block_uptodate(super_block* sb, buffer_head* bh, int value) {
    format_of(sb)->set_block_uptodate(sb, bh, value);
}
extern "C" int fat_block_is_uptodate(super_block* sb, buffer_head* bh) {
    return format_of(sb)->block_is_uptodate(sb, bh);
}
extern "C" void fat_submit_blocks(super_block* sb, int rw, int count, buffer_head** bh) {
    format_of(sb)->submit_blocks(sb, rw, count, bh);
}
extern "C" int fat_access(super_block* sb, int cluster, int new_value) {
    return format_of(sb)->fat_access(sb, cluster, new_value);
}
extern "C" int fat_sector_map(inode* i, int sector) { return format_of(i->i_sb)->bmap(i, sector); }

// Returns 0 or -1. The slot keeps the caller's pointer, not a copy, so the format must stay in
// memory until it is unregistered.
extern "C" int register_cvf_format(cvf_format* format) {
    int empty = -1;
    for (int k = 0; k < CVF_SLOTS; ++k) {
        if (!cvf_format_slots[k]) {
            // The first free slot is only remembered, and the scan goes on, because a duplicate
            // may sit further along. With slot 0 free and version 2 in slot 1, registering version
            // 2 again must fail rather than land in slot 0.
            if (empty < 0) empty = k;
        } else if (cvf_format_slots[k]->version_id == format->version_id) {
            printk("register_cvf_format: version %d already registered\n", format->version_id);
            return -1;
        }
    }
    if (empty < 0) {
        printk("register_cvf_format: too many formats\n");
        return -1;
    }
    cvf_format_slots[empty] = format;
    cvf_version_use_count[empty] = 0;
    printk("CVF format %s (version id %d) successfully registered.\n", format->name, format->version_id);
    return 0;
}

extern "C" int unregister_cvf_format(cvf_format* format) {
    // The match is by version_id, not by pointer, so any descriptor with the same version removes
    // the registered one.
    int k = slot_of_version(format->version_id);
    if (k < 0) {
        printk("unregister_cvf_format: format %d is not registered\n", format->version_id);
        return -1;
    }
    // Mounts call through the format's function pointers, so a format that is still counted as
    // used must keep its slot.
    if (cvf_version_use_count[k] > 0) {
        printk("unregister_cvf_format: format %d in use, cannot remove!\n", format->version_id);
        return -1;
    }
    printk("CVF format %s (version id %d) successfully unregistered.\n", cvf_format_slots[k]->name,
           cvf_format_slots[k]->version_id);
    cvf_format_slots[k] = nullptr;
    return 0;
}

extern "C" void dec_cvf_format_use_count_by_version(int version) {
    int k = slot_of_version(version);
    if (k < 0) {
        printk("dec_cvf_format_use_count_by_version: version %d not found ???\n", version);
        return;
    }
    // The count is put back to 0 after an unmatched decrement. Left at -1, the next increment
    // would bring it to 0 and a format in use could be unregistered.
    if (--cvf_version_use_count[k] < 0) {
        printk("<0>FAT FS/CVF: This is a bug in cvf_version_use_count\n");
        cvf_version_use_count[k] = 0;
    }
}

// An unknown version is ignored without a message, unlike in the decrement.
extern "C" void inc_cvf_format_use_count_by_version(int version) {
    int k = slot_of_version(version);
    if (k >= 0) ++cvf_version_use_count[k];
}

extern "C" cvf_format* cvf_format_in_slot(int slot) {
    return slot >= 0 && slot < CVF_SLOTS ? cvf_format_slots[slot] : nullptr;
}

// Returns a slot number, or -1 when no format claims the volume, when several do, or when the
// forced name is not registered. The caller cannot tell these apart except by the log.
extern "C" int cvf_detect_format(super_block* sb, const char* forced) {
    if (!strcmp(forced, "autoload")) {
        request_module("cvf_autoload");
        forced = "";
    }
    if (*forced) {
        // The module is requested before the slots are searched, so that a format it registers
        // while loading can be found. The request's own result is not looked at; the search by
        // name decides.
        request_module(forced);
        for (int k = 0; k < CVF_SLOTS; ++k)
            if (cvf_format_slots[k] && !strcmp(cvf_format_slots[k]->name, forced)) return k;
        printk("CVF format %s unknown (module not loaded?)\n", forced);
        return -1;
    }
    int found = -1, hits = 0;
    for (int k = 0; k < CVF_SLOTS; ++k) {
        cvf_format* f = cvf_format_slots[k];
        // A format without a detect function is never found by probing and can only be chosen by
        // name.
        if (f && f->detect && f->detect(sb)) {
            found = k;
            ++hits;
        }
    }
    // All slots are probed before deciding, so a second claim is noticed. Hits in slots 0 and 2
    // give -1, while a single hit in slot 2 gives 2.
    if (hits > 1) {
        printk("CVF detection ambiguous, please use cvf_format=xxx option\n");
        return -1;
    }
    return found;
}

EXPORT_SYMBOL(fat_brelse);
EXPORT_SYMBOL(fat_mark_buffer_dirty);
EXPORT_SYMBOL(fat_read_block);
EXPORT_SYMBOL(fat_get_block_buffer);
EXPORT_SYMBOL(register_cvf_format);
EXPORT_SYMBOL(unregister_cvf_format);
EXPORT_SYMBOL(dec_cvf_format_use_count_by_version);
EXPORT_SYMBOL(default_fat_access);
EXPORT_SYMBOL(default_fat_bmap);
EXPORT_SYMBOL(fat_access);
EXPORT_SYMBOL(default_cvf);
