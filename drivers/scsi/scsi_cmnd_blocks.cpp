// Command blocks of a device: built once an upper driver attached it, taken for every
// command, given back when the command's request has ended.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <asm/system.h>

extern "C" {
// Manages a device's list of preallocated Scsi_Cmnd blocks. Building fills the list up to the
// queue depth, allocation turns a free block busy and raises the active counts of device and host,
// and release reverses that and wakes the waiters. The list and the block states are changed with
// interrupts masked. Dropping frees the blocks whatever their state, so none may be in use by
// then.
u32 scsi_logging_level;
// Command length by opcode group, the top three bits: 0x28 >> 5 is 1, which gives 10 bytes.
const u8 scsi_command_size[8] = {6, 10, 10, 12, 16, 12, 10, 10};

// Returns null if nothing is free and wait is 0, or if a signal ends an interruptible wait. With
// wait set it may sleep.
Scsi_Cmnd* scsi_allocate_device(scsi_device* dev, int wait, int interruptible) {
    if (!dev) panic("No device passed to scsi_allocate_device().\n");
    irq_save_guard guard;
    Scsi_Cmnd* found = nullptr;
    for (;;) {
        found = nullptr;
        bool blocked = dev->device_blocked;
        // On a single_lun device, a command active on another LUN of the same target blocks this
        // one even if it has free blocks.
        if (!blocked && dev->single_lun) {
            for (scsi_device* d = dev->host->devices; d; d = d->next)
                if (d != dev && d->channel == dev->channel && d->id == dev->id &&
                    d->device_active)
                    blocked = true;
        }
        if (!blocked)
            for (Scsi_Cmnd* c = dev->commands; c; c = c->next)
                if (c->request.status == RQ_SCSI_FREE) {
                    found = c;
                    break;
                }
        if (found) break;
        if (!wait) return nullptr;
        wait_queue_entry entry;
        init_waitqueue_entry(&entry, current);
        // Queued and marked sleeping while interrupts are still masked, so a release arriving just
        // before schedule() is not missed.
        add_wait_queue(&dev->cmd_wait, &entry);
        set_current_state(interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        {
            // The sleep needs interrupts open, or the completion that frees a block could not come
            // in.
            irq_save_guard::unmasked open;
            schedule();
        }
        remove_wait_queue(&dev->cmd_wait, &entry);
        set_current_state(TASK_RUNNING);
        if (interruptible && current->signal_pending) return nullptr;
    }
    Scsi_Cmnd* c = found;
    // Claimed under the same masking that found it, so no second caller can pick this block.
    c->request.status = RQ_SCSI_BUSY;
    c->request.waiter = nullptr;
    __atomic_add_fetch(&dev->host->host_active, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&dev->device_active, 1, __ATOMIC_RELAXED);
    c->buffer = nullptr;
    c->bufflen = 0;
    c->request_buffer = nullptr;
    c->request_bufflen = 0;
    c->use_sg = c->saved_use_sg = 0;
    c->transfer_size = 0;
    c->cmd_len = 0;
    c->data_direction = SCSI_DATA_UNKNOWN;
    c->sreq = nullptr;
    c->magic = SCSI_CMND_MAGIC;
    c->result = 0;
    c->underflow = c->saved_underflow = 0;
    c->residual = 0;
    c->state = SCSI_STATE_INITIALIZING;
    c->owner = SCSI_OWNER_HIGHLEVEL;
    {
        irq_save_guard::unmasked open;
        if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 5))
            printk("Activating command for device %d (%d)\n", c->target, dev->host->host_active);
    }
    return c;
}

void scsi_release_command_only(Scsi_Cmnd* cmd) {
    scsi_device* dev = cmd->device;
    scsi_host* host = cmd->host;
    {
        irq_save_guard guard;
        cmd->state = SCSI_STATE_UNUSED;
        cmd->request.status = RQ_SCSI_FREE;
        cmd->owner = SCSI_OWNER_NOBODY;
        __atomic_sub_fetch(&host->host_active, 1, __ATOMIC_RELAXED);
        __atomic_sub_fetch(&dev->device_active, 1, __ATOMIC_RELAXED);
        if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 5))
            printk("Deactivating command for device %d (active=%d, failed=%d)\n", cmd->target,
                   host->host_active, host->host_failed);
        if (host->host_failed && scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
            printk("Error handler thread %d %d\n", host->in_recovery, host->eh_active);
        // During recovery the error handler may start once all commands still busy have failed,
        // that is host_busy equals host_failed.
        if (host->in_recovery && !host->eh_active && host->host_busy == host->host_failed &&
            host->eh_wait) {
            if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
                printk("Waking error handler thread (%d)\n", host->eh_wait->count);
            up(host->eh_wait);
        }
    }
    // Each waiter searches again from the top, so those that find nothing simply go back to sleep.
    wake_up_all(&dev->cmd_wait);
}

void scsi_release_command(Scsi_Cmnd* cmd) {
    // Fetched first, because the block may belong to a new command as soon as it is released.
    scsi_device* dev = cmd->device;
    scsi_release_command_only(cmd);
    scsi_restart_queue(&dev->request_queue, nullptr);
}

void scsi_build_commandblocks(scsi_device* dev) {
    scsi_host* host = dev->host;
    irq_save_guard guard;
    // Depth 0 asks for the host's default. The cast keeps the low 8 bits, so 256 would become 0
    // and then 1.
    if (dev->queue_depth == 0) {
        dev->queue_depth = u8(host->commands_per_lun);
        if (dev->queue_depth == 0) dev->queue_depth = 1;
    }
    // An existing list is forgotten here, not freed; drop it before building again.
    dev->commands = nullptr;
    int k = 0;
    for (; k < dev->queue_depth; ++k) {
        auto* c = static_cast<Scsi_Cmnd*>(
            kmalloc(sizeof(Scsi_Cmnd), gfp_atomic | (host->isa_dma_only ? gfp_dma : 0)));
        if (!c) break;
        memset(c, 0, sizeof *c);
        c->host = host;
        c->device = dev;
        c->target = dev->id;
        c->lun = dev->lun;
        c->channel = dev->channel;
        c->request.status = RQ_SCSI_FREE;
        init_timer(&c->eh_timer);
        c->next = dev->commands;
        dev->commands = c;
        c->owner = SCSI_OWNER_NOBODY;
        c->state = SCSI_STATE_UNUSED;
    }
    // A shortage lowers the depth to what was obtained: wanting 8 and getting 3 leaves depth 3 and
    // a usable device, getting none clears has_cmdblocks.
    if (k < dev->queue_depth) {
        printk("<4>scsi_build_commandblocks: want=%d, space for=%d blocks\n", dev->queue_depth, k);
        dev->queue_depth = u8(k);
        dev->has_cmdblocks = k != 0;
    } else {
        dev->has_cmdblocks = 1;
    }
}

void scsi_drop_commandblocks(scsi_device* dev) {
    irq_save_guard guard;
    for (Scsi_Cmnd* c = dev->commands; c;) {
        Scsi_Cmnd* next = c->next;
        kfree(c);
        c = next;
    }
    dev->commands = nullptr;
    dev->has_cmdblocks = 0;
    // Zero makes a later build start from the host's default again.
    dev->queue_depth = 0;
}
}
