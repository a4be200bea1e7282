// The A2232 boards' start-up: the board program uploaded, the 65C02 started and its crystal
// test awaited; then the ports, the two tty drivers and the vertical-blank poll.
#include "a2232.h"
#include "serial_driver.h"
#include "a2232/a2232_firmware.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/zorro.h>
#include <amiga/amigaints.h>
#include <asm/delay.h>
#include <asm/system.h>

static_assert(a2232_firmware_load == A2232_PROGRAM && a2232_firmware_program_size == A2232_PROGRAM_SIZE &&
              a2232_firmware_image_size == A2232_PROGRAM_SIZE + 2);

extern "C" {
constinit a2232_port a2232_ports[A2232_MAX_PORTS] = {};
constinit int a2232_num_boards = 0;
constinit u32 a2232_board_mem[A2232_MAX_BOARDS] = {};
constinit tty_driver a2232_driver = {};
constinit tty_driver a2232_callout_driver = {};
}

namespace {

constexpr serial_driver_names names = {
    .driver_name = "commodore_a2232",
    .name = "ttyY",
    .major = A2232_MAJOR,
    .minor_start = 0,
    .callout_name = "cuy",
    .callout_major = A2232_CALLOUT_MAJOR,
};
constinit serial_driver_slots<A2232_MAX_PORTS> slots = {};

void fill_drivers(int lines) {
    tty_driver& d = a2232_driver;
    serial_driver_init(&d, names, lines, &slots);
    serial_gs_operations(&d);
    d.open = a2232_port_open;
    d.ioctl = a2232_ioctl;
    d.throttle = a2232_throttle;
    d.unthrottle = a2232_unthrottle;
    serial_callout_init(&a2232_callout_driver, d, names, &slots);
}

void fill_port(a2232_port* p, int board, int port) {
    memset(p, 0, sizeof *p);
    serial_gs_port_defaults(&p->gs, A2232_MAGIC, &a2232_board_operations);
    p->which_a2232 = board;
    p->which_port_on_a2232 = port;
    // The host's last carrier byte starts at 0, "every carrier present": the state agrees
    // with it until the board queues a change.
    p->cd_status = 1;
}

// A 16-bit read at these offsets stops or starts the 65C02.
void cpu_control(int board, u32 offset) {
    (void)*reinterpret_cast<volatile u16*>(a2232_board_mem[board] + offset);
}

void start_board(int b) {
    cpu_control(b, A2232_STOP_CPU);
    // The image's first word is its load offset; the program itself follows it.
    const unsigned char* program = a2232_firmware_image + 2;
    for (u32 i = 0; i < A2232_PROGRAM_SIZE; i++) *a2232_mem(b, A2232_PROGRAM + i) = program[i];
    printk("65EC02 software uploaded to the A2232 memory.\n");
    *a2232_mem(b, A2232_OSCILLATOR) = 0;
    cpu_control(b, A2232_START_CPU);
    printk("A2232's 65EC02 CPU up and running.\n");
    u8 crystal = 0;
    for (int i = 0; i < 2000 && !(crystal = *a2232_mem(b, A2232_OSCILLATOR)); i++) udelay(1000);
    printk(crystal ? "A2232 oscillator crystal detected by 65EC02 software: "
                   : "65EC02 software could not determine A2232 oscillator crystal: ");
    switch (crystal) {
    case 0: printk("Unknown crystal.\n"); break;
    case 1: printk("Normal crystal.\n"); break;
    case 2: printk("Turbo crystal.\n"); break;
    default: printk("0x%x. Huh?\n", crystal); break;
    }
}

}

extern "C" int a2232_board_setup() {
    printk("Commodore A2232 driver initializing.\n");
    zorro_device* z = nullptr;
    int boards = 0;
    while ((z = zorro_find_device(ZORRO_ANY_ID, z)) && boards < A2232_MAX_BOARDS) {
        if (z->id != ZORRO_A2232 && z->id != ZORRO_A2232_PROTOTYPE) continue;
        u32 start = z->resource.start, size = z->resource.end - z->resource.start + 1;
        // The board is reached through the 24-bit window and answers up to 0xc000: a record
        // that puts it elsewhere, or makes it smaller, names no board this driver can drive.
        if (size < 0x10000 || start >= 0x01000000 || size > 0x01000000 - start) continue;
        if (!__request_region(&iomem_resource, start, size, "A2232 driver")) continue;
        int b = boards++;
        a2232_board_mem[b] = amiga_io(start);
        printk("Commodore A2232 found (#%d).\n", b);
        printk("Board is located at address 0x%x, size is 0x%x.\n", a2232_board_mem[b], size);
        start_board(b);
    }
    a2232_num_boards = boards;
    printk("Total: %d A2232 boards initialized.\n", boards);
    for (int b = 0; b < boards; b++)
        for (int p = 0; p < A2232_PORTS_PER_BOARD; p++) fill_port(&a2232_ports[b * A2232_PORTS_PER_BOARD + p], b, p);
    fill_drivers(boards * A2232_PORTS_PER_BOARD);
    int error = tty_register_driver(&a2232_driver);
    if (error) {
        printk("<3>A2232: Couldn't register A2232 driver, error = %d\n", error);
        return -ENODEV;
    }
    error = tty_register_driver(&a2232_callout_driver);
    if (error) {
        tty_unregister_driver(&a2232_driver);
        printk("<3>A2232: Couldn't register A2232 callout driver, error = %d\n", error);
        return -ENODEV;
    }
    request_irq(IRQ_AMIGA_VERTB, a2232_vbl_interrupt, irqf_shared, "A2232 serial VBL", a2232_ports);
    return 0;
}
