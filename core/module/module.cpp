// The inter-module registry: named pointers that one module publishes and others take, with a
// use reference on the publisher while they hold it.
#include <tavek/module.h>
#include <tavek/kmod.h>
#include <tavek/kernel.h>
#include <tavek/list.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/export.h>
#include <asm/system.h>

namespace {

// Keeps a list of published pointers, found by comparing names. Registering adds an entry;
// inter_module_get() raises the owner's use count and returns the pointer, and inter_module_put()
// looks the name up again to lower it. The list is read and changed with interrupts masked.
// Misuse, such as a duplicate name or a put without an entry, ends in BUG().
struct inter_module_entry {
    list_link list_link_;
    // Stored as a pointer, not copied, so the string must stay valid until the entry is
    // unregistered.
    const char* im_name;
    loaded_module* owner;
    const void* userdata;
};
static_assert(sizeof(inter_module_entry) == 20);

constinit list_link inter_module_list = LIST_HEAD_INIT(inter_module_list);
// A failed registration explains a later unregistration that finds nothing.
constinit int inter_module_register_failed = 0;

inter_module_entry* entry_of(list_link* l) {
    return reinterpret_cast<inter_module_entry*>(reinterpret_cast<char*>(l) -
                                                 __builtin_offsetof(inter_module_entry, list_link_));
}

// Callers mask interrupts first and keep them masked while they use the entry, since it can
// otherwise be unlinked and freed.
inter_module_entry* find_entry(const char* im_name) {
    for (list_link* l = inter_module_list.next; l != &inter_module_list; l = l->next)
        if (!strcmp(entry_of(l)->im_name, im_name)) return entry_of(l);
    return nullptr;
}

}  // namespace

extern "C" {

void inter_module_register(const char* im_name, loaded_module* owner, const void* userdata) {
    // Allocated before interrupts are masked, because a gfp_kernel allocation may sleep.
    auto* e = static_cast<inter_module_entry*>(kmalloc(sizeof(inter_module_entry), gfp_kernel));
    if (!e) {
        printk("<3>Aiee, inter_module_register: cannot kmalloc entry for '%s'\n", im_name);
        inter_module_register_failed = 1;
        return;
    }
    *e = {.list_link_ = {}, .im_name = im_name, .owner = owner, .userdata = userdata};
    irq_save_guard masked;
    // Checked under the same mask as the insertion, so no other entry of that name can appear in
    // between.
    if (find_entry(im_name)) {
        printk("<3>inter_module_register: duplicate im_name '%s'", im_name);
        BUG();
    }
    list_add(&e->list_link_, &inter_module_list);
}

// Removes the entry without asking whether anyone still holds the pointer; a later
// inter_module_put() for the name would reach BUG(). Holders must therefore put it back first.
void inter_module_unregister(const char* im_name) {
    irq_save_guard masked;
    inter_module_entry* e = find_entry(im_name);
    if (e) {
        list_del(&e->list_link_);
        kfree(e);
        return;
    }
    if (inter_module_register_failed) {
        printk("<3>inter_module_unregister: no entry for '%s', probably caused by previous "
               "kmalloc failure\n",
               im_name);
        return;
    }
    printk("<3>inter_module_unregister: no entry for '%s'", im_name);
    BUG();
}

const void* inter_module_get(const char* im_name) {
    irq_save_guard masked;
    inter_module_entry* e = find_entry(im_name);
    // Null means either that there is no such entry or that the owner could not be referenced.
    // After a successful get the caller owes one inter_module_put().
    return e && try_inc_mod_count(e->owner) ? e->userdata : nullptr;
}

const void* inter_module_get_request(const char* im_name, const char* module_name) {
    const void* data = inter_module_get(im_name);
    if (data) return data;
    // The result is ignored because the second lookup decides: it succeeds only if the module has
    // registered the name by then. This call waits for the loader, so the caller must be able to
    // sleep.
    request_module(module_name);
    return inter_module_get(im_name);
}

void inter_module_put(const char* im_name) {
    irq_save_guard masked;
    inter_module_entry* e = find_entry(im_name);
    if (!e) {
        printk("<3>inter_module_put: no entry for '%s'", im_name);
        BUG();
    }
    // An entry may have no owner, and then there is no count to lower.
    if (e->owner) module_ref_drop(e->owner);
}

}

EXPORT_SYMBOL(inter_module_register);
EXPORT_SYMBOL(inter_module_unregister);
EXPORT_SYMBOL(inter_module_get);
EXPORT_SYMBOL(inter_module_get_request);
EXPORT_SYMBOL(inter_module_put);
EXPORT_SYMBOL(try_inc_mod_count);
