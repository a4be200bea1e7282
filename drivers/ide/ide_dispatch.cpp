// The engine of a hardware group: which drive is served next, how its first request starts,
// and the handler and timer that the next interrupt or timeout continues with.
#include <tavek/ide.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/kdev_t.h>
#include <tavek/random.h>
#include <tavek/export.h>
#include <asm/system.h>
#include <tavek/errno.h>

namespace {

// A drive's turn comes after twice its last service time, so one that held the group for long
// waits longer. Started at 1000 with a service time of 10, it is due at 1020.
unsigned long wakeup_time(const ide_drive* d) { return d->service_start + 2 * d->service_time; }

bool has_pending(ide_drive* d) { return !list_empty(&d->queue.pending); }

// The drive to serve next: not asleep, with work, the earliest sleeper or the one whose
// turn comes first; a plugged queue never wins over another drive.
ide_drive* choose_drive(hwgroup* group) {
    ide_drive* best;
repeat:
    best = nullptr;
    ide_drive* drive = group->drive;
    do {
        // A sleep of 0 means awake. Times are compared by their signed difference, which stays
        // right when jiffies wraps: with sleep at 100 and jiffies at 90 the result is -10, still
        // asleep.
        if (has_pending(drive) && (!drive->sleep || long(jiffies - drive->sleep) >= 0)) {
            if (!best)
                best = drive;
            else if (!drive->queue.plugged &&
                     ((drive->sleep && (!best->sleep || long(best->sleep - drive->sleep) > 0)) ||
                      (!best->sleep && long(wakeup_time(best) - wakeup_time(drive)) > 0)))
                best = drive;
        }
    } while ((drive = drive->next) != group->drive);
    // A drive with nice1 set may give way to another one, but not if it was served last, has just
    // woken from a sleep or needs hardly any service time.
    if (best && best->nice1 && !best->sleep && best != group->drive && best->service_time > 2) {
        long t = long(wakeup_time(best) - jiffies);
        if (t >= long(WAIT_MIN_SLEEP)) {
            // Let a drive that is about to be due go first.
            drive = best->next;
            // Say jiffies is 1000 and best has a service time of 20 and is due at 1030, so t is
            // 30. A waking drive due between 980 and 1030 makes best sleep for 20 ticks. The
            // choice is then repeated, and best drops out of it because it is asleep.
            do {
                if (!drive->sleep &&
                    long(wakeup_time(drive) - (jiffies - best->service_time)) > 0 &&
                    long((jiffies + t) - wakeup_time(drive)) > 0) {
                    ide_stall_queue(best, t < 20 ? t : 20);
                    goto repeat;
                }
            } while ((drive = drive->next) != best);
        }
    }
    return best;
}

// The subdriver's own end routine comes first, because it may keep state about the failed request
// or end special requests differently, as afloppy_end_request does.
void fail_request(ide_drive* drive, hwgroup* group) {
    if (drive->driver)
        drive->driver->end_request(0, group);
    else
        ide_end_request(0, group);
}

}  // namespace

extern "C" {

void do_ide_request(request_queue* q) {
    ide_service_hwgroup(static_cast<hwgroup*>(q->queue_data), 0);
}

// The busy flag gives the group to one caller at a time. A caller that finds it set returns at
// once, and its request stays queued until the group is served again. The loop goes on while
// requests end immediately and stops at the first one that waits for an interrupt.
void ide_service_hwgroup(hwgroup* group, int masked_irq) {
    irq_save_guard guard;
    while (!group->busy) {
        group->busy = 1;
        ide_drive* drive = choose_drive(group);
        if (!drive) {
            group->rq = nullptr;
            unsigned long sleep = 0;
            ide_drive* d = group->drive;
            do {
                if (d->sleep && (!sleep || long(sleep - d->sleep) > 0)) sleep = d->sleep;
            } while ((d = d->next) != group->drive);
            // Every drive with work is asleep, so the timer is set for the earliest one, but no
            // sooner than WAIT_MIN_SLEEP from now. busy stays set meanwhile, and sleeping marks
            // that the timer stands for a sleep and not for a command.
            if (sleep) {
                if (long(sleep - (jiffies + WAIT_MIN_SLEEP)) < 0) sleep = jiffies + WAIT_MIN_SLEEP;
                if (timer_pending(&group->timer))
                    printk("ide_set_handler: timer already active\n");
                group->sleeping = 1;
                mod_timer(&group->timer, sleep);
            } else {
                group->busy = 0;
            }
            return;
        }
        hwif* h = drive->hwif;
        if (group->hwif->sharing_irq && h != group->hwif && h->io_ports[IDE_CONTROL]) {
            // Another interface shares the line: keep its drives quiet while this one works.
            if (h->intrproc)
                h->intrproc(drive);
            else
                ide_out(h, IDE_CONTROL, drive->ctl | 2);
        }
        group->hwif = h;
        group->drive = drive;
        drive->sleep = 0;
        drive->service_start = jiffies;
        if (drive->queue.plugged) printk("%s: Huh? nuking plugged queue\n", drive->name);
        // The request stays at the head of the queue while it runs and is unlinked only when it
        // ends. That is why a request that was neither ended nor started is simply picked again by
        // the next pass.
        group->rq = request_of(drive->queue.pending.next);
        group->lost_irqs = 0;
        // The caller has already masked masked_irq, so only a different line is disabled here. The
        // nosync form does not wait for a running handler, which could be the very one calling.
        bool other_irq = masked_irq && masked_irq != h->irq;
        if (other_irq) disable_irq_nosync(h->irq);
        int startstop;
        {
            irq_save_guard::unmasked open;
            startstop = ide_start_request(drive, group->rq);
        }
        if (other_irq) enable_irq(h->irq);
        if (startstop == ide_stopped) group->busy = 0;
    }
}

int ide_start_request(ide_drive* drive, blkdev_request* rq) {
    hwif* h = drive->hwif;
    hwgroup* group = h->group;
    unsigned minor = minor_of(rq->device);
    unsigned unit = minor >> PARTN_BITS;
    unsigned long block;
    int startstop;
    // A max_failures of 0 switches this limit off.
    if (drive->max_failures && drive->failures > drive->max_failures) goto kill_rq;
    if (unit >= MAX_DRIVES) {
        printk("%s: bad device number: %s\n", h->name, kdevname(rq->device));
        goto kill_rq;
    }
    block = rq->sector;
    if ((rq->command == READ || rq->command == WRITE) &&
        (drive->media == ide_disk || drive->media == ide_floppy)) {
        const disk_partition* p = &drive->part[minor & ((1 << PARTN_BITS) - 1)];
        u32 end = rq->sector + rq->sector_count;
        // The first test catches a sum that wraps in 32 bits: sector 0xfffffff8 plus 16 gives 8.
        // Sector numbers are still relative to the partition here, so its size is the bound; its
        // start is added afterwards.
        if (end < rq->sector || end > p->sector_count) {
            unsigned part = minor & ((1 << PARTN_BITS) - 1);
            printk("%s%c: bad access: block=%ld, count=%ld\n", drive->name,
                   part ? char('0' + part) : ' ', long(rq->sector), long(rq->sector_count));
            goto kill_rq;
        }
        block += p->start_sector + drive->sector_offset;
    }
    if (block == 0 && drive->remap_sector0 == 1) block = 1;
    // Selecting has to come before the wait, since the status register answers for the selected
    // drive.
    ide_select_drive(drive);
    if (ide_wait_stat(&startstop, drive, drive->ready_stat, BUSY_STAT | DRQ_STAT, WAIT_READY)) {
        printk("%s: drive not ready for command\n", drive->name);
        return startstop;
    }
    // Pending special work goes first. The request is left in the queue, so when ide_do_special
    // returns ide_stopped, the service loop comes back to it with one flag fewer.
    if (drive->special & SPECIAL_ALL) return ide_do_special(drive);
    if (rq->command == IDE_DRIVE_CMD || rq->command == IDE_DRIVE_TASK ||
        rq->command == IDE_DRIVE_TASKFILE)
        return ide_execute_drive_cmd(drive, rq);
    if (drive->driver) return drive->driver->do_request(drive, rq, block);
    printk("%s: media type %d not supported\n", drive->name, drive->media);
kill_rq:
    fail_request(drive, group);
    return ide_stopped;
}

int ide_do_special(ide_drive* drive) {
    if (drive->special & SPECIAL_SET_TUNE) {
        drive->special &= ~SPECIAL_SET_TUNE;
        if (drive->hwif->tuneproc) drive->hwif->tuneproc(drive, drive->tune_req);
    } else if (drive->driver) {
        return drive->driver->special(drive);
    } else if (drive->special & SPECIAL_ALL) {
        printk("%s: bad special flag: 0x%02x\n", drive->name, drive->special >> 24);
        // The flags are cleared although nothing was done, otherwise the service loop would come
        // back here for ever.
        drive->special &= ~SPECIAL_ALL;
    }
    return ide_stopped;
}

// Has to be called before the register write that can raise the interrupt. Handler, expiry and
// timer change with interrupts off, so neither an interrupt nor a timeout on this CPU sees half of
// the change.
void ide_set_handler(ide_drive* drive, ide_handler_fn handler, unsigned long timeout,
                     ide_expiry_fn expiry) {
    hwgroup* group = drive_group(drive);
    irq_save_guard guard;
    if (group->handler)
        printk("%s: ide_set_handler: handler not null; old=%p, new=%p\n", drive->name,
               reinterpret_cast<void*>(group->handler), reinterpret_cast<void*>(handler));
    group->handler = handler;
    group->expiry = expiry;
    mod_timer(&group->timer, jiffies + timeout);
}

// The other task registers must be loaded before the call. The command register is written last
// because that write starts the drive, and by then the handler is armed.
void ide_cmd(ide_drive* drive, u8 command, u8 nsect, ide_handler_fn handler) {
    hwif* h = drive->hwif;
    ide_set_handler(drive, handler, WAIT_CMD, nullptr);
    if (h->io_ports[IDE_CONTROL]) ide_out(h, IDE_CONTROL, drive->ctl);
    if (h->maskproc) h->maskproc(drive, 0);
    ide_out(h, IDE_NSECTOR, nsect);
    ide_out(h, IDE_COMMAND, command);
}

void ide_end_request(int uptodate, hwgroup* group) {
    ide_drive* drive = group->drive;
    irq_save_guard guard;
    blkdev_request* rq = group->rq;
    if (!rq) return;
    if (drive->state == 1 && drive->retry_pio <= 3) {
        drive->state = 0;
        if (group->hwif->dmaproc) group->hwif->dmaproc(ide_dma_on, drive);
    }
    // The result is nonzero while buffers remain, and then the request stays current, which the
    // floppy's buffer routines rely on. When none remain, it is unlinked and group->rq cleared
    // before the last call, since that wakes a waiter whose stack may hold the request.
    if (!end_that_request_first(rq, uptodate, drive->name)) {
        // A special request has no buffers to carry the failure: its waiter reads errors.
        if (!uptodate) rq->errors = 1;
        add_blkdev_randomness(major_of(rq->device));
        list_del(&rq->link);
        group->rq = nullptr;
        end_that_request_last(rq);
    }
}

void restart_request(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    {
        irq_save_guard guard;
        group->handler = nullptr;
        del_timer(&group->timer);
    }
    if (group->rq) ide_start_request(drive, group->rq);
}

// Only notes the time until which choose_drive passes the drive over; a command already running is
// not touched.
void ide_stall_queue(ide_drive* drive, unsigned long timeout) {
    if (timeout > WAIT_WORSTCASE) timeout = WAIT_WORSTCASE;
    drive->sleep = timeout + jiffies;
}

int drive_is_ready(ide_drive* drive) {
    if (drive->waiting_for_dma && drive->hwif->dmaproc)
        return drive->hwif->dmaproc(ide_dma_test_irq, drive);
    // Reading the status register acknowledges the drive's interrupt.
    return (ide_status(drive) & BUSY_STAT) ? 0 : 1;
}

// Returns 0 with interrupts still off, so that the group cannot become busy again before the
// caller acts; the caller has to turn them on. On -EBUSY they are already on. Each pass opens them
// briefly to let the running command finish.
int ide_spin_wait_hwgroup(ide_drive* drive) {
    hwgroup* group = drive_group(drive);
    unsigned long timeout = jiffies + 300;
    __cli();
    while (group->busy) {
        __sti();
        if (time_after(jiffies, timeout)) {
            printk("%s: channel busy\n", drive->name);
            return -EBUSY;
        }
        __cli();
    }
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(ide_set_handler);
EXPORT_SYMBOL(ide_end_request);
EXPORT_SYMBOL(ide_stall_queue);
