// Process creation: the boot steps that size the task limit and make the process caches.
#pragma once

extern "C" {
void fork_boot_init(unsigned long mempages);
void process_caches_init();
}
