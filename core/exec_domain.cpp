// Execution domains: a registry of personalities, the lookup that may load a domain's
// module, and the personality call.
#include <tavek/personality.h>
#include <tavek/sched.h>
#include <tavek/module.h>
#include <tavek/fs_struct.h>
#include <tavek/fork.h>
#include <tavek/exit.h>
#include <tavek/signal.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/kmod.h>
#include <tavek/module.h>
#include <asm/system.h>


namespace {


// Maps a task's personality number to the execution domain that serves it and switches tasks
// between domains. Domains sit on one linked list, changed and searched with interrupts masked; a
// lookup that finds nothing asks for a module and searches once more. A successful search holds a
// use count on the domain's module, which __set_personality hands to the task and gives up when
// the task moves on. The default handler, declared here because the default domain refers to it,
// ends in SIGSEGV when no other domain takes the call.
void default_exec_handler(int segment, exception_frame* frame);


// A domain without a module needs no count and always succeeds; a refused count makes search pass
// over the domain.
bool module_use_take(loaded_module* module) {
    if (!module) return true;
    return try_inc_mod_count(module);
}

void module_use_drop(loaded_module* module) {
    if (module) module_ref_drop(module);
}

// The first match wins, and registration adds at the head, so a newer domain hides an older one
// with an overlapping range. The count is taken before the mask is lifted, while the domain is
// still on the list.
exec_domain* search(unsigned long b) {
    irq_save_guard masked;
    for (exec_domain* d = exec_domain_list; d; d = d->next)
        if (b >= d->personality_low && b <= d->personality_high && module_use_take(d->module))
            return d;
    return nullptr;
}

}  // namespace

extern "C" {
constinit const u8 identity_signal_map[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

constinit exec_domain default_exec_domain = {
    .name = "Tavek",
    .handler = default_exec_handler,
    .personality_low = 0,
    .personality_high = 0,
    .signal_map = identity_signal_map,
    .signal_invmap = identity_signal_map,
};

constinit exec_domain* exec_domain_list = &default_exec_domain;

constinit unsigned long abi_defhandler_coff = 0x07000003;
constinit unsigned long abi_defhandler_elf = 0;
constinit unsigned long abi_defhandler_lcall7 = 0x04100001;
constinit unsigned long abi_defhandler_libcso = 0x04100001;
constinit int abi_trace = 0;
constinit int abi_fake_utsname = 0;
}

namespace {
void default_exec_handler(int segment, exception_frame* frame) {
    task_struct* t = current;
    // Going back to personality 0 selects the domain anew, so the test below sees the domain for
    // 0. Comparing handlers keeps this function from calling itself.
    if (t->personality != 0) __set_personality(0);
    if (t->exec_domain && t->exec_domain->handler != default_exec_handler) {
        t->exec_domain->handler(segment, frame);
        return;
    }
    send_kernel_signal(SIGSEGV, t);
}
}

extern "C" exec_domain* exec_domain_lookup(unsigned long personality) {
    unsigned long b = personality & PER_MASK;
    if (exec_domain* d = search(b)) return d;
    char name[32];
    // Number 5 asks for "personality-5"; the module is expected to register its domain, hence the
    // second search.
    snprintf(name, sizeof name, "personality-%ld", long(b));
    request_module(name);
    if (exec_domain* d = search(b)) return d;
    return &default_exec_domain;
}

extern "C" int register_exec_domain(exec_domain* domain) {
    if (!domain) return -EINVAL;
    // A set link means the domain is already listed. The last entry has a null link as well, so
    // the walk below is still needed to catch it.
    if (domain->next) return -EBUSY;
    irq_save_guard masked;
    for (exec_domain* d = exec_domain_list; d; d = d->next)
        if (d == domain) return -EBUSY;
    domain->next = exec_domain_list;
    exec_domain_list = domain;
    return 0;
}

extern "C" int unregister_exec_domain(exec_domain* domain) {
    irq_save_guard masked;
    for (exec_domain** link = &exec_domain_list; *link; link = &(*link)->next) {
        if (*link == domain) {
            *link = domain->next;
            // Clearing the link lets the domain be registered again.
            domain->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

extern "C" int __set_personality(unsigned long personality) {
    task_struct* t = current;
    exec_domain* d = exec_domain_lookup(personality);
    if (d == t->exec_domain) {
        t->personality = personality;
        return 0;
    }
    // Other tasks may share this fs, so the task gets its own copy before anything is switched; if
    // that fails, the task keeps its old domain and personality.
    if (t->fs && t->fs->count != 1) {
        fs_struct* copy = fs_struct_copy(t->fs);
        if (!copy) {
            module_use_drop(d->module);
            return -ENOMEM;
        }
        fs_struct* old = t->fs;
        t->fs = copy;
        fs_struct_put(old);
    }
    exec_domain* old_domain = t->exec_domain;
    t->personality = personality;
    t->exec_domain = d;
    reset_fs_altroot();
    // The old module is released only once the task no longer points at its domain.
    if (old_domain) module_use_drop(old_domain->module);
    printk("<7>[%s:%d]: set personality to %lx\n", t->command_name, t->pid, personality);
    return 0;
}

extern "C" long sys_personality(unsigned long personality) {
    unsigned long old = current->personality;
    if (personality != ~0ul && personality != old) {
        __set_personality(personality);
        // Success is judged by the field, not the return value, so a failed fs copy also reaches
        // the caller as -EINVAL.
        if (current->personality != personality) return -EINVAL;
    }
    return long(old);
}

extern "C" int exec_domain_list_text(char* page) {
    int n = 0;
    irq_save_guard masked;
    // The limit is tested before each line, so the last one may run past 4016 and the page needs
    // room for it.
    for (exec_domain* d = exec_domain_list; d && n < 4016; d = d->next)
        n += sprintf(page + n, "%d-%d\t%-16s\t[%s]\n", d->personality_low,
                     d->personality_high, d->name, d->module ? d->module->name : "kernel");
    return n;
}

EXPORT_SYMBOL(register_exec_domain);
EXPORT_SYMBOL(unregister_exec_domain);
EXPORT_SYMBOL(__set_personality);
EXPORT_SYMBOL(abi_defhandler_coff);
EXPORT_SYMBOL(abi_defhandler_elf);
EXPORT_SYMBOL(abi_defhandler_lcall7);
EXPORT_SYMBOL(abi_defhandler_libcso);
