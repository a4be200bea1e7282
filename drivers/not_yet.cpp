// Routines of the drivers whose owners are not built yet. Each does the honest thing until
// its owner replaces it.
#include <tavek/blkdev.h>

// Without the block layer nobody can vouch that a device takes writes, so none does.
int is_read_only(dev_t) { return 1; }
