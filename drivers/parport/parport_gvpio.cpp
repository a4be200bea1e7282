// The parallel port of the GVP IO-Extender: up to five boards, each port registered with
// the layer under the shared Zorro interrupt, its registers shown as a PC-style port.
#include <tavek/parport.h>
#include <tavek/errno.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>

namespace {

// Drives each board through memory-mapped registers whose base address is kept in the port's
// private_data. Set-up claims a board's regions, quiets it, registers the port and enters it in
// gvp_ports; it turns the board's interrupt on last. All ports share one handler, installed for
// the first and removed with the last, and that handler walks gvp_ports to find which boards
// raised the interrupt. The operations table joins the register routines here with the layer's
// generic block transfers.
constexpr u32 ZORRO_GVP_IOEXTENDER = 0x07e10b98;
constexpr int max_boards = 5;
enum gvp_reg : u32 {
    GVP_PARALLEL = 0x360, GVP_DATA = 0x361, GVP_STATUS = 0x363, GVP_CONTROL = 0x365,
    GVP_BOARD_INT = 0x041, GVP_BOARD_CTRL = 0x461, GVP_UART0 = 0x160, GVP_UART1 = 0x260,
    // Offsets from a UART's base, not the board's: for GVP_UART0 they give 0x163 and 0x169.
    UART_IER = 3, UART_MCR = 9,
};
constexpr u8 board_int_enable = 0x08, board_int_parallel = 0x02, status_irq = 0x04;

// The saved state: data, (unused), control, the board's interrupt enable.
enum : int { ST_DATA = 0, ST_CONTROL = 2, ST_IRQ = 3 };

// The array's address also identifies this handler on the shared interrupt, so request_irq and
// free_irq must both be given it.
constinit parport* gvp_ports[max_boards] = {};
constinit int irq_users = 0;

// Valid once private_data is set, which parport_gvpio_init does right after registering the port.
u32 board_of(parport* p) { return u32(reinterpret_cast<uintptr_t>(p->private_data)); }
u8 rd(parport* p, u32 reg) { return io_read8(board_of(p) + reg); }
void wr(parport* p, u32 reg, u8 v) { io_write8(board_of(p) + reg, v); }

void gvp_put_data(parport* p, u8 d) { wr(p, GVP_DATA, d); }
u8 gvp_get_data(parport* p) { return rd(p, GVP_DATA); }
void gvp_data_out(parport* p) { wr(p, GVP_CONTROL, rd(p, GVP_CONTROL) & ~PARPORT_CONTROL_DIRECTION); }
void gvp_data_in(parport* p) { wr(p, GVP_CONTROL, rd(p, GVP_CONTROL) | PARPORT_CONTROL_DIRECTION); }

// Replaces the low four bits and keeps the upper ones. A set direction bit turns the port to
// input; a clear one leaves the direction as it was.
void gvp_put_control(parport* p, u8 v) {
    if (v & PARPORT_CONTROL_DIRECTION) gvp_data_in(p);
    wr(p, GVP_CONTROL, u8((rd(p, GVP_CONTROL) & ~0x0f) | (v & 0x0f)));
}

u8 gvp_get_control(parport* p) { return rd(p, GVP_CONTROL) & 0x0f; }

u8 gvp_change_control(parport* p, u8 mask, u8 value) {
    if (mask & PARPORT_CONTROL_DIRECTION) {
        if (value & PARPORT_CONTROL_DIRECTION) gvp_data_in(p);
        else gvp_data_out(p);
    }
    // Clears the masked bits, then flips those in value. From 0x05, mask 0x02 with value 0x02
    // gives 0x07; a value bit outside the mask is toggled, not set. Unlike gvp_get_control, the
    // result is the whole register byte.
    u8 c = u8((rd(p, GVP_CONTROL) & ~(mask & 0x0f)) ^ (value & 0x0f));
    wr(p, GVP_CONTROL, c);
    return c;
}

u8 gvp_get_status(parport* p) { return rd(p, GVP_STATUS) & 0xfc; }

// There are two enables, one in the port's control register and one on the board; both are
// switched on here.
void gvp_irq_on(parport* p) {
    wr(p, GVP_CONTROL, rd(p, GVP_CONTROL) | PARPORT_CONTROL_INTEN);
    wr(p, GVP_BOARD_INT, rd(p, GVP_BOARD_INT) | board_int_enable);
}
// Leaves both enables as they are; parport_gvpio_exit clears them.
void gvp_irq_off(parport*) {}

void gvp_state_init(pardevice*, parport_state* s) {
    s->bytes[ST_DATA] = 0;
    s->bytes[ST_CONTROL] = 0x1c;
    s->bytes[ST_IRQ] = board_int_enable;
}

void gvp_state_save(parport* p, parport_state* s) {
    s->bytes[ST_DATA] = rd(p, GVP_DATA);
    s->bytes[ST_CONTROL] = rd(p, GVP_CONTROL);
    s->bytes[ST_IRQ] = rd(p, GVP_BOARD_INT) & board_int_enable;
}

void gvp_state_restore(parport* p, parport_state* s) {
    wr(p, GVP_DATA, s->bytes[ST_DATA]);
    wr(p, GVP_CONTROL, s->bytes[ST_CONTROL]);
    // The saved bit is merged in because the register holds other bits too. A saved 0 therefore
    // leaves the enable unchanged.
    wr(p, GVP_BOARD_INT, rd(p, GVP_BOARD_INT) | s->bytes[ST_IRQ]);
}

void gvp_use() {}

constinit parport_operations parport_gvpio_ops = {
    .put_data = gvp_put_data, .get_data = gvp_get_data, .put_control = gvp_put_control,
    .get_control = gvp_get_control, .change_control = gvp_change_control, .get_status = gvp_get_status,
    .irq_on = gvp_irq_on, .irq_off = gvp_irq_off, .data_out = gvp_data_out, .data_in = gvp_data_in,
    .state_init = gvp_state_init, .state_save = gvp_state_save, .state_restore = gvp_state_restore,
    .use_inc = gvp_use, .use_dec = gvp_use,
    .epp_data_out = parport_ieee1284_epp_write_data, .epp_data_in = parport_ieee1284_epp_read_data,
    .epp_addr_out = parport_ieee1284_epp_write_addr, .epp_addr_in = parport_ieee1284_epp_read_addr,
    .ecp_data_out = parport_ieee1284_ecp_write_data, .ecp_data_in = parport_ieee1284_ecp_read_data,
    .ecp_addr_out = parport_ieee1284_ecp_write_addr, .compat_out = parport_ieee1284_write_compat,
    .nibble_in = parport_ieee1284_read_nibble, .byte_in = parport_ieee1284_read_byte,
};

void gvpio_interrupt(int irq, void*, exception_frame* regs) {
    for (parport* p : gvp_ports) {
        if (!p) continue;
        // The line is shared, so each board is asked: its parallel bit must be 1 and the status
        // bit 0x04 must be 0. A status of 0x04 skips the board.
        if (!(rd(p, GVP_BOARD_INT) & board_int_parallel) || (rd(p, GVP_STATUS) & status_irq)) continue;
        // The waiter in parport_wait_event is woken first, then the owner's own handler runs if
        // there is an owner and it has one.
        parport_ieee1284_interrupt(irq, p, regs);
        if (p->cad && p->cad->irq_func) p->cad->irq_func(irq, p->cad->private_, regs);
    }
}

void release_regions(u32 board) {
    __release_region(&iomem_resource, board + GVP_PARALLEL, 6);
    __release_region(&iomem_resource, board + GVP_BOARD_INT, 1);
    __release_region(&iomem_resource, board + GVP_BOARD_CTRL, 1);
}

// Takes all three regions or none, so a caller that gets false has nothing to release. The first
// covers 0x360 to 0x365, which includes the data, status and control registers.
bool claim_regions(u32 board) {
    if (!__request_region(&iomem_resource, board + GVP_PARALLEL, 6, "parallel port")) return false;
    if (!__request_region(&iomem_resource, board + GVP_BOARD_INT, 1, "board CNTR reg")) {
        __release_region(&iomem_resource, board + GVP_PARALLEL, 6);
        return false;
    }
    if (!__request_region(&iomem_resource, board + GVP_BOARD_CTRL, 1, "board CTRL reg")) {
        __release_region(&iomem_resource, board + GVP_PARALLEL, 6);
        __release_region(&iomem_resource, board + GVP_BOARD_INT, 1);
        return false;
    }
    return true;
}

// A UART a serial driver does not hold is silenced: no interrupts, OUT2 set.
void quiet_uart(u32 board, u32 uart, const char* name) {
    if (!__request_region(&iomem_resource, board + uart, 16, name)) return;
    io_write8(board + uart + UART_IER, 0);
    io_write8(board + uart + UART_MCR, 8);
    // Held just for the two writes, so a serial driver can still claim the UART later.
    __release_region(&iomem_resource, board + uart, 16);
}

}  // namespace

extern "C" {

int parport_gvpio_init() {
    int found = 0;
    zorro_device* z = nullptr;
    // A board that fails is passed over without using a slot, because found grows only on success;
    // z still moves the search on.
    while (found < max_boards && (z = zorro_find_device(ZORRO_GVP_IOEXTENDER, z))) {
        u32 board = z->resource.start;
        if (!claim_regions(board)) {
            printk("<6>parport_gvpio_init : failed\n");
            continue;
        }
        // Kept off until the handler is installed and the port is in gvp_ports, since the handler
        // looks nowhere else.
        io_write8(board + GVP_BOARD_INT, io_read8(board + GVP_BOARD_INT) & ~board_int_enable);
        quiet_uart(board, GVP_UART0, "uart0");
        quiet_uart(board, GVP_UART1, "uart1");
        (void)io_read8(board + GVP_STATUS);
        io_write8(board + GVP_BOARD_CTRL, io_read8(board + GVP_BOARD_CTRL) & ~0x10);
        (void)io_read8(board + GVP_STATUS);
        parport* p = parport_register_port(amiga_io(board + GVP_PARALLEL), IRQ_AMIGA_PORTS, PARPORT_DMA_NONE,
                                           &parport_gvpio_ops);
        if (!p) {
            release_regions(board);
            printk("<6>parport_gvpio_init : failed\n");
            continue;
        }
        p->private_data = reinterpret_cast<void*>(uintptr_t(board));
        // Only the first port requests the interrupt; later ones just raise the count. If the
        // request fails the count drops back to 0, so the next board tries again.
        if (irq_users++ == 0 &&
            request_irq(IRQ_AMIGA_PORTS, gvpio_interrupt, irqf_shared, p->name, gvp_ports) != 0) {
            irq_users--;
            parport_unregister_port(p);
            release_regions(board);
            printk("<6>parport_gvpio_init : failed\n");
            continue;
        }
        gvp_ports[found++] = p;
        printk("<6>%s: GVP IO-Extender port using irq\n", p->name);
        parport_proc_register(p);
        parport_announce_port(p);
        io_write8(board + GVP_BOARD_INT, io_read8(board + GVP_BOARD_INT) | board_int_enable);
    }
    printk("<6>parport_gvpio_init : found = %d\n", found);
    // One working board is enough for success.
    return found ? 0 : -ENODEV;
}

void parport_gvpio_exit() {
    // Taken by reference so that the assignment at the end clears the slot itself.
    for (parport*& p : gvp_ports) {
        if (!p) continue;
        // Read before the port is unregistered, because the board's address is still needed to
        // release its regions.
        u32 board = board_of(p);
        // With two ports the count goes from 2 to 1 and the handler stays; the second pass reaches
        // 0 and frees it.
        if (--irq_users == 0) free_irq(IRQ_AMIGA_PORTS, gvp_ports);
        io_write8(board + GVP_BOARD_INT, io_read8(board + GVP_BOARD_INT) & ~board_int_enable);
        io_write8(board + GVP_CONTROL, io_read8(board + GVP_CONTROL) & ~PARPORT_CONTROL_INTEN);
        parport_proc_unregister(p);
        parport_unregister_port(p);
        release_regions(board);
        p = nullptr;
    }
}

}  // extern "C"
