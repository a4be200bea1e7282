#include "esp_amiga.h"
#include <tavek/errno.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <asm/amigahw.h>
#include <asm/amigaints.h>

namespace {

int sent_count(esp*, int fifo) { return fifo; }
void irq_off(esp* e) { disable_irq(e->irq); }
void irq_on(esp* e) { enable_irq(e->irq); }
int irq_enabled(esp*) { return (custom_read(INTENAR) & 0x0008) != 0; }
void program(esp* e, u32 addr, int length, int to_memory) {
    if (to_memory) e->ops.dma_init_read(e, addr, length);
    else e->ops.dma_init_write(e, addr, length);
}

} // namespace

void esp_amiga_common_ops(esp* e) {
    e->ops.dma_sent_count = sent_count;
    e->ops.dma_irq_off = irq_off;
    e->ops.dma_irq_on = irq_on;
    e->ops.dma_irq_enabled = irq_enabled;
    e->ops.dma_program = program;
}

int esp_amiga_max_transfer(Scsi_Cmnd* cmd, u32 max) {
    return int(cmd->scratch.this_residual < max ? cmd->scratch.this_residual : max);
}

void esp_amiga_show_ints() {
    printk("intreq:<%04x>, intena:<%04x>\n", custom_read(INTREQR), custom_read(INTENAR));
}

int esp_amiga_request_irq(const char* name) {
    return request_irq(IRQ_AMIGA_PORTS, esp_interrupt, irqf_shared, name, reinterpret_cast<void*>(esp_interrupt));
}

bool esp_amiga_start(esp* e) {
    e->scsi_id = 7;
    e->differential = 0;
    return esp_host_initialize(e);
}

int esp_amiga_totals() {
    printk("ESP: Total of %d ESP hosts found, %d actually in use.\n", esp_count, esp_in_use);
    esp_running = esp_in_use;
    return esp_in_use;
}

void esp_amiga_give_up(esp* e, u32 window) {
    esp_host_unlink(e);
    scsi_unregister(e->host);
    __release_region(&iomem_resource, window, 64);
}

int esp_amiga_register(scsi_host_template* t) {
    t->module = nullptr;
    scsi_register_module(MODULE_SCSI_HA, t);
    if (t->present) return 0;
    scsi_unregister_module(MODULE_SCSI_HA, t);
    return -ENODEV;
}

int esp_amiga_release(scsi_host*) { return 1; }
