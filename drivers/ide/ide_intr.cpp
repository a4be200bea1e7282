// The group's interrupt handler and its timer: the armed handler continues the command, a
// missing interrupt is noticed and recovered from, and stray interrupts are counted.
#include <tavek/ide.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <asm/system.h>

namespace {
// Drives a hardware group's current command forward, from the interrupt or, if that fails to come,
// from the timer. Both take the armed handler out of the group before running it, and a handler
// that wants another interrupt arms itself again and does not return ide_stopped. The busy flag is
// held while a command is under way; once it is cleared, ide_service_hwgroup can start the next
// one. Interrupts that no handler expects are only counted and, now and then, printed.
constinit unsigned long unexpected_count = 0;
constinit unsigned long unexpected_last = 0;

// Counts this lost interrupt: the count starts again whenever the request moved data since the
// last one, so a drive that never interrupts still finishes a long transfer.
u32 lost_irq_without_progress(hwgroup* group) {
    // Remaining counts of 8, 8 and 4 at three lost interrupts return 1, 2 and 1.
    u32 left = group->rq ? group->rq->sector_count : 0;
    if (!group->lost_irqs || left != group->lost_irq_left) {
        group->lost_irqs = 0;
        group->lost_irq_left = left;
    }
    return ++group->lost_irqs;
}
}  // namespace

extern "C" {

void ide_unexpected_intr(int irq, hwgroup* group) {
    hwif* h = group->hwif;
    // The interfaces form a ring, so the walk ends on coming back to the first. Reading the status
    // also clears an interrupt pending at the drive.
    do {
        if (h->irq == irq) {
            u8 stat = ide_in(h, IDE_STATUS);
            if (!ide_ok_stat(stat, READY_STAT, BAD_STAT)) {
                ++unexpected_count;
                // Every bad status is counted, but a message appears at most about once a second.
                if (time_after(jiffies, unexpected_last + HZ)) {
                    unexpected_last = jiffies;
                    printk("%s%s: unexpected interrupt, status=0x%02x, count=%ld\n", h->name,
                           h->next == group->hwif ? "" : "(?)", stat, long(unexpected_count));
                }
            }
        }
    } while ((h = h->next) != group->hwif);
}

void ide_intr(int irq, void* dev_id, exception_frame*) {
    hwgroup* group = static_cast<hwgroup*>(dev_id);
    irq_save_guard guard;
    hwif* h = group->hwif;
    // On a shared line, an acknowledge routine returning 0 means this interface did not interrupt.
    if (h->hw.ack_intr && !h->hw.ack_intr(h)) return;
    ide_handler_fn handler = group->handler;
    // During polling the handler belongs to the timer, so an interrupt must not run it.
    if (!handler || group->poll_timeout) {
        ide_unexpected_intr(irq, group);
        return;
    }
    ide_drive* drive = group->drive;
    if (!drive) return;
    // The handler and timer stay armed, so the real interrupt or the timeout can still finish the
    // command.
    if (!drive_is_ready(drive)) return;
    if (!group->busy) {
        group->busy = 1;
        printk("%s: ide_intr: hwgroup->busy was 0 ??\n", drive->name);
    }
    // Cleared before the call: clearing it afterwards would wipe out a handler armed by the call
    // itself.
    group->handler = nullptr;
    del_timer(&group->timer);
    int startstop;
    if (drive->unmask) {
        irq_save_guard::unmasked open;
        startstop = handler(drive);
    } else {
        startstop = handler(drive);
    }
    drive->service_time = jiffies - drive->service_start;
    if (startstop == ide_stopped) {
        // A stopped command must leave no handler behind. If one is there, busy stays set and no
        // new command is started over it.
        if (!group->handler) {
            group->busy = 0;
            ide_service_hwgroup(group, h->irq);
        } else {
            printk("%s: ide_intr: huh? expected NULL handler on exit\n", drive->name);
        }
    }
}

void ide_timer_expiry(unsigned long data) {
    hwgroup* group = reinterpret_cast<hwgroup*>(data);
    {
        irq_save_guard guard;
        del_timer(&group->timer);
        ide_handler_fn handler = group->handler;
        if (!handler) {
            // A sleep ended, or the interrupt won the race.
            if (group->sleeping) {
                group->sleeping = 0;
                group->busy = 0;
            }
        } else if (!group->drive) {
            printk("ide_timer_expiry: hwgroup->drive was NULL\n");
            group->handler = nullptr;
        } else {
            ide_drive* drive = group->drive;
            if (!group->busy) {
                group->busy = 1;
                printk("%s: ide_timer_expiry: hwgroup->busy was 0 ??\n", drive->name);
            }
            // The expiry routine may ask for more time: a nonzero answer restarts the timer and
            // leaves the handler armed.
            if (ide_expiry_fn expiry = group->expiry) {
                if (unsigned long wait = expiry(drive)) {
                    mod_timer(&group->timer, jiffies + wait);
                    return;
                }
            }
            group->handler = nullptr;
            hwif* h = group->hwif;
            // Keeps ide_intr from coming in on this line while the handler runs from the timer.
            disable_irq(h->irq);
            int startstop;
            // For a polled command the timer is the normal way forward, not a sign of trouble.
            if (group->poll_timeout) {
                startstop = handler(drive);
            } else if (drive_is_ready(drive)) {
                if (drive->waiting_for_dma && h->dmaproc) h->dmaproc(ide_dma_lostirq, drive);
                // The drive is ready but ide_intr never handled its interrupt, so the acknowledge
                // is done here.
                if (h->hw.ack_intr) h->hw.ack_intr(h);
                printk("%s: lost interrupt\n", drive->name);
                if (lost_irq_without_progress(group) > IDE_MAX_LOST_IRQS)
                    // A handler that re-arms without moving data would wait for ever.
                    startstop = ide_error(drive, "lost interrupt", ide_in(h, IDE_STATUS));
                else
                    startstop = handler(drive);
            } else if (drive->waiting_for_dma) {
                ide_dma_timeout_retry(drive);
                startstop = ide_stopped;
            } else {
                startstop = ide_error(drive, "irq timeout", ide_in(h, IDE_STATUS));
            }
            drive->service_time = jiffies - drive->service_start;
            enable_irq(h->irq);
            // The handler may have let interrupts in; busy is to be cleared with them masked.
            guard.mask_again();
            if (startstop == ide_stopped) group->busy = 0;
        }
    }
    // Runs after the guard's scope has ended, and also when there was no handler, so that waiting
    // requests get their turn.
    ide_service_hwgroup(group, 0);
}

}  // extern "C"
