// What the catalog's files share beyond hfs.h.
#pragma once
#include "hfs.h"

bool hfs_cat_fill(hfs_cat_entry* e, const u8* rec, u32 size);
void hfs_cat_write_record(const hfs_cat_entry* e, u8* rec);
hfs_cat_entry* hfs_cat_get_unread(hfs_mdb* mdb, const hfs_cat_key* key, bool* fresh);
void hfs_cat_discard(hfs_cat_entry* e);
// hfs_cat_get that tells a damaged catalog (-EIO) from a missing name (-ENOENT).
hfs_cat_entry* hfs_cat_get_error(hfs_mdb* mdb, const hfs_cat_key* key, int* error);
void hfs_cat_unhash(hfs_cat_entry* e);
void hfs_cat_rehash(hfs_cat_entry* e);
void hfs_dir_reader(hfs_cat_entry* dir, bool begin);
void hfs_dir_writer(hfs_cat_entry* dir, bool begin);
