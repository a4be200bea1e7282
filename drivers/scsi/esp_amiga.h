// What the Amiga 53C9x front ends share: their board operations common to all, the tail of
// detection, giving a host up, and the initcall.
#pragma once
#include "esp.h"

// dma_sent_count, dma_irq_off/on, dma_irq_enabled and dma_program; max is the board's
// largest transfer.
void esp_amiga_common_ops(esp* e);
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
