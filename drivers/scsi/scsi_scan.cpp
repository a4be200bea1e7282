// The bus scan: every channel, id and LUN of a new host (or one address asked for through
// /proc/scsi/scsi) is probed with INQUIRY, and each unit found gets its device record.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>

namespace {

// Builds the record that a probe runs on, not yet linked to the host. Returns null if either the
// memory or the queue setup fails, leaving nothing allocated here.
scsi_device* new_spare(scsi_host* host) {
    auto* d = static_cast<scsi_device*>(kmalloc(sizeof(scsi_device), gfp_atomic));
    if (!d) return nullptr;
    memset(d, 0, sizeof *d);
    d->queue_depth = 1;
    d->online = 1;
    d->host = host;
    init_waitqueue_head(&d->cmd_wait);
    if (scsi_init_device_queue(d, host)) {
        kfree(d);
        return nullptr;
    }
    scsi_choose_merge_fns(d);
    return d;
}

void link_at_end(scsi_host* host, scsi_device* d) {
    d->next = nullptr;
    if (!host->devices) {
        d->prev = nullptr;
        host->devices = d;
        return;
    }
    scsi_device* last = host->devices;
    while (last->next) last = last->next;
    last->next = d;
    d->prev = last;
}

// Without a predecessor the list head moves on to d->next. A record that was never linked must not
// be passed while others are listed: its null links would empty the list.
void unlink(scsi_host* host, scsi_device* d) {
    if (d->prev) d->prev->next = d->next;
    else host->devices = d->next;
    if (d->next) d->next->prev = d->prev;
    d->next = d->prev = nullptr;
}

// Prints a blank for control bytes and for bytes past the end of the answer. Byte 4 counts what
// follows the first five bytes, so a value of 31 makes index 35 the last valid one.
void print_field(const u8* data, int from, int to) {
    for (int i = from; i < to; ++i) printk("%c", (data[i] > 0x1F && i < data[4] + 5) ? data[i] : ' ');
}

// Hands one newly found unit to the upper drivers. The order matters: init creates the tables that
// attach fills (sd_attach turns a unit away without them), and finish runs only for drivers whose
// nr_dev shows attached units.
void attach_new(scsi_device* dev) {
    for (scsi_device_template* t = scsi_devicelist; t; t = t->next)
        if (t->init && t->dev_noticed) t->init();
    for (scsi_device_template* t = scsi_devicelist; t; t = t->next)
        if (t->attach) t->attach(dev);
    // The detect calls counted their claims in attached and an attach may take its claim back, so
    // command blocks are built only if a claim is left.
    if (dev->attached) {
        scsi_build_commandblocks(dev);
        if (!dev->has_cmdblocks) printk("scan_scsis: DANGER, no command blocks\n");
    }
    resize_dma_pool();
    for (scsi_device_template* t = scsi_devicelist; t; t = t->next)
        if (t->finish && t->nr_dev) t->finish();
}

}  // namespace

extern "C" {
u32 max_scsi_luns = 1;

const char* const scsi_device_types[14] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
    "WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
    "Medium Changer   ", "Communications   ", "Unknown          ", "Unknown          ",
    "Unknown          ", "Enclosure        ",
};

// Returns 3 when LUN 0 of that address is not on the list. On the scale used here that is SCSI-2,
// which makes the probe carry the LUN in the command block.
int scsi_lun0_level(u32 channel, u32 id, scsi_host* host) {
    for (scsi_device* d = host->devices; d; d = d->next)
        if (d->channel == channel && d->id == id && d->lun == 0) return d->scsi_level;
    return 3;
}

void scsi_print_inquiry(const u8* data) {
    printk("  Vendor: ");
    print_field(data, 8, 16);
    printk("  Model: ");
    print_field(data, 16, 32);
    printk("  Rev: ");
    print_field(data, 32, 36);
    printk("\n");
    int type = data[0] & 0x1F;
    printk("  Type:   %s ", type < 14 ? scsi_device_types[type] : "Unknown          ");
    printk("                 ANSI SCSI revision: %02x", data[2] & 7);
    if ((data[2] & 7) == 1 && (data[3] & 0x0F) == 1) printk(" CCS\n");
    else printk("\n");
}

// Probes one address using the record in *spare. If a unit is kept, that record stays on the
// host's list and *spare becomes a new one, which is how scan_scsis tells success. The return
// value answers another question, whether higher LUNs are worth trying, so 0 can also follow a
// unit that was found.
int scan_scsis_single(u32 channel, u32 id, u32 lun, int lun0_level, u32* max_dev_lun,
                      int* sparse_lun, scsi_device** spare, scsi_host* host, u8* buffer) {
    scsi_device* dev = *spare;
    dev->channel = channel;
    dev->id = id;
    dev->host = host;
    dev->lun = lun;
    dev->online = 1;
    scsi_build_commandblocks(dev);
    dev->type = -1;
    dev->slow_handshake = 1;
    dev->was_reset = dev->expecting_cc_ua = dev->starved = 0;

    scsi_request* req = scsi_allocate_request(dev);
    if (!req) {
        printk("scan_scsis_single: no memory\n");
        scsi_drop_commandblocks(dev);
        return 0;
    }
    bool log = scsi_log(SCSI_LOG_SCAN_SHIFT, 3);
    if (log) printk("scsi: performing INQUIRY\n");
    u8 cdb[MAX_COMMAND_SIZE] = {INQUIRY, 0, 0, 0, 255, 0};
    // Up to SCSI-2 the LUN travels in the top three bits of byte 1: LUN 2 gives 0x40. For later
    // levels the byte stays zero.
    if (lun && lun0_level <= 3) cdb[1] = u8((lun << 5) & 0xE0);
    req->cmd_len = 0;
    req->data_direction = SCSI_DATA_READ;
    // A short answer must not leave an earlier unit's bytes behind.
    memset(buffer, 0, 256);
    scsi_wait_req(req, cdb, buffer, 256, 600, 3);
    if (log)
        printk("scsi: INQUIRY %s with code 0x%x\n", req->result ? "failed" : "successful", req->result);
    if (req->result) {
        const u8* s = req->sense_buffer;
        // Unit attention with code 0x28/0x00 reports a medium that may have changed or a unit that
        // became ready, so the unit is there and the probe goes on. Any other error ends it.
        bool ua_28 = (driver_byte(req->result) & DRIVER_SENSE) && scsi_sense_key(s) == UNIT_ATTENTION &&
                     s[12] == 0x28 && s[13] == 0x00;
        if (!ua_28) {
            scsi_release_request(req);
            scsi_drop_commandblocks(dev);
            return 0;
        }
    }
    u32 flags = scsi_blacklist_flags(buffer);
    // Set before the qualifier test below, so that an empty LUN on such a device does not stop the
    // loop in scan_scsis.
    if (flags & 0x040) *sparse_lun = 1;
    // Qualifier 3 means that no unit can exist at this LUN; a first byte of 0x7F gives 3.
    if ((s8(buffer[0]) >> 5) == 3) {
        scsi_release_request(req);
        scsi_drop_commandblocks(dev);
        return 0;
    }
    // The overrides rewrite the answer itself, ahead of the code below that reads type and
    // removable bit from it.
    if (flags & 0x100) {
        buffer[0] = 0;
        buffer[1] |= 0x80;
    }
    if (flags & 0x200) {
        buffer[0] = 5;
        buffer[1] |= 0x80;
    }
    memcpy(dev->vendor, buffer + 8, 8);
    memcpy(dev->model, buffer + 16, 16);
    memcpy(dev->rev, buffer + 32, 4);
    dev->removable = (buffer[1] & 0x80) != 0;
    // Qualifier 1 means a unit could be here but is not connected; it is recorded, but offline.
    dev->online = (buffer[0] >> 5) != 1;
    dev->lockable = dev->removable;
    dev->has_cmdblocks = dev->changed = dev->busy = 0;
    dev->access_count = 0;
    int type = buffer[0] & 0x1F;
    if (type == 4 || type == 5) dev->writeable = 0;
    else if (type <= 9 || type == 13) dev->writeable = 1;
    else printk("scsi: unknown type %d\n", type);
    dev->device_blocked = 0;
    dev->device_busy = 0;
    dev->single_lun = 0;
    dev->soft_reset = (buffer[7] & 1) && (buffer[3] & 7) == 2;
    dev->random_access = type != 1;
    dev->type = s8(type);
    scsi_print_inquiry(buffer);
    // The type must be set by now, because a detect function such as sd_detect decides by it.
    for (scsi_device_template* t = scsi_devicelist; t; t = t->next)
        if (t->detect) dev->attached += t->detect(dev);
    int version = buffer[2] & 7;
    dev->scsi_level = s8(version);
    // The scale has an extra step for CCS: revision 1 gives 1, revision 1 with response format 1
    // gives 2, revision 2 gives 3 and revision 3 gives 4. Level 3 in the tag test below is
    // therefore SCSI-2.
    if (version >= 2 || (version == 1 && (buffer[3] & 0x0F) == 1)) dev->scsi_level++;
    dev->tags_enabled = dev->may_disconnect = 0;
    if (dev->scsi_level >= 3 && (buffer[7] & 2) && !(flags & 0x020)) {
        dev->tags_supported = 1;
        dev->current_tag = 0;
    }
    if (!(flags & 0x004)) dev->slow_handshake = 0;
    if (flags & 0x010) dev->single_lun = 1;
    if (flags & 0x008) {
        printk("Unlocked floptical drive.\n");
        dev->lockable = 0;
        u8 ms[MAX_COMMAND_SIZE] = {MODE_SENSE, 0, 0x2E, 0, 0x2A, 0};
        if (host->max_lun <= 8) ms[1] = u8((lun << 5) & 0xE0);
        req->cmd_len = 0;
        req->data_direction = SCSI_DATA_READ;
        scsi_wait_req(req, ms, buffer, 256, 200, 3);
    }
    scsi_release_request(req);
    scsi_drop_commandblocks(dev);

    // The probed record now stays with the host, so the next probe needs another. If there is
    // none, *spare still points to dev, and scan_scsis unlinks and frees it.
    scsi_device* next = new_spare(host);
    if (!next) {
        printk("scsi: scan_scsis_single: Cannot malloc\n");
        return 0;
    }
    // After LUN 0, scan_scsis reads that unit's level from the new spare.
    next->scsi_level = dev->scsi_level;
    link_at_end(host, next);
    *spare = next;

    // The unit is already linked; these returns only steer the LUN loop, and the first matching
    // flag wins.
    if (flags & 0x001) return 0;
    if (flags & 0x040) {
        *max_dev_lun = host->max_lun;
        *sparse_lun = 1;
        return 1;
    }
    if (flags & 0x002) {
        // The limit grows as units are found. With a host max_lun of 8 and max_scsi_luns of 32, a
        // count of 8 becomes 16, then 24, then 32.
        if (*max_dev_lun < host->max_lun) *max_dev_lun = host->max_lun;
        else if (max_scsi_luns / 2 >= *max_dev_lun) *max_dev_lun += host->max_lun;
        else *max_dev_lun = max_scsi_luns;
        return 1;
    }
    if (flags & 0x080) {
        *max_dev_lun = 5;
        return 1;
    }
    int v = buffer[2] & 7;
    if (v == 0 || (v == 1 && (buffer[3] & 0x0F) == 0)) return 0;
    return 1;
}

// Scans the whole host, or one address when single is set. The record left over after the last
// probe is taken off the list and freed.
void scan_scsis(scsi_host* host, int single, u32 channel, u32 id, u32 lun) {
    scsi_device* spare = new_spare(host);
    u8 local[256];
    u8* buffer = local;
    bool allocated = false;
    // An ISA adapter can reach only low memory by DMA, and the stack need not lie there.
    if (spare && host->isa_dma_only) {
        buffer = static_cast<u8*>(kmalloc(512, gfp_atomic | gfp_dma));
        allocated = buffer != nullptr;
    }
    if (!spare || !buffer) {
        printk("Unable to obtain scsi_result buffer\n");
    } else {
        link_at_end(host, spare);
        if (single) {
            // max_channel is the highest valid number, whereas max_id and max_lun are counts.
            if (channel <= host->max_channel && id < host->max_id && lun < host->max_lun) {
                int level = (lun >= 1 && lun <= 7) ? scsi_lun0_level(channel, id, host) : 4;
                u32 count = 0;
                int sparse = 0;
                scsi_device* before = spare;
                scan_scsis_single(channel, id, lun, level, &count, &sparse, &spare, host, buffer);
                // Only this path attaches drivers here; the full scan leaves its units detected
                // but unattached.
                if (spare != before) {
                    if (host->set_queue_depths) host->set_queue_depths(host, host->devices);
                    attach_new(before);
                }
            }
        } else {
            for (u32 ch = 0; ch <= host->max_channel; ++ch)
                for (u32 dev = 0; dev < host->max_id; ++dev) {
                    u32 tid = host->reverse_scan ? host->max_id - 1 - dev : dev;
                    if (int(tid) == host->this_id) continue;
                    u32 count = max_scsi_luns < host->max_lun ? max_scsi_luns : host->max_lun;
                    int sparse = 0, level = 3;
                    for (u32 l = 0;;) {
                        int r = scan_scsis_single(ch, tid, l, level, &count, &sparse, &spare, host, buffer);
                        if (!r && !sparse) break;
                        if (l == 0) level = (scsi_blacklist_flags(buffer) & 0x400) ? 4 : spare->scsi_level;
                        ++l;
                        // Up to level 3 the LUN has only three bits in the command block, so 7 is
                        // the last one.
                        if (l >= count || (level <= 3 && l > 7)) break;
                    }
                }
        }
    }
    if (spare) {
        // The spare is not yet linked if the DMA buffer could not be allocated.
        if (spare->next || spare->prev || host->devices == spare) unlink(host, spare);
        blk_cleanup_queue(&spare->request_queue);
        kfree(spare);
    }
    if (allocated) kfree(buffer);
    if (scsi_log(SCSI_LOG_SCAN_SHIFT, 4)) {
        printk("Host status for host %p:\n", (void*)host);
        for (scsi_device* d = host->devices; d; d = d->next) {
            printk("Device %d %p: ", d->id, (void*)d);
            for (Scsi_Cmnd* c = d->commands; c; c = c->next) printk("%p ", (void*)c);
            printk("\n");
        }
    }
}
}
