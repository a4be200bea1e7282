// The taskfile ioctl: a register image and data buffers copied between a program and the
// drive. Only the administrator with raw I/O may use it, and the data phase may never move
// more than the buffers the caller handed in.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/export.h>
#include <asm/uaccess.h>
#include <tavek/errno.h>

namespace {

// Sectors a data phase moves, from the task's sector-count registers.
u32 task_sectors(const ide_task* task) {
    // The high byte comes from the second register set: 1 and 0 give 256. A count of zero stays
    // zero here, and the ioctl refuses it for any phase that moves data.
    u32 n = u32(task->hob_register[TF_NSECTOR]) << 8 | task->tf_register[TF_NSECTOR];
    return n;
}

}  // namespace

// The argument points to a request header, followed directly by out_size bytes of output data and
// then in_size bytes of input data. All three are copied in, the command is run and waited for,
// and all three are copied back to the same places. Returns 0 or a negative error from the checks
// and copies, or else the result of the command.
extern "C" int ide_taskfile_ioctl(ide_drive* drive, inode*, file*, unsigned, unsigned long arg) {
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
    char* user = reinterpret_cast<char*>(arg);
    ide_task_request* req = static_cast<ide_task_request*>(kmalloc(sizeof(*req), gfp_kernel));
    if (!req) return -ENOMEM;
    // Null from the start, so the exit path can free both buffers whichever step failed.
    u8* outbuf = nullptr;
    u8* inbuf = nullptr;
    int err = 0;
    ide_task task;
    if (user_read_block(req, user, sizeof(*req))) {
        kfree(req);
        return -EFAULT;
    }
    // Sizes are the caller's: keep them to what one request can carry.
    if (req->out_size > 65536 * 512u || req->in_size > 65536 * 512u) {
        err = -EINVAL;
        goto out;
    }
    if (req->out_size) {
        outbuf = static_cast<u8*>(kmalloc(req->out_size, gfp_kernel));
        if (!outbuf) { err = -ENOMEM; goto out; }
        memset(outbuf, 0, req->out_size);
        if (user_read_block(outbuf, user + sizeof(*req), req->out_size)) { err = -EFAULT; goto out; }
    }
    if (req->in_size) {
        inbuf = static_cast<u8*>(kmalloc(req->in_size, gfp_kernel));
        if (!inbuf) { err = -ENOMEM; goto out; }
        memset(inbuf, 0, req->in_size);
        // The input area begins after the output data: with an out_size of 512 it starts 512 bytes
        // past the header.
        if (user_read_block(inbuf, user + sizeof(*req) + req->out_size, req->in_size)) {
            err = -EFAULT;
            goto out;
        }
    }
    // Clears the fields that are not set below; the read phases rely on this for a null
    // prehandler.
    memset(&task, 0, sizeof task);
    memcpy(task.tf_register, req->io_ports, 8);
    memcpy(task.hob_register, req->hob_ports, 8);
    task.tf_out_flags = req->out_flags;
    task.tf_in_flags = req->in_flags;
    task.data_phase = req->data_phase;
    task.command_type = req->req_cmd;
    {
        // These locals sit in a block of their own because C++ does not allow a goto to jump past
        // an initialised variable into its scope, and the label lies further down.
        u8* buffer = nullptr;
        u32 have = 0;
        switch (task.data_phase) {
        case TASKFILE_MULTI_OUT:
            // The multiple-sector phases need a block size agreed with the drive, so they are
            // refused while none is set.
            if (!drive->mult_count) {
                printk("%s: %s Multimode Write multcount is not set\n", drive->name,
                       "ide_taskfile_ioctl");
                err = -EPERM;
                goto out;
            }
            task.prehandler = pre_task_out_intr;
            task.handler = task_mulout_intr;
            buffer = outbuf, have = req->out_size;
            break;
        case TASKFILE_OUT:
            task.prehandler = pre_task_out_intr;
            task.handler = task_out_intr;
            buffer = outbuf, have = req->out_size;
            break;
        case TASKFILE_MULTI_IN:
            if (!drive->mult_count) {
                printk("%s: %s Multimode Read failure multcount is not set\n", drive->name,
                       "ide_taskfile_ioctl");
                err = -EPERM;
                goto out;
            }
            // Reads need no prehandler: the drive interrupts when the first data is ready.
            task.handler = task_mulin_intr;
            buffer = inbuf, have = req->in_size;
            break;
        case TASKFILE_IN:
            task.handler = task_in_intr;
            buffer = inbuf, have = req->in_size;
            break;
        case TASKFILE_NO_DATA:
            task.handler = task_no_data_intr;
            // Nothing moves, whatever the registers say.
            task.command_type = IDE_CMD_NODATA;
            break;
        case TASKFILE_IN_DMA:
        case TASKFILE_IN_DMAQ:
        case TASKFILE_OUT_DMA:
        case TASKFILE_OUT_DMAQ:
            // No interface of this machine has a DMA engine to carry them.
            if (!drive->hwif->dmaproc) {
                err = -EINVAL;
                goto out;
            }
            buffer = (task.data_phase == TASKFILE_IN_DMA || task.data_phase == TASKFILE_IN_DMAQ)
                         ? inbuf : outbuf;
            // The size must belong to the buffer just chosen, since the check below compares the
            // two.
            have = buffer == inbuf ? req->in_size : req->out_size;
            break;
        default:
            err = -EFAULT;
            goto out;
        }
        if (task.data_phase != TASKFILE_NO_DATA) {
            // The handlers move sector-count sectors: the buffer must hold them all.
            u32 sectors = task_sectors(&task);
            // Nine sectors need 4608 bytes, so a 4096-byte buffer is refused before any command is
            // issued. A null buffer means the caller gave no size for this direction.
            if (!sectors || !buffer || u64(sectors) * 512 > have) {
                err = -EINVAL;
                goto out;
            }
            // The direction follows from the buffer the phase selected, and it overrides a command
            // type from the caller that does not fit.
            bool out = buffer == outbuf;
            if (out && task.command_type != IDE_CMD_OUT && task.command_type != IDE_CMD_RAW_WRITE)
                task.command_type = IDE_CMD_OUT;  // so that the first sector is sent
            if (!out && task.command_type == IDE_CMD_NODATA) task.command_type = IDE_CMD_IN;
        }
        err = ide_raw_taskfile(drive, &task, buffer);
    }
    // Reached even when the command failed, so the caller gets the registers and buffers back
    // along with the error. A failed copy replaces that error with -EFAULT.
    memcpy(req->io_ports, task.tf_register, 8);
    memcpy(req->hob_ports, task.hob_register, 8);
    req->in_flags = task.tf_in_flags;
    req->out_flags = task.tf_out_flags;
    if (user_write_block(user, req, sizeof(*req))) err = -EFAULT;
    // The sizes come from the kernel's copy of the header, so they are the ones checked and
    // allocated above even if the program has changed its own copy since.
    if (outbuf && user_write_block(user + sizeof(*req), outbuf, req->out_size)) err = -EFAULT;
    if (inbuf && user_write_block(user + sizeof(*req) + req->out_size, inbuf, req->in_size))
        err = -EFAULT;
out:
    // Success and failure both end here, so each allocation is released in one place.
    kfree(inbuf);
    kfree(outbuf);
    kfree(req);
    return err;
}

EXPORT_SYMBOL(ide_taskfile_ioctl);
