// Waiting for the peripheral and for the port's interrupt, and the mode negotiation (only
// compatibility mode exists here).
#include <tavek/parport.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <asm/delay.h>
#include <asm/system.h>

namespace {

// The time is up: wake the waiter without claiming an interrupt came.
void timeout_waiting_on_port(unsigned long data) {
    wake_up_interruptible(&reinterpret_cast<parport*>(data)->physport->ieee1284.irq_wait);
}

}  // namespace

extern "C" {

void parport_ieee1284_wakeup(parport* port) {
    // Set before the wake-up so the woken waiter finds it. It stays set until consumed, so an
    // interrupt that comes before the wait is not lost.
    port->physport->ieee1284.irq_pending = 1;
    wake_up_interruptible(&port->physport->ieee1284.irq_wait);
}

void parport_ieee1284_interrupt(int, void* handle, exception_frame*) {
    parport_ieee1284_wakeup(static_cast<parport*>(handle));
}

// Returns 0 for an interrupt, 1 for a time-out and -EINTR for a signal. Without an owner, or with
// an owner whose timeout is 0, it returns 1 at once.
int parport_wait_event(parport* port, long timeout) {
    parport* phys = port->physport;
    if (!phys->cad || !phys->cad->timeout) return 1;
    kernel_timer timer;
    init_timer(&timer);
    timer.expires = jiffies + unsigned(timeout) + 1;
    timer.function = timeout_waiting_on_port;
    timer.data = reinterpret_cast<unsigned long>(port);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&phys->ieee1284.irq_wait, &wait);
    add_timer(&timer);
    int ret;
    for (;;) {
        // The state is set before the tests: a wake-up between a test and schedule() then makes
        // the task runnable again instead of being missed.
        set_current_state(TASK_INTERRUPTIBLE);
        if (phys->ieee1284.irq_pending) break;
        if (current->signal_pending) break;
        if (!timer_pending(&timer)) break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&phys->ieee1284.irq_wait, &wait);
    // del_timer returns 0 if the timer has already gone off. It must also be off the list before
    // return, as it lives on this stack.
    bool fired = !del_timer(&timer);
    // A pending interrupt wins over a signal or time-out and is consumed here.
    if (phys->ieee1284.irq_pending) {
        phys->ieee1284.irq_pending = 0;
        ret = 0;
    } else if (current->signal_pending) {
        ret = -EINTR;
    } else {
        ret = fired ? 1 : 0;
    }
    return ret;
}

int parport_poll_peripheral(parport* port, u8 mask, u8 result, int usec) {
    // The first two reads have no delay between them. For 10 microseconds count is 4, with a 5
    // microsecond delay after the third and fourth reads.
    int count = usec / 5 + 2;
    for (int i = 0; i < count; i++) {
        u8 status = port->ops->get_status(port);
        if ((status & mask) == result) return 0;
        if (current->signal_pending) return -EINTR;
        // A waiting task cuts the poll short, so a result of 1 can come before usec has passed.
        if (current->resched_needed) break;
        if (i >= 2) udelay(5);
    }
    return 1;
}

// Polls first, then sleeps up to four single ticks with a status read after each. Without a
// timeout it polls for 35000 microseconds (7002 reads) and does not sleep.
int parport_wait_peripheral(parport* port, u8 mask, u8 result) {
    parport* phys = port->physport;
    bool no_timeout = !phys->cad || !phys->cad->timeout;
    int usec = no_timeout ? 35000 : phys->spintime;
    int ret = parport_poll_peripheral(port, mask, result, usec);
    if (ret != 1) return ret;
    if (no_timeout) return 1;
    for (int tick = 0; tick < 4; tick++) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(1);
        if (current->signal_pending) return -EINTR;
        if ((port->ops->get_status(port) & mask) == result) return 0;
    }
    return 1;
}

int parport_negotiate(parport* port, int mode) {
    if (mode == IEEE1284_MODE_COMPAT) return 0;
    (void)port;
    printk("<3>parport: IEEE1284 not supported in this kernel\n");
    return -1;
}

ssize_t parport_write(parport* port, const void* buffer, size_t len) {
    return ssize_t(port->ops->compat_out(port, buffer, len, 0));
}

ssize_t parport_read(parport*, void*, size_t) {
    printk("<3>parport: IEEE1284 not supported in this kernel\n");
    return -ENODEV;
}

}  // extern "C"

EXPORT_SYMBOL(parport_ieee1284_wakeup);
EXPORT_SYMBOL(parport_ieee1284_interrupt);
EXPORT_SYMBOL(parport_wait_event);
EXPORT_SYMBOL(parport_poll_peripheral);
EXPORT_SYMBOL(parport_wait_peripheral);
EXPORT_SYMBOL(parport_negotiate);
EXPORT_SYMBOL(parport_write);
EXPORT_SYMBOL(parport_read);
