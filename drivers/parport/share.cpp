// Ports and their devices: registration, the client drivers' chain, and the sharing of a
// port by claim and release with preemption, the wait list and wake-up callbacks.
#include <tavek/parport.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/kernel.h>
#include <tavek/kmod.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <asm/system.h>

namespace {

// Keeps the list of ports and the chain of client drivers, introduces them to each other, and
// arbitrates which device owns a port. A port is registered first and announced separately; a
// driver's attach callback can then register devices on it. The owner is the port's cad field:
// claim sets it, if need be by asking the current owner to give way, and release clears it and
// offers the port to waiters and then to other devices with a wake-up callback. Owner, port list
// and wait list change with interrupts masked, while a reference count decides when a port's
// memory goes.
constinit parport* portlist = nullptr;
constinit parport* portlist_tail = nullptr;
constinit parport_driver* driver_chain = nullptr;

void dead_write_u8(parport*, u8) {}
u8 dead_read_u8(parport*) { return 0; }
u8 dead_change(parport*, u8, u8) { return 0; }
void dead_port(parport*) {}
void dead_state_init(pardevice*, parport_state*) {}
void dead_state(parport*, parport_state*) {}
void dead_use() {}
size_t dead_out(parport*, const void*, size_t, int) { return 0; }
size_t dead_in(parport*, void*, size_t, int) { return 0; }

constinit parport_operations dead_ops = {
    .put_data = dead_write_u8, .get_data = dead_read_u8, .put_control = dead_write_u8,
    .get_control = dead_read_u8, .change_control = dead_change, .get_status = dead_read_u8,
    .irq_on = dead_port, .irq_off = dead_port, .data_out = dead_port, .data_in = dead_port,
    .state_init = dead_state_init, .state_save = dead_state, .state_restore = dead_state,
    .use_inc = dead_use, .use_dec = dead_use,
    .epp_data_out = dead_out, .epp_data_in = dead_in, .epp_addr_out = dead_out, .epp_addr_in = dead_in,
    .ecp_data_out = dead_out, .ecp_data_in = dead_in, .ecp_addr_out = dead_out,
    .compat_out = dead_out, .nibble_in = dead_in, .byte_in = dead_in,
};

// Every listed port's attach or detach, through a snapshot so that the callbacks may
// register and unregister themselves.
void call_for_each_port(void (*fn)(parport*)) {
    int count = 0;
    for (parport* p = portlist; p; p = p->next) count++;
    if (!count) return;
    auto** ports = static_cast<parport**>(kmalloc(sizeof(parport*) * unsigned(count), gfp_kernel));
    if (!ports) {
        printk("<4>parport: not enough memory to attach\n");
        return;
    }
    int n = 0;
    // The reference keeps a port's memory alive even if a callback unregisters it. The limit on n
    // keeps the copy inside the array should the list have grown since it was counted.
    for (parport* p = portlist; p && n < count; p = p->next) ports[n++] = parport_get_port(p);
    for (int i = 0; i < n; i++) {
        fn(ports[i]);
        parport_put_port(ports[i]);
    }
    kfree(ports);
}

// Reached from parport_put_port when the last reference goes. Probe strings that were not filled
// in are null from the memset at registration, which kfree accepts.
void free_port(parport* port) {
    for (parport_device_info& info : port->probe_info) {
        kfree(info.class_name);
        kfree(info.mfr);
        kfree(info.model);
        kfree(info.cmdset);
        kfree(info.description);
    }
    kfree(port->name);
    kfree(port);
}

// Callers have interrupts masked and must deal with the waiting bit themselves. With no neighbour
// on a side, the port's head or tail takes the change: removing a lone waiter leaves both null.
void unlink_waiter(parport* port, pardevice* dev) {
    if (dev->waitprev) dev->waitprev->waitnext = dev->waitnext;
    else port->waithead = dev->waitnext;
    if (dev->waitnext) dev->waitnext->waitprev = dev->waitprev;
    else port->waittail = dev->waitprev;
    dev->waitprev = dev->waitnext = nullptr;
}

}  // namespace

extern "C" {

// A fifth of a second in ticks, copied into a device when it registers.
constinit unsigned long parport_default_timeslice = HZ / 5;
constinit int parport_default_spintime = 500;

// The new port is listed but no driver has been told of it; parport_announce_port does that as a
// second step, which leaves the caller time to complete fields such as modes, still 0 here.
parport* parport_register_port(unsigned long base, int irq, int dma, parport_operations* ops) {
    auto* tmp = static_cast<parport*>(kmalloc(sizeof(parport), gfp_kernel));
    if (!tmp) {
        printk("<4>parport: memory squeeze\n");
        return nullptr;
    }
    memset(tmp, 0, sizeof *tmp);
    // The lowest number no listed port uses.
    int num = 0;
    // With ports 0, 1 and 3 listed, num goes 0, 1, 2; at 2 nothing matches, taken stays false, and
    // the last step adds 0, so 2 is kept.
    for (bool taken = true; taken; num += taken) {
        taken = false;
        for (parport* p = portlist; p; p = p->next) taken |= p->number == num;
    }
    tmp->base = base;
    tmp->irq = irq;
    tmp->dma = dma;
    tmp->muxport = tmp->daisy = tmp->muxsel = -1;
    tmp->modes = 0;
    // The port is its own physical port, so code that goes through physport for the owner and the
    // lists ends up here.
    tmp->physport = tmp;
    tmp->ops = ops;
    tmp->portnum = tmp->number = num;
    tmp->ieee1284.mode = IEEE1284_MODE_COMPAT;
    tmp->ieee1284.phase = IEEE1284_PH_FWD_IDLE;
    init_waitqueue_head(&tmp->ieee1284.irq_wait);
    tmp->spintime = parport_default_spintime;
    // This first reference belongs to the registration itself and is dropped by
    // parport_unregister_port.
    tmp->ref_count = 1;
    char* name = static_cast<char*>(kmalloc(15, gfp_kernel));
    if (!name) {
        printk("<3>parport: memory squeeze\n");
        kfree(tmp);
        return nullptr;
    }
    // The 15 bytes hold the 7 letters, up to 7 digits and the ending zero.
    snprintf(name, 15, "parport%d", num);
    tmp->name = name;
    {
        irq_save_guard masked;
        if (portlist_tail) portlist_tail->next = tmp;
        portlist_tail = tmp;
        if (!portlist) portlist = tmp;
    }
    return tmp;
}

// The attach functions are copied before the first is called, so that a callback may change the
// driver chain. A driver that registers later meets the port through call_for_each_port instead.
void parport_announce_port(parport* port) {
    int count = 0;
    for (parport_driver* d = driver_chain; d; d = d->next) count++;
    if (!count) return;
    using attach_fn = void (*)(parport*);
    auto* attach = static_cast<attach_fn*>(kmalloc(sizeof(attach_fn) * unsigned(count), gfp_kernel));
    if (!attach) {
        printk("<4>parport: not enough memory to attach\n");
        return;
    }
    int n = 0;
    for (parport_driver* d = driver_chain; d && n < count; d = d->next) attach[n++] = d->attach;
    for (int i = 0; i < n; i++) attach[i](port);
    kfree(attach);
}

// The order matters: the operations are switched first so that detach callbacks no longer reach
// the hardware, the drivers let go next, and only then does the port leave the list and lose its
// registration reference.
void parport_unregister_port(parport* port) {
    port->ops = &dead_ops;
    // The next pointer is read after detach returns, so the callback must leave its own driver on
    // the chain.
    for (parport_driver* d = driver_chain; d; d = d->next) d->detach(port);
    bool found = false;
    {
        irq_save_guard masked;
        parport* prev = nullptr;
        for (parport* p = portlist; p; prev = p, p = p->next) {
            if (p != port) continue;
            if (prev) prev->next = p->next;
            else portlist = p->next;
            // Removing the last port moves the tail back to its predecessor, or to null if it was
            // the only one; otherwise the next registration would link to a port that is gone.
            if (portlist_tail == p) portlist_tail = prev;
            p->next = nullptr;
            found = true;
            break;
        }
    }
    if (!found) printk("<4>%s not found in port list!\n", port->name);
    parport_put_port(port);
}

parport* parport_get_port(parport* port) {
    __atomic_add_fetch(&port->ref_count, 1, __ATOMIC_SEQ_CST);
    return port;
}

// The port may be freed inside this call, so the caller must not use it afterwards unless it holds
// another reference.
void parport_put_port(parport* port) {
    if (__atomic_sub_fetch(&port->ref_count, 1, __ATOMIC_SEQ_CST) == 0) free_port(port);
}

// The driver joins the chain after the existing ports are attached. Were it linked first, a port
// announced while the low-level module loads would be attached twice, once by the announcement and
// once by the walk.
int parport_register_driver(parport_driver* drv) {
    if (!portlist) request_module("parport_lowlevel");
    call_for_each_port(drv->attach);
    drv->next = driver_chain;
    driver_chain = drv;
    return 0;
}

// Leaving the chain comes first, so that a port announced during the detach calls is not attached
// to this driver again.
void parport_unregister_driver(parport_driver* drv) {
    for (parport_driver** d = &driver_chain; *d; d = &(*d)->next)
        if (*d == drv) {
            *d = drv->next;
            break;
        }
    call_for_each_port(drv->detach);
}

// The head of the list comes back without a reference, unlike the results of parport_find_number
// and parport_find_base, which the caller must give back with parport_put_port.
parport* parport_enumerate() {
    if (!portlist) request_module("parport_lowlevel");
    return portlist;
}

parport* parport_find_number(int number) {
    if (!portlist) request_module("parport_lowlevel");
    for (parport* p = portlist; p; p = p->next)
        if (p->number == number) return parport_get_port(p);
    return nullptr;
}

parport* parport_find_base(unsigned long base) {
    if (!portlist) request_module("parport_lowlevel");
    for (parport* p = portlist; p; p = p->next)
        if (p->base == base) return parport_get_port(p);
    return nullptr;
}

// The name is stored as a pointer, so the caller's string must outlive the device. The use count
// and the port reference are taken before the allocations, and the failure paths give back both.
pardevice* parport_register_device(parport* port, const char* name, int (*pf)(void*), void (*kf)(void*),
                                   void (*irq_func)(int, void*, exception_frame*), int flags, void* handle) {
    if (port->physport->flags & PARPORT_FLAG_EXCL) {
        printk("<7>%s: no more devices allowed\n", port->name);
        return nullptr;
    }
    // A lurking device holds on until asked and has to be told when the port is free again, so it
    // needs both callbacks.
    if ((flags & PARPORT_DEV_LURK) && (!pf || !kf)) {
        printk("<6>%s: refused to register lurking device (%s) without callbacks\n", port->name, name);
        return nullptr;
    }
    port->ops->use_inc();
    parport_get_port(port);
    auto* tmp = static_cast<pardevice*>(kmalloc(sizeof(pardevice), gfp_kernel));
    parport_state* state = tmp ? static_cast<parport_state*>(kmalloc(sizeof(parport_state), gfp_kernel)) : nullptr;
    if (!tmp || !state) {
        printk("<4>%s: memory squeeze, couldn't register %s.\n", port->name, name);
        kfree(tmp);
        port->ops->use_dec();
        parport_put_port(port);
        return nullptr;
    }
    memset(tmp, 0, sizeof *tmp);
    memset(state, 0, sizeof *state);
    tmp->name = name;
    tmp->port = port;
    tmp->daisy = -1;
    tmp->preempt = pf;
    tmp->wakeup = kf;
    tmp->private_ = handle;
    tmp->flags = unsigned(flags);
    tmp->irq_func = irq_func;
    tmp->waiting = 0;
    tmp->timeout = 5 * HZ;
    tmp->state = state;
    init_waitqueue_head(&tmp->wait_q);
    {
        irq_save_guard masked;
        // Exclusive access is granted only while the port has no device at all; the flag then
        // turns away later registrations at the top of this function.
        if (flags & PARPORT_DEV_EXCL) {
            if (port->physport->devices) {
                // Nothing is linked yet: undo it all.
                {
                    // Interrupts are open for the message alone; the closing brace masks them
                    // again.
                    irq_save_guard::unmasked open;
                    printk("<7>%s: cannot grant exclusive access for device %s\n", port->name, name);
                }
                kfree(state);
                kfree(tmp);
                port->ops->use_dec();
                parport_put_port(port);
                return nullptr;
            }
            port->flags |= PARPORT_FLAG_EXCL;
        }
        tmp->next = port->physport->devices;
        if (port->physport->devices) port->physport->devices->prev = tmp;
        port->physport->devices = tmp;
    }
    // Set before the proc registration, whose entry points straight at this field.
    tmp->timeslice = parport_default_timeslice;
    port->ops->state_init(tmp, tmp->state);
    parport_device_proc_register(tmp);
    return tmp;
}

void parport_unregister_device(pardevice* dev) {
    if (!dev) return;
    // The sysctl entry refers to the device's timeslice, so it has to go before the memory does.
    parport_device_proc_unregister(dev);
    parport* port = dev->port->physport;
    if (port->cad == dev) {
        printk("<7>%s: %s forgot to release port\n", port->name, dev->name);
        // Releasing saves the port's state into dev->state and may wake other devices, so it must
        // come before the unlinking and the frees.
        parport_release(dev);
    }
    {
        irq_save_guard masked;
        if (dev->next) dev->next->prev = dev->prev;
        if (dev->prev) dev->prev->next = dev->next;
        else port->devices = dev->next;
        if (dev->waiting & 1) unlink_waiter(port, dev);
        if (dev->flags & PARPORT_DEV_EXCL) port->flags &= ~PARPORT_FLAG_EXCL;
    }
    kfree(dev->state);
    kfree(dev);
    port->ops->use_dec();
    parport_put_port(port);
}

// Returns 0 with the port owned, or -EAGAIN. In waiting, bit 1 means the device is on the wait
// list and bit 2 that a process waits in parport_claim_or_block.
int parport_claim(pardevice* dev) {
    parport* port = dev->port->physport;
    if (port->cad == dev) {
        printk("<6>%s: %s already owner\n", dev->port->name, dev->name);
        return 0;
    }
    irq_save_guard masked;
    pardevice* oldcad = port->cad;
    bool blocked = false;
    if (oldcad) {
        // An owner without a preempt callback cannot be moved, and one that returns nonzero
        // refuses. The callback runs with interrupts masked.
        if (!oldcad->preempt || oldcad->preempt(oldcad->private_)) {
            blocked = true;
        } else {
            port->ops->state_save(port, oldcad->state);
            // The old owner may have released the port inside its callback, and that release may
            // have given it to a waiter. The claim is blocked only if somebody owns it now.
            if (port->cad != oldcad) {
                printk("<4>%s: %s released port when preempted!\n", port->name, oldcad->name);
                blocked = port->cad != nullptr;
            }
        }
    }
    if (!blocked) {
        if (dev->waiting & 1) {
            // Clearing the whole word, bit 2 included, is how parport_claim_or_block learns that a
            // release has claimed the port on its behalf.
            dev->waiting = 0;
            unlink_waiter(port, dev);
        }
        port->cad = dev;
        port->ops->state_restore(port, dev->state);
        dev->time = jiffies;
        return 0;
    }
    // A device that can be woken waits its turn, once.
    if ((dev->waiting & 2) || dev->wakeup) {
        // The atomic OR returns the old bits, so a device that tries again while queued keeps its
        // place and is not linked twice.
        if (!(__atomic_fetch_or(&dev->waiting, 1, __ATOMIC_SEQ_CST) & 1)) {
            dev->waitnext = nullptr;
            dev->waitprev = port->waittail;
            if (port->waittail) port->waittail->waitnext = dev;
            else port->waithead = dev;
            port->waittail = dev;
        }
    }
    return -EAGAIN;
}

// Returns 0 when the port was had without sleeping, 1 after a sleep, and -EINTR when a signal
// ended the wait.
int parport_claim_or_block(pardevice* dev) {
    dev->waiting = 2;
    int r = parport_claim(dev);
    if (r == -EAGAIN) {
        irq_save_guard masked;
        // Testing waiting and going to sleep must happen with interrupts masked: a release from an
        // interrupt handler in between would wake a process not yet asleep, and the wake-up would
        // be lost.
        if (dev->waiting) {
            interruptible_sleep_on(&dev->wait_q);
            masked.mask_again();
            parport* port = dev->port->physport;
            // A release claims the port for the sleeper before waking it, so ownership tells a
            // real wake-up from a signal.
            if (port->cad == dev) {
                r = 1;
            } else {
                // Woken by a signal: off the wait list, or a later release would find a
                // waiter nobody can wake.
                r = -EINTR;
                if (dev->waiting & 1) unlink_waiter(port, dev);
            }
        } else {
            r = 0;
        }
    }
    dev->waiting = 0;
    return r;
}

void parport_release(pardevice* dev) {
    parport* port = dev->port->physport;
    if (port->cad != dev) {
        printk("<4>%s: %s tried to release parport when not owner\n", port->name, dev->name);
        return;
    }
    {
        irq_save_guard masked;
        port->cad = nullptr;
    }
    port->ops->state_save(port, dev->state);
    // The list is walked from its head, so the device that has waited longest is served first.
    for (pardevice* pd = port->waithead; pd; pd = pd->waitnext) {
        // A sleeper gets the port claimed for it here, since it cannot run before it is woken; the
        // search ends with it.
        if (pd->waiting & 2) {
            parport_claim(pd);
            if (waitqueue_active(&pd->wait_q)) wake_up(&pd->wait_q);
            return;
        } else if (pd->wakeup) {
            pd->wakeup(pd->private_);
            if (dev->port->cad) return;
        } else {
            printk("<3>%s: don't know how to wake %s\n", port->name, pd->name);
        }
    }
    // No waiter took the port, so devices that merely have a wake-up callback are told, until one
    // of them claims it. The releasing device is left out, or it could take the port straight
    // back.
    for (pardevice* pd = port->devices; pd && !port->cad; pd = pd->next)
        if (pd->wakeup && pd != dev) pd->wakeup(pd->private_);
}

// Hands back the old limit so that a caller can restore it. The wake-up is for the owner alone, as
// another device's limit does not govern the port at present.
long parport_set_timeout(pardevice* dev, long inactivity) {
    long old = long(dev->timeout);
    dev->timeout = unsigned(inactivity);
    if (dev->port->physport->cad == dev) parport_ieee1284_wakeup(dev->port);
    return old;
}

}  // extern "C"

EXPORT_SYMBOL(parport_register_port);
EXPORT_SYMBOL(parport_announce_port);
EXPORT_SYMBOL(parport_unregister_port);
EXPORT_SYMBOL(parport_get_port);
EXPORT_SYMBOL(parport_put_port);
EXPORT_SYMBOL(parport_register_driver);
EXPORT_SYMBOL(parport_unregister_driver);
EXPORT_SYMBOL(parport_enumerate);
EXPORT_SYMBOL(parport_find_number);
EXPORT_SYMBOL(parport_find_base);
EXPORT_SYMBOL(parport_register_device);
EXPORT_SYMBOL(parport_unregister_device);
EXPORT_SYMBOL(parport_claim);
EXPORT_SYMBOL(parport_claim_or_block);
EXPORT_SYMBOL(parport_release);
EXPORT_SYMBOL(parport_set_timeout);
