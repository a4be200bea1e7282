// Start-up of the mid-layer, its boot options, its shut-down and the status dump.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/interrupt.h>
#include <tavek/kdev_t.h>

namespace {

char* scsihosts;

bool one_number(char* text, int* value) {
    char* p = text;
    return get_option(&p, value) == 1 && !*p;
}

}  // namespace

extern "C" {

int __init scsi_logging_setup(char* text) {
    int n;
    if (!one_number(text, &n)) {
        printk("<6>scsi_logging_setup : usage scsi_logging_level=n (n should be 0 or non-zero)\n");
        return 0;
    }
    scsi_logging_level = n ? ~0u : 0;
    return 1;
}
BOOT_OPTION(26, "scsi_logging=", scsi_logging_setup);

int __init scsi_luns_setup(char* text) {
    int n;
    if (!one_number(text, &n)) {
        printk("scsi_luns_setup : usage max_scsi_luns=n (n should be between 1 and 2^32-1)\n");
        return 0;
    }
    max_scsi_luns = u32(n);
    return 1;
}
BOOT_OPTION(28, "max_scsi_luns=", scsi_luns_setup);

int __init scsihosts_setup(char* text) {
    scsihosts = text;
    return 1;
}
BOOT_OPTION(27, "scsihosts=", scsihosts_setup);

int scsi_init() {
    printk("<6>SCSI subsystem driver Revision: 1.00\n");
    if (scsi_init_dma_pool()) return 1;
    if (int e = scsi_proc_setup()) return e;
    if (scsihosts) {
        printk("<6>scsi: host order: %s\n", scsihosts);
        scsi_host_no_parse(scsihosts);
    }
    init_bh(SCSI_BH, scsi_bottom_half);
    return 0;
}

void scsi_exit() {
    remove_bh(SCSI_BH);
    scsi_host_names_free();
    scsi_proc_teardown();
    resize_dma_pool();
}

void scsi_status_dump(int) {
    printk("<6>Dump of scsi host parameters:\n");
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        printk("<6> %d %d %d : %d %d\n", h->host_failed, h->host_busy, h->host_active,
               h->host_blocked, h->host_self_blocked);
    printk("<6>\n\n");
    printk("<6>Dump of scsi command parameters:\n");
    int i = 0;
    for (scsi_host* h = scsi_hostlist; h; h = h->next) {
        printk("<6>h:c:t:l (dev sect nsect cnumsec sg) (ret all flg) (to/cmd to ito) cmd snse result\n");
        scsi_for_each_command(h, [&i, h](scsi_device*, Scsi_Cmnd* c) {
            printk("<6>(%3d) %2d:%1d:%2d:%2d (%6s %4ld %4ld %4ld %4x %1d) (%1d %1d 0x%2x) (%4d %4d %4d) "
                   "0x%2.2x 0x%2.2x 0x%8.8x\n",
                   i++, h->host_no, c->channel, c->target, c->lun, kdevname(c->request.device),
                   long(c->request.sector), long(c->request.sector_count),
                   long(c->request.current_sectors), c->request.status, c->use_sg, c->retries,
                   c->allowed, c->flags, c->timeout_per_command, c->timeout, c->timeout_stage,
                   c->cmnd[0], c->sense_buffer[2], c->result);
        });
    }
    scsi_for_each_device([](scsi_host*, scsi_device*) {
        printk("<6>Dump of pending block device requests\n");
        for (int major = 0; major <= 254; ++major) {
            request_queue* q = blk_dev[major].queue ? blk_dev[major].queue(make_dev(major, 0)) : &blk_dev[major].default_queue;
            if (!q || !q->request_handler || list_empty(&q->pending)) continue;
            printk("<6>%d: ", major);
            for (list_link* l = q->pending.next; l != &q->pending; l = l->next) {
                blkdev_request* r = request_of(l);
                printk("(%s %d %ld %ld %ld) ", kdevname(r->device), r->command, long(r->sector),
                       long(r->sector_count), long(r->current_sectors));
            }
            printk("\n");
        }
    });
}
}
