// Host adapters and upper drivers join the mid-layer here: hosts are numbered (by name when
// "scsihosts=" reserved one), scanned, and their devices offered to every upper driver.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/kmod.h>
#include <tavek/module.h>
#include <tavek/proc_fs.h>
#include <tavek/irq.h>
#include <tavek/dma.h>
#include <tavek/ioport.h>
#include <tavek/signal.h>
#include <tavek/sched.h>
#include <asm/thread.h>
#include <asm/system.h>

namespace {

// Ties a host number to a driver name. Records outlive their hosts: scsi_unregister only clears
// registered, so a driver that comes back gets its old number. They are freed by
// scsi_host_names_free.
struct scsi_host_name {
    scsi_host_name* next;
    char* name;
    u16 host_no;
    // 1 while a host holds the number, 0 while it is reserved or free for reuse by name.
    u16 registered;
    u32 loaded_as_module;
};

scsi_host_name* scsi_host_names;

// Code without a module has no use count and is not busy.
bool module_busy(const loaded_module* m) { return m && m->use_count; }

char* copy_name(const char* name) {
    size_t n = strlen(name);
    // Atomic, because scsi_register can run from a detect that is called with interrupts off.
    char* c = static_cast<char*>(kmalloc(n + 1, gfp_atomic));
    if (c) memcpy(c, name, n + 1);
    return c;
}

// Appending keeps the order of reservation, so of two records with the same name the earlier is
// taken first.
void append_name(scsi_host_name* r) {
    scsi_host_name** p = &scsi_host_names;
    while (*p) p = &(*p)->next;
    *p = r;
}

int scsi_remove_host_template(scsi_host_template* t);
int scsi_remove_device_template(scsi_device_template* t);

// Offers the template's new devices to every upper driver; false when one is left without
// command blocks.
bool attach_template_devices(scsi_host_template* t) {
    bool out_of_space = false;
    // The passes must stay apart: drivers prepare themselves before the first attach, and finish
    // runs once all devices have been offered.
    for (scsi_device_template* u = scsi_devicelist; u; u = u->next)
        if (u->init && u->dev_noticed) u->init();
    for (scsi_host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t) continue;
        for (scsi_device* d = h->devices; d; d = d->next) {
            for (scsi_device_template* u = scsi_devicelist; u; u = u->next)
                if (u->attach) u->attach(d);
            // Command blocks are built only for a device that some upper driver took.
            if (d->attached) {
                scsi_build_commandblocks(d);
                if (!d->has_cmdblocks) out_of_space = true;
            }
        }
    }
    if (!out_of_space) resize_dma_pool();
    for (scsi_device_template* u = scsi_devicelist; u; u = u->next)
        if (u->finish && u->nr_dev) u->finish();
    return !out_of_space;
}

// The semaphore lives on this stack, so the function must not return before the new thread has
// signalled it. The pointer is cleared afterwards because its target is about to vanish.
void start_eh_thread(scsi_host* h) {
    semaphore sem;
    sema_init(&sem, 0);
    h->eh_notify = &sem;
    kernel_thread(scsi_eh_thread, h, 0);
    down(&sem);
    h->eh_notify = nullptr;
}

// Returns 0 on success and also when no adapter is found; 1 means the template was refused or
// rolled back. The steps build on each other: detect, link, proc entries, error threads, scan,
// attach.
int scsi_add_host_template(scsi_host_template* t) {
    if (t->next || !t->detect) return 1;
    if (!t->max_sectors) t->max_sectors = 255;
    // Comparing against this count shows whether detect registered its hosts itself.
    unsigned before = scsi_host_count;
    if (t->flags & SHT_NEW_ERROR_HANDLING) {
        irq_save_guard guard;
        t->present = u8(t->detect(t));
    } else {
        t->present = u8(t->detect(t));
    }
    // Nothing found: the template stays off the list and can be tried again.
    if (!t->present) return 0;
    if (scsi_host_count == before) {
        // A driver that reports one adapter but registered none gets a plain host made for it
        // below. For several, a single host would not match the number reported, so the whole
        // registration fails.
        if (t->present > 1) {
            printk("<3>scsi: Failure to register low-level scsi driver");
            scsi_unregister_module(MODULE_SCSI_HA, t);
            return 1;
        }
        if (!scsi_register(t, 0)) {
            printk("<3>scsi: register failed.\n");
            scsi_unregister_module(MODULE_SCSI_HA, t);
            return 1;
        }
    }
    t->next = scsi_hosts;
    scsi_hosts = t;
    build_proc_dir_entries(t);
    // The threads start before the scan, so a command that fails while scanning already has its
    // recovery thread.
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t && (t->flags & SHT_NEW_ERROR_HANDLING)) start_eh_thread(h);
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t) printk("<6>scsi%d : %s\n", h->host_no, t->info ? t->info(h) : t->name);
    for (scsi_host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t) continue;
        scan_scsis(h, 0, 0, 0, 0);
        if (h->set_queue_depths) h->set_queue_depths(h, h->devices);
    }
    if (!attach_template_devices(t)) {
        scsi_remove_host_template(t);
        return 1;
    }
    return 0;
}

// Returns -1 while something still uses the hosts and 0 once they are gone. The checks come first,
// and no memory is released until the commands are idle, the upper drivers detached and the error
// threads stopped.
int scsi_remove_host_template(scsi_host_template* t) {
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t)
            for (scsi_device* d = h->devices; d; d = d->next)
                if (module_busy(d->host->hostt->module)) return -1;
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t)
            for (scsi_device* d = h->devices; d; d = d->next) d->online = 0;
    for (scsi_host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t) continue;
        for (scsi_device* d = h->devices; d; d = d->next)
            for (Scsi_Cmnd* c = d->commands; c; c = c->next) {
                // Marking a free block keeps it from being handed out while the rest are checked.
                // With two free blocks and a third in use, the first two are marked, then restored
                // by the loop below, and the removal is refused.
                if (c->request.status == RQ_SCSI_FREE) {
                    c->state = SCSI_STATE_DISCONNECTING;
                    c->request.status = RQ_SCSI_DISCONNECTING;
                    continue;
                }
                printk("<3>SCSI device not inactive - rq_status=%d, target=%d, pid=%ld, "
                       "state=%d, owner=%d.\n",
                       c->request.status, c->target, long(c->pid), c->state, c->owner);
                // Undo the marks on every host of the template.
                for (scsi_host* u = scsi_hostlist; u; u = u->next)
                    if (u->hostt == t)
                        scsi_for_each_command(u, [](scsi_device*, Scsi_Cmnd* m) {
                            // Only blocks marked by this removal are restored; one in use keeps
                            // its status.
                            if (m->request.status == RQ_SCSI_DISCONNECTING) {
                                m->request.status = RQ_SCSI_FREE;
                                m->state = SCSI_STATE_UNUSED;
                            }
                        });
                printk("<3>Device busy???\n");
                return -1;
            }
    }
    for (scsi_host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t) continue;
        for (scsi_device* d = h->devices; d; d = d->next) {
            for (scsi_device_template* u = scsi_devicelist; u; u = u->next)
                if (u->detach) u->detach(d);
            // A driver that has not let go still points to the device, so freeing must not begin.
            if (d->attached) {
                printk("<3>Attached usage count = %d\n", d->attached);
                return -1;
            }
        }
    }
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t && (t->flags & SHT_NEW_ERROR_HANDLING) && h->eh_task) {
            semaphore sem;
            sema_init(&sem, 0);
            // The thread is signalled and waited for here, because the devices and the host it
            // works on are freed next.
            h->eh_notify = &sem;
            send_sig(1, h->eh_task, 1);
            down(&sem);
            h->eh_notify = nullptr;
        }
    for (scsi_host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t) continue;
        for (scsi_device* d = h->devices; d;) {
            // Read before kfree, as d->next is gone afterwards.
            scsi_device* next = d->next;
            scsi_drop_commandblocks(d);
            blk_cleanup_queue(&d->request_queue);
            kfree(d);
            d = next;
        }
        h->devices = nullptr;
    }
    unsigned before = scsi_host_count;
    for (scsi_host* h = scsi_hostlist; h;) {
        // The release below frees h, so its successor has to be fetched now.
        scsi_host* next = h->next;
        if (h->hostt == t) {
            char name[12];
            sprintf(name, "%d", h->host_no);
            // Goes before the host, because the entry's data points to it.
            if (t->proc_dir) remove_proc_entry(name, t->proc_dir);
            // A driver's release may call scsi_unregister itself. An unchanged count shows that it
            // did not, and only then is it done here; a second call would free the host twice.
            unsigned count = scsi_host_count;
            if (t->release) {
                t->release(h);
            } else {
                if (h->irq) free_irq(h->irq, nullptr);
                // 0xFF is the value scsi_register sets for no channel.
                if (h->dma_channel != 0xFF) free_dma(h->dma_channel);
                if (h->io_port && h->io_port_count)
                    __release_region(&ioport_resource, u32(h->io_port), h->io_port_count);
            }
            if (scsi_host_count == count) scsi_unregister(h);
            t->present--;
        }
        h = next;
    }
    if (!scsi_hosts || (scsi_hosts == t && !t->next)) resize_dma_pool();
    if (scsi_host_count != before)
        printk("<6>scsi : %d host%s left.\n", scsi_host_count, scsi_host_count == 1 ? "" : "s");
    // The template leaves the list once its last counted host is gone. Its directory can go now
    // because the host files were removed above.
    if (t->present == 0) {
        for (scsi_host_template** p = &scsi_hosts; *p; p = &(*p)->next)
            if (*p == t) {
                *p = t->next;
                break;
            }
        // scsi_add_host_template refuses a template with a next pointer, so this allows it to
        // register again.
        t->next = nullptr;
        if (t->proc_name && proc_scsi) remove_proc_entry(t->proc_name, proc_scsi);
        t->proc_dir = nullptr;
    }
    return 0;
}

// Runs in two rounds over the devices: detect counts what the driver wants, then init sees the
// total before the first attach. Returns 1 after undoing everything when init fails or a device
// gets no command blocks.
int scsi_add_device_template(scsi_device_template* t) {
    if (t->next) return 1;
    scsi_link_device_template(t);
    scsi_for_each_device([t](scsi_host*, scsi_device* d) {
        if (t->detect) d->detected = t->detect(d);
    });
    if (t->init && t->dev_noticed && t->init()) {
        // The counts must not survive a failed init, or the next driver's attach round would add
        // them to attached.
        scsi_for_each_device([](scsi_host*, scsi_device* d) { d->detected = 0; });
        scsi_unlink_device_template(t);
        return 1;
    }
    bool out_of_space = false;
    scsi_for_each_device([t, &out_of_space](scsi_host*, scsi_device* d) {
        // Moves the claim over and clears it, so it counts once: attached 1 and detected 1 become
        // 2 and 0.
        d->attached += d->detected;
        d->detected = 0;
        if (t->attach) t->attach(d);
        // The first driver to take a device brings it online with command blocks; later drivers
        // share them.
        if (d->attached && !d->has_cmdblocks) {
            d->online = 1;
            scsi_build_commandblocks(d);
            if (!d->has_cmdblocks) out_of_space = true;
        }
    });
    if (t->finish && t->nr_dev) t->finish();
    if (!out_of_space) {
        resize_dma_pool();
        return 0;
    }
    scsi_remove_device_template(t);
    return 1;
}

// A busy module gives -1 and nothing changes.
int scsi_remove_device_template(scsi_device_template* t) {
    if (module_busy(t->module)) return -1;
    scsi_for_each_device([t](scsi_host*, scsi_device* d) {
        if (t->detach) t->detach(d);
        // Other upper drivers may still use the device, so it loses its command blocks only with
        // the last of them.
        if (d->attached == 0) {
            d->online = 0;
            scsi_drop_commandblocks(d);
        }
    });
    scsi_unlink_device_template(t);
    return 0;
}

}  // namespace

extern "C" {
// The template lists have the newest entry first.
scsi_host_template* scsi_hosts;
scsi_device_template* scsi_devicelist;
// Kept in ascending order of host_no by scsi_register.
scsi_host* scsi_hostlist;
unsigned scsi_host_count;
// The next number to hand out, not the highest one in use.
unsigned scsi_max_host_no;

int scsi_register_module(int kind, void* templ) {
    switch (kind) {
    case MODULE_SCSI_HA:
        return scsi_add_host_template(static_cast<scsi_host_template*>(templ));
    case MODULE_SCSI_DEV:
        // An upper driver has nothing to attach to without hosts, so an adapter driver is
        // requested first. The result is not needed: registering with no hosts is valid too.
        if (!scsi_hosts) request_module("scsi_hostadapter");
        return scsi_add_device_template(static_cast<scsi_device_template*>(templ));
    default:
        return 1;
    }
}

int scsi_unregister_module(int kind, void* templ) {
    switch (kind) {
    case MODULE_SCSI_HA:
        return scsi_remove_host_template(static_cast<scsi_host_template*>(templ));
    case MODULE_SCSI_DEV:
        return scsi_remove_device_template(static_cast<scsi_device_template*>(templ));
    default:
        return 0;
    }
}

// Creates a host with private_size bytes for the driver directly behind the structure, in the same
// allocation. The host is numbered, filled from the template and put on the list last. Returns
// null when memory runs out, with nothing left behind.
scsi_host* scsi_register(scsi_host_template* t, int private_size) {
    // DMA memory is asked for only when there is a private area, since that is the part the driver
    // can use for its transfers.
    bool dma = (t->flags & SHT_ISA_DMA_ONLY) && private_size;
    if (private_size > 0xFFFF) panic("Too many extra bytes requested\n");
    auto* h = static_cast<scsi_host*>(
        kmalloc(sizeof(scsi_host) + size_t(private_size), gfp_atomic | (dma ? gfp_dma : 0)));
    if (!h) {
        printk("scsi: out of memory in scsi_register.\n");
        return nullptr;
    }
    memset(h, 0, sizeof(scsi_host) + size_t(private_size));
    const char* name = t->proc_name ? t->proc_name : "";
    bool numbered = false;
    if (*name) {
        size_t n = strlen(name);
        // Compares only the length of the driver's name, so "abc" also takes a reservation for
        // "abcd". Records in use are passed over, which gives a second host of the same driver the
        // next matching record or a new number.
        for (scsi_host_name* r = scsi_host_names; r; r = r->next)
            if (!r->registered && r->name && !strncmp(r->name, name, n)) {
                h->host_no = r->host_no;
                r->registered = 1;
                r->loaded_as_module = 1;
                numbered = true;
                break;
            }
    }
    h->private_size = u16(private_size);
    h->loaded_as_module = 1;
    if (!numbered) {
        // The new record remembers the name, so the number is found again when the driver returns.
        auto* r = static_cast<scsi_host_name*>(kmalloc(sizeof(scsi_host_name), gfp_atomic));
        char* copy = r ? copy_name(name) : nullptr;
        if (!copy) {
            // Without the name's copy the number could not be found again by name.
            kfree(r);
            kfree(h);
            printk("<3>scsi: out of memory(2) in scsi_register.\n");
            return nullptr;
        }
        r->next = nullptr;
        r->name = copy;
        r->host_no = u16(scsi_max_host_no++);
        r->registered = 1;
        r->loaded_as_module = 1;
        append_name(r);
        h->host_no = r->host_no;
    }
    scsi_host_count++;
    init_waitqueue_head(&h->host_wait);
    // Defaults come first and template values after; the driver may still adjust its own host once
    // it has the pointer.
    h->dma_channel = 0xFF;
    h->max_id = 8;
    h->max_lun = 8;
    h->max_cmd_len = 12;
    h->hostt = t;
    h->this_id = t->this_id;
    h->can_queue = t->can_queue;
    h->sg_table_size = t->sg_table_size;
    h->commands_per_lun = t->cmd_per_lun;
    h->isa_dma_only = (t->flags & SHT_ISA_DMA_ONLY) != 0;
    h->clustering = (t->flags & SHT_CLUSTERING) != 0;
    h->high_memory_io = (t->flags & SHT_HIGH_MEMORY_IO) != 0;
    h->set_queue_depths = t->set_queue_depths;
    h->max_sectors = t->max_sectors;

    // Equal numbers go behind existing ones, and the list stays sorted.
    scsi_host** p = &scsi_hostlist;
    while (*p && (*p)->host_no <= h->host_no) p = &(*p)->next;
    h->next = *p;
    // The fields and h->next must be visible before the pointer that publishes the host, or a
    // walker on another processor could follow a half-filled entry.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    *p = h;
    return h;
}

void scsi_unregister(scsi_host* host) {
    for (scsi_host** p = &scsi_hostlist; *p; p = &(*p)->next)
        if (*p == host) {
            *p = host->next;
            break;
        }
    for (scsi_host_name* r = scsi_host_names; r; r = r->next)
        if (r->host_no == host->host_no) {
            // The record stays in the list with its name, free for the next host of that driver.
            r->registered = 0;
            break;
        }
    // Removing the highest number pulls scsi_max_host_no back over the gap below it. With hosts 0,
    // 1 and 3, removing 3 steps from 4 to 3, where no host 2 is found, then to 2, which is below
    // the count of 3, and stops; the next new host gets 2.
    if (host->host_no + 1u == scsi_max_host_no) {
        for (;;) {
            scsi_max_host_no--;
            if (scsi_max_host_no < scsi_host_count) break;
            bool held = false;
            for (scsi_host* h = scsi_hostlist; h; h = h->next)
                if (h->host_no + 1u == scsi_max_host_no) held = true;
            if (held) break;
        }
    }
    // Lowered only now, because the loop above relies on a count that still includes this host.
    scsi_host_count--;
    kfree(host);
}

// Builds a device that stands for the adapter's own id. It is not linked into host->devices, so
// walks over that list don't meet it, and the caller must give it back through scsi_free_host_dev.
// Null means out of memory or no queue.
scsi_device* scsi_get_host_dev(scsi_host* host) {
    auto* d = static_cast<scsi_device*>(kmalloc(sizeof(scsi_device), gfp_atomic));
    if (!d) return nullptr;
    memset(d, 0, sizeof *d);
    d->host = host;
    d->id = u32(host->this_id);
    d->type = -1;
    // One command at a time; set before scsi_build_commandblocks, which is given the device to
    // work from.
    d->queue_depth = 1;
    init_waitqueue_head(&d->cmd_wait);
    scsi_build_commandblocks(d);
    if (scsi_init_device_queue(d, host)) {
        scsi_drop_commandblocks(d);
        kfree(d);
        return nullptr;
    }
    d->online = 1;
    return d;
}

void scsi_free_host_dev(scsi_device* dev) {
    // Catches an ordinary device passed by mistake, which would be freed while still on its host's
    // list. The low bytes are compared, so the differing types of the two ids don't matter.
    if (u8(dev->id) != u8(dev->host->this_id)) panic("Attempt to delete wrong device\n");
    blk_cleanup_queue(&dev->request_queue);
    scsi_drop_commandblocks(dev);
    kfree(dev);
}

int scsi_link_device_template(scsi_device_template* t) {
    // Linking a template twice would make the list circular and its walks endless.
    for (scsi_device_template* u = scsi_devicelist; u; u = u->next)
        if (u == t) panic("Device already registered");
    t->next = scsi_devicelist;
    scsi_devicelist = t;
    return 0;
}

void scsi_unlink_device_template(scsi_device_template* t) {
    for (scsi_device_template** p = &scsi_devicelist; *p; p = &(*p)->next)
        if (*p == t) {
            *p = t->next;
            break;
        }
    // Clears the mark that scsi_add_device_template tests, so the driver can be registered again.
    // A template that is not on the list passes through unharmed.
    t->next = nullptr;
}

// Reserves a number that scsi_register gives to a host of that name. The name is copied, so the
// caller's buffer may be reused. Returns -1 when memory runs out.
int scsi_host_no_add(const char* name, int number) {
    auto* r = static_cast<scsi_host_name*>(kmalloc(sizeof(scsi_host_name), gfp_kernel));
    char* copy = r ? copy_name(name) : nullptr;
    if (!copy) {
        kfree(r);
        return -1;
    }
    r->next = nullptr;
    r->name = copy;
    r->host_no = u16(number);
    r->registered = 0;
    r->loaded_as_module = 1;
    append_name(r);
    // Automatic numbers start behind the reservation. The value is set, not raised, so calls
    // should come in ascending order, as scsi_host_no_parse makes them.
    scsi_max_host_no = unsigned(number) + 1;
    return 0;
}

// Names are separated by ':' or ',', and the position gives the number. "abc::def" reserves 0 for
// abc and 2 for def; the empty place uses up 1, and automatic numbers start at 3.
void scsi_host_no_parse(const char* list) {
    if (!list) return;
    int number = 0;
    const char* p = list;
    for (;;) {
        const char* end = p;
        while (*end && *end != ':' && *end != ',') ++end;
        if (end > p) {
            char piece[64];
            // Longer names are cut to 63 characters, leaving room for the terminator.
            size_t n = size_t(end - p) < sizeof piece - 1 ? size_t(end - p) : sizeof piece - 1;
            memcpy(piece, p, n);
            piece[n] = 0;
            scsi_host_no_add(piece, number);
        }
        // Counts empty places too, which is how a list can leave a number unreserved.
        ++number;
        if (!*end) break;
        p = end + 1;
    }
}

void scsi_host_names_free() {
    for (scsi_host_name* r = scsi_host_names; r;) {
        scsi_host_name* next = r->next;
        kfree(r->name);
        kfree(r);
        r = next;
    }
    // Leaves an empty list, so later hosts are numbered from scsi_max_host_no.
    scsi_host_names = nullptr;
}
}
