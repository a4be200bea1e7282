// Any ATA command as a complete register image: writing the task-file registers, the handler
// that matches the command's data phase, and running it as a special request.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/export.h>

namespace {

// Turns a register image into a running ATA command. classify looks up the prehandler, handler and
// type for the command byte; ide_cmd_type_parser stores the first two in the task and returns the
// type. ide_raw_taskfile then wraps the task in a request and waits for it, and ide_wait_taskfile
// does all of this from bare register arrays. On the issuing side do_taskfile and do_rw_taskfile
// load the registers and arm the handler before they write the command register, which starts the
// drive.
struct command_class {
    ide_prehandler_fn pre;
    ide_handler_fn handler;
    int type;
};

// The command byte alone decides in most cases, but 0xef and 0xb0 also depend on the feature
// register, so that must be filled in first.
command_class classify(const u8* regs) {
    u8 cmd = regs[TF_COMMAND];
    switch (cmd) {
    case 0x00: return {nullptr, nullptr, IDE_CMD_NODATA};
    case 0x03: case 0x27: case 0x37: case 0x40: case 0x42: case 0x70: case 0x90: case 0x94:
    case 0x98: case 0x99: case 0xc0: case 0xda: case 0xde: case 0xdf: case 0xe0: case 0xe3:
    case 0xe5: case 0xe6: case 0xe7: case 0xea: case 0xed: case 0xf0: case 0xf3: case 0xf5:
    case 0xf8: case 0xf9: case 0xfb:
        return {nullptr, task_no_data_intr, IDE_CMD_NODATA};
    case 0xef:
        // Feature 3 gets its own type so that a change of transfer mode can be told from the other
        // features.
        return {nullptr, task_no_data_intr,
                regs[TF_FEATURE] == 3 ? IDE_CMD_SET_XFER : IDE_CMD_NODATA};
    case 0x10: return {nullptr, recal_intr, IDE_CMD_NODATA};
    case 0x91: return {nullptr, set_geometry_intr, IDE_CMD_NODATA};
    case 0xc6: return {nullptr, set_multmode_intr, IDE_CMD_NODATA};
    case 0x20: case 0x87: case 0xa1: case 0xe4: case 0xec:
        return {nullptr, task_in_intr, IDE_CMD_IN};
    // The type is invalid but a handler is still given, as for 0x29, 0x34 and 0x39:
    // ide_handler_parser returns it while ide_cmd_type_parser reports the command as invalid.
    case 0x24: return {nullptr, task_in_intr, IDE_CMD_INVALID};
    case 0xc4: return {nullptr, task_mulin_intr, IDE_CMD_IN};
    case 0x29: return {nullptr, task_mulin_intr, IDE_CMD_INVALID};
    case 0x30: case 0x38: case 0x3c: case 0x92: case 0xe8:
        return {pre_task_out_intr, task_out_intr, IDE_CMD_RAW_WRITE};
    case 0x34: return {nullptr, task_out_intr, IDE_CMD_INVALID};
    case 0xf1: case 0xf2: case 0xf4: case 0xf6:
        return {nullptr, task_out_intr, IDE_CMD_OUT};
    case 0xc5: case 0xcd: return {pre_task_out_intr, task_mulout_intr, IDE_CMD_RAW_WRITE};
    case 0x39: return {pre_task_out_intr, task_mulout_intr, IDE_CMD_INVALID};
    case 0xb0:
        // The data direction depends on the feature: 0xd0, 0xd1 and 0xd5 read, 0xd6 writes and
        // needs the prehandler, and the rest move nothing.
        switch (regs[TF_FEATURE]) {
        case 0xd0: case 0xd1: case 0xd5: return {nullptr, task_in_intr, IDE_CMD_IN};
        case 0xd6: return {pre_task_out_intr, task_out_intr, IDE_CMD_OUT};
        default: return {nullptr, task_no_data_intr, IDE_CMD_NODATA};
        }
    default: return {nullptr, nullptr, IDE_CMD_INVALID};
    }
}

void write_registers(ide_drive* drive, const u8* regs, const u8* hob, ide_handler_fn handler) {
    hwif* h = drive->hwif;
    if (handler != task_mulout_intr) {
        if (h->io_ports[IDE_CONTROL]) ide_out(h, IDE_CONTROL, drive->ctl);
        if (h->maskproc) h->maskproc(drive, 0);
    }
    // For 48-bit addressing each register takes two bytes in turn, the high-order one first.
    // Writing them in the other order would exchange the halves: a count of 256 is sent as 1 and
    // then 0.
    if (ide_id_lba48(drive->id) && drive->addressing == 1) {
        ide_out(h, IDE_FEATURE, hob[TF_FEATURE]);
        ide_out(h, IDE_NSECTOR, hob[TF_NSECTOR]);
        ide_out(h, IDE_SECTOR, hob[TF_SECTOR]);
        ide_out(h, IDE_LCYL, hob[TF_LCYL]);
        ide_out(h, IDE_HCYL, hob[TF_HCYL]);
    }
    ide_out(h, IDE_FEATURE, regs[TF_FEATURE]);
    ide_out(h, IDE_NSECTOR, regs[TF_NSECTOR]);
    ide_out(h, IDE_SECTOR, regs[TF_SECTOR]);
    ide_out(h, IDE_LCYL, regs[TF_LCYL]);
    ide_out(h, IDE_HCYL, regs[TF_HCYL]);
    // Bit 4 selects the drive and comes from drive->select, not from the caller: 0xf5 is masked to
    // 0xe5 before the drive's own bits are added. With addressing set the low four bits are
    // cleared as well, giving 0xe0.
    u8 sel = regs[TF_SELECT] & (drive->addressing ? 0xe0 : 0xef);
    ide_out(h, IDE_SELECT, sel | drive->select);
}

void start_without_handler(ide_drive* drive, u8 cmd) {
    hwif* h = drive->hwif;
    // The command byte only chooses the direction here: 0xca and 0x35 write, anything else reads.
    if (drive->using_dma && h->dmaproc)
        h->dmaproc((cmd == 0xca || cmd == 0x35) ? ide_dma_write : ide_dma_read, drive);
}

}  // namespace

extern "C" {

void do_taskfile(ide_drive* drive, const u8* regs, const u8* hob, ide_handler_fn handler) {
    write_registers(drive, regs, hob, handler);
    if (handler) {
        // Armed before the command is written, because the drive may interrupt as soon as it has
        // the command.
        ide_set_handler(drive, handler, WAIT_CMD, nullptr);
        ide_out(drive->hwif, IDE_COMMAND, regs[TF_COMMAND]);
    } else {
        start_without_handler(drive, regs[TF_COMMAND]);
    }
}

// Issues a write-style command and sends its first data at once. Unlike do_taskfile it goes on to
// wait for DRQ, and it returns whether an interrupt is now expected.
int do_rw_taskfile(ide_drive* drive, ide_task* task) {
    const u8* regs = task->tf_register;
    write_registers(drive, regs, task->hob_register, task->handler);
    if (!task->handler) {
        start_without_handler(drive, regs[TF_COMMAND]);
        return ide_started;
    }
    ide_set_handler(drive, task->handler, WAIT_CMD, nullptr);
    ide_out(drive->hwif, IDE_COMMAND, regs[TF_COMMAND]);
    int startstop;
    if (ide_wait_stat(&startstop, drive, DRQ_STAT, drive->bad_wstat, 5)) {
        printk("<3>%s: no DRQ after issuing %s\n", drive->name,
               drive->mult_count ? "MULTWRITE" : "WRITE");
        return startstop;
    }
    blkdev_request* rq = drive_group(drive)->rq;
    u8 cmd = regs[TF_COMMAND];
    if (cmd != 0x39 && cmd != 0xc5) {
        // The first sector always starts at rq->buffer, so no position is computed. It is skipped
        // when there is no request, no buffer or nothing left to send.
        if (rq && rq->buffer && rq->current_sectors) {
            if (drive->bswap) ide_swap_data_bytes(rq->buffer, SECTOR_WORDS);
            ide_output_data(drive, rq->buffer, SECTOR_WORDS);
            // Swaps the bytes back, so the caller's data is left as it was.
            if (drive->bswap) ide_swap_data_bytes(rq->buffer, SECTOR_WORDS);
            --rq->current_sectors;
        }
        return ide_started;
    }
    for (int i = 0; i < 100; ++i)
        if (drive_is_ready(drive)) break;
    // Called directly, without an interrupt, to send the first block.
    return task->handler(drive);
}

ide_prehandler_fn ide_pre_handler_parser(const u8* regs, const u8*) { return classify(regs).pre; }

ide_handler_fn ide_handler_parser(const u8* regs, const u8*) { return classify(regs).handler; }

int ide_cmd_type_parser(ide_task* task) {
    command_class c = classify(task->tf_register);
    task->prehandler = c.pre;
    task->handler = c.handler;
    if (task->tf_register[TF_COMMAND] == WIN_SMART) {
        // SMART commands are accepted only with 0x4f and 0xc2 in the cylinder registers, so the
        // caller's values are replaced.
        task->tf_register[TF_LCYL] = 0x4f;
        task->tf_register[TF_HCYL] = 0xc2;
    }
    return c.type;
}

void ide_init_drive_taskfile(blkdev_request* rq) {
    memset(rq, 0, sizeof(*rq));
    rq->command = 0;
}

// buf must hold every sector the count registers ask for.
int ide_raw_taskfile(ide_drive* drive, ide_task* task, u8* buf) {
    blkdev_request rq;
    ide_init_drive_taskfile(&rq);
    rq.command = IDE_DRIVE_TASKFILE;
    rq.buffer = reinterpret_cast<char*>(buf);
    // The count has 16 bits, with the high byte in the second register set: 1 and 0x10 make 272
    // sectors. Without data both counts stay zero from the clearing above.
    if (task->command_type != IDE_CMD_NODATA)
        rq.sector_count = rq.current_sectors =
            u32(task->hob_register[TF_NSECTOR]) << 8 | task->tf_register[TF_NSECTOR];
    rq.special = task;
    // The request lives on this stack, so the command has to be waited for, and task->rq has no
    // meaning after the return.
    task->rq = &rq;
    return ide_do_drive_cmd(drive, &rq, ide_wait);
}

int ide_wait_taskfile(ide_drive* drive, const u8* regs, const u8* hob, u8* buf) {
    ide_task task;
    memset(&task, 0, sizeof(task));
    memcpy(task.tf_register, regs, 8);
    memcpy(task.hob_register, hob, 8);
    // Must come before the task is run, since the type decides whether the sector count is used.
    // Only the local copy of the registers is altered.
    task.command_type = ide_cmd_type_parser(&task);
    return ide_raw_taskfile(drive, &task, buf);
}

}  // extern "C"

EXPORT_SYMBOL(do_taskfile);
EXPORT_SYMBOL(do_rw_taskfile);
EXPORT_SYMBOL(ide_raw_taskfile);
EXPORT_SYMBOL(ide_wait_taskfile);
EXPORT_SYMBOL(ide_cmd_type_parser);
