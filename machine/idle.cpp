// The boot task's last job: run whenever nothing else can, and let the processor sleep
// until the next interrupt where it knows how.
#include <asm/pgtable.h>
#include <asm/cputable.h>
#include <asm/time.h>
#include <tavek/mm.h>
#include <tavek/sched.h>

int powersave_nap;


void idle_loop() {
    current->nice = 20;
    current->counter = -100;
    idle_task_init();
    bool can_sleep = cpu_has_feature(feature_doze | feature_nap);
    for (;;) {
        if (can_sleep && !current->resched_needed) power_save();
        if (current->resched_needed) {
            schedule();
            trim_pgtable_cache();
        }
    }
}

void enter_idle_loop() { idle_loop(); }
