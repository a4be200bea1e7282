// The pseudo-terminal file system: the calls the pseudo-terminal driver makes to publish and
// withdraw the slave side of a Unix98 pair, and the boot set-up.
#pragma once
#include <tavek/types.h>

extern "C" {
// Makes the node of slave `index` (0..255) when the slot is free; nothing when it cannot.
void devpts_add_pty_inode(int index, u16 device);
void devpts_remove_pty_inode(int index);
void exit_devpts_fs();
}
