/*
 * Supplies the steps that WD33C93 board front ends share: filling and registering a host template,
 * taking the interrupt line, and moving one data piece by DMA. A transfer works on the piece in
 * the command's scratch area, going through a bounce buffer when the board can't use the piece's
 * own address. The direction stored at start decides at stop whether to flush and copy back, so
 * the two calls must pair up on one host.
 */
#include "wd33c93_front.h"
#include "wd33c93_internal.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <amiga/amigachip.h>
#include <asm/mmu.h>
#include <ruze/ruze.h>
#include <amiga/amigaints.h>
#include <tavek/ioport.h>

void wd_fill_template(scsi_host_template* t, const char* name, int (*detect)(scsi_host_template*),
                      int (*release)(scsi_host*), bool clustering) {
    t->name = name;
    t->detect = detect;
    t->release = release;
    t->queuecommand = wd33c93_queuecommand;
    t->abort = wd33c93_abort;
    t->reset = wd33c93_reset;
    t->can_queue = 16;
    t->this_id = 7;
    t->sg_table_size = 255;
    t->cmd_per_lun = 2;
    t->flags = clustering ? SHT_CLUSTERING : 0;
}

int wd_register_template(scsi_host_template* t) {
    t->module = nullptr;
    scsi_register_module(MODULE_SCSI_HA, t);
    // A zero count after registration means no host was found, so the template is withdrawn again.
    if (!t->present) {
        scsi_unregister_module(MODULE_SCSI_HA, t);
        return -ENODEV;
    }
    return 0;
}

unsigned long wd_piece_address(Scsi_Cmnd* cmd) { return iopa(reinterpret_cast<unsigned long>(wd_ptr(cmd))); }

bool wd_needs_bounce(Scsi_Cmnd* cmd, int dir_in, u32 mask, unsigned long addr) {
    // With a mask of 0xff000000, address 0x01000000 needs a bounce and 0x00fff000 does not.
    return (addr & mask) || (!dir_in && ruze_range_at_mem_end(addr, cmd->scratch.this_residual));
}

// The piece, never the whole request buffer: after a disconnect the piece is what is left,
// and the bounce buffer holds only that much.
void wd_fill_bounce(Scsi_Cmnd* cmd, int dir_in, WD33C93_hostdata* hd) {
    if (!dir_in) memcpy(hd->dma_bounce_buffer, wd_ptr(cmd), cmd->scratch.this_residual);
}

void wd_drain_bounce(scsi_host* host, Scsi_Cmnd* cmd, int copy_back) {
    WD33C93_hostdata* hd = wd33c93_data(host);
    if (!hd->dma_bounce_buffer) return;
    if (copy_back && cmd && hd->dma_dir) {
        u32 n = cmd->scratch.this_residual;
        u32 left = wd33c93_transfer_count(host);
        // Only bytes that arrived are copied: a 4096-byte piece with 1024 left gives 3072, and a
        // count at or above the piece gives 0.
        n = left < n ? n - left : 0;
        if (n > hd->dma_bounce_len) n = hd->dma_bounce_len;
        memcpy(wd_ptr(cmd), hd->dma_bounce_buffer, n);
    }
    if (hd->dma_buffer_pool) scsi_free(hd->dma_bounce_buffer, hd->dma_bounce_len);
    else amiga_chip_free(hd->dma_bounce_buffer);
    hd->dma_bounce_buffer = nullptr;
    hd->dma_bounce_len = 0;
}

void wd_start_dma(Scsi_Cmnd* cmd, int dir_in, const wd_dma_regs& r, u16 cntr, unsigned long addr) {
    WD33C93_hostdata* hd = wd33c93_data(cmd->host);
    hd->dma_dir = dir_in;
    wd_w16(r.base, r.cntr, cntr);
    wd_w32(r.base, r.acr, u32(addr));
    // Incoming data needs stale cache lines dropped; outgoing data must reach memory before the
    // board reads it.
    if (dir_in) cache_clear(addr, int(cmd->scratch.this_residual));
    else cache_push(addr, int(cmd->scratch.this_residual));
}

void wd_stop_dma(scsi_host* host, Scsi_Cmnd* cmd, int copy_back, const wd_stop_regs& r) {
    WD33C93_hostdata* hd = wd33c93_data(host);
    u32 b = u32(host->base);
    wd_w16(b, r.cntr, hd->dma_dir ? r.stopping_in : r.stopping_out);
    if (hd->dma_dir) {
        wd_w16(b, r.flush, 1);
        // The wait is bounded, so a flush that never reports completion can't hang the machine.
        for (long i = 0; i < 1000000 && !(wd_r16(b, r.istr) & 0x01); i++) {}
    }
    wd_w16(b, r.cint, 1);
    wd_w16(b, r.sp_dma, 1);
    wd_w16(b, r.cntr, r.idle);
    // Draining comes last because it frees the buffer the DMA was using.
    wd_drain_bounce(host, cmd, copy_back);
}

bool wd_pool_bounce(Scsi_Cmnd* cmd, WD33C93_hostdata* hd) {
    // Rounds up to 512-byte units, so 513 becomes 1024; the same length is later passed to
    // scsi_free.
    hd->dma_bounce_len = (cmd->scratch.this_residual + 511) & ~511u;
    hd->dma_bounce_buffer = static_cast<u8*>(scsi_malloc(hd->dma_bounce_len));
    hd->dma_buffer_pool = 1;
    if (!hd->dma_bounce_buffer) hd->dma_bounce_len = 0;
    return hd->dma_bounce_buffer != nullptr;
}

bool wd_take_line(scsi_host* h, bool first, irq_handler_t handler, const char* name, u32 start) {
    // Later boards share the first one's handler, and request_irq returns zero on success.
    if (!first || !request_irq(IRQ_AMIGA_PORTS, handler, irqf_shared, name, reinterpret_cast<void*>(handler)))
        return true;
    wd33c93_forget(h);
    scsi_unregister(h);
    __release_region(&iomem_resource, start, 256);
    return false;
}

int wd_release_nothing(scsi_host*) { return 1; }
