// /proc/ksyms: every exported symbol of every record on the module list, in list order, the
// position counting symbols across the records.
#include "module_internal.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/seq_file.h>
#include <tavek/slab.h>

namespace {

struct ksyms_iterator {
    loaded_module* module;
    unsigned long index;
};
static_assert(sizeof(ksyms_iterator) == 8);

// Moves to the first record, from `m` on, that still has a symbol at `index`.
bool settle(ksyms_iterator* it) {
    while (it->module && it->index >= it->module->symbol_count) {
        it->index -= it->module->symbol_count;
        it->module = it->module->next;
    }
    return it->module != nullptr;
}

void* ksyms_start(seq_file*, loff_t* pos) {
    auto* it = static_cast<ksyms_iterator*>(kmalloc(sizeof(ksyms_iterator), gfp_kernel));
    if (!it) return ERR_PTR(-ENOMEM);
    it->module = loaded_modules;
    it->index = (unsigned long)*pos;
    if (*pos < 0 || !settle(it)) {
        kfree(it);
        return nullptr;
    }
    return it;
}

void* ksyms_next(seq_file*, void* v, loff_t* pos) {
    auto* it = static_cast<ksyms_iterator*>(v);
    ++*pos;
    ++it->index;
    if (settle(it)) return it;
    kfree(it);
    return nullptr;
}

void ksyms_stop(seq_file*, void* v) {
    if (v && !IS_ERR(v)) kfree(v);
}

int ksyms_show(seq_file* m, void* v) {
    auto* it = static_cast<ksyms_iterator*>(v);
    loaded_module* mod = it->module;
    if (!module_can_query(mod)) return 0;
    const module_symbol* sym = &mod->syms[it->index];
    if (mod->name[0])
        seq_printf(m, "%0*lx %s\t[%s]\n", 8, (unsigned long)sym->value, sym->name, mod->name);
    else
        seq_printf(m, "%0*lx %s\n", 8, (unsigned long)sym->value, sym->name);
    return 0;
}

}  // namespace

extern "C" constinit const seq_operations ksyms_op = {
    .start = ksyms_start,
    .stop = ksyms_stop,
    .next = ksyms_next,
    .show = ksyms_show,
};
