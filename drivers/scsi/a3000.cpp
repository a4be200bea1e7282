// The Amiga 3000's built-in SCSI: a WD33C93 behind the DMA controller at 0xdd0000.
#include "wd33c93_front.h"
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/mmu.h>
#include <asm/system.h>

namespace {

// Drives the single built-in controller through the shared WD33C93 core, keeping its host in one
// global that the DMA setup and the interrupt handler both use. Detection claims the fixed
// register range, initializes the core, installs the handler and enables interrupts last. Release
// shuts the controller's interrupts off before it gives the line back.
constexpr u32 A3000_PHYS = 0xDD0000;
// DMA addresses must be multiples of four: 0x07001000 passes, 0x07001002 leaves 2.
constexpr u32 A3000_XFER_MASK = 0x00000003;
enum : u32 { DAWR = 0x02, CNTR = 0x0A, ACR = 0x0C, ST_DMA = 0x12, FLUSH = 0x16, CINT = 0x1A, ISTR = 0x1E,
             SP_DMA = 0x3E, SASR = 0x41, SCMD = 0x43 };
enum : u16 { CNTR_PDMD = 0x08, CNTR_INTEN = 0x04, CNTR_DDIR = 0x02 };
enum : u16 { ISTR_INT_P = 0x10, ISTR_INTS = 0x40 };

scsi_host* a3000_host;
scsi_host_template a3000_template = {.proc_name = "A3000"};

// Valid only while a3000_host is set; detection calls it after the null check.
u32 base() { return u32(a3000_host->base); }

int dma_setup(Scsi_Cmnd* cmd, int dir_in) {
    WD33C93_hostdata* hd = wd33c93_data(a3000_host);
    unsigned long addr = wd_piece_address(cmd);
    if (wd_needs_bounce(cmd, dir_in, hd->dma_xfer_mask, addr)) {
        if (!wd_pool_bounce(cmd, hd)) return 1;
        wd_fill_bounce(cmd, dir_in, hd);
        // The controller needs the physical address of the bounce buffer, not the kernel's
        // pointer. Unlike on the A2091, the mask tests alignment only, so no reach check follows.
        addr = iopa(reinterpret_cast<unsigned long>(hd->dma_bounce_buffer));
    }
    wd_start_dma(cmd, dir_in, {base(), CNTR, ACR, ST_DMA, SP_DMA}, dir_in ? CNTR_PDMD | CNTR_INTEN
                                                                          : CNTR_PDMD | CNTR_INTEN | CNTR_DDIR, addr);
    wd_w16(base(), ST_DMA, 1);
    return 0;
}

void dma_stop(scsi_host* host, Scsi_Cmnd* cmd, int copy_back) {
    wd_stop_dma(host, cmd, copy_back, {CNTR, FLUSH, ISTR, CINT, SP_DMA, CNTR_PDMD, CNTR_PDMD | CNTR_DDIR,
                                       CNTR_PDMD | CNTR_INTEN});
}

void a3000_interrupt(int, void*, exception_frame*) {
    u16 status = wd_r16(base(), ISTR);
    // The line is shared, so an interrupt without INT_P is left quietly to other handlers. A
    // status of 0x50 reaches the core, 0x10 is only logged and 0x40 is ignored.
    if (!(status & ISTR_INT_P)) return;
    if (status & ISTR_INTS) {
        irq_save_guard g;
        wd33c93_interrupt(a3000_host);
    } else {
        printk("Non-serviced A3000 SCSI-interrupt? ISTR = %02x\n", status);
    }
}

int a3000_detect(scsi_host_template* t) {
    // The address is fixed, so the hardware flag is checked before any register is touched.
    if (!(amiga_hw_present & A3000_SCSI)) return 0;
    if (!__request_region(&iomem_resource, A3000_PHYS, 256, "wd33c93")) return 0;
    t->proc_name = "A3000";
    t->proc_info = wd33c93_proc_info;
    a3000_host = scsi_register(t, WD_PRIVATE_SIZE);
    if (!a3000_host) {
        __release_region(&iomem_resource, A3000_PHYS, 256);
        return 0;
    }
    a3000_host->base = amiga_io(A3000_PHYS);
    a3000_host->irq = IRQ_AMIGA_PORTS;
    wd_w16(base(), DAWR, 3);
    u32 b = base();
    wd33c93_host_init(a3000_host, {reinterpret_cast<volatile u8*>(b + SASR), reinterpret_cast<volatile u8*>(b + SCMD)},
                      dma_setup, dma_stop, WD_CLOCK_12_15);
    wd33c93_data(a3000_host)->dma_xfer_mask = A3000_XFER_MASK;
    // The handler's own address serves as the cookie that tells this entry apart on the shared
    // line; a3000_release must pass the same value to free_irq.
    if (request_irq(IRQ_AMIGA_PORTS, a3000_interrupt, irqf_shared, "A3000 SCSI",
                    reinterpret_cast<void*>(a3000_interrupt))) {
        // Undo the setup in reverse: the core lets go of the host before it is unregistered, then
        // the global is cleared and the range returned.
        wd33c93_release();
        wd33c93_forget(a3000_host);
        scsi_unregister(a3000_host);
        a3000_host = nullptr;
        __release_region(&iomem_resource, A3000_PHYS, 256);
        return 0;
    }
    // From here interrupts can arrive, and the handler dereferences a3000_host, so this waits
    // until everything is set up.
    wd_w16(base(), CNTR, CNTR_PDMD | CNTR_INTEN);
    return 1;
}

} // namespace

extern "C" int a3000_release(scsi_host* host) {
    wd33c93_release();
    // Writing 0 clears INTEN while the handler is still installed, so the controller is quiet by
    // the time free_irq removes it.
    wd_w16(u32(host->base), CNTR, 0);
    __release_region(&iomem_resource, A3000_PHYS, 256);
    free_irq(IRQ_AMIGA_PORTS, reinterpret_cast<void*>(a3000_interrupt));
    return 1;
}

extern "C" int a3000_scsi_init() {
    wd_fill_template(&a3000_template, "Amiga 3000 built-in SCSI", a3000_detect, a3000_release, true);
    return wd_register_template(&a3000_template);
}
