// /proc/sys/dev/parport: the defaults, one directory per port with its settings and
// hardware, and one per registered device with its time slice.
#include <tavek/parport.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/sysctl.h>
#include <asm/system.h>
#include <asm/uaccess.h>

namespace {

// Publishes parallel-port settings as a tree of sysctl tables. A register call makes one zeroed
// block that holds a whole path of tables, from dev and parport down to the port, device or
// default directory, fills in the used entries and registers the top. The block's address is kept
// in the port, the device or a pointer for the defaults, and the matching unregister call takes
// the tree down through it. Hardware values are read through small handlers that print into a
// local buffer and share one copy-out routine; the tunable values go to the kernel's range-checked
// handlers.
enum : int { DEV_PARPORT = 3, DEV_PARPORT_DEFAULT = -3 };
enum : int { PORT_SPINTIME = 1, PORT_BASE_ADDR = 2, PORT_IRQ = 3, PORT_DMA = 4, PORT_MODES = 5, PORT_DEVICES = 6 };
enum : int { DEVICES_ACTIVE = 1, DEVICES_DEVICE = 2, DEVICE_TIMESLICE = 1 };

// The handlers get these bounds by address, so the types must match the value they limit: unsigned
// long for a time slice, int for a spin time.
constinit unsigned long timeslice_min = 1, timeslice_max = 100;
constinit int spintime_min = 1, spintime_max = 1000;

// A read-only entry's whole text at position 0, cut to the caller's length.
int read_only_text(int write, file* filp, void* buffer, size_t* lenp, const char* text) {
    if (write) return -EACCES;
    // A nonzero position means the text has been read already; length 0 then tells the reader that
    // the file has ended.
    if (sysctl_file_position(filp)) {
        *lenp = 0;
        return 0;
    }
    size_t len = strlen(text);
    // With room for 3 bytes, "none" gives "non" and the position becomes 3. The next read ends at
    // once, so the rest of a cut text cannot be had by reading on.
    if (len > *lenp) len = *lenp;
    if (user_write_block(buffer, text, len)) return -EFAULT;
    *lenp = len;
    sysctl_file_position(filp) += (long long)len;
    return 0;
}

parport* port_of(sysctl_entry* e) { return static_cast<parport*>(e->extra1); }

// The copy to user memory may fault and sleep, so it waits until interrupts are open again and
// works from the local text. A name of up to 254 characters fits with its newline; snprintf cuts a
// longer one.
int do_active_device(sysctl_entry* e, int write, file* filp, void* buffer, size_t* lenp) {
    char text[256];
    parport* port = port_of(e);
    {
        // Ownership changes with interrupts masked, from interrupt handlers too: the owner
        // is taken once and its name copied before anything can hand the port on.
        irq_save_guard masked;
        if (pardevice* owner = port->cad) snprintf(text, sizeof text, "%s\n", owner->name);
        else snprintf(text, sizeof text, "none\n");
    }
    return read_only_text(write, filp, buffer, lenp, text);
}

int do_base_addr(sysctl_entry* e, int write, file* filp, void* buffer, size_t* lenp) {
    char text[32];
    // Both values are decimal: base 0x378 with no high base reads as 888, a tab and 0.
    snprintf(text, sizeof text, "%lu\t%lu\n", port_of(e)->base, port_of(e)->base_hi);
    return read_only_text(write, filp, buffer, lenp, text);
}

int do_irq(sysctl_entry* e, int write, file* filp, void* buffer, size_t* lenp) {
    char text[20];
    snprintf(text, sizeof text, "%d\n", port_of(e)->irq);
    return read_only_text(write, filp, buffer, lenp, text);
}

int do_dma(sysctl_entry* e, int write, file* filp, void* buffer, size_t* lenp) {
    char text[20];
    snprintf(text, sizeof text, "%d\n", port_of(e)->dma);
    return read_only_text(write, filp, buffer, lenp, text);
}

int do_modes(sysctl_entry* e, int write, file* filp, void* buffer, size_t* lenp) {
    static const struct { unsigned bit; const char* name; } names[] = {
        {PARPORT_MODE_PCSPP, "PCSPP"}, {PARPORT_MODE_TRISTATE, "TRISTATE"}, {PARPORT_MODE_COMPAT, "COMPAT"},
        {PARPORT_MODE_EPP, "EPP"}, {PARPORT_MODE_ECP, "ECP"}, {PARPORT_MODE_DMA, "DMA"},
    };
    char text[64];
    size_t len = 0;
    // The six names take 28 characters and 5 commas, with newline and ending zero 35 of the 64
    // bytes, so len cannot run past the buffer. No mode bits give an empty line.
    for (const auto& n : names)
        if (port_of(e)->modes & n.bit) len += size_t(snprintf(text + len, sizeof text - len, "%s%s", len ? "," : "", n.name));
    snprintf(text + len, sizeof text - len, "\n");
    return read_only_text(write, filp, buffer, lenp, text);
}

// The entry stores just the address of the child table, which must therefore stay in place as long
// as the directory is registered.
sysctl_entry dir(int number, const char* name, sysctl_entry* child) {
    return {.number = number, .name = name, .mode = 0555, .child = child};
}

// dev/parport/ above a table's own directories, and the registration of the whole.
struct parport_root {
    sysctl_table_header* header;
    sysctl_entry parport_dir[2];
    sysctl_entry dev_dir[2];

    // Links the path from the bottom up. The entries point at each other inside this object, so it
    // must not move once registered. The second element of both arrays stays empty and ends its
    // table.
    bool register_with(sysctl_entry* child) {
        parport_dir[0] = dir(DEV_PARPORT, "parport", child);
        dev_dir[0] = dir(CTL_DEV, "dev", parport_dir);
        header = register_sysctl_table(dev_dir, 0);
        return header != nullptr;
    }
};

struct port_tables {
    parport_root root;
    sysctl_entry vars[7];
    sysctl_entry devices[2];
    sysctl_entry port_dir[2];
};

// The path repeats the numbers and names of port_tables, so that the time slice comes out under
// the same port's devices directory.
struct device_tables {
    parport_root root;
    sysctl_entry timeslice[2];
    sysctl_entry device_dir[2];
    sysctl_entry devices[2];
    sysctl_entry port_dir[2];
};

struct default_tables {
    parport_root root;
    sysctl_entry vars[3];
    sysctl_entry default_dir[2];
};

// Made zeroed, so that every table ends with an empty entry; null when there is no memory.
template <typename T> T* new_tables() {
    auto* t = static_cast<T*>(kmalloc(sizeof(T), gfp_kernel));
    if (t) memset(t, 0, sizeof *t);
    return t;
}

// On failure the block is freed here, so a caller must not touch it afterwards and stores its
// address only on success.
template <typename T> bool registered(T* t, sysctl_entry* child) {
    if (t->root.register_with(child)) return true;
    kfree(t);
    return false;
}

// Unregistering comes before the free because the registered tables lie inside the block. A null
// pointer, as left by a failed registration, is accepted and does nothing.
template <typename T> void drop_tables(T*& t) {
    if (!t) return;
    unregister_sysctl_table(t->root.header);
    kfree(t);
    t = nullptr;
}

constinit default_tables* defaults = nullptr;

}  // namespace

extern "C" {

int parport_proc_register(parport* port) {
    auto* t = new_tables<port_tables>();
    if (!t) return -ENOMEM;
    // The port travels in extra1, where port_of picks it up again in the handlers.
    auto ro = [port](int n, const char* name, sysctl_text_handler h) {
        return sysctl_entry{.number = n, .name = name, .mode = 0444, .text_handler = h, .extra1 = port};
    };
    t->vars[0] = {.number = PORT_SPINTIME, .name = "spintime", .data = &port->spintime, .max_length = sizeof(int),
                  .mode = 0644, .text_handler = proc_dointvec_minmax, .extra1 = &spintime_min, .extra2 = &spintime_max};
    t->vars[1] = ro(PORT_BASE_ADDR, "base-addr", do_base_addr);
    t->vars[2] = ro(PORT_IRQ, "irq", do_irq);
    t->vars[3] = ro(PORT_DMA, "dma", do_dma);
    t->vars[4] = ro(PORT_MODES, "modes", do_modes);
    t->vars[5] = dir(PORT_DEVICES, "devices", t->devices);
    t->devices[0] = ro(DEVICES_ACTIVE, "active", do_active_device);
    // Numbers start at 1, so port 0 does not get the number 0 of the empty entry that ends a
    // table.
    t->port_dir[0] = dir(port->number + 1, port->name, t->vars);
    if (!registered(t, t->port_dir)) return -ENOMEM;
    port->sysctl_table = t;
    return 0;
}

int parport_proc_unregister(parport* port) {
    auto* t = static_cast<port_tables*>(port->sysctl_table);
    drop_tables(t);
    // drop_tables clears the local pointer only; without this line a second call would free the
    // block again.
    port->sysctl_table = nullptr;
    return 0;
}

// The device's port, name and timeslice must be in place first. parport_register_device ignores
// the result: a device without its directory still works.
int parport_device_proc_register(pardevice* device) {
    auto* t = new_tables<device_tables>();
    if (!t) return -ENOMEM;
    parport* port = device->port;
    t->timeslice[0] = {.number = DEVICE_TIMESLICE, .name = "timeslice", .data = &device->timeslice,
                       .max_length = sizeof(unsigned long), .mode = 0644,
                       .text_handler = proc_doulongvec_ms_jiffies_minmax, .extra1 = &timeslice_min,
                       .extra2 = &timeslice_max};
    t->device_dir[0] = dir(DEVICES_DEVICE, device->name, t->timeslice);
    t->devices[0] = dir(PORT_DEVICES, "devices", t->device_dir);
    t->port_dir[0] = dir(port->number + 1, port->name, t->devices);
    if (!registered(t, t->port_dir)) return -ENOMEM;
    device->sysctl_table = t;
    return 0;
}

int parport_device_proc_unregister(pardevice* device) {
    auto* t = static_cast<device_tables*>(device->sysctl_table);
    drop_tables(t);
    device->sysctl_table = nullptr;
    return 0;
}

// Registration copies the defaults into the port or device, so a value written here reaches only
// those registered later.
int parport_default_proc_register() {
    auto* t = new_tables<default_tables>();
    if (!t) return -ENOMEM;
    t->vars[0] = {.number = 1, .name = "timeslice", .data = &parport_default_timeslice,
                  .max_length = sizeof(unsigned long), .mode = 0644,
                  .text_handler = proc_doulongvec_ms_jiffies_minmax, .extra1 = &timeslice_min,
                  .extra2 = &timeslice_max};
    t->vars[1] = {.number = 2, .name = "spintime", .data = &parport_default_spintime, .max_length = sizeof(int),
                  .mode = 0644, .text_handler = proc_dointvec_minmax, .extra1 = &spintime_min, .extra2 = &spintime_max};
    t->default_dir[0] = dir(DEV_PARPORT_DEFAULT, "default", t->vars);
    if (!registered(t, t->default_dir)) return -ENOMEM;
    defaults = t;
    return 0;
}

int parport_default_proc_unregister() {
    drop_tables(defaults);
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(parport_proc_register);
EXPORT_SYMBOL(parport_proc_unregister);
EXPORT_SYMBOL(parport_device_proc_register);
EXPORT_SYMBOL(parport_device_proc_unregister);
