// Interrupt lines: one descriptor per number, a chain of handler records on each, and the
// controller whose operations switch the line on and off.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

// Ties each interrupt number to the controller that drives its line and to the handlers that
// answer it. A number indexes irq_desc, whose entry points at an irq_controller and at a singly
// linked chain of irq_action records. Status bits, the depth count and the lock sit in the same
// entry.
struct exception_frame;

constexpr int NR_IRQS = 256;

// Returns nothing, so a handler on a shared line has no way to report whether its own device
// raised the interrupt.
typedef void (*irq_handler_t)(int irq, void* dev_id, exception_frame* regs);

// Status bits of a descriptor.
enum : u32 {
    irq_in_progress = 0x001,
    irq_disabled = 0x002,
    irq_pending = 0x004,
    irq_replay = 0x008,
    irq_autodetect = 0x010,
    irq_waiting = 0x020,
    irq_level = 0x040,
    irq_per_cpu = 0x100,
};

// Flags of a handler record.
enum : u32 {
    irqf_interrupts_off = 0x20000000,
    irqf_shared = 0x04000000,
    irqf_sample_random = 0x10000000,
};

struct irq_controller {
    const char* name;
    unsigned int (*startup)(unsigned int irq);
    void (*shutdown)(unsigned int irq);
    void (*enable)(unsigned int irq);
    void (*disable)(unsigned int irq);
    void (*ack)(unsigned int irq);
    void (*end)(unsigned int irq);
    void (*set_affinity)(unsigned int irq, unsigned long mask);
};
static_assert(sizeof(irq_controller) == 32);

struct irq_action {
    irq_handler_t handler;
    u32 flags;
    u32 mask;
    const char* name;
    void* dev_id;
    irq_action* next;
};
static_assert(sizeof(irq_action) == 24);

// The fields take 20 bytes and the alignment rounds them up to 32, so irq_desc spans 256 * 32 =
// 8192 bytes.
struct alignas(32) irq_descriptor {
    u32 status;
    irq_controller* controller;
    irq_action* action;
    u32 depth;
    u32 lock;
};
static_assert(sizeof(irq_descriptor) == 32);

extern "C" {
extern irq_descriptor irq_desc[NR_IRQS];
extern u32 spurious_irq_count;
extern unsigned long irq_affinity[NR_IRQS];
extern unsigned long prof_cpu_mask;
// One bit per line in 32-bit words: 256 / 32 = 8 words, so NR_IRQS must stay a multiple of 32.
extern unsigned long ppc_lost_interrupts[NR_IRQS / 32];
extern int ppc_n_lost_interrupts;

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                void* dev_id);
int setup_irq(unsigned int irq, irq_action* action);
void free_irq(unsigned int irq, void* dev_id);
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
unsigned long probe_irq_on();
// The mask has 32 bits, too few to give each of the 256 lines its own.
int probe_irq_off(unsigned long mask);
unsigned int probe_irq_mask(unsigned long mask);
int do_IRQ(exception_frame* regs);
void ppc_irq_dispatch_handler(exception_frame* regs, int irq);
void* irq_alloc(size_t size, u32 flags);
void irq_release(void* record);
int irq_list_text(char* page);
void irq_proc_init();
void register_irq_proc(unsigned int irq);
}
