// The BIOS-style geometry of a disk: from the PC partition table in block 0 when it is
// consistent, else from the capacity alone.
#include "scsi_internal.h"
#include <tavek/buffer_head.h>
#include <tavek/byteorder.h>

namespace {

u32 le32_at(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// Infers heads and sectors from the used partition entry with the highest starting cylinder,
// assuming partitions end on a cylinder boundary's head and sector. Returns -1 if the table is
// missing, empty or inconsistent.
int scsi_partsize(const u8* block, u32 capacity, u32* geometry) {
    if (block[510] != 0x55 || block[511] != 0xAA) return -1;
    const u8* largest = nullptr;
    u32 largest_cyl = 0;
    for (int i = 0; i < 4; ++i) {
        const u8* e = block + 446 + 16 * i;
        if (!e[4]) continue;
        // The top two bits of the sector byte are bits 8 and 9 of the cylinder.
        u32 cyl = e[3] + (u32(e[2] & 0xC0) << 2);
        if (!largest || cyl > largest_cyl) {
            largest = e;
            largest_cyl = cyl;
        }
    }
    if (!largest) return -1;
    const u8* e = largest;
    u32 h = e[5], s = e[6] & 0x3F, c = e[7] + (u32(e[6] & 0xC0) << 2);
    if (s == 0) return -1;
    // An end at cylinder 1, head 15, sector 63 gives 1*16*63 + 15*63 + 63 = 2016, which must equal
    // start plus count.
    u32 physical_end = c * (h + 1) * s + h * s + s;
    u32 logical_end = le32_at(e + 8) + le32_at(e + 12);
    // The cylinder field stops at 1023, so for larger disks the cylinder is recomputed from the
    // logical end and checked again.
    u32 ext_cyl = (logical_end - (h * s + s)) / (h + 1) / s;
    u32 ext_end = ext_cyl * (h + 1) * s + h * s + s;
    if (logical_end == physical_end || (c == 1023 && ext_end == logical_end)) {
        geometry[0] = h + 1;
        geometry[1] = s;
        geometry[2] = capacity / ((h + 1) * s);
        return 0;
    }
    return -1;
}

int scsi_geometry_from_size(u32 capacity, u32* geometry) {
    // For 2000000 sectors, heads round up from 31 to 32, sectors from 61 to 62, and cylinders
    // become 1008.
    u32 cylinders = 1024, sectors = 62;
    u32 heads = capacity / (1024 * 62);
    if (capacity % (1024 * 62)) {
        heads++;
        sectors = capacity / (1024 * heads);
        if (capacity % (1024 * heads)) {
            sectors++;
            cylinders = capacity / (heads * sectors);
        }
    }
    if (!heads) return -1;
    geometry[0] = heads;
    geometry[1] = sectors;
    geometry[2] = cylinders;
    return cylinders ? 0 : -1;
}

}  // namespace

extern "C" int scsicam_bios_param(void* disk, dev_t dev, int* geometry) {
    u32 capacity = *static_cast<const u32*>(disk);
    // Clearing the low four minor bits selects the whole disk, where the partition table lies.
    dev_t whole = dev_t(dev & ~0xF);
    int size = 1024;
    if (int* row = blk_table_row(blksize_size, dev); row && row[minor_of(dev)]) size = row[minor_of(dev)];
    buffer_head* bh = bread(whole, 0, u32(size));
    if (!bh) return -1;
    u32 g[3] = {0, 0, 0};
    int r = scsi_partsize(reinterpret_cast<const u8*>(bh->b_data), capacity, g);
    brelse(bh);
    if (r) r = scsi_geometry_from_size(capacity, g);
    // 20000000 sectors would need 316 heads, so 64 by 32 with 9765 cylinders is used instead.
    if (r || g[0] > 255 || g[1] > 63) {
        g[0] = 64;
        g[1] = 32;
        if (capacity / 2048 > 65534) {
            g[0] = 255;
            g[1] = 63;
        }
        g[2] = capacity / (g[0] * g[1]);
    }
    for (int i = 0; i < 3; ++i) geometry[i] = int(g[i]);
    return 0;
}
