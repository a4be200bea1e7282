// Notifier chains: blocks called in falling priority when an event happens.
#pragma once
#include <tavek/compiler.h>

struct notifier_block {
    int (*notifier_call)(notifier_block* self, unsigned long event, void* data);
    notifier_block* next;
    int priority;
};
static_assert(sizeof(notifier_block) == 12);

enum : int { NOTIFY_DONE = 0, NOTIFY_OK = 1, NOTIFY_STOP_MASK = 0x8000 };

extern "C" {
int notifier_chain_register(notifier_block** chain, notifier_block* n);
int notifier_chain_unregister(notifier_block** chain, notifier_block* n);
int notifier_call_chain(notifier_block** chain, unsigned long event, void* data);

int register_reboot_notifier(notifier_block* n);
int unregister_reboot_notifier(notifier_block* n);

extern notifier_block* panic_notifier_list;
extern notifier_block* reboot_notifier_list;
}

// Events of the reboot chain; the data is the restart command text or null.
enum : unsigned long { SYS_RESTART = 1, SYS_HALT = 2, SYS_POWER_OFF = 3 };
