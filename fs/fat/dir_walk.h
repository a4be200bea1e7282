// What the FAT directory files share: the walk to the next named entry with its long name.
#pragma once
#include <tavek/msdos_fs.h>

struct fat_walk {
    u16* uni;      // one page for the long name, taken at the first slot met
    int slots;     // slots of the long name of the entry found; 0 without one
    int long_len;  // its length in characters
    loff_t short_pos;
};

// The next short entry with the long name in front of it: 1 (the entry held in bh and de),
// 0 at the end, -ENOMEM.
int fat_walk_next(inode* dir, loff_t* pos, buffer_head** bh, fat_dir_entry** de, u32* key, fat_walk* w);
void fat_walk_done(fat_walk* w);
// The short name as shown, in 16-bit characters (at most 12); its length.
int fat_short_to_unicode(super_block* sb, const fat_dir_entry* de, u16* out);
// 16-bit characters to the mount's character set (UTF-8 with at most utf8_room bytes, or the
// I/O character set); NUL-terminated, its length. out holds 261 bytes, or utf8_room + 1.
int fat_uni_to_name(super_block* sb, const u16* uni, int count, u8* out, int utf8_room);
extern "C" int fat_scan_dir(super_block* sb, u32 start, int mode, u32 cluster, buffer_head** bh,
                            fat_dir_entry** de, u32* key);
