// What the three WD33C93 board front ends share: their template, the initcall and the
// bounce-buffer handling of their DMA routines.
#pragma once
#include "wd33c93.h"
#include <tavek/irq.h>

struct wd_dma_regs {
    u32 base;   // kernel address of the board's registers
    u32 cntr, acr, st_dma, sp_dma;
};

inline void wd_w16(u32 base, u32 off, u16 v) { *reinterpret_cast<volatile u16*>(base + off) = v; }
inline u16 wd_r16(u32 base, u32 off) { return *reinterpret_cast<volatile u16*>(base + off); }
inline void wd_w32(u32 base, u32 off, u32 v) { *reinterpret_cast<volatile u32*>(base + off) = v; }

void wd_fill_template(scsi_host_template* t, const char* name, int (*detect)(scsi_host_template*),
                      int (*release)(scsi_host*), bool clustering);
// Registers the template; -ENODEV (and unregistered) when it found nothing.
int wd_register_template(scsi_host_template* t);
// The physical address of the command's current piece, and whether the DMA cannot take it
// as it is.
unsigned long wd_piece_address(Scsi_Cmnd* cmd);
bool wd_needs_bounce(Scsi_Cmnd* cmd, int dir_in, u32 mask, unsigned long addr);
// The controller of the A3000 and the A2091: control values while stopping and after, and
// the registers that stop the DMA.
struct wd_stop_regs {
    u32 cntr, flush, istr, cint, sp_dma;
    u16 stopping_in, stopping_out, idle;
};
// Stops the DMA (data in flushed first) and gives back the bounce buffer.
void wd_stop_dma(scsi_host* host, Scsi_Cmnd* cmd, int copy_back, const wd_stop_regs& r);
// A bounce buffer for the current piece from the SCSI DMA pool; false when it has none.
bool wd_pool_bounce(Scsi_Cmnd* cmd, WD33C93_hostdata* hd);
// The first host of a board family installs the shared interrupt; when it cannot, the host
// is undone and false returned.
bool wd_take_line(scsi_host* h, bool first, irq_handler_t handler, const char* name, u32 start);
// Board families whose release leaves everything in place.
int wd_release_nothing(scsi_host* host);
// A bounce buffer taken: for data out the piece is copied into it.
void wd_fill_bounce(Scsi_Cmnd* cmd, int dir_in, WD33C93_hostdata* hd);
// After the DMA: data in moved into the bounce buffer goes back to the piece (as far as the
// chip got) when asked; the buffer goes back to where it came from in every case.
void wd_drain_bounce(scsi_host* host, Scsi_Cmnd* cmd, int copy_back);
// Starts the board's DMA on addr for the command's current piece.
void wd_start_dma(Scsi_Cmnd* cmd, int dir_in, const wd_dma_regs& r, u16 cntr, unsigned long addr);
// The hosts of a template from the first, for the shared interrupt line.
extern "C" int a3000_release(scsi_host* host);

template <typename F> void wd_for_each_host(scsi_host_template* t, F f) {
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t) f(h);
}
