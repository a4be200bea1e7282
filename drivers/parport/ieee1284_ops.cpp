// Block transfers a port driver may use: compatibility-mode output paced by busy (and the
// acknowledge interrupt when the port has one), and EPP data and address cycles. The
// nibble, byte and ECP modes are not built and move nothing.
#include <tavek/parport.h>
#include <tavek/export.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <asm/delay.h>

namespace {

// Moves buffers a byte at a time through the port driver's operations and returns how many bytes
// went through, so a short count is how trouble shows. The compatibility writer waits for the
// peripheral, pulses the strobe and, on a port with an interrupt, waits for that too. The EPP
// helpers instead raise a strobe, wait for the busy status bit to clear, drop the strobe and wait
// for the bit to return; the strobe line passed in selects a data or an address cycle. All of them
// rely on the polling helpers returning 0 for a match and nonzero for a time-out or signal.
constexpr u8 compat_idle = PARPORT_CONTROL_SELECT | PARPORT_CONTROL_INIT;

size_t epp_write(parport* port, const u8* bp, size_t len, u8 strobe) {
    parport_operations* ops = port->ops;
    // Mask 0x0f replaces all four low control bits. Bit 0 of the 0x05 stays set for the whole
    // transfer and is cleared at the end; epp_read uses 0x04 and leaves it clear.
    ops->change_control(port, 0x0f, 0x05);
    ops->data_out(port);
    size_t ret = 0;
    for (; ret < len; ret++, bp++) {
        ops->put_data(port, *bp);
        ops->change_control(port, strobe, strobe);
        // A byte counts only when both waits succeed: if the third byte times out, the result is
        // 2.
        if (parport_poll_peripheral(port, PARPORT_STATUS_BUSY, 0, 10)) break;
        ops->change_control(port, strobe, 0);
        if (parport_poll_peripheral(port, PARPORT_STATUS_BUSY, PARPORT_STATUS_BUSY, 5)) break;
    }
    ops->change_control(port, 0x01, 0x00);
    return ret;
}

size_t epp_read(parport* port, u8* bp, size_t len, u8 strobe) {
    parport_operations* ops = port->ops;
    ops->change_control(port, 0x0f, 0x04);
    // The lines must be turned to input before the first strobe asks the peripheral to drive them.
    ops->data_in(port);
    size_t ret = 0;
    for (; ret < len; ret++, bp++) {
        ops->change_control(port, strobe, strobe);
        // Unlike epp_write, this wait may sleep. The byte is fetched while the strobe is still
        // raised, since dropping it ends the cycle.
        if (parport_wait_peripheral(port, PARPORT_STATUS_BUSY, 0)) break;
        *bp = ops->get_data(port);
        ops->change_control(port, strobe, 0);
        if (parport_poll_peripheral(port, PARPORT_STATUS_BUSY, PARPORT_STATUS_BUSY, 5)) break;
    }
    // Reached on every exit from the loop, so the port is left in the output direction.
    ops->data_out(port);
    return ret;
}

}  // namespace

extern "C" {

size_t parport_ieee1284_write_compat(parport* port, const void* buffer, size_t len, int) {
    // The owner's timeout and timeslice pace the transfer, so a port nobody has claimed sends
    // nothing.
    pardevice* dev = port->physport->cad;
    if (!dev) return 0;
    const u8* addr = static_cast<const u8*>(buffer);
    bool interrupted = port->irq != PARPORT_IRQ_NONE;
    if (interrupted) port->ops->irq_on(port);
    port->physport->ieee1284.phase = IEEE1284_PH_FWD_DATA;
    port->ops->put_control(port, compat_idle);
    port->ops->data_out(port);
    size_t count = 0;
    while (count < len) {
        // The deadline starts afresh for each byte, so it limits one stall and not the whole
        // buffer.
        unsigned long expire = jiffies + dev->timeout;
        bool stop = false;
        for (;;) {
            // No printer, out of paper or offline: stop.
            u8 status = port->ops->get_status(port);
            // One comparison checks three bits: select and error must read 1 and paper-out 0.
            if ((status & (PARPORT_STATUS_PAPEROUT | PARPORT_STATUS_SELECT | PARPORT_STATUS_ERROR)) !=
                (PARPORT_STATUS_SELECT | PARPORT_STATUS_ERROR)) {
                stop = true;
                break;
            }
            if (!parport_wait_peripheral(port, PARPORT_STATUS_ERROR | PARPORT_STATUS_BUSY,
                                         PARPORT_STATUS_ERROR | PARPORT_STATUS_BUSY))
                break;
            // Tested after a failed wait, so a peripheral that is already ready gets its byte even
            // with a signal pending.
            if (current->signal_pending || time_after_eq(jiffies, expire)) {
                stop = true;
                break;
            }
            // Let others have the port while the peripheral is slow.
            if (dev->port->physport->waithead && time_after_eq(jiffies, dev->time + dev->timeslice)) {
                // The second call returns once the port has been claimed again; the loop then
                // reads the status anew, as it may have changed meanwhile.
                parport_release(dev);
                parport_claim_or_block(dev);
            } else if (current->resched_needed) {
                schedule();
            }
        }
        if (stop) break;
        // The data must be steady before the strobe rises and stay until after it falls, hence a
        // microsecond on each side of the one-microsecond pulse.
        port->ops->put_data(port, addr[count]);
        udelay(1);
        port->ops->put_control(port, compat_idle | PARPORT_CONTROL_STROBE);
        udelay(1);
        port->ops->put_control(port, compat_idle);
        udelay(1);
        // Counted before the interrupt wait because the byte has already been strobed out; a
        // signal during that wait still reports it as sent.
        count++;
        if (interrupted) {
            int r = parport_wait_event(port, long(dev->timeout));
            // A time-out is only logged, and the status check for the next byte decides whether to
            // go on.
            if (r == 1) printk("printer on fire?\n");
            else if (r < 0) break;
        }
    }
    port->physport->ieee1284.phase = IEEE1284_PH_FWD_IDLE;
    return count;
}

size_t parport_ieee1284_epp_write_data(parport* port, const void* buffer, size_t len, int) {
    return epp_write(port, static_cast<const u8*>(buffer), len, PARPORT_CONTROL_AUTOFD);
}
size_t parport_ieee1284_epp_write_addr(parport* port, const void* buffer, size_t len, int) {
    return epp_write(port, static_cast<const u8*>(buffer), len, PARPORT_CONTROL_SELECT);
}
size_t parport_ieee1284_epp_read_data(parport* port, void* buffer, size_t len, int) {
    return epp_read(port, static_cast<u8*>(buffer), len, PARPORT_CONTROL_AUTOFD);
}
size_t parport_ieee1284_epp_read_addr(parport* port, void* buffer, size_t len, int) {
    return epp_read(port, static_cast<u8*>(buffer), len, PARPORT_CONTROL_SELECT);
}

// This kernel negotiates nothing beyond compatibility mode (parport_negotiate): the other
// modes move no byte, and the count of 0 says so.
size_t parport_ieee1284_read_nibble(parport*, void*, size_t, int) { return 0; }
size_t parport_ieee1284_read_byte(parport*, void*, size_t, int) { return 0; }
size_t parport_ieee1284_ecp_write_data(parport*, const void*, size_t, int) { return 0; }
size_t parport_ieee1284_ecp_read_data(parport*, void*, size_t, int) { return 0; }
size_t parport_ieee1284_ecp_write_addr(parport*, const void*, size_t, int) { return 0; }

}  // extern "C"

EXPORT_SYMBOL(parport_ieee1284_write_compat);
EXPORT_SYMBOL(parport_ieee1284_epp_write_data);
EXPORT_SYMBOL(parport_ieee1284_epp_write_addr);
EXPORT_SYMBOL(parport_ieee1284_epp_read_data);
EXPORT_SYMBOL(parport_ieee1284_epp_read_addr);
EXPORT_SYMBOL(parport_ieee1284_read_nibble);
EXPORT_SYMBOL(parport_ieee1284_read_byte);
EXPORT_SYMBOL(parport_ieee1284_ecp_write_data);
EXPORT_SYMBOL(parport_ieee1284_ecp_read_data);
EXPORT_SYMBOL(parport_ieee1284_ecp_write_addr);
