// The BSC Oktagon: a 53C9x at 25 MHz with no DMA engine. The chip runs its DMA commands and
// the processor moves the data through the board's 32-bit port, in a bottom half that runs
// after the interrupt service.
#include "esp_amiga.h"
#include <tavek/initcalls.h>
#include <tavek/errno.h>
#include <tavek/interrupt.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/notifier.h>
#include <tavek/string.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/delay.h>

namespace {

// Gives the esp core a set of DMA hooks that merely note each transfer in the static xfer. When
// the interrupt service leaves, leave_irq queues Transfer_finale, which moves the bytes, waits for
// the chip's next interrupt and clears busy. There is one xfer, one port and one command buffer,
// so a single board is driven. Data addresses are plain processor addresses held in 32 bits.
// Detection has to set registers, port and hooks before esp_amiga_start.
constexpr u32 OKTAGON_ID = 0x082c0500;
constexpr u32 CHIP_OFFSET = 0x3000, PORT_OFFSET = 0x1000, MAX_TRANSFER = 0x8000;

// One pending transfer, valid from record until Transfer_finale clears busy.
struct transfer {
    int busy;
    int direction;   // 0 into memory, 1 out of memory
    u8* address;
    long length;
    esp* owner;
    volatile u32* port;
    u8 dummy[2];
};
transfer xfer;
u8 command_buffer[16];
task_queue_entry finale_task;

void Transfer_finale(void*);

int max_transfer(esp*, Scsi_Cmnd* cmd) { return esp_amiga_max_transfer(cmd, MAX_TRANSFER); }
void show_state(esp*) {}

void record(esp* e, u32 addr, int length, int direction) {
    // A second transfer before the first was moved would lose it: say so, keep the new one.
    if (xfer.busy)
        printk(direction ? "dma_init_write while dma process is initialized/running!\n"
                         : "dma_init_read while dma process is initialized/running!\n");
    xfer.direction = direction;
    xfer.address = reinterpret_cast<u8*>(uintptr_t(addr));
    xfer.owner = e;
    xfer.length = length;
    // A zero length becomes two bytes through dummy, and the chip's counter is set to 2 to agree,
    // so the caller's address is not touched.
    if (!length) {
        xfer.address = xfer.dummy;
        xfer.length = 2;
        esp_write(e, ESP_TCLOW, 2);
        esp_write(e, ESP_TCMED, 0);
    }
    xfer.busy = 1;
}
void init_read(esp* e, u32 addr, int length) { record(e, addr, length, 0); }
void init_write(esp* e, u32 addr, int length) { record(e, addr, length, 1); }
int irq_pending(esp* e) { return (esp_read(e, ESP_STATUS) & ESP_STAT_INTR) != 0; }
void leave_irq(esp*) {
    // Nothing to do without a recorded transfer, or when the task is already queued; xfer carries
    // all the state, so the task needs no data.
    if (!xfer.busy || finale_task.sync) return;
    finale_task.routine = Transfer_finale;
    finale_task.data = nullptr;
    queue_task(&finale_task, &tq_immediate);
    mark_bh(IMMEDIATE_BH);
}
void map_single(esp*, Scsi_Cmnd* cmd) {
    cmd->scratch.data_ptr = cmd->scratch.buffer_bus_addr = u32(uintptr_t(cmd->request_buffer));
}
// Serves the first entry and the later ones alike: it takes whatever sg_entry points to at the
// time of the call.
void map_entry(esp*, Scsi_Cmnd* cmd) {
    cmd->scratch.data_ptr = u32(uintptr_t(reinterpret_cast<scsi_sg*>(uintptr_t(cmd->scratch.sg_entry))->address));
}
void nothing(esp*, Scsi_Cmnd*) {}
void forget(esp*) {}

void Transfer_finale(void*) {
    esp* e = xfer.owner;
    esp_trace("Transfer: %ld bytes, Address 0x%08lX, Direction: %d\n", xfer.length,
           (unsigned long)uintptr_t(xfer.address), xfer.direction);
    if (!e) return;
    e->ops.dma_irq_off(e);
    u8* p = xfer.address;
    // The port takes whole 32-bit words, first byte highest. Six bytes need two words: in the
    // second, n is 2, so writing pads the low half with zeros and reading stores v >> 24 and v >>
    // 16 and drops the rest. Memory is handled by bytes, so the buffer needs no alignment.
    for (long left = xfer.length; left > 0; left -= 4, p += 4) {
        unsigned n = left < 4 ? unsigned(left) : 4;
        if (xfer.direction) {
            u32 v = 0;
            for (unsigned i = 0; i < 4; i++) v = v << 8 | (i < n ? p[i] : 0);
            *xfer.port = v;
        } else {
            u32 v = *xfer.port;
            for (unsigned i = 0; i < n; i++) p[i] = u8(v >> (24 - 8 * i));
        }
    }
    bool up = irq_pending(e);
    // Waits up to 100 times 100 microseconds, 10 ms, for the chip to report the end.
    for (int i = 0; !up && i < 100; i++) {
        udelay(100);
        up = irq_pending(e);
    }
    // If it still has not, up to 32768 more words are read from the port and discarded, with a
    // status check after each. Only then is the bus reset.
    for (int i = 0; !up && i < 32768; i++) {
        (void)*xfer.port;
        up = irq_pending(e);
    }
    if (!up) {
        printk("Device is bolixed, trying bus reset...\n");
        esp_bus_reset_at_boot(e);
    }
    esp_trace("Transfer_finale: do_data_finale should come\n");
    // Cleared before interrupts come back on, because the next service may record a new transfer
    // that a later clearing would wipe out.
    xfer.busy = 0;
    xfer.length = 0;
    esp_trace_flush();
    e->ops.dma_irq_on(e);
}

// Acts only on restart or halt, and only once an owner is known; other events pass through.
int oktagon_reboot_notify(notifier_block*, unsigned long event, void*) {
    if ((event == SYS_RESTART || event == SYS_HALT) && xfer.owner) {
        esp_bus_reset_at_boot(xfer.owner);
        udelay(500);
    }
    return 0;
}
notifier_block reboot_block = {oktagon_reboot_notify, nullptr, 0};

int oktagon_detect(scsi_host_template* t);

scsi_host_template oktagon_template = esp_amiga_template("BSC Oktagon SCSI", "esp-oktagon", oktagon_detect);

int oktagon_detect(scsi_host_template* t) {
    zorro_device* z = nullptr;
    u32 window = 0;
    // Boards whose register window is already claimed are passed over; the loop ends at the first
    // one it can reserve, and z stays null if there is none.
    while ((z = zorro_find_device(OKTAGON_ID, z))) {
        window = z->resource.start + CHIP_OFFSET;
        if (__request_region(&iomem_resource, window, 64, "NCR53C9x")) break;
    }
    if (!z) return 0;
    u32 board = z->resource.start;
    esp* e = esp_host_allocate(t, reinterpret_cast<void*>(uintptr_t(window)));
    e->register_shift = 1;
    e->chip_regs = reinterpret_cast<volatile u8*>(amiga_io(window));
    // Probes for the chip: a configuration value that does not read back means none answers, and
    // the window is given up.
    esp_write(e, ESP_CFG1, 0x17);
    udelay(5);
    if (esp_read(e, ESP_CFG1) != 0x17) {
        esp_amiga_give_up(e, window);
        return 0;
    }
    e->dma_regs = reinterpret_cast<volatile u8*>(amiga_io(board + PORT_OFFSET));
    xfer.port = reinterpret_cast<volatile u32*>(amiga_io(board + PORT_OFFSET));
    esp_amiga_set_ops(e, {.dma_max_transfer = max_transfer, .dma_show_state = show_state, .dma_init_read = init_read,
                          .dma_init_write = init_write, .dma_irq_pending = irq_pending, .dma_forget = forget,
                          .dma_leave_irq = leave_irq, .map_single = map_single, .map_scatter = map_entry,
                          .unmap_single = nothing, .unmap_scatter = nothing, .map_next_entry = map_entry});
    e->pio_commands = 1;
    e->clock_hz = 25000000;
    e->command_buffer = command_buffer;
    e->command_buffer_bus = u32(uintptr_t(command_buffer));
    e->irq = IRQ_AMIGA_PORTS;
    esp_amiga_request_irq("BSC Oktagon SCSI");
    if (!esp_amiga_start(e)) {
        esp_amiga_give_up(e, window);
        return 0;
    }
    printk("ESP_Oktagon Driver 1.1 [BOTTOM_HALF] registered.\n");
    // Set here as well as in record, so a reboot before the first transfer still finds the host to
    // reset.
    xfer.owner = e;
    register_reboot_notifier(&reboot_block);
    return esp_amiga_totals();
}

} // namespace

extern "C" int oktagon_boot_init() { return esp_amiga_register(&oktagon_template); }
