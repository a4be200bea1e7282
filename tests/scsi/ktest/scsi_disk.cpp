// The disk's READ and WRITE commands for block requests, on a slot of the test's own.
#include <tavek/ktest.h>
#include "scsi_fixture.h"
#include "drivers/scsi/sd_internal.h"

namespace {

// One disk slot with a whole-disk partition, put in place of the driver's tables for the
// length of a case.
struct sd_slot {
    sd_disk disk[1]{};
    disk_partition parts[256]{};
    gendisk g{};
    sd_disk* saved_disks = sd_disks;
    gendisk* saved_gendisks = sd_gendisks;
    unsigned saved_max = sd_template.dev_max;

    sd_slot(scsi_device* dev, u32 sectors) {
        disk[0].device = dev;
        parts[0].sector_count = sectors;
        g.partitions = parts;
        sd_disks = disk;
        sd_gendisks = &g;
        sd_template.dev_max = 1;
    }
    ~sd_slot() {
        sd_disks = saved_disks;
        sd_gendisks = saved_gendisks;
        sd_template.dev_max = saved_max;
    }
};

u32 cdb_block(const u8* c) { return u32(c[2]) << 24 | u32(c[3]) << 16 | u32(c[4]) << 8 | c[5]; }
u32 cdb_count(const u8* c) { return u32(c[7]) << 8 | c[8]; }

}  // namespace

// Block and count go to the target in its own sector size; the request speaks 512 bytes.
KTEST(scsi_disk, commands_in_hardware_sectors) {
    struct {
        u32 sector_size, sector, count;
        u32 block, blocks;
    } cases[] = {
        {512, 24, 8, 24, 8},
        {1024, 24, 8, 12, 4},
        {2048, 24, 8, 6, 2},
        {4096, 24, 8, 3, 1},
        {256, 24, 8, 48, 16},
    };
    for (auto& c : cases) {
        scsi_fixture f;
        f.dev->sector_size = c.sector_size;
        f.dev->ten = 1;
        f.dev->writeable = 1;
        sd_slot slot(f.dev, 4096);
        Scsi_Cmnd cmd{};
        cmd.device = f.dev;
        cmd.host = f.host;
        cmd.request.device = make_dev(8, 0);
        cmd.request.command = WRITE;
        cmd.request.sector = c.sector;
        cmd.request.sector_count = c.count;
        cmd.request_bufflen = c.count * 512;
        KT_EXPECT_EQ(sd_init_command(&cmd), 1);
        KT_EXPECT_EQ(cmd.cmnd[0], WRITE_10);
        KT_EXPECT_EQ(cdb_block(cmd.cmnd), c.block);
        KT_EXPECT_EQ(cdb_count(cmd.cmnd), c.blocks);
        // The least the host must move is never more than the request holds.
        KT_EXPECT(cmd.underflow <= cmd.request_bufflen);
    }
}
