// Loadable modules: what the boot order calls, and the module record whose layout the module
// loader in user space and every module share.
#pragma once
#include <tavek/types.h>
#include <tavek/export.h>

struct module_dep_link;
struct exception_table_entry;

struct loaded_module {
    unsigned long record_size;
    loaded_module* next;
    const char* name;
    unsigned long size;
    long use_count;
    unsigned long flags;
    unsigned long symbol_count;
    unsigned long dep_count;
    const module_symbol* syms;
    module_dep_link* deps;
    module_dep_link* referrers;
    int (*init)();
    void (*cleanup)();
    const exception_table_entry* ex_table_start;
    const exception_table_entry* ex_table_end;
    const void* persist_start;
    const void* persist_end;
    int (*can_unload)();
    unsigned long run_size;
    const void* kallsyms_start;
    const void* kallsyms_end;
    const void* archdata_start;
    const void* archdata_end;
    unsigned long kernel_data;
};
static_assert(sizeof(loaded_module) == 96);

// Module flag bits that users of a module's code set.
constexpr unsigned long MODULE_FLAG_VISITED = 0x8;
constexpr unsigned long MODULE_FLAG_USED_ONCE = 0x10;

extern "C" {
void modules_boot_init();
// Newest first; the kernel's own record ends the list.
extern loaded_module* loaded_modules;

// 1 after one more use of the module is taken; 0 while it is being deleted.
int try_inc_mod_count(loaded_module* module);
}
