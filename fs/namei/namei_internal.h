// Shared by the files of path lookup.
#pragma once
#include <tavek/namei.h>

// The walk of one path text from the walk's current place.
int walk_components(const char* name, path_walk_state* walk);
// Follows the link d within a walk, with the nesting and total limits.
int walk_follow_link(dentry* d, path_walk_state* walk);
dentry* dcache_lookup_revalidate(dentry* parent, hashed_name* name, int flags);
// Takes the parent's i_content_sem, left held for the caller, and looks the last component up.
dentry* lookup_for_create(path_walk_state* walk, int is_dir);
