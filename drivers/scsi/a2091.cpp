// The Commodore A2091 and A590: a WD33C93 behind a 24-bit DMA controller on a Zorro II card.
#include "wd33c93_front.h"
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/mmu.h>
#include <asm/system.h>

namespace {

// Attaches A2091 and A590 boards to the shared WD33C93 core, which is given dma_setup and dma_stop
// as its transfer hooks. Detection reserves a board's registers, registers a host, takes the
// interrupt line and only then lets the board raise interrupts. dma_setup returns 0 with the
// controller started, or 1 when the data can't go by DMA. One interrupt handler walks the hosts of
// this template, so it needs no board pointer of its own.
constexpr u32 A2091_XFER_MASK = 0xFF000001;
constexpr u32 ids[] = {0x02020200, 0x02020300};
enum : u32 { ISTR = 0x40, CNTR = 0x42, ACR = 0x84, DAWR = 0x8E, SASR = 0x91, SCMD = 0x93, ST_DMA = 0xE0,
             SP_DMA = 0xE2, CINT = 0xE4, FLUSH = 0xE8 };
enum : u16 { CNTR_PDMD = 0x20, CNTR_INTEN = 0x10, CNTR_DDIR = 0x08 };
enum : u16 { ISTR_INTX = 0x80, ISTR_INT_P = 0x10, ISTR_INTS = 0x40 };

scsi_host_template a2091_template = {.proc_name = "A2091"};
bool detected;

int dma_setup(Scsi_Cmnd* cmd, int dir_in) {
    scsi_host* host = cmd->host;
    WD33C93_hostdata* hd = wd33c93_data(host);
    unsigned long addr = wd_piece_address(cmd);
    if (wd_needs_bounce(cmd, dir_in, hd->dma_xfer_mask, addr)) {
        if (!wd_pool_bounce(cmd, hd)) return 1;
        addr = iopa(reinterpret_cast<unsigned long>(hd->dma_bounce_buffer));
        // The pool lies out of the card's reach too: programmed I/O then.
        if (addr & hd->dma_xfer_mask) {
            // Give the buffer back and clear both fields together, so the host data keeps no
            // pointer to freed memory.
            scsi_free(hd->dma_bounce_buffer, hd->dma_bounce_len);
            hd->dma_bounce_buffer = nullptr;
            hd->dma_bounce_len = 0;
            return 1;
        }
        wd_fill_bounce(cmd, dir_in, hd);
    }
    u32 b = u32(host->base);
    wd_start_dma(cmd, dir_in, {b, CNTR, ACR, ST_DMA, SP_DMA}, dir_in ? CNTR_PDMD | CNTR_INTEN
                                                                     : CNTR_PDMD | CNTR_INTEN | CNTR_DDIR, addr);
    // The start strobe comes last, once the control word and address have been handed over.
    wd_w16(b, ST_DMA, 1);
    return 0;
}

void dma_stop(scsi_host* host, Scsi_Cmnd* cmd, int copy_back) {
    wd_stop_dma(host, cmd, copy_back, {CNTR, FLUSH, ISTR, CINT, SP_DMA, CNTR_PDMD, CNTR_PDMD | CNTR_DDIR,
                                       CNTR_PDMD | CNTR_INTEN});
}

void a2091_interrupt(int, void*, exception_frame*) {
    wd_for_each_host(&a2091_template, [](scsi_host* h) {
        u16 status = wd_r16(u32(h->base), ISTR);
        // INTS must be set along with INTX or INT_P: 0x50 is serviced, while 0x40 or 0x90 alone is
        // passed over.
        if ((status & (ISTR_INTX | ISTR_INT_P)) && (status & ISTR_INTS)) {
            irq_save_guard g;
            wd33c93_interrupt(h);
        }
    });
}

int a2091_detect(scsi_host_template* t) {
    if (detected) return 0;
    // Set before the search, so a second call returns 0 even if the first found no board.
    detected = true;
    t->proc_name = "A2091";
    t->proc_info = wd33c93_proc_info;
    int n = 0;
    for (u32 id : ids) {
        // Passing the previous board back continues the search after it, so several boards with
        // one id are found and a failed one is merely skipped.
        for (zorro_device* z = nullptr; (z = zorro_find_device(id, z));) {
            u32 start = z->resource.start;
            if (!__request_region(&iomem_resource, start, 256, "wd33c93")) continue;
            scsi_host* h = scsi_register(t, WD_PRIVATE_SIZE);
            if (!h) {
                __release_region(&iomem_resource, start, 256);
                continue;
            }
            h->base = amiga_io(start);
            h->irq = IRQ_AMIGA_PORTS;
            h->unique_id = z->slotaddr;
            u32 b = u32(h->base);
            wd_w16(b, DAWR, 3);
            wd33c93_host_init(h, {reinterpret_cast<volatile u8*>(b + SASR), reinterpret_cast<volatile u8*>(b + SCMD)},
                              dma_setup, dma_stop, WD_CLOCK_8_10);
            // An address must have its top eight bits and bit 0 clear: 0x00200000 passes,
            // 0x07001000 leaves 0x07000000 and 0x00200001 leaves 1.
            wd33c93_data(h)->dma_xfer_mask = A2091_XFER_MASK;
            // !n stays true until a board has been counted, so if the first one fails here the
            // next still asks as the first.
            if (!wd_take_line(h, !n, a2091_interrupt, "A2091 SCSI", start)) continue;
            // Interrupts are enabled only after the handler and the transfer mask are in place.
            wd_w16(b, CNTR, CNTR_PDMD | CNTR_INTEN);
            n++;
        }
    }
    return n;
}

} // namespace

extern "C" int a2091_scsi_init() {
    wd_fill_template(&a2091_template, "Commodore A2091/A590 SCSI", a2091_detect, wd_release_nothing, false);
    return wd_register_template(&a2091_template);
}
