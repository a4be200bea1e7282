// The cached link headers that routes and neighbour entries share.
#include <tavek/neighbour.h>
#include <tavek/slab.h>
#include <tavek/export.h>

extern "C" {

void hh_release(header_cache* hh) {
    if (__atomic_sub_fetch(&hh->refcount, 1, __ATOMIC_SEQ_CST) == 0) kfree(hh);
}

}  // extern "C"

EXPORT_SYMBOL(hh_release);
