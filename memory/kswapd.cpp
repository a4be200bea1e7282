// kswapd: reclaims in the background for zones whose free pages fell below their low
// watermark, so that most allocations never have to reclaim themselves.
#include <asm/system.h>
#include <asm/thread.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/string.h>
#include <tavek/swap.h>
#include <tavek/timer.h>
#include <tavek/wait.h>

extern "C" {
constinit wait_queue_head kswapd_wait = WAIT_QUEUE_HEAD_INIT(kswapd_wait);
constinit int kswapd_params[3] = {512, 32, 8};
constinit int page_cluster = 0;
constinit int page_cluster_min = 0;
constinit int page_cluster_max = 16;
}

namespace {

bool node_needs_balance(const memory_node* n) {
    for (u32 i = 0; i < n->nr_zones; ++i)
        if (n->zones[i].need_balance) return true;
    return false;
}

bool any_need_balance() {
    for (memory_node* n = memory_node_list; n; n = n->next)
        if (node_needs_balance(n)) return true;
    return false;
}

// Some zone from z down has more than its high watermark free.
bool class_has_room(memory_node* n, const zone* z) {
    for (zone* low = &n->zones[0]; low <= z; ++low)
        if (low->size && low->free_pages > low->watermark_high) return true;
    return false;
}

bool balance_node(memory_node* n) {
    bool more = false;
    for (int i = int(n->nr_zones) - 1; i >= 0; --i) {
        zone* z = &n->zones[i];
        cond_resched();
        if (!z->need_balance) continue;
        if (!zone_free_pages_try(z, gfp_user)) {
            z->need_balance = 0;
            set_current_state(TASK_INTERRUPTIBLE);
            schedule_timeout(HZ);
            continue;
        }
        if (class_has_room(n, z))
            z->need_balance = 0;
        else
            more = true;
    }
    return more;
}

void kswapd_balance() {
    bool more;
    do {
        more = false;
        for (memory_node* n = memory_node_list; n; n = n->next) more |= balance_node(n);
    } while (more);
}

int kswapd(void*) {
    daemonize();
    task_struct* self = current;
    strcpy(self->command_name, "kswapd");
    {
        irq_save_guard masked;
        self->blocked.sig[0] = self->blocked.sig[1] = ~0ul;
        recalc_sigpending(self);
    }
    // It frees memory: it may dig into the reserves meanwhile.
    self->flags |= pf_memalloc;
    for (;;) {
        wait_queue_entry wait;
        init_waitqueue_entry(&wait, self);
        set_current_state(TASK_INTERRUPTIBLE);
        add_wait_queue(&kswapd_wait, &wait);
        if (!any_need_balance()) schedule();
        set_current_state(TASK_RUNNING);
        remove_wait_queue(&kswapd_wait, &wait);
        kswapd_balance();
        run_task_queue(&tq_disk);
    }
}

}  // namespace

extern "C" int __init kswapd_init() {
    printk("Starting kswapd\n");
    page_cluster = num_physpages > 4095 ? 3 : 2;
    kernel_thread(kswapd, nullptr, 0x10e00);
    // The swap areas' report starts with the machinery that fills them.
    swap_proc_init();
    return 0;
}
