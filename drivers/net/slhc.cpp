// Header-compression state of one line: its two connection tables and the toss flag.
#include <tavek/slhc.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/export.h>

namespace {

slhc_conn* alloc_table(int slots) {
    auto* table = static_cast<slhc_conn*>(kmalloc(sizeof(slhc_conn) * unsigned(slots), gfp_kernel));
    if (table) memset(table, 0, sizeof(slhc_conn) * unsigned(slots));
    return table;
}

bool slot_count_ok(int slots) { return slots >= 1 && slots <= 255; }

}  // namespace

extern "C" {

slhc_state* slhc_init(int rslots, int tslots) {
    auto* comp = static_cast<slhc_state*>(kmalloc(sizeof(slhc_state), gfp_kernel));
    if (!comp) return nullptr;
    memset(comp, 0, sizeof(*comp));
    if (slot_count_ok(rslots)) {
        if (!(comp->rstate = alloc_table(rslots))) {
            kfree(comp);
            return nullptr;
        }
        comp->rslot_limit = u8(rslots - 1);
    }
    if (slot_count_ok(tslots)) {
        if (!(comp->tstate = alloc_table(tslots))) {
            kfree(comp->rstate);
            kfree(comp);
            return nullptr;
        }
        comp->tslot_limit = u8(tslots - 1);
        // A ring from the most to the least recently used: each slot links to the one before
        // it, and the oldest (slot 0) to the highest.
        for (int i = tslots - 1; i > 0; --i) {
            comp->tstate[i].cs_this = u8(i);
            comp->tstate[i].next = &comp->tstate[i - 1];
        }
        comp->tstate[0].cs_this = 0;
        comp->tstate[0].next = &comp->tstate[tslots - 1];
    }
    comp->xmit_oldest = 0;
    comp->xmit_current = 255;
    comp->recv_current = 255;
    comp->flags = SLF_TOSS;
    return comp;
}

void slhc_free(slhc_state* comp) {
    if (!comp) return;
    kfree(comp->rstate);
    kfree(comp->tstate);
    kfree(comp);
}

int slhc_toss(slhc_state* comp) {
    if (comp) comp->flags |= SLF_TOSS;
    return 0;
}

EXPORT_SYMBOL(slhc_init);
EXPORT_SYMBOL(slhc_free);
EXPORT_SYMBOL(slhc_toss);
EXPORT_SYMBOL(slhc_compress);
EXPORT_SYMBOL(slhc_uncompress);
EXPORT_SYMBOL(slhc_remember);

}  // extern "C"
