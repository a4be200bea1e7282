// The Amiga serial port's ioctls: modem lines, port settings, counters, waiting for line
// changes, and the open-port record.
#include "drivers/char/ioctl_arg.h"
#include "amiserial.h"
#include "serial_counters.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <asm/uaccess.h>
#include <asm/system.h>

namespace {

// DTR and RTS are reported from the MCR shadow, the inputs from the CIA port, where a clear bit
// means asserted. With MCR at 0 and a port value of 0x18, DSR and CTS are high and DCD low, so the
// result is TIOCM_CAR alone.
int get_modem_info(async_struct* info, unsigned long arg) {
    u8 status;
    u32 control;
    {
        irq_save_guard guard;
        status = ciab_pra();
        control = info->MCR;
    }
    u32 result = ((control & SER_RTS) ? TIOCM_RTS : 0) | ((control & SER_DTR) ? TIOCM_DTR : 0) |
                 (!(status & SER_DCD) ? TIOCM_CAR : 0) | (!(status & SER_DSR) ? TIOCM_DSR : 0) |
                 (!(status & SER_CTS) ? TIOCM_CTS : 0);
    return ioctl_put(result, arg);
}

// The request edits the MCR shadow first, and amiserial_set_lines then copies it to the hardware.
// Bits other than RTS and DTR in the caller's value have no effect.
int set_modem_info(async_struct* info, unsigned cmd, unsigned long arg) {
    u32 value;
    if (ioctl_get(value, arg)) return -EFAULT;
    switch (cmd) {
    case SERIAL_SET_LINE_BITS:
        if (value & TIOCM_RTS) info->MCR |= SER_RTS;
        if (value & TIOCM_DTR) info->MCR |= SER_DTR;
        break;
    case SERIAL_CLEAR_LINE_BITS:
        if (value & TIOCM_RTS) info->MCR &= ~SER_RTS;
        if (value & TIOCM_DTR) info->MCR &= ~SER_DTR;
        break;
    case SERIAL_SET_LINES:
        info->MCR = (info->MCR & ~(SER_RTS | SER_DTR)) | ((value & TIOCM_RTS) ? SER_RTS : 0) |
                    ((value & TIOCM_DTR) ? SER_DTR : 0);
        break;
    default: return -EINVAL;
    }
    amiserial_set_lines(info);
    return 0;
}

int get_serial_info(async_struct* info, unsigned long arg) {
    if (!arg) return -EFAULT;
    serial_state* state = info->state;
    // Zeroed at the start so that fields not filled in below reach the caller as 0 and not as
    // leftover stack contents.
    serial_settings tmp = {};
    tmp.type = state->type;
    tmp.line = state->line;
    tmp.port = u32(state->port);
    tmp.irq = state->irq;
    tmp.flags = state->flags;
    tmp.xmit_fifo_size = state->xmit_fifo_size;
    tmp.baud_base = state->baud_base;
    tmp.close_delay = state->close_delay;
    tmp.closing_wait = state->closing_wait;
    tmp.custom_divisor = state->custom_divisor;
    return ioctl_put(tmp, arg);
}

// Port, interrupt and FIFO size are fixed by the hardware: the caller must hand back the present
// values or gets -EINVAL. The usual use is therefore to get the settings, edit them and set them
// again.
int set_serial_info(async_struct* info, unsigned long arg) {
    serial_settings ns;
    if (ioctl_get(ns, arg)) return -EFAULT;
    serial_state* state = info->state;
    if (ns.port != u32(state->port) || ns.irq != state->irq ||
        ns.xmit_fifo_size != state->xmit_fifo_size)
        return -EINVAL;
    // Worked out before the state is overwritten, as the comparison needs the old flags and
    // divisor.
    bool change_spd = ((ns.flags ^ state->flags) & ASYNC_SPD_MASK) ||
                      ns.custom_divisor != state->custom_divisor;
    // Without CAP_SYS_ADMIN a caller may change only the flags within ASYNC_USR_MASK and the
    // custom divisor. A difference in one of the other fields tested here refuses the request
    // before anything is stored.
    if (!capable(CAP_SYS_ADMIN)) {
        if (ns.baud_base != state->baud_base || ns.close_delay != state->close_delay ||
            ns.xmit_fifo_size != state->xmit_fifo_size ||
            ((ns.flags & ~int(ASYNC_USR_MASK)) != (state->flags & ~int(ASYNC_USR_MASK))))
            return -EPERM;
        state->flags = (state->flags & ~int(ASYNC_USR_MASK)) | (ns.flags & int(ASYNC_USR_MASK));
        info->flags = (info->flags & ~int(ASYNC_USR_MASK)) | (ns.flags & int(ASYNC_USR_MASK));
        state->custom_divisor = ns.custom_divisor;
    } else {
        // amiserial_change_speed divides by baud_base and falls back on baud_base / 9600 as a
        // divisor. The lower limit keeps that fallback at 1 or more.
        if (ns.baud_base < 9600) return -EINVAL;
        state->baud_base = ns.baud_base;
        state->flags = (state->flags & ~int(ASYNC_FLAGS)) | (ns.flags & int(ASYNC_FLAGS));
        // The bits outside ASYNC_FLAGS are the port's running state and must survive, or an open
        // port would lose track of what has been set up.
        info->flags = (state->flags & int(ASYNC_FLAGS)) | (info->flags & ~int(ASYNC_FLAGS));
        state->custom_divisor = ns.custom_divisor;
        state->close_delay = ns.close_delay * HZ / 100;
        state->closing_wait = ns.closing_wait * HZ / 100;
        if (info->tty) info->tty->low_latency = (info->flags & ASYNC_LOW_LATENCY) ? 1 : 0;
    }
    if (info->flags & ASYNC_INITIALIZED) {
        if (change_spd && info->tty) {
            // alt_speed has to be in place before amiserial_change_speed runs, since that asks the
            // terminal for its rate.
            int spd = info->flags & ASYNC_SPD_MASK;
            info->tty->alt_speed = spd == ASYNC_SPD_HI ? 57600 : spd == ASYNC_SPD_VHI ? 115200
                                   : spd == ASYNC_SPD_SHI ? 230400
                                   : spd == ASYNC_SPD_WARP ? 460800 : 0;
            amiserial_change_speed(info, nullptr);
        }
        return 0;
    }
    // A port that is not initialized is started with the settings just stored. This is how an
    // administrator recovers a port whose start-up failed earlier.
    return amiserial_startup(info);
}

// The open-port record without its kernel addresses: the pointers in it are zeroed, so any
// opener sees the port's state but learns nothing of where the kernel keeps it.
int get_port_record(async_struct* info, unsigned long arg) {
    async_struct copy;
    {
        // The guard keeps the interrupt handlers from moving the indexes and counters halfway
        // through the copy. The clearing below touches only the copy, so the live port keeps its
        // pointers, and the cleared fields stay in place to leave the record's layout unchanged.
        irq_save_guard guard;
        copy = *info;
    }
    copy.state = nullptr;
    copy.tty = nullptr;
    copy.xmit_buf = nullptr;
    memset(&copy.tqueue, 0, sizeof copy.tqueue);
    memset(&copy.open_wait, 0, sizeof copy.open_wait);
    memset(&copy.close_wait, 0, sizeof copy.close_wait);
    memset(&copy.delta_msr_wait, 0, sizeof copy.delta_msr_wait);
    copy.next_port = copy.prev_port = nullptr;
    return ioctl_put(copy, arg);
}

}

extern "C" int amiserial_ioctl(tty* t, file*, unsigned cmd, unsigned long arg) {
    auto* info = static_cast<async_struct*>(t->driver_data);
    if (!info) return -ENODEV;
    // While the terminal is marked with TTYF_IO_ERROR, which start-up failure and shutdown both
    // set, only these requests work. The settings must stay reachable, because setting them is
    // what retries the start-up.
    if (cmd != SERIAL_GET_SETTINGS && cmd != SERIAL_SET_SETTINGS && cmd != SERIAL_CONFIGURE &&
        cmd != SERIAL_GET_RECORD && cmd != SERIAL_WAIT_LINES && cmd != SERIAL_GET_COUNTERS &&
        tty_flag(t, TTYF_IO_ERROR))
        return -EIO;
    switch (cmd) {
    case SERIAL_GET_LINES: return get_modem_info(info, arg);
    case SERIAL_SET_LINE_BITS:
    case SERIAL_CLEAR_LINE_BITS:
    case SERIAL_SET_LINES: return set_modem_info(info, cmd, arg);
    case SERIAL_GET_SETTINGS: return get_serial_info(info, arg);
    case SERIAL_SET_SETTINGS: return set_serial_info(info, arg);
    case SERIAL_CONFIGURE: return 0;
    case SERIAL_GET_WILD:
    case SERIAL_SET_WILD: printk("TIOCSER?WILD ioctl obsolete, ignored.\n"); return 0;
    case SERIAL_GET_RECORD: return get_port_record(info, arg);
    case SERIAL_GET_LINE_STATUS: {
        u32 result = (custom_read(SERDATR) & SDR_TSRE) ? 1 : 0;
        return ioctl_put(result, arg);
    }
    // Sleeps on the queue that modem_status_interrupt wakes after it has updated the counters.
    // amiserial_shutdown wakes it as well, so a waiter is not left behind on a closed port.
    case SERIAL_WAIT_LINES: return serial_wait_line_change(&info->delta_msr_wait, info->state->icount, arg);
    case SERIAL_GET_COUNTERS: return serial_put_counters(info->state->icount, arg);
    default: return -ENOIOCTLCMD;
    }
}
