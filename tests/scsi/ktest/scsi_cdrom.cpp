// The CD-ROM's READ commands for block requests that do not cover whole 2048-byte blocks: the
// pads before and after, the block sent, and the pool buffers given back at the end.
#include <tavek/ktest.h>
#include "scsi_fixture.h"
#include "drivers/scsi/sr_internal.h"

namespace {

struct sr_slot {
    sr_drive drive[1]{};
    sr_drive* saved = sr_drives;
    unsigned saved_nr = sr_template.nr_dev, saved_max = sr_template.dev_max;

    explicit sr_slot(scsi_device* dev) {
        drive[0].device = dev;
        sr_drives = drive;
        sr_template.nr_dev = sr_template.dev_max = 1;
    }
    ~sr_slot() {
        sr_drives = saved;
        sr_template.nr_dev = saved_nr;
        sr_template.dev_max = saved_max;
    }
};

u32 cdb_block(const u8* c) { return u32(c[2]) << 24 | u32(c[3]) << 16 | u32(c[4]) << 8 | c[5]; }
u32 cdb_count(const u8* c) { return u32(c[7]) << 8 | c[8]; }

}  // namespace

KTEST(scsi_cdrom, pads_to_whole_blocks) {
    struct {
        u32 sector, count;        // of the request, in 512-byte sectors
        u32 front, back;          // pad bytes expected
        u32 block, blocks;        // what the drive is asked for
    } cases[] = {
        {1, 2, 512, 512, 0, 1},   // sectors 1-2: a pad on each side
        {1, 3, 512, 0, 0, 1},     // sectors 1-3: only the front
        {4, 4, 0, 0, 1, 1},       // a whole block: nothing
        {6, 4, 1024, 1024, 1, 2}, // across a block boundary
    };
    for (auto& c : cases) {
        pool_case p;
        KT_EXPECT(p.ok);
        scsi_fixture f;
        f.dev->type = 5;
        f.dev->sector_size = 2048;
        sr_slot slot(f.dev);
        unsigned free_before = scsi_dma_free_sectors;
        static char data[8192];
        Scsi_Cmnd cmd{};
        cmd.device = f.dev;
        cmd.host = f.host;
        cmd.request.device = make_dev(11, 0);
        cmd.request.command = READ;
        cmd.request.sector = c.sector;
        cmd.request.sector_count = c.count;
        cmd.request.buffer = data;
        cmd.request_buffer = data;
        cmd.request_bufflen = c.count * 512;
        KT_EXPECT_EQ(sr_init_command(&cmd), 1);
        KT_EXPECT_EQ(cmd.cmnd[0], READ_10);
        KT_EXPECT_EQ(cdb_block(cmd.cmnd), c.block);
        KT_EXPECT_EQ(cdb_count(cmd.cmnd), c.blocks);
        KT_EXPECT_EQ(cmd.request_bufflen, c.front + c.count * 512 + c.back);
        unsigned entries = (c.front ? 1 : 0) + 1 + (c.back ? 1 : 0);
        KT_EXPECT_EQ(cmd.use_sg, c.front || c.back ? entries : 0);
        if (cmd.use_sg) {
            auto* sg = static_cast<scsi_sg*>(cmd.request_buffer);
            unsigned k = 0;
            if (c.front) KT_EXPECT_EQ(sg[k++].length, c.front);
            KT_EXPECT(sg[k].address == data);
            KT_EXPECT_EQ(sg[k++].length, c.count * 512);
            if (c.back) KT_EXPECT_EQ(sg[k].length, c.back);
        }
        // Completion gives every pad and the table back to the pool.
        scsi_free_io_buffers(&cmd);
        KT_EXPECT_EQ(scsi_dma_free_sectors, free_before);
    }
}

KTEST(scsi_cdrom, refuses_what_it_cannot_send) {
    pool_case p;  // so that a refusal is not just a pad the pool could not give
    KT_EXPECT(p.ok);
    scsi_fixture f;
    f.dev->type = 5;
    sr_slot slot(f.dev);
    static char data[2048];
    Scsi_Cmnd cmd{};
    cmd.device = f.dev;
    cmd.host = f.host;
    cmd.request.device = make_dev(11, 0);
    cmd.request.command = READ;
    cmd.request.sector_count = 4;
    cmd.request.buffer = data;
    cmd.request_buffer = data;
    cmd.request_bufflen = 2048;
    struct {
        u32 sector_size;
        u8 changed, online, writeable;
        unsigned minor, command, sector;
    } cases[] = {
        {2048, 1, 1, 0, 0, READ, 0},   // a disc change not yet seen
        {2048, 0, 0, 0, 0, READ, 0},   // offline
        {2048, 0, 1, 0, 1, READ, 0},   // no such drive
        {2048, 0, 1, 0, 0, WRITE, 0},  // not writeable
        {3, 0, 1, 0, 0, READ, 0},      // a sector size requests cannot be cut to
        {2048, 0, 1, 1, 0, WRITE, 1},  // a write of part of a block: the pads would overwrite the rest
    };
    for (auto& c : cases) {
        f.dev->sector_size = c.sector_size;
        f.dev->changed = c.changed;
        f.dev->online = c.online;
        f.dev->writeable = c.writeable;
        cmd.request.device = make_dev(11, int(c.minor));
        cmd.request.command = int(c.command);
        cmd.request.sector = c.sector;
        KT_EXPECT_EQ(sr_init_command(&cmd), 0);
        KT_EXPECT_EQ(cmd.use_sg, 0);
    }
    // The same write of whole blocks goes out.
    cmd.request.sector = 4;
    KT_EXPECT_EQ(sr_init_command(&cmd), 1);
    KT_EXPECT_EQ(cmd.cmnd[0], WRITE_10);
    KT_EXPECT_EQ(cdb_block(cmd.cmnd), 1u);
}
