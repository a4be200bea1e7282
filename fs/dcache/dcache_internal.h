// Shared by the files of the dentry cache.
#pragma once
#include <tavek/dcache.h>
#include <tavek/slab.h>

extern "C" {
extern kmem_cache* dentry_cache;
}

list_link* d_hash_chain(dentry* parent, u32 hash);
// Frees an entry whose count is 0 and that is off every list but its parent's; returns the
// parent whose reference it held, or none for a root.
dentry* dentry_kill(dentry* d);
