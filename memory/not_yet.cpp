// Memory services that later work builds; until then each gives the honest answer.
#include <tavek/swap.h>

// No swap area can be switched on yet.
extern "C" int is_active_swap_device(dev_t) { return 0; }
// Nothing reclaims pages yet: no page was freed.
extern "C" int reclaim_memory(u32) { return 0; }
