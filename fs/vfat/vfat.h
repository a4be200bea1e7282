// What the vfat name layer and its directory operations share.
#pragma once
#include <tavek/msdos_fs.h>
#include <tavek/dcache.h>

struct vfat_slot_info {
    int long_slots;
    loff_t long_pos;
    u32 short_key;
};

extern const dentry_operations vfat_dentry_ops[4];

int vfat_valid_longname(const u8* name, int len);
int vfat_to_unicode(const u8* name, int len, u16* out, int* chars, int* slot_chars, bool uni_xlate, bool utf8,
                    nls_table* cs);
int vfat_create_shortname(inode* dir, nls_table* cp, const u16* uni, int n, u8* alias, u8* case_flags);
// Slots and the short entry, ready to be written; their count (with the short entry) in *count.
int vfat_build_slots(inode* dir, const u8* name, int len, fat_dir_entry* out, int* count, bool is_dir);
int vfat_find_form(inode* dir, const u8* alias);
int vfat_scan_mount_options(char* options, fat_options* o);
// The length of a name without its trailing dots.
int vfat_len(const u8* name, int len);
