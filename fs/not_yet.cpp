// File-system layer routines that other code already calls but that are not built yet. Each
// does the honest thing for a layer that is not there.
#include <tavek/fs.h>

// sysctl values of pieces not built yet, with the values the system starts with.
extern "C" {
constinit int dquot_stat[2] = {};
}
