// File-system services that later work builds; until then each does the honest thing.
#include <tavek/genhd.h>
#include <tavek/kernel.h>

// Device files are plain nodes here: there is nothing to register.
extern "C" void devfs_register_partitions(gendisk*, int, int) {}

// A driver without a disk record has no table to read; one with a record needs the
// partition readers, and going on would leave its partitions silently missing.
extern "C" void register_disk(gendisk* disk, dev_t, unsigned, const block_device_operations*,
                              long) {
    if (disk) panic("register_disk: no partition readers yet\n");
}
