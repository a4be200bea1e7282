// The registry of code pages and their loading by name.
#include <tavek/nls.h>
#include <tavek/module.h>
#include <tavek/kmod.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

nls_table* nls_tables = nullptr;

nls_table* lookup_nls_table(const char* name) {
    for (nls_table* t = nls_tables; t; t = t->next) {
        if (strcmp(t->charset, name) != 0) continue;
        if (!try_inc_mod_count(t->owner)) return nullptr;
        return t;
    }
    return nullptr;
}

}  // namespace

extern "C" int register_nls(nls_table* table) {
    if (!table) return -EINVAL;
    if (table->next) return -EBUSY;
    for (nls_table* t = nls_tables; t; t = t->next)
        if (t == table) return -EBUSY;
    table->next = nls_tables;
    nls_tables = table;
    return 0;
}

extern "C" int unregister_nls(nls_table* table) {
    for (nls_table** link = &nls_tables; *link; link = &(*link)->next) {
        if (*link != table) continue;
        *link = table->next;
        table->next = nullptr;
        return 0;
    }
    return -EINVAL;
}

extern "C" nls_table* load_nls(const char* name) {
    nls_table* t = lookup_nls_table(name);
    if (t) return t;
    if (strlen(name) > 35) {
        printk("Unable to load NLS charset %s: name too long\n", name);
        return nullptr;
    }
    char module[40];
    snprintf(module, sizeof module, "nls_%s", name);
    if (request_module(module) != 0) {
        printk("Unable to load NLS charset %s\n", name);
        return nullptr;
    }
    return lookup_nls_table(name);
}

extern "C" void unload_nls(nls_table* table) {
    if (table && table->owner) module_ref_drop(table->owner);
}

extern "C" nls_table* load_nls_default() {
    nls_table* t = load_nls("iso8859-1");
    return t ? t : &default_nls_table;
}

EXPORT_SYMBOL(register_nls);
EXPORT_SYMBOL(unregister_nls);
EXPORT_SYMBOL(load_nls);
EXPORT_SYMBOL(unload_nls);
EXPORT_SYMBOL(load_nls_default);
