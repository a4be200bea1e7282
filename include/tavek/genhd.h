// Partition readers: what a disk driver calls to register a disk and read its table.
#pragma once
#include <tavek/types.h>

struct gendisk;
struct seq_operations;
struct block_device_operations;

extern "C" {
void register_disk(gendisk* disk, dev_t first, unsigned minors,
                   const block_device_operations* ops, long sectors);
void grok_partitions(gendisk* disk, int unit, unsigned minors, long sectors);
char* disk_name(gendisk* disk, int minor, char* buffer);
void devfs_register_partitions(gendisk* disk, int minor, int unregister);
// /proc/partitions: every minor of the registered disks with a size.
extern const seq_operations partitions_seq_ops;
}
