// Notifier chains: blocks kept in falling priority, called one after the other until one
// asks to stop. The reboot chain tells drivers that the machine is about to stop.
#include <tavek/notifier.h>
#include <tavek/errno.h>
#include <tavek/export.h>

extern "C" constinit notifier_block* reboot_notifier_list = nullptr;

extern "C" int notifier_chain_register(notifier_block** chain, notifier_block* n) {
    // Equal priorities keep the order of registration.
    while (*chain && (*chain)->priority >= n->priority) chain = &(*chain)->next;
    n->next = *chain;
    *chain = n;
    return 0;
}

extern "C" int notifier_chain_unregister(notifier_block** chain, notifier_block* n) {
    for (; *chain; chain = &(*chain)->next) {
        if (*chain == n) {
            *chain = n->next;
            return 0;
        }
    }
    return -ENOENT;
}

extern "C" int notifier_call_chain(notifier_block** chain, unsigned long event, void* data) {
    int result = NOTIFY_DONE;
    for (notifier_block* n = *chain; n;) {
        // A callback may unregister its own block, so the next one is read afterwards.
        result = n->notifier_call(n, event, data);
        if (result & NOTIFY_STOP_MASK) break;
        n = n->next;
    }
    return result;
}

extern "C" int register_reboot_notifier(notifier_block* n) {
    return notifier_chain_register(&reboot_notifier_list, n);
}

extern "C" int unregister_reboot_notifier(notifier_block* n) {
    return notifier_chain_unregister(&reboot_notifier_list, n);
}

EXPORT_SYMBOL(notifier_chain_register);
EXPORT_SYMBOL(notifier_chain_unregister);
EXPORT_SYMBOL(notifier_call_chain);
EXPORT_SYMBOL(register_reboot_notifier);
EXPORT_SYMBOL(unregister_reboot_notifier);
