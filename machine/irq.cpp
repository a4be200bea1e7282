// Interrupt registration and dispatch: handler chains per line, nesting disable depths, and
// the loop that asks the board for the next pending line.
#include <tavek/random.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/system.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/interrupt.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/slab.h>

extern "C" {
}

irq_descriptor irq_desc[NR_IRQS];
u32 spurious_irq_count;
#define ONES4 1, 1, 1, 1
#define ONES16 ONES4, ONES4, ONES4, ONES4
#define ONES64 ONES16, ONES16, ONES16, ONES16
unsigned long irq_affinity[NR_IRQS] = {ONES64, ONES64, ONES64, ONES64};
static_assert(NR_IRQS == 256);
unsigned long prof_cpu_mask = 0xffffffff;
unsigned long ppc_lost_interrupts[NR_IRQS / 32];
int ppc_n_lost_interrupts;

// Handler records before the memory allocator runs.
constexpr int IRQ_POOL_SIZE = 8;
static irq_action irq_pool[IRQ_POOL_SIZE];
static u32 irq_pool_used;

void* irq_alloc(size_t size, u32 flags) {
    if (mem_init_done) return kmalloc(size, flags);
    for (int i = 0; i < IRQ_POOL_SIZE; i++) {
        if (!(irq_pool_used & (1u << i))) {
            irq_pool_used |= 1u << i;
            return &irq_pool[i];
        }
    }
    return nullptr;
}

void irq_release(void* record) {
    irq_action* a = static_cast<irq_action*>(record);
    if (a >= irq_pool && a < irq_pool + IRQ_POOL_SIZE) {
        irq_pool_used &= ~(1u << (a - irq_pool));
        return;
    }
    kfree(record);
}

int setup_irq(unsigned int irq, irq_action* action) {
    if (action->flags & irqf_sample_random) {
        entropy_irq_state_alloc(irq);
    }
    irq_descriptor* desc = &irq_desc[irq];
    {
        irq_save_guard guard;
        if (irq_action* old = desc->action) {
            if (!(old->flags & action->flags & irqf_shared)) return -EBUSY;
            while (old->next) old = old->next;
            old->next = action;
        } else {
            desc->action = action;
            desc->status &= ~(irq_disabled | irq_autodetect | irq_waiting);
            desc->depth = 0;
            if (desc->controller && desc->controller->enable) desc->controller->enable(irq);
        }
    }
    register_irq_proc(irq);
    return 0;
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                void* dev_id) {
    if (irq >= NR_IRQS) return -EINVAL;
    if (!handler) {
        free_irq(irq, dev_id);
        return 0;
    }
    irq_action* action = static_cast<irq_action*>(irq_alloc(sizeof(irq_action), gfp_kernel));
    if (!action) {
        printk(KERN_ERR "irq_kmalloc() failed for irq %d !\n", irq);
        return -ENOMEM;
    }
    action->handler = handler;
    action->flags = flags;
    action->mask = 0;
    action->name = name;
    action->dev_id = dev_id;
    action->next = nullptr;
    int err = setup_irq(irq, action);
    if (err) irq_release(action);
    return err;
}

void free_irq(unsigned int irq, void* dev_id) {
    if (irq >= NR_IRQS) return;
    irq_descriptor* desc = &irq_desc[irq];
    irq_action* found = nullptr;
    {
        irq_save_guard guard;
        for (irq_action** p = &desc->action; *p; p = &(*p)->next) {
            if ((*p)->dev_id != dev_id) continue;
            found = *p;
            *p = found->next;
            if (!desc->action) {
                desc->status |= irq_disabled;
                if (desc->controller && desc->controller->disable) desc->controller->disable(irq);
            }
            break;
        }
    }
    if (!found) {
        printk("Trying to free free IRQ%d\n", irq);
        return;
    }
    irq_release(found);
}

void disable_irq_nosync(unsigned int irq) {
    if (irq >= NR_IRQS) return;
    irq_descriptor* desc = &irq_desc[irq];
    irq_save_guard guard;
    if (++desc->depth == 1) {
        if (!(desc->status & irq_per_cpu)) desc->status |= irq_disabled;
        if (desc->controller && desc->controller->disable) desc->controller->disable(irq);
    }
}

void disable_irq(unsigned int irq) {
    disable_irq_nosync(irq);
    if (irq >= NR_IRQS || irq_stat[0].hardirq_count) return;
    while (__atomic_load_n(&irq_desc[irq].status, __ATOMIC_ACQUIRE) & irq_in_progress) {
    }
}

void enable_irq(unsigned int irq) {
    if (irq >= NR_IRQS) return;
    irq_descriptor* desc = &irq_desc[irq];
    irq_save_guard guard;
    switch (desc->depth) {
    case 0:
        printk("enable_irq(%u) unbalanced\n", irq);
        break;
    case 1: {
        u32 status = desc->status & ~irq_disabled;
        if ((status & (irq_pending | irq_replay)) == irq_pending) status |= irq_replay;
        desc->status = status;
        if (desc->controller && desc->controller->enable) desc->controller->enable(irq);
        desc->depth = 0;
        break;
    }
    default:
        desc->depth--;
    }
}

// Automatic probing finds nothing on this board.
unsigned long probe_irq_on() { return 0; }
int probe_irq_off(unsigned long) { return 0; }
unsigned int probe_irq_mask(unsigned long) { return 0; }

static u32 run_chain(irq_action* action, int irq, exception_frame* regs) {
    u32 flags = 0;
    for (; action; action = action->next) {
        if (!(action->flags & irqf_interrupts_off)) __sti();
        action->handler(irq, action->dev_id, regs);
        flags |= action->flags;
    }
    if (flags & irqf_sample_random) add_interrupt_randomness(irq);
    __cli();
    return flags;
}

void ppc_irq_dispatch_handler(exception_frame* regs, int irq) {
    irq_descriptor* desc = &irq_desc[irq];
    irq_controller* ctl = desc->controller;
    kstat.irqs[irq]++;
    if (ctl && ctl->ack) ctl->ack(irq);

    u32 status = desc->status & ~(irq_replay | irq_waiting);
    if (!(status & irq_per_cpu)) status |= irq_pending;
    irq_action* action = nullptr;
    if (!(status & (irq_disabled | irq_in_progress))) {
        action = desc->action;
        if (!action || !action->handler) {
            spurious_irq_count++;
            printk(KERN_DEBUG "Unhandled interrupt %x, disabled\n", irq);
            desc->status = status | irq_disabled;
            desc->depth++;
            if (ctl && ctl->disable) ctl->disable(irq);
            action = nullptr;
            goto out;
        }
        status &= ~irq_pending;
        if (!(status & irq_per_cpu)) status |= irq_in_progress;
    }
    desc->status = status;
    if (action) {
        for (;;) {
            run_chain(action, irq, regs);
            if (!(desc->status & irq_pending)) break;
            desc->status &= ~irq_pending;
            action = desc->action;
            if (!action) break;
        }
        desc->status &= ~irq_in_progress;
    }
out:
    if (ctl && ctl->end)
        ctl->end(irq);
    else if (ctl && ctl->enable)
        ctl->enable(irq);
}

int do_IRQ(exception_frame* regs) {
    irq_stat[0].hardirq_count++;
    int first = ppc_md.next_irq ? ppc_md.next_irq(regs) : -1;
    for (int irq = first; irq >= 0; irq = ppc_md.next_irq(regs)) ppc_irq_dispatch_handler(regs, irq);
    if (first < 0 && first != -2) spurious_irq_count++;
    irq_stat[0].hardirq_count--;
    if (irq_stat[0].softirq_pending) do_softirq();
    return 1;
}

int irq_list_text(char* page) {
    int len = sprintf(page, "           ");
    len += sprintf(page + len, "CPU%d       ", 0);
    len += sprintf(page + len, "\n");
    for (int i = 0; i < NR_IRQS; i++) {
        irq_action* action = irq_desc[i].action;
        if (!action || !action->handler) continue;
        len += sprintf(page + len, "%3d: ", i);
        len += sprintf(page + len, "%10u ", kstat.irqs[i]);
        if (irq_desc[i].controller)
            len += sprintf(page + len, " %s ", irq_desc[i].controller->name);
        else
            len += sprintf(page + len, "  None      ");
        len += sprintf(page + len, "%s", (irq_desc[i].status & irq_level) ? "Level " : "Edge  ");
        len += sprintf(page + len, "    %s", action->name);
        for (action = action->next; action; action = action->next)
            len += sprintf(page + len, ", %s", action->name);
        len += sprintf(page + len, "\n");
    }
    len += sprintf(page + len, "BAD: %10u\n", spurious_irq_count);
    return len;
}

EXPORT_SYMBOL(irq_desc);
EXPORT_SYMBOL(request_irq);
EXPORT_SYMBOL(free_irq);
EXPORT_SYMBOL(enable_irq);
EXPORT_SYMBOL(disable_irq);
EXPORT_SYMBOL(disable_irq_nosync);
EXPORT_SYMBOL(probe_irq_on);
EXPORT_SYMBOL(probe_irq_off);
EXPORT_SYMBOL(probe_irq_mask);
EXPORT_SYMBOL(ppc_irq_dispatch_handler);
EXPORT_SYMBOL(ppc_lost_interrupts);
EXPORT_SYMBOL(ppc_n_lost_interrupts);
