// What the Amiga 53C9x front ends share: their board operations common to all, the tail of
// detection, giving a host up, and the initcall.
#pragma once
#include "esp.h"

// dma_sent_count, dma_irq_off/on, dma_irq_enabled and dma_program; max is the board's
// largest transfer.
void esp_amiga_common_ops(esp* e);
// The board's own operations, then the common ones.
void esp_amiga_set_ops(esp* e, const esp_dma_ops& board);
int esp_amiga_max_transfer(Scsi_Cmnd* cmd, u32 max);
// The shared line 12 with esp_interrupt: request_irq's result.
int esp_amiga_request_irq(const char* name);
// Own id 7 and the chip set-up; false when the chip cannot be driven.
bool esp_amiga_start(esp* e);
int esp_amiga_totals();
// A host set up in part: out of the chain, unregistered, its window released.
void esp_amiga_give_up(esp* e, u32 window);
int esp_amiga_register(scsi_host_template* t);
int esp_amiga_release(scsi_host* host);
// The template every board has, by its names and detection.
constexpr scsi_host_template esp_amiga_template(const char* name, const char* proc_name,
                                                int (*detect)(scsi_host_template*)) {
    return {.proc_info = esp_proc_info, .name = name, .detect = detect, .release = esp_amiga_release,
            .queuecommand = esp_queue, .abort = esp_abort, .reset = esp_reset, .can_queue = 7, .this_id = 7,
            .sg_table_size = 255, .cmd_per_lun = 1, .flags = SHT_CLUSTERING, .proc_name = proc_name};
}
// The custom chips' interrupt line in the state dumps.
void esp_amiga_show_ints();

// The record for the chip at `window` (physical; `chip` is where the processor reaches it). A
// board that probes writes configuration 1 = 0x17 and reads it back: null when no chip answers
// (the host then is given up again).
esp* esp_amiga_allocate(scsi_host_template* t, u32 window, volatile u8* chip, bool probe);
// The rest of detection once the board set its registers and operations: the fields every
// board has (40 MHz), the shared interrupt, the chip set-up and the totals line. With
// check_irq a refused interrupt gives the host up. Answers what detection returns.
int esp_amiga_finish(esp* e, u32 window, u8* command_buffer, const char* irq_name, bool check_irq);

// Engines whose DMA address has no bit 0 (it carries the direction, or the address is counted
// in words) move an odd-address piece through an aligned buffer of their own instead; odd
// pieces are cut to its size.
struct esp_bounce {
    u8 buffer[4096] __attribute__((aligned(16)));
    u8* target;          // where the piece belongs, or null when nothing is bounced
    int length;
    Scsi_Cmnd* owner;
};
int esp_bounce_max_transfer(esp_bounce* b, Scsi_Cmnd* cmd, u32 max);
// An accelerator's engine: its bounce, and how the engine is given an (even) address and the
// direction. esp_accel_ops points the record's board_cookie at it and sets the transfer
// operations (largest transfer 16 MB) on top of `board`'s.
struct esp_accel {
    esp_bounce bounce;
    void (*start)(esp* e, u32 addr, bool write);
};
void esp_accel_ops(esp* e, esp_accel* a, esp_dma_ops board);
// The address to give the engine for a piece at `addr`; the cache is made right for it.
u32 esp_bounce_start(esp_bounce* b, esp* e, u32 addr, int length, bool to_memory);
// After the transfer (dma_forget): a piece read into the buffer goes where it belongs.
void esp_bounce_end(esp_bounce* b, esp* e);
// The command ended without its data phase ending (a bus reset, an abort): its piece is not
// copied later, when the same command record may carry another request.
void esp_bounce_drop(esp_bounce* b, Scsi_Cmnd* cmd);
