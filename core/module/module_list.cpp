// The module list: the kernel's own record at its end, lookups by name, use references and
// the names that the module calls take from user space.
#include "module_internal.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/vmalloc.h>
#include <asm/extable.h>
#include <asm/system.h>
#include <asm/uaccess.h>

extern "C" {
extern const module_symbol __start___ksymtab[], __stop___ksymtab[];

// Its symbol count is set at boot, once the export table's length is known.
constinit loaded_module kernel_image_module = {
    .record_size = sizeof(loaded_module),
    .name = "",
    .use_count = 1,
    .flags = MODULE_RUNNING,
    .syms = __start___ksymtab,
    .ex_table_start = __start___ex_table,
    .ex_table_end = __stop___ex_table,
};
constinit loaded_module* loaded_modules = &kernel_image_module;

void modules_boot_init() {
    kernel_image_module.symbol_count =
        (unsigned long)((const char*)__stop___ksymtab - (const char*)__start___ksymtab) /
        sizeof(module_symbol);
}

int try_inc_mod_count(loaded_module* module) {
    if (!module) return 1;
    if (module->flags & MODULE_DELETED) return 0;
    module_ref_take(module);
    return 1;
}
}

constinit semaphore module_calls_sem = SEMAPHORE_INIT(module_calls_sem, 1);

long module_name_get(const char* user_name, module_name* name) {
    char* page = (char*)__get_free_page(gfp_kernel);
    if (!page) return -ENOMEM;
    long length = user_string_copy(page, user_name, PAGE_SIZE);
    long error = length < 0 ? length : length == 0 ? -EINVAL : length >= long(PAGE_SIZE) ? -ENAMETOOLONG : 0;
    if (error) {
        free_page((unsigned long)page);
        return error;
    }
    name->text = page;
    name->length = length;
    return 0;
}

void module_name_put(module_name* name) { free_page((unsigned long)name->text); }

loaded_module* find_module(const char* name) {
    for (loaded_module* m = loaded_modules; m != &kernel_image_module; m = m->next)
        if (!(m->flags & MODULE_DELETED) && !strcmp(m->name, name)) return m;
    return nullptr;
}

bool module_busy(loaded_module* m) {
    if (m->referrers) return true;
    if (module_has_field(m, 72) && m->can_unload) return m->can_unload() != 0;
    return m->use_count != 0;
}

bool module_can_query(const loaded_module* m) {
    return (m->flags & (MODULE_RUNNING | MODULE_INITIALIZING)) && !(m->flags & MODULE_DELETED);
}

void module_unlink_dependencies(loaded_module* m, bool reaping) {
    for (unsigned long i = 0; i < m->dep_count; ++i) {
        module_dep_link* link = &m->deps[i];
        loaded_module* target = link->target;
        for (module_dep_link** p = &target->referrers; *p; p = &(*p)->next_user) {
            if (*p != link) continue;
            *p = link->next_user;
            break;
        }
        if (reaping && !target->referrers) target->flags |= MODULE_JUST_FREED;
    }
}

void module_free(loaded_module* m, bool reaping) {
    if (m->flags & MODULE_RUNNING) {
        if (m->cleanup) m->cleanup();
        m->flags &= ~MODULE_RUNNING;
    }
    module_unlink_dependencies(m, reaping);
    {
        irq_save_guard masked;
        for (loaded_module** p = &loaded_modules; *p; p = &(*p)->next) {
            if (*p != m) continue;
            *p = m->next;
            break;
        }
    }
    vfree(m);
}
