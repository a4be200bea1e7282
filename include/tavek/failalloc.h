// Allocation-failure injection. The test image's allocators ask failalloc_should_fail before
// each allocation; the production image builds them without the question, so it costs
// nothing there.
#pragma once

enum failalloc_kind : int {
    failalloc_page = 0,
    failalloc_slab = 1,
    failalloc_vmalloc = 2,
    failalloc_kinds = 3,
    failalloc_all = 3,  // one count over every kind
};

#ifdef TAVEK_FAILALLOC
#include <tavek/types.h>

// What the count since the last "start" has seen.
struct failalloc_counts {
    u32 seen[failalloc_kinds];
    u32 counted;    // allocations of the chosen kind
    u32 failed;     // of them, made to fail
    u32 failed_at;  // the first that failed, 0 for none
};

extern "C" {
// True when this allocation is the one chosen to fail (or one after it, in "from" mode).
bool failalloc_should_fail(int kind);
// Reads the boot option and makes /proc/failalloc; called by the init thread.
void failalloc_setup();
// One word of /proc/failalloc ("start N[,KIND][,MODE]", "stop", "reclaim"): 0 or -EINVAL.
int failalloc_control(const char* text, unsigned len);
void failalloc_read_counts(failalloc_counts* counts);
}
#else
inline bool failalloc_should_fail(int) { return false; }
#endif
