// What the module calls share: names from user space, lookups, the busy test and freeing.
#pragma once
#include <tavek/module.h>
#include <asm/semaphore.h>

// Serialises the module calls: their user copies may sleep half-way through a change.
extern semaphore module_calls_sem;

// A module name copied from user space into a page of its own.
struct module_name {
    char* text;
    long length;
};

// 0 with the name filled, or -ENOMEM, -EFAULT, -EINVAL (empty) or -ENAMETOOLONG.
long module_name_get(const char* user_name, module_name* name);
void module_name_put(module_name* name);

// The module of that name that is not being deleted, or null.
loaded_module* find_module(const char* name);
bool module_busy(loaded_module* m);
// Running or initialising, and not being deleted.
bool module_can_query(const loaded_module* m);
// The record covers the field that ends at byte `end`.
inline bool module_has_field(const loaded_module* m, unsigned long end) {
    return m->record_size >= end;
}
// Takes the module's dependency links off their targets' referrer lists; when reaping, a
// target left without referrers is marked as just freed.
void module_unlink_dependencies(loaded_module* m, bool reaping);
// Runs the clean-up, drops the dependency links and gives the image back.
void module_free(loaded_module* m, bool reaping);
