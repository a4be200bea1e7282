/*
 * Carries the work the Amiga 53C9x boards share: the common port interrupt, the two halves of
 * detection, and the bounce buffer for odd addresses. A board's detection calls
 * esp_amiga_allocate, fills in its registers and operations, then calls esp_amiga_finish, which
 * requests the interrupt, starts the chip and answers the number of hosts in use. For accelerators
 * esp_accel_ops hangs the engine on board_cookie, and each transfer then passes through
 * esp_bounce_start before the board's start routine. Data read into the buffer reaches its place
 * only when esp_bounce_end runs, unless esp_bounce_drop cancels it first.
 */
#include "esp_amiga.h"
#include <tavek/errno.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/delay.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <ruze/ruze.h>
#include <tavek/string.h>

namespace {

int sent_count(esp*, int fifo) { return fifo; }
void irq_off(esp* e) { disable_irq(e->irq); }
void irq_on(esp* e) { enable_irq(e->irq); }
// Bit 3 of INTENAR enables the PORTS interrupt, which the boards share, so the answer is the same
// for every host.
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

// The common operations go in last and replace whatever the board gave for those five.
void esp_amiga_set_ops(esp* e, const esp_dma_ops& board) {
    e->ops = board;
    esp_amiga_common_ops(e);
}

int esp_amiga_max_transfer(Scsi_Cmnd* cmd, u32 max) {
    return int(cmd->scratch.this_residual < max ? cmd->scratch.this_residual : max);
}

void esp_amiga_show_ints() {
    printk("intreq:<%04x>, intena:<%04x>\n", custom_read(INTREQR), custom_read(INTENAR));
}

// The cookie is the handler's own address rather than a host record, so it does not tell the
// handler which host interrupted.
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

// The record lives in the host's private data, so it must leave the chain before the host is
// unregistered.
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

// The window is kept as board_cookie for now; esp_accel_ops later puts the engine there, so it has
// to be called after this.
esp* esp_amiga_allocate(scsi_host_template* t, u32 window, volatile u8* chip, bool probe) {
    esp* e = esp_host_allocate(t, reinterpret_cast<void*>(uintptr_t(window)));
    e->chip_regs = chip;
    if (!probe) return e;
    esp_write(e, ESP_CFG1, 0x17);
    udelay(5);
    if (esp_read(e, ESP_CFG1) == 0x17) return e;
    esp_amiga_give_up(e, window);
    return nullptr;
}

int esp_amiga_finish(esp* e, u32 window, u8* command_buffer, const char* irq_name, bool check_irq) {
    e->pio_commands = 1;
    e->clock_hz = 40000000;
    e->command_buffer = command_buffer;
    e->command_buffer_bus = u32(iopa(reinterpret_cast<unsigned long>(command_buffer)));
    // Set before the chip is started, because esp_host_initialize copies it into the host.
    e->irq = IRQ_AMIGA_PORTS;
    // The request is made in either case; without check_irq a refusal is passed over and the host
    // is started all the same.
    if (esp_amiga_request_irq(irq_name) && check_irq) {
        esp_amiga_give_up(e, window);
        return 0;
    }
    if (!esp_amiga_start(e)) {
        esp_amiga_give_up(e, window);
        return 0;
    }
    return esp_amiga_totals();
}

// With 10000 bytes left, an even address may move all of them, an odd one 4096. The next piece
// then starts odd again and is bounced too.
int esp_bounce_max_transfer(esp_bounce* b, Scsi_Cmnd* cmd, u32 max) {
    if ((cmd->scratch.data_ptr & 1) && max > sizeof b->buffer) max = sizeof b->buffer;
    return esp_amiga_max_transfer(cmd, max);
}

u32 esp_bounce_start(esp_bounce* b, esp* e, u32 addr, int length, bool to_memory) {
    // Forgets an earlier piece first, so that a direct transfer or a write is not followed by a
    // stale copy.
    b->target = nullptr;
    if (!(addr & 1) || length <= 0) {
        if (to_memory) cache_clear(addr, length);
        else cache_push(addr, length);
        return addr;
    }
    if (length > int(sizeof b->buffer)) length = int(sizeof b->buffer);
    // Filled from memory either way, so bytes the target does not send come back unchanged.
    u8* where = static_cast<u8*>(__va(addr));
    memcpy(b->buffer, where, size_t(length));
    u32 bus = u32(iopa(reinterpret_cast<unsigned long>(b->buffer)));
    // Pushed even for a read: the bytes just filled in must reach memory before cache_clear drops
    // the cached lines, or those the target leaves out would come back wrong.
    cache_push(bus, length);
    // Only a read has something to copy back; for a write target stays null and esp_bounce_end
    // does nothing.
    if (to_memory) {
        cache_clear(bus, length);
        b->target = where;
        b->length = length;
        b->owner = e->current_SC;
    }
    return bus;
}

void esp_bounce_end(esp_bounce* b, esp* e) {
    if (!b->target) return;
    // Only for the command that is still on the bus: after a reset its buffer may be gone.
    if (b->owner == e->current_SC) memcpy(b->target, b->buffer, size_t(b->length));
    b->target = nullptr;
}

void esp_bounce_drop(esp_bounce* b, Scsi_Cmnd* cmd) {
    if (b->owner == cmd) b->target = nullptr;
}

namespace {

esp_accel* accel(esp* e) { return static_cast<esp_accel*>(e->board_cookie); }
// The two flags run opposite ways: write means towards the device, while esp_bounce_start asks
// whether data goes to memory.
void accel_start(esp* e, u32 addr, int length, bool write) {
    esp_accel* a = accel(e);
    a->start(e, esp_bounce_start(&a->bounce, e, addr, length, !write), write);
}
void accel_read(esp* e, u32 addr, int length) { accel_start(e, addr, length, false); }
void accel_write(esp* e, u32 addr, int length) { accel_start(e, addr, length, true); }
int accel_max(esp* e, Scsi_Cmnd* cmd) { return esp_bounce_max_transfer(&accel(e)->bounce, cmd, 0x1000000); }
void accel_forget(esp* e) { esp_bounce_end(&accel(e)->bounce, e); }
void accel_unmap(esp* e, Scsi_Cmnd* cmd) { esp_bounce_drop(&accel(e)->bounce, cmd); }

} // namespace

// Both unmap operations lead to the same drop, so a command that ends loses its pending copy
// whether or not it used a scatter list.
void esp_accel_ops(esp* e, esp_accel* a, esp_dma_ops board) {
    e->board_cookie = a;
    board.dma_max_transfer = accel_max;
    board.dma_init_read = accel_read;
    board.dma_init_write = accel_write;
    board.dma_forget = accel_forget;
    board.unmap_single = accel_unmap;
    board.unmap_scatter = accel_unmap;
    esp_amiga_set_ops(e, board);
}
