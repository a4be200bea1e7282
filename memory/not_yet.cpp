// Routines of memory management whose owners are not built yet. Each does the honest thing
// until its owner replaces it.
#include <tavek/swap.h>
#include <tavek/pagemap.h>

// Without reclaim there are no active and inactive lists: pages stay off them, and nothing
// looks for them there.
void lru_add_page(page*) {}
void lru_remove_page(page*) {}
void page_activate(page*) {}

// The fault road of file maps is not built: a fault on one ends as a bus error for the task
// rather than pretending there is data.
page* filemap_nopage(vm_area_struct*, unsigned long, int) { return nullptr; }
