// Test fixture: a parallel-port client driver. On the first port it registers a device that
// prints a line and keeps the port, and the devices that test the layer's rules; unloading
// releases the port, which wakes the waiting device.
#include <tavek/parport.h>
#include <tavek/kernel.h>
#include <tavek/module.h>
#include <tavek/errno.h>
#include <tavek/string.h>

namespace {

const char line[] = "printed through the IO-Extender\n";
parport* port = nullptr;
pardevice* printer = nullptr;
pardevice* waiter = nullptr;
pardevice* quiet = nullptr;
int woken = 0;

void waiter_wakeup(void*) {
    woken++;
    parport_claim(waiter);
}

void attach(parport* p) {
    if (!port) port = p;
}

void detach(parport* p) {
    if (p == port) printk("<6>pptest: detached from %s\n", p->name);
}

parport_driver driver = {"pptest", attach, detach, nullptr};

}  // namespace

extern "C" {

int init_module() {
    parport_register_driver(&driver);
    if (!port) {
        parport_unregister_driver(&driver);
        printk("<6>pptest: no port\n");
        return -ENODEV;
    }
    printer = parport_register_device(port, "pptest", nullptr, nullptr, nullptr, 0, nullptr);
    quiet = parport_register_device(port, "pptest-quiet", nullptr, nullptr, nullptr, 0, nullptr);
    waiter = parport_register_device(port, "pptest-wait", nullptr, waiter_wakeup, nullptr, 0, nullptr);
    pardevice* lurk = parport_register_device(port, "pptest-lurk", nullptr, nullptr, nullptr, PARPORT_DEV_LURK, nullptr);
    pardevice* excl = parport_register_device(port, "pptest-excl", nullptr, nullptr, nullptr, PARPORT_DEV_EXCL, nullptr);
    if (!printer || !quiet || !waiter) return -ENOMEM;
    int first = parport_claim(printer);
    int again = parport_claim(printer);
    // The owner has no preempt callback: nobody takes the port from it.
    int blocked = parport_claim(quiet);
    int queued_quiet = port->waithead == quiet;
    parport_claim(waiter);  // waits: the port is taken
    int queued = port->waithead == waiter && !waiter->waitnext;
    int negotiated = parport_negotiate(port, 0x01);
    ssize_t wrote = parport_write(port, line, strlen(line));
    printk("<6>pptest: claim %d again %d blocked %d queued %d/%d lurk %s excl %s ecp %d wrote %d of %d\n", first,
           again, blocked, queued_quiet, queued, lurk ? "taken" : "refused", excl ? "taken" : "refused", negotiated,
           int(wrote), int(strlen(line)));
    return 0;
}

void cleanup_module() {
    parport_release(printer);
    printk("<6>pptest: released, woken %d, owner %s\n", woken, port->cad ? port->cad->name : "none");
    parport_release(waiter);
    parport_release(waiter);   // "tried to release parport when not owner"
    parport_unregister_device(waiter);
    parport_unregister_device(quiet);
    parport_unregister_device(printer);
    parport_unregister_driver(&driver);
}

}
