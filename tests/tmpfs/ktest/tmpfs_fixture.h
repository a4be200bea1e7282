// The suites run before the boot-time initialisation list mounts the internal tmpfs.
#pragma once
#include <tavek/shmem.h>

inline void tmpfs_ready() {
    if (!shmem_internal_mount) tmpfs_init();
}
