// The device request queue: the only place where a request becomes a command and goes to
// the host, and the restart that feeds starved devices when a command block comes back.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/interrupt.h>
#include <asm/system.h>

namespace {

// A can_queue of 0 or less means no limit. With can_queue 4, the host is full once host_busy
// reaches 4; either blocked flag makes it full at any count.
bool host_full(const scsi_host* h) {
    return (h->can_queue > 0 && h->host_busy >= h->can_queue) || h->host_blocked ||
           h->host_self_blocked;
}

// Command 4 marks a request whose special field points to a Scsi_Cmnd or a scsi_request;
// scsi_request_routine tells them apart by the magic in the first word. Insertion and handler run
// under one guard, so nothing on this processor can slip in between.
void scsi_queue_special(request_queue* q, blkdev_request* rq, void* what, int at_head) {
    rq->command = 4;
    rq->special = what;
    rq->queue = nullptr;
    rq->segments = 0;
    rq->elevator_sequence = 0;
    irq_save_guard guard;
    if (at_head) list_add(&rq->link, &q->pending);
    else list_add_tail(&rq->link, &q->pending);
    q->request_handler(q);
}

// The device flag says who waits, and the host flag lets scsi_restart_queue skip its walk when
// nobody does. Callers set it only for a device with no command out, which has no completion of
// its own to restart it.
void mark_starved(scsi_device* dev) {
    dev->starved = 1;
    dev->host->device_starved = 1;
}

}  // namespace

extern "C" {

int scsi_init_device_queue(scsi_device* dev, scsi_host* host) {
    request_queue* q = &dev->request_queue;
    if (int error = blk_init_queue(q, scsi_request_routine)) return error;
    // The routine unlinks a request before dispatching it, so the head of the list is never one in
    // progress and the block layer may still merge into it.
    blk_queue_headactive(q, 0);
    // The handler finds its device through this pointer and panics without it.
    q->queue_data = dev;
    (void)host;
    return 0;
}

int scsi_queue_special_cmd(Scsi_Cmnd* cmd, int at_head) {
    scsi_queue_special(&cmd->device->request_queue, &cmd->request, cmd, at_head);
    return 0;
}

int scsi_queue_special_req(scsi_request* req, int at_head) {
    scsi_queue_special(&req->device->request_queue, &req->request, req, at_head);
    return 0;
}

void scsi_request_routine(request_queue* q) {
    auto* dev = static_cast<scsi_device*>(q->queue_data);
    if (!dev) panic("Missing device");
    scsi_host* host = dev->host;
    irq_save_guard guard;
    for (;;) {
        // Tested again on each turn, because interrupts are open during dispatch and any of these
        // may have changed meanwhile.
        if (host->in_recovery || q->plugged || dev->device_blocked) return;
        if (host_full(host)) {
            if (dev->device_busy == 0) mark_starved(dev);
            return;
        }
        dev->starved = 0;
        if (dev->was_reset) {
            // Cleared before the ioctl, which can bring control back into this queue; otherwise
            // the same reset would be handled again. The loop then starts over, since the state
            // may have changed while interrupts were open.
            dev->was_reset = 0;
            if (dev->removable && !in_interrupt()) {
                {
                    irq_save_guard::unmasked open;
                    scsi_ioctl(dev, 0x5380, nullptr);
                }
                continue;
            }
        }
        if (list_empty(&q->pending)) return;
        blkdev_request* rq = request_of(q->pending.next);
        Scsi_Cmnd* cmd = nullptr;
        scsi_request* sreq = nullptr;
        if (rq->command == 4) {
            auto* magic = static_cast<const u32*>(rq->special);
            if (*magic == SCSI_REQ_MAGIC) {
                sreq = static_cast<scsi_request*>(rq->special);
                cmd = scsi_allocate_device(dev, 0, 0);
                // The request is still linked at this point, so leaving without a command block
                // loses nothing; a later run finds it at the head.
                if (!cmd) return;
                scsi_init_cmd_from_req(cmd, sreq);
            } else {
                cmd = static_cast<Scsi_Cmnd*>(rq->special);
            }
        } else {
            if (!scsi_request_template(rq)) panic("Unable to find device associated with request");
            // A command put back by the DMA path below or by scsi_restart_queue still owns its
            // block, so no second one is allocated.
            if (rq->special) {
                cmd = static_cast<Scsi_Cmnd*>(rq->special);
                scsi_recount_segments(cmd);
            } else {
                cmd = scsi_allocate_device(dev, 0, 0);
                if (!cmd) return;
            }
        }
        // Both counts rise before interrupts open, so a nested run sees the slot as taken.
        host->host_busy++;
        dev->device_busy++;
        list_del(&rq->link);
        // An ordinary block request is copied into the command and released, after which only
        // cmd->request may be used. Requests embedded in a command or a scsi_request are not the
        // block layer's to take back.
        if (rq != &cmd->request && !(sreq && rq == &sreq->request)) {
            cmd->request = *rq;
            blkdev_release_request(rq);
        }
        {
            irq_save_guard::unmasked open;
            if (cmd->request.command != 4) {
                if (!dev->init_io(cmd)) {
                    // Out of DMA memory: the command waits at the head until a command of
                    // the host gives some back.
                    irq_save_guard again;
                    host->host_busy--;
                    dev->device_busy--;
                    if (dev->device_busy == 0) mark_starved(dev);
                    // Lets the next run recognise the command and reuse its block.
                    cmd->request.special = cmd;
                    list_add(&cmd->request.link, &q->pending);
                    return;
                }
                scsi_device_template* t = scsi_request_template(&cmd->request);
                if (!t->init_command(cmd)) {
                    scsi_free_io_buffers(cmd);
                    // The upper driver refused the command, so all its sectors are ended as
                    // failed. As the full sector count is passed, no remainder is possible.
                    if (scsi_end_request_sectors(cmd, 0, int(cmd->request.sector_count), 0, 0))
                        panic("Should not have leftover blocks\n");
                    irq_save_guard again;
                    host->host_busy--;
                    dev->device_busy--;
                    continue;
                }
            }
            scsi_init_cmd_recovery(cmd);
            scsi_dispatch_cmnd(cmd);
        }
    }
}

// A non-null cmd is put back at the head, ahead of newer requests. The device's own queue runs
// first, then its neighbours on a single_lun device that has gone idle, then the starved devices.
void scsi_restart_queue(request_queue* q, Scsi_Cmnd* cmd) {
    auto* dev = static_cast<scsi_device*>(q->queue_data);
    scsi_host* host = dev->host;
    irq_save_guard guard;
    if (cmd) {
        cmd->request.special = cmd;
        list_add(&cmd->request.link, &q->pending);
    }
    q->request_handler(q);
    if (dev->single_lun && list_empty(&q->pending) && dev->device_busy == 0) {
        for (scsi_device* d = host->devices; d; d = d->next) {
            if (host_full(host) || d->device_blocked) break;
            d->request_queue.request_handler(&d->request_queue);
        }
    }
    if (host->device_starved) {
        // The host flag falls only after a complete walk that met no starved device. If A and B
        // starve and A takes the last slot, the walk stops at B and the flag stays for the next
        // restart.
        bool found = false, reached_end = true;
        for (scsi_device* d = host->devices; d; d = d->next) {
            if (host_full(host)) {
                reached_end = false;
                break;
            }
            if (d->device_blocked || !d->starved) continue;
            d->request_queue.request_handler(&d->request_queue);
            found = true;
        }
        if (reached_end && !found) host->device_starved = 0;
    }
}

void scsi_block_requests(scsi_host* host) { host->host_self_blocked = 1; }

// Requests queued during the block were left on their lists, so each device's queue must be run
// once the flag is down.
void scsi_unblock_requests(scsi_host* host) {
    host->host_self_blocked = 0;
    for (scsi_device* d = host->devices; d; d = d->next) scsi_restart_queue(&d->request_queue, nullptr);
}

void scsi_report_bus_reset(scsi_host* host, int channel) {
    for (scsi_device* d = host->devices; d; d = d->next)
        if (d->channel == u32(channel)) {
            // Picked up by scsi_request_routine on the device's next run.
            d->was_reset = 1;
            d->expecting_cc_ua = 1;
        }
}

void scsi_register_blocked_host(scsi_host*) {}
void scsi_deregister_blocked_host(scsi_host*) {}

// The first match wins, and the newest driver is looked at first. A range counts only when both
// its ends are nonzero. Null means no driver owns the major, which scsi_request_routine treats as
// fatal.
scsi_device_template* scsi_request_template(blkdev_request* req) {
    unsigned major = unsigned(major_of(req->device));
    for (scsi_device_template* t = scsi_devicelist; t; t = t->next) {
        if (t->blk && t->major == major) return t;
        if (t->min_major && t->max_major && major >= t->min_major && major <= t->max_major)
            return t;
    }
    return nullptr;
}
}
