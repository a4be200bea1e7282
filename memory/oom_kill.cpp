// The last resort of reclaim: once it has failed for long enough, the process whose death
// frees the most memory at the least loss is killed, with every task sharing its map.
#include <tavek/capability.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/swap.h>
#include <tavek/timer.h>

namespace {

// One episode of shortage, in jiffies; a pause of more than 5 seconds ends it.
constinit unsigned long oom_first = 0;
constinit unsigned long oom_last = 0;
constinit unsigned long oom_count = 0;
constinit unsigned long oom_lastkill = 0;

constexpr unsigned long episode_gap = 5 * HZ;
constexpr unsigned long first_second = HZ;
constexpr unsigned long calls_before_kill = 10;
constexpr unsigned long kill_gap = 5 * HZ;
constexpr long victim_slice = 500;

bool has_cap(const task_struct* t, int cap) { return t->caps_effective & (1ul << cap); }

}  // namespace

extern "C" {

unsigned long oom_int_sqrt(unsigned long x) {
    unsigned long out = x;
    while (x > 1) {
        x >>= 2;
        out >>= 1;
    }
    if (x == 1) out -= out >> 2;
    return out ? out : 1;
}

unsigned long badness(task_struct* t) {
    if (!t->mm) return 0;
    unsigned long points = t->mm->total_pages;
    unsigned long cpu = (unsigned long)(t->user_ticks + t->system_ticks) >> 10;
    unsigned long run = (jiffies - t->start_time) >> 17;
    points /= oom_int_sqrt(cpu);
    points /= oom_int_sqrt(oom_int_sqrt(run));
    if (t->nice > 0) points *= 2;
    if (has_cap(t, CAP_SYS_ADMIN) || t->uid == 0 || t->euid == 0) points /= 4;
    if (has_cap(t, CAP_SYS_RAWIO)) points /= 4;
    return points;
}

task_struct* oom_choose() {
    task_struct* chosen = nullptr;
    unsigned long best = 0;
    for_each_task(p) {
        // Killing init stops the whole system: it is never the one to go.
        if (p->pid <= 1) continue;
        unsigned long points = badness(p);
        if (points > best) {
            best = points;
            chosen = p;
        }
    }
    return chosen;
}

void oom_kill() {
    task_struct* chosen = oom_choose();
    if (!chosen) panic("Out of memory and no killable processes...\n");
    mm_struct* map = chosen->mm;
    for_each_task(p) {
        if (p->mm != map || p->pid <= 1) continue;
        printk("<3>Out of Memory: Killed process %d (%s).\n", int(p->pid), p->command_name);
        p->counter = victim_slice;
        p->flags |= pf_memalloc | pf_memdie;
        force_sig(has_cap(p, CAP_SYS_RAWIO) ? SIGTERM : SIGKILL, p);
    }
    yield();
}

void out_of_memory() {
    if (free_swap_slots > 0) return;
    unsigned long now = jiffies;
    unsigned long since = now - oom_last;
    oom_last = now;
    if (since > episode_gap) {
        oom_first = now;
        oom_count = 0;
        return;
    }
    if (now - oom_first < first_second) return;
    if (++oom_count < calls_before_kill) return;
    if (now - oom_lastkill < kill_gap) return;
    oom_lastkill = now;
    oom_kill();
    oom_first = now;
    oom_count = 0;
}

}  // extern "C"
