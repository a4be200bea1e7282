// The GVP Series II family: a WD33C93 behind GVP's DMA controller, bouncing through chip
// memory whenever the data lies beyond what the board's DMA reaches.
#include "wd33c93_front.h"
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/zorro.h>
#include <amiga/amigachip.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/mmu.h>
#include <asm/system.h>

namespace {

// Finds GVP boards, checks that a WD33C93 answers on each, and gives the shared WD33C93 core two
// hooks for the board's DMA. dma_setup passes on the data's own address or that of a bounce buffer
// and starts the engine; dma_stop halts it and drains the buffer. The board's address mask, stored
// per host at detection, decides between the two. One interrupt handler serves all hosts
// registered with the template.
struct gvp_kind { u32 id; u32 mask; };
// A set mask bit is an address bit the board's DMA cannot reach: 0xFF000000 leaves it 16 MB,
// 0xFE000000 32 MB and 0xF8000000 128 MB.
constexpr gvp_kind kinds[] = {
    {0x07E10BF0, 0xFF000000}, {0x07E10BF8, 0xFF000000}, {0x07E10BB0, 0xFE000000}, {0x07E10BD0, 0xFE000000},
    {0x07E10B70, 0xFE000000}, {0x07E10B30, 0xF8000000}, {0x07E10B40, 0xF8000000},
};
enum : u32 { CNTR = 0x40, SASR = 0x61, SCMD = 0x63, BANK = 0x68, ACR = 0x70, SECNT = 0x74, ST_DMA = 0x76,
             SP_DMA = 0x78, BUS_CTRL = 0x7A, SP_DMA_WIDTH = 0x7C, SUB_TYPE = 0x8000 };
enum : u16 { GVP_DIR_WRITE = 0x10, GVP_INTEN = 0x08, GVP_INT_P = 0x02, GVP_BUSY = 0x01 };

scsi_host_template gvp11_template = {.proc_name = "GVP11"};
bool detected;
// The SCSI DMA pool once handed out a buffer out of reach: chip memory from then on.
bool pool_out_of_range;

// Needs dma_bounce_len to be set. dma_buffer_pool records where the buffer came from, so that it
// can be given back to the right allocator.
bool take_chip(WD33C93_hostdata* hd) {
    hd->dma_bounce_buffer = static_cast<u8*>(amiga_chip_alloc(hd->dma_bounce_len, "GVP II SCSI Bounce Buffer"));
    hd->dma_buffer_pool = 0;
    return hd->dma_bounce_buffer != nullptr;
}

// Returns 0 once the transfer is started, or 1 when no buffer within reach could be had and
// nothing was started.
int dma_setup(Scsi_Cmnd* cmd, int dir_in) {
    scsi_host* host = cmd->host;
    WD33C93_hostdata* hd = wd33c93_data(host);
    unsigned long addr = wd_piece_address(cmd);
    if (wd_needs_bounce(cmd, dir_in, hd->dma_xfer_mask, addr)) {
        // Rounds up to whole 512-byte blocks: 700 becomes 1024, and 512 stays 512.
        hd->dma_bounce_len = (cmd->scratch.this_residual + 511) & ~511u;
        bool got = false;
        if (!pool_out_of_range) {
            hd->dma_bounce_buffer = static_cast<u8*>(scsi_malloc(hd->dma_bounce_len));
            hd->dma_buffer_pool = 1;
            got = hd->dma_bounce_buffer != nullptr;
            // A pool buffer can lie beyond the board's reach as well. It is given back, and this
            // call goes on with chip memory.
            if (got && (iopa(reinterpret_cast<unsigned long>(hd->dma_bounce_buffer)) & hd->dma_xfer_mask)) {
                scsi_free(hd->dma_bounce_buffer, hd->dma_bounce_len);
                pool_out_of_range = true;
                got = false;
            }
        }
        if (!got) got = take_chip(hd);
        if (got && (iopa(reinterpret_cast<unsigned long>(hd->dma_bounce_buffer)) & hd->dma_xfer_mask)) {
            amiga_chip_free(hd->dma_bounce_buffer);
            got = false;
        }
        if (!got) {
            hd->dma_bounce_buffer = nullptr;
            hd->dma_bounce_len = 0;
            return 1;
        }
        wd_fill_bounce(cmd, dir_in, hd);
        addr = iopa(reinterpret_cast<unsigned long>(hd->dma_bounce_buffer));
    }
    u32 b = u32(host->base);
    wd_start_dma(cmd, dir_in, {b, CNTR, ACR, ST_DMA, SP_DMA}, dir_in ? GVP_INTEN : GVP_INTEN | GVP_DIR_WRITE, addr);
    // Address bits 24 to 26 that the board can reach go into the bank register before the start
    // below. With mask 0xF8000000 and address 0x05000000, 0x140 & 0x1C0 gives 0x140; with
    // 0xFF000000 no bits are left and the write is skipped.
    u32 free_bits = ~hd->dma_xfer_mask & 0x07000000;
    if (free_bits) wd_w16(b, BANK, u16((addr >> 18) & (free_bits >> 18)));
    wd_w16(b, ST_DMA, 1);
    return 0;
}

void dma_stop(scsi_host* host, Scsi_Cmnd* cmd, int copy_back) {
    u32 b = u32(host->base);
    // The engine is stopped before the bounce buffer is drained, so that it no longer moves data
    // while the buffer is copied or released.
    wd_w16(b, SP_DMA, 1);
    wd_w16(b, CNTR, GVP_INTEN);
    wd_drain_bounce(host, cmd, copy_back);
}

void gvp11_interrupt(int, void*, exception_frame*) {
    wd_for_each_host(&gvp11_template, [](scsi_host* h) {
        // The line is shared, so hosts without a pending interrupt are passed over.
        if (wd_r16(u32(h->base), CNTR) & GVP_INT_P) {
            irq_save_guard g;
            wd33c93_interrupt(h);
        }
    });
}

// A WD33C93 answers at the board's chip ports: its registers behave as only that chip's do.
// Each register probed is left as it was found.
bool check_wd33c93(u32 b) {
    volatile u8* sasr = reinterpret_cast<volatile u8*>(b + SASR);
    volatile u8* scmd = reinterpret_cast<volatile u8*>(b + SCMD);
    u8 q = *sasr;
    if (q & 0x08) return false;
    *sasr = 0x1F;   // the auxiliary status through the data port
    u8 qq = *sasr;
    // On the chip, this port reads back the auxiliary status, not the number written. Getting 0x1F
    // back points to plain memory or a latch.
    if (qq == 0x1F || qq != q) {
        *sasr = 0x1F;
        return false;
    }
    if (*scmd != q) return false;
    *sasr = 0x17;   // SCSI status ignores writes
    // The register is selected anew before each access, because the chip moves on to the next
    // register by itself.
    q = *scmd;
    *sasr = 0x17;
    *scmd = u8(~q);
    *sasr = 0x17;
    qq = *scmd;
    *sasr = 0x17;
    *scmd = q;
    if (qq != q) return false;
    *sasr = 0x1E;   // reads all ones, whatever is written
    q = *scmd;
    if (q != 0xFF) return false;
    *sasr = 0x1E;
    *scmd = u8(~q);
    *sasr = 0x1E;
    qq = *scmd;
    *sasr = 0x1E;
    *scmd = q;
    if (qq != 0xFF) return false;
    *sasr = 0x02;   // the time-out period keeps what is written
    q = *scmd;
    *sasr = 0x02;
    *scmd = u8(~q);
    *sasr = 0x02;
    qq = *scmd;
    *sasr = 0x02;
    *scmd = q;
    return qq == u8(~q);
}

int gvp11_detect(scsi_host_template* t) {
    if (detected) return 0;
    detected = true;
    t->proc_name = "GVP11";
    t->proc_info = wd33c93_proc_info;
    int n = 0;
    for (const gvp_kind& k : kinds) {
        for (zorro_device* z = nullptr; (z = zorro_find_device(k.id, z));) {
            u32 start = z->resource.start;
            if (z->resource.end - start != 0xFFFF) continue;
            // Claimed before the probe, which writes to the board's ports; each later failure
            // before registration gives it back.
            if (!__request_region(&iomem_resource, start, 256, "wd33c93")) continue;
            u32 b = amiga_io(start);
            if (!check_wd33c93(b)) {
                __release_region(&iomem_resource, start, 256);
                continue;
            }
            scsi_host* h = scsi_register(t, WD_PRIVATE_SIZE);
            if (!h) {
                __release_region(&iomem_resource, start, 256);
                continue;
            }
            h->base = b;
            h->irq = IRQ_AMIGA_PORTS;
            h->unique_id = z->slotaddr;
            wd_w16(b, BUS_CTRL, 1);
            wd_w16(b, SECNT, 0);
            wd_w16(b, SP_DMA_WIDTH, 15);
            // The wait is bounded, so a board that stays busy cannot hang the boot.
            for (long i = 0; i < 1000000 && (wd_r16(b, CNTR) & GVP_BUSY); i++) {}
            wd_w16(b, CNTR, 0);
            wd_w16(b, BANK, 0);
            u8 clock = (wd_r16(b, SUB_TYPE) & 0x01) ? WD_CLOCK_8_10 : WD_CLOCK_12_15;
            wd33c93_host_init(h, {reinterpret_cast<volatile u8*>(b + SASR), reinterpret_cast<volatile u8*>(b + SCMD)},
                              dma_setup, dma_stop, clock);
            wd33c93_data(h)->dma_xfer_mask = k.mask;
            // The second argument is true until one host has succeeded, as a single handler covers
            // them all. The board's interrupt is enabled after this, when the handler is in place.
            if (!wd_take_line(h, !n, gvp11_interrupt, "GVP11 SCSI", start)) continue;
            wd_w16(b, CNTR, GVP_INTEN);
            n++;
        }
    }
    return n;
}

} // namespace

extern "C" int gvp11_scsi_init() {
    wd_fill_template(&gvp11_template, "GVP Series II SCSI", gvp11_detect, wd_release_nothing, false);
    return wd_register_template(&gvp11_template);
}
