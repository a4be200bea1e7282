// The registry of PPP compression methods: one entry per CCP option number, newest first.
#include <tavek/ppp_ccp.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Keeps the methods in a linked list that registering, removing and looking up all search by
// compress_proto, handing callers the registered pointer itself.
compressor_entry* find_entry(int proto) {
    list_for_each(pos, &compressor_registry) {
        compressor_entry* ce = list_entry(pos, compressor_entry, list);
        if (ce->comp->compress_proto == proto) return ce;
    }
    return nullptr;
}

}  // namespace

extern "C" {

list_link compressor_registry = LIST_HEAD_INIT(compressor_registry);

int ppp_register_compressor(compressor* cp) {
    if (find_entry(cp->compress_proto)) return -EEXIST;
    auto* ce = static_cast<compressor_entry*>(kmalloc(sizeof(compressor_entry), gfp_atomic));
    if (!ce) return -ENOMEM;
    // Only the pointer is kept, so the method must outlive its entry.
    ce->comp = cp;
    list_add(&ce->list, &compressor_registry);
    return 0;
}

void ppp_unregister_compressor(compressor* cp) {
    compressor_entry* ce = find_entry(cp->compress_proto);
    // A method that was refused as a duplicate must not remove the entry of the one holding its
    // number.
    if (ce && ce->comp == cp) {
        list_del(&ce->list);
        kfree(ce);
    }
}

compressor* compressor_find(int proto) {
    compressor_entry* ce = find_entry(proto);
    return ce ? ce->comp : nullptr;
}

}  // extern "C"

EXPORT_SYMBOL(ppp_register_compressor);
EXPORT_SYMBOL(ppp_unregister_compressor);
