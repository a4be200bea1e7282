// /proc/irq: the profiling processor mask and one directory per line with a controller,
// each with the line's processor affinity as hexadecimal text.
#include <tavek/irq.h>
#include <tavek/proc_fs.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

constinit proc_entry* root_irq_dir = nullptr;
constinit proc_entry* irq_dir[NR_IRQS] = {};

// The value of a hexadecimal mask written by the caller: at most 8 digits, up to the first
// character that is not one.
int parse_hex_value(const char* buffer, unsigned long count, unsigned long* ret) {
    if (!count) return -EINVAL;
    char digits[8];
    unsigned long n = count < sizeof digits ? count : sizeof digits;
    if (user_read_block(digits, buffer, n)) return -EFAULT;
    unsigned long value = 0;
    for (unsigned long i = 0; i < n; i++) {
        char c = digits[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            break;
        value = (value << 4) | d;
    }
    *ret = value;
    return 0;
}

// The whole write counts as taken, within what the result can say.
int written(unsigned long count) { return count > 0x7fffffff ? 0x7fffffff : int(count); }

unsigned int irq_of(void* data) { return unsigned(reinterpret_cast<uintptr_t>(data)); }

int irq_affinity_read_proc(char* page, char**, long, int count, int*, void* data) {
    if (count < 9) return -EINVAL;
    return sprintf(page, "%08x\n", unsigned(irq_affinity[irq_of(data)]));
}

int irq_affinity_write_proc(file*, const char* buffer, unsigned long count, void* data) {
    unsigned int irq = irq_of(data);
    irq_controller* c = irq_desc[irq].controller;
    if (!c || !c->set_affinity) return -EIO;
    unsigned long mask;
    if (int error = parse_hex_value(buffer, count, &mask)) return error;
    // Processor 0 is the only one online.
    if (!(mask & 1)) return -EINVAL;
    irq_affinity[irq] = mask;
    c->set_affinity(irq, mask);
    return written(count);
}

int prof_cpu_mask_read_proc(char* page, char**, long, int count, int*, void* data) {
    if (count < 9) return -EINVAL;
    return sprintf(page, "%08lx\n", *static_cast<unsigned long*>(data));
}

int prof_cpu_mask_write_proc(file*, const char* buffer, unsigned long count, void* data) {
    unsigned long mask;
    if (int error = parse_hex_value(buffer, count, &mask)) return error;
    *static_cast<unsigned long*>(data) = mask;
    return written(count);
}

}  // namespace

extern "C" {

void register_irq_proc(unsigned int irq) {
    if (!root_irq_dir || irq >= NR_IRQS || !irq_desc[irq].controller || irq_dir[irq]) return;
    char name[12];
    snprintf(name, sizeof name, "%u", irq);
    irq_dir[irq] = proc_mkdir(name, root_irq_dir);
    if (!irq_dir[irq]) return;
    proc_entry* e = create_proc_entry("smp_affinity", 0600, irq_dir[irq]);
    if (!e) return;
    e->nlink = 1;
    e->data = reinterpret_cast<void*>(uintptr_t(irq));
    e->read_proc = irq_affinity_read_proc;
    e->write_proc = irq_affinity_write_proc;
}

void irq_proc_init() {
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir) return;
    if (proc_entry* e = create_proc_entry("prof_cpu_mask", 0600, root_irq_dir)) {
        e->nlink = 1;
        e->data = &prof_cpu_mask;
        e->read_proc = prof_cpu_mask_read_proc;
        e->write_proc = prof_cpu_mask_write_proc;
    }
    for (unsigned int irq = 0; irq < NR_IRQS; irq++)
        if (irq_desc[irq].controller) register_irq_proc(irq);
}

}  // extern "C"
